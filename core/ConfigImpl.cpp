// The configuration record: its defaults, its copies (the snapshots) and the
// four service address builders.
#include "core/ConfigImpl.h"

namespace tesslet {
namespace {

// Addresses are put together late: each make function captures its fixed part by value in a
// lambda, which adds the workspace key and, for HTTP, the request path when an address is asked
// for. Environment builders start from base addresses fixed at compile time, custom ones from the
// application's text, and both finish with the same tails. configRecord() owns the one live
// record, and the assignment operator copies it field by field, both for taking a snapshot and for
// restoring one.
const char* httpBase(Config::Environment environment) {
  return environment == Config::REAL ? TESSLET_REAL_HTTP_URL : TESSLET_DEV_HTTP_URL;
}

const char* webSocketBase(Config::Environment environment) {
  return environment == Config::REAL ? TESSLET_REAL_WEBSOCKET_URL : TESSLET_DEV_WEBSOCKET_URL;
}

// No leading slash, because both HTTP builders already end their prefix with one; connectionTail
// brings its own, as it is joined straight to the address. Key "k" and path "p" give
// "v1/workspaces/k/requests/p".
std::string requestTail(const std::string& workspaceKey, const std::string& path) {
  return "v" + std::to_string(ConfigImpl::kProtocolVersion) + "/workspaces/" + workspaceKey +
         "/requests/" + path;
}

std::string connectionTail(const std::string& workspaceKey) {
  return "/v" + std::to_string(ConfigImpl::kProtocolVersion) + "/workspaces/" + workspaceKey +
         "/connection";
}

}  // namespace

// Must not call configRecord(), since this constructor runs while that function's static is being
// initialised. Making the HTTP builder here is fine: its lambda looks up the partner only when
// called.
ConfigImpl::ConfigImpl()
    : httpUrlBuilder(makeEnvironmentHttpUrlBuilder(Config::DEV)),
      webSocketUrlBuilder(makeEnvironmentWebSocketUrlBuilder(Config::DEV)) {}

ConfigImpl::ConfigImpl(const ConfigImpl& other) {
  *this = other;
}

ConfigImpl& ConfigImpl::operator=(const ConfigImpl& other) {
  if (this == &other) return *this;
  sqliteLogEnabled = other.sqliteLogEnabled;
  networkLogEnabled = other.networkLogEnabled;
  consoleLogEnabled = other.consoleLogEnabled;
  fileLogEnabled = other.fileLogEnabled;
  testEnvironment = other.testEnvironment;
  inMemoryDatabase = other.inMemoryDatabase;
  environment = other.environment;
  logLevel.store(other.logLevel.load(std::memory_order_relaxed), std::memory_order_relaxed);
  httpUrlBuilder = other.httpUrlBuilder;
  webSocketUrlBuilder = other.webSocketUrlBuilder;
  workingDir = other.workingDir;
  databasePassword = other.databasePassword;
  logFileName = other.logFileName;
  maxDatatypeSize = other.maxDatatypeSize;
  maxOperationQueueSize = other.maxOperationQueueSize;
  maxPushPullSize = other.maxPushPullSize;
  additionalHeaders = other.additionalHeaders;
  apiGwPartner = other.apiGwPartner;
  maxBackOffDelay = other.maxBackOffDelay;
  maxWebSocketIdleTimeout = other.maxWebSocketIdleTimeout;
  maxReplySize = other.maxReplySize;
  trustedCaFile = other.trustedCaFile;
  return *this;
}

ConfigImpl& configRecord() {
  // Initialisation of a local static is thread-safe, so concurrent first calls get the same
  // record.
  static ConfigImpl* const record = new ConfigImpl;
  return *record;
}

HttpUrlBuilder makeEnvironmentHttpUrlBuilder(Config::Environment environment) {
  const std::string base = httpBase(environment);
  return [base](const std::string& serviceId, const std::string& workspaceKey,
                const std::string& path) {
    // The partner is read now, so a later setApiGwPartner reaches every address.
    return base + "/" + configRecord().apiGwPartner + "/" + serviceId + "/" +
           requestTail(workspaceKey, path);
  };
}

WebSocketUrlBuilder makeEnvironmentWebSocketUrlBuilder(Config::Environment environment) {
  const std::string base = webSocketBase(environment);
  return [base](const std::string& workspaceKey) { return base + connectionTail(workspaceKey); };
}

HttpUrlBuilder makeCustomHttpUrlBuilder(const std::string& httpAddress, const char* firstSegment,
                                        const char* secondSegment) {
  std::string prefix = httpAddress + "/";
  // A null segment is skipped together with its slash: address "H" with segments "a" and null
  // gives the prefix "H/a/".
  if (firstSegment != nullptr) prefix.append(firstSegment).append("/");
  if (secondSegment != nullptr) prefix.append(secondSegment).append("/");
  return [prefix](const std::string&, const std::string& workspaceKey, const std::string& path) {
    return prefix + requestTail(workspaceKey, path);
  };
}

WebSocketUrlBuilder makeCustomWebSocketUrlBuilder(const std::string& webSocketAddress) {
  return [webSocketAddress](const std::string& workspaceKey) {
    return webSocketAddress + connectionTail(workspaceKey);
  };
}

}  // namespace tesslet
