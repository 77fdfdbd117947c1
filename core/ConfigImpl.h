// ConfigImpl: the configuration record behind Config and ExtendedConfig.
//
// The live record is one heap object made on first use and never destroyed
// (configRecord()), so exit-time clean-ups and detached threads can still read
// it. Snapshots are copies of it. Only the log level is atomic, because every
// log call on every thread reads it; the other fields are unlocked and are
// meant to be set before clients run.
#pragma once

#include <tesslet/Config.h>

#include "core/Utf8String.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace tesslet {

// (service id, workspace key, request path) -> address of an HTTP request.
using HttpUrlBuilder =
    std::function<std::string(const std::string&, const std::string&, const std::string&)>;
// (workspace key) -> address of the push channel.
using WebSocketUrlBuilder = std::function<std::string(const std::string&)>;

class ConfigImpl {
 public:
  ConfigImpl();  // the defaults
  ConfigImpl(const ConfigImpl& other);
  ConfigImpl& operator=(const ConfigImpl& other);

  // Constants that are not stored.
  static constexpr int kProtocolVersion = 1;
  static constexpr int kDatabaseVersion = 113;  // schema version kept by storage
  static constexpr unsigned kMinHistoryCountLimit = 10;
  static constexpr unsigned kMaxHistoryCountLimit = 50000;
  static constexpr const char* kVeskLoggerName = "_vesk_";

  bool sqliteLogEnabled = false;
  bool networkLogEnabled = false;
  bool consoleLogEnabled = false;
  bool fileLogEnabled = true;
  bool testEnvironment = false;
  bool inMemoryDatabase = false;  // effective only with testEnvironment
  Config::Environment environment = Config::DEV;
  std::atomic<int> logLevel{static_cast<int>(Config::LogLevel::info)};
  HttpUrlBuilder httpUrlBuilder;
  WebSocketUrlBuilder webSocketUrlBuilder;
  Utf8String workingDir{std::string(".")};
  std::string databasePassword;  // never logged
  std::string logFileName = "tesslet";
  int32_t maxDatatypeSize = 2097152;         // bytes
  int32_t maxOperationQueueSize = 10485760;  // bytes
  int32_t maxPushPullSize = 10485760;        // bytes
  std::map<std::string, std::string> additionalHeaders;
  std::string apiGwPartner = "tesslet";
  int32_t maxBackOffDelay = 600;              // seconds
  int32_t maxWebSocketIdleTimeout = 1800000;  // milliseconds
  int32_t maxReplySize = 268435456;           // bytes of one HTTP reply body
  std::string trustedCaFile;                  // PEM file; empty = system store only
};

// The live record.
ConfigImpl& configRecord();

// The built-in address builders of an environment (DEV or REAL). The HTTP
// builder reads the partner from the live record when it builds an address.
HttpUrlBuilder makeEnvironmentHttpUrlBuilder(Config::Environment environment);
WebSocketUrlBuilder makeEnvironmentWebSocketUrlBuilder(Config::Environment environment);

// The builders of addresses given to Config::setServerUrl: the address, "/",
// each given segment followed by "/", then "v1/workspaces/<key>/requests/<path>"
// (the service id is not used); the push address + "/v1/workspaces/<key>/connection".
// The texts are copied.
HttpUrlBuilder makeCustomHttpUrlBuilder(const std::string& httpAddress, const char* firstSegment,
                                        const char* secondSegment);
WebSocketUrlBuilder makeCustomWebSocketUrlBuilder(const std::string& webSocketAddress);

}  // namespace tesslet
