// Config: the application's front end over the configuration record.
//
// Nothing here logs the database password; the only lines written are the
// reasons a working directory is refused.
#include <tesslet/Config.h>

#include <tesslet/TessletException.h>

#include "core/ConfigImpl.h"
#include "core/Logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace tesslet {

// Setters that check their argument do so before writing to the live record from configRecord(),
// so a refused value leaves the old setting in place. Refusal is an exception in setEnvironment,
// setServerUrl and enableFileLog, and a false result in the setters that return bool. The getters
// of settings read the same live record, not the record_ of a Config object, which holds a
// snapshot for ExtendedConfig. setEnvironment and setServerUrl both replace the address builders,
// so the later call decides where requests go.
TESSLET_LOGGER_NAME(Config, "Config");

namespace {

// Both ends count as inside: setMaxBackOffDelay takes 10 and 600 but refuses 9 and 601.
bool inRange(int value, int low, int high) {
  return value >= low && value <= high;
}

}  // namespace

// Takes ownership of a record copy; ExtendedConfig::getConfig builds snapshots through it.
Config::Config(std::unique_ptr<ConfigImpl> record) : record_(std::move(record)) {}

// Defined here because deleting the record through unique_ptr needs the complete ConfigImpl type,
// which Config.h cannot include: ConfigImpl.h itself includes Config.h.
Config::~Config() = default;

void Config::setEnvironment(Environment environment) {
  // A cast can give an enum variable a value outside its named ones, so the argument is compared
  // with both before the record changes.
  if (environment != DEV && environment != REAL) {
    throw IllegalArgumentException("Environment can be DEV or REAL");
  }
  ConfigImpl& record = configRecord();
  record.environment = environment;
  // Replacing both builders also drops any addresses given earlier to setServerUrl.
  record.httpUrlBuilder = makeEnvironmentHttpUrlBuilder(environment);
  record.webSocketUrlBuilder = makeEnvironmentWebSocketUrlBuilder(environment);
}

void Config::setServerUrl(const std::string& httpAddress, const std::string& webSocketAddress,
                          const char* firstSegment, const char* secondSegment) {
  // Both addresses are checked before either builder is replaced, so a refused call cannot leave a
  // new HTTP address paired with an old push address.
  if (httpAddress.empty()) throw IllegalArgumentException("HTTP server address is empty");
  if (webSocketAddress.empty()) throw IllegalArgumentException("WebSocket server address is empty");

  // The environment field is left alone, so ExtendedConfig::getEnvironment goes on reporting DEV
  // or REAL while the custom addresses are in use.
  ConfigImpl& record = configRecord();
  record.httpUrlBuilder = makeCustomHttpUrlBuilder(httpAddress, firstSegment, secondSegment);
  record.webSocketUrlBuilder = makeCustomWebSocketUrlBuilder(webSocketAddress);
}

bool Config::setWorkingDir(const std::string& path) {
  if (path.empty()) {
    Logger<Config>::error("Unable to switch working directory because supplied path is empty");
    return false;
  }
  Utf8String candidate(path);
  if (!candidate.isValid()) {
    Logger<Config>::error("Unable to switch working directory. Malformed UTF8 string. {}", path);
    return false;
  }
  struct stat status {};
  // stat follows symbolic links, so a link to a directory passes the test below.
  if (::stat(candidate.getPlatformDependentString().c_str(), &status) != 0) {
    Logger<Config>::error(
        "Unable to switch working directory because supplied path '{}' failed stat test. It might "
        "not exist",
        path);
    return false;
  }
  if (!S_ISDIR(status.st_mode)) {
    Logger<Config>::error(
        "Unable to switch working directory because supplied path '{}' is not a directory.", path);
    return false;
  }
  // Trimming works on candidate through this reference and so has to come before the copy into the
  // record: "/data/app//" is stored as "/data/app".
  std::string& bytes = candidate.getNativeString();
  while (!bytes.empty() && (bytes.back() == '/' || bytes.back() == '\\')) bytes.pop_back();
  configRecord().workingDir = candidate;
  return true;
}

std::string Config::getWorkingDirInUtf8Form() {
  return configRecord().workingDir.getNativeString();
}

