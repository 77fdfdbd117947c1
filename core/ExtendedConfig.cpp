// ExtendedConfig: the library's own front end over the configuration record.
#include "core/ExtendedConfig.h"

#include "core/ConfigImpl.h"

#include <memory>

namespace tesslet {
namespace {

// Library code reads and changes settings here without holding a Config object; calls go to the
// live record, so a getter sees the latest value, and texts and maps come back as copies.
// getConfig and setConfig instead carry the whole record out into a snapshot and back, which lets
// a caller change settings and later return to the earlier state.
bool inRange(int value, int low, int high) {
  return value >= low && value <= high;
}

}  // namespace

Config::Environment ExtendedConfig::getEnvironment() {
  return configRecord().environment;
}
bool ExtendedConfig::isTestEnvironment() {
  return configRecord().testEnvironment;
}
void ExtendedConfig::setTestEnvironment(bool on) {
  configRecord().testEnvironment = on;
}

std::string ExtendedConfig::getEnvironmentAsString() {
  // The test switch wins over the environment: with REAL selected and the switch on, the result is
  // "test".
  if (isTestEnvironment()) return "test";
  return getEnvironment() == Config::REAL ? "real" : "dev";
}

bool ExtendedConfig::isInMemoryDatabase() {
  const ConfigImpl& record = configRecord();
  return record.testEnvironment && record.inMemoryDatabase;
}
void ExtendedConfig::setInMemoryDatabase(bool on) {
  // Stored whatever the test switch says, so the two can be set in either order;
  // isInMemoryDatabase combines them when asked.
  configRecord().inMemoryDatabase = on;
}

std::string ExtendedConfig::getHttpServerUrl(const std::string& serviceId,
                                             const std::string& workspaceKey,
                                             const std::string& path) {
  // The ConfigImpl constructor fills both builders, so this call works before any environment or
  // address has been set.
  return configRecord().httpUrlBuilder(serviceId, workspaceKey, path);
}

std::string ExtendedConfig::getWebSocketServerUrl(const std::string& workspaceKey) {
  return configRecord().webSocketUrlBuilder(workspaceKey);
}

std::string ExtendedConfig::getLogFileName() {
  return configRecord().logFileName;
}

Config::LogLevel ExtendedConfig::getLogLevel() {
  return static_cast<Config::LogLevel>(configRecord().logLevel.load(std::memory_order_relaxed));
}

Utf8String ExtendedConfig::getWorkingDir() {
  return configRecord().workingDir;
}

void ExtendedConfig::setAdditionalHeaders(const std::map<std::string, std::string>& headers) {
  configRecord().additionalHeaders = headers;
}
std::map<std::string, std::string> ExtendedConfig::getAdditionalHeaders() {
  return configRecord().additionalHeaders;
}

int ExtendedConfig::getMaxPushPullSize() {
  return configRecord().maxPushPullSize;
}
bool ExtendedConfig::setMaxPushPullSize(int bytes) {
  // Zero is accepted; only a negative size is refused.
  if (bytes < 0) return false;
  configRecord().maxPushPullSize = bytes;
  return true;
}

int ExtendedConfig::getMaxWebSocketIdleTimeout() {
  return configRecord().maxWebSocketIdleTimeout;
}
bool ExtendedConfig::setMaxWebSocketIdleTimeout(int milliseconds) {
  // The range runs from 25 seconds to one hour, both included; the default of 1800000 is 30
  // minutes.
  if (!inRange(milliseconds, 25000, 3600000)) return false;
  configRecord().maxWebSocketIdleTimeout = milliseconds;
  return true;
}

int ExtendedConfig::getDatabaseVersion() {
  return ConfigImpl::kDatabaseVersion;
}
int ExtendedConfig::getProtocolVersion() {
  return ConfigImpl::kProtocolVersion;
}
std::string ExtendedConfig::getTessletVersion() {
  return TESSLET_VERSION;
}
const char* ExtendedConfig::getVeskLoggerName() {
  return ConfigImpl::kVeskLoggerName;
}

std::shared_ptr<Config> ExtendedConfig::getConfig() {
  // Later changes to the live record do not reach this copy's fields. A copied environment HTTP
  // builder, however, still reads the partner from the live record.
  return std::shared_ptr<Config>(new Config(std::make_unique<ConfigImpl>(configRecord())));
}

void ExtendedConfig::setConfig(const std::shared_ptr<Config>& snapshot) {
  // A null snapshot, or one without a record, changes nothing.
  if (!snapshot || !snapshot->record_) return;
  // Overwrites every stored field, including changes made since the snapshot was taken. The
  // snapshot stays as it was and can be restored again. Apart from the log level the fields are
  // plain, so no other thread may be using them during the copy.
  configRecord() = *snapshot->record_;
}

}  // namespace tesslet