void Config::enableFileLog(bool on, const std::string& fileName) {
  // Refused before anything is stored: a switch left on with the old name
  // would send later lines to a file the caller did not ask for.
  if (on && fileName.empty()) {
    throw IllegalArgumentException("File log is enabled but filename is empty");
  }
  // The name is stored even when the switch goes off, so it replaces the earlier one in both
  // cases.
  ConfigImpl& record = configRecord();
  record.fileLogEnabled = on;
  record.logFileName = fileName;
}

bool Config::isFileLogEnabled() {
  return configRecord().fileLogEnabled;
}
void Config::enableConsoleLog(bool on) {
  configRecord().consoleLogEnabled = on;
}
bool Config::isConsoleLogEnabled() {
  return configRecord().consoleLogEnabled;
}
void Config::enableSQLiteLog(bool on) {
  configRecord().sqliteLogEnabled = on;
}
bool Config::isSQLiteLogEnabled() {
  return configRecord().sqliteLogEnabled;
}
void Config::enableNetworkLog(bool on) {
  configRecord().networkLogEnabled = on;
}
bool Config::isNetworkLoggingEnabled() {
  return configRecord().networkLogEnabled;
}

void Config::setLogLevel(LogLevel level) {
  // The level is a lone number that guards no other data, so relaxed order is enough; another
  // thread may use the old level for a moment.
  configRecord().logLevel.store(static_cast<int>(level), std::memory_order_relaxed);
}

void Config::setDatabasePassword(const std::string& password) {
  configRecord().databasePassword = password;
}
std::string Config::getDatabasePassword() {
  return configRecord().databasePassword;
}

bool Config::setMaxDatatypeSize(int bytes) {
  // The default equals the lower bound, 2097152, so this setting can only raise the limit above
  // its default, up to 10485760.
  if (!inRange(bytes, 2097152, 10485760)) return false;
  configRecord().maxDatatypeSize = bytes;
  return true;
}
int Config::getMaxDatatypeSize() {
  return configRecord().maxDatatypeSize;
}

bool Config::setMaxOperationQueueSize(int bytes) {
  // Here the default is the upper bound, 10485760, so the setting can only lower it.
  if (!inRange(bytes, 1024, 10485760)) return false;
  configRecord().maxOperationQueueSize = bytes;
  return true;
}
int Config::getMaxOperationQueueSize() {
  return configRecord().maxOperationQueueSize;
}

bool Config::setApiGwPartner(const std::string& partner) {
  // The partner is a path segment of the built-in HTTP addresses; an empty one would leave "//" in
  // the middle of them.
  if (partner.empty()) return false;
  configRecord().apiGwPartner = partner;
  return true;
}
std::string Config::getApiGwPartner() {
  return configRecord().apiGwPartner;
}

bool Config::setMaxBackOffDelay(int seconds) {
  if (!inRange(seconds, 10, 600)) return false;
  configRecord().maxBackOffDelay = seconds;
  return true;
}
int Config::getMaxBackOffDelay() {
  return configRecord().maxBackOffDelay;
}

bool Config::setMaxReplySize(int bytes) {
  if (!inRange(bytes, 1048576, 2147483647)) return false;
  configRecord().maxReplySize = bytes;
  return true;
}
int Config::getMaxReplySize() {
  return configRecord().maxReplySize;
}

bool Config::setTrustedCaFile(const std::string& path) {
  // An empty path skips the file checks and clears the setting.
  if (!path.empty()) {
    struct stat info {};
    // A missing file, a directory or a file this process cannot read is refused, and the earlier
    // path stays in force.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        ::access(path.c_str(), R_OK) != 0) {
      return false;
    }
  }
  configRecord().trustedCaFile = path;
  return true;
}
std::string Config::getTrustedCaFile() {
  return configRecord().trustedCaFile;
}

unsigned Config::getMinHistoryCountLimit() {
  return ConfigImpl::kMinHistoryCountLimit;
}
unsigned Config::getMaxHistoryCountLimit() {
  return ConfigImpl::kMaxHistoryCountLimit;
}
std::string Config::getProtocolVersionAsString() {
  // Protocol version 1 gives "v1", the same segment the address builders write.
  return "v" + std::to_string(ConfigImpl::kProtocolVersion);
}

}  // namespace tesslet
