// ExtendedConfig: the library's own view of the configuration record: the
// getters the subsystems read and the few internal settings (push-pull size
// cap, push idle time-out, additional HTTP headers, test switches) that an
// application does not set. Static functions over the same unlocked record as
// Config; see core/ConfigImpl.h for its lifetime.
#pragma once

#include <tesslet/Config.h>

#include "core/Utf8String.h"

#include <map>
#include <memory>
#include <string>

namespace tesslet {

class ExtendedConfig {
 public:
  ExtendedConfig() = delete;

  static Config::Environment getEnvironment();
  static bool isTestEnvironment();
  static void setTestEnvironment(bool on);
  // "test" when the test switch is on, else "real" or "dev".
  static std::string getEnvironmentAsString();
  // True only when both the test switch and the in-memory switch are on.
  static bool isInMemoryDatabase();
  static void setInMemoryDatabase(bool on);

  static std::string getHttpServerUrl(const std::string& serviceId, const std::string& workspaceKey,
                                      const std::string& path);
  static std::string getWebSocketServerUrl(const std::string& workspaceKey);

  static std::string getLogFileName();
  static Config::LogLevel getLogLevel();
  static Utf8String getWorkingDir();

  static void setAdditionalHeaders(const std::map<std::string, std::string>& headers);
  static std::map<std::string, std::string> getAdditionalHeaders();

  // Push-pull size cap in bytes; any value of 0 or more.
  static int getMaxPushPullSize();
  static bool setMaxPushPullSize(int bytes);
  // How long the push channel keeps pinging: 25,000 to 3,600,000 ms.
  static int getMaxWebSocketIdleTimeout();
  static bool setMaxWebSocketIdleTimeout(int milliseconds);

  static int getDatabaseVersion();         // 113
  static int getProtocolVersion();         // 1
  static std::string getTessletVersion();  // "1.2.0"
  static const char* getVeskLoggerName();  // "_vesk_"

  // A copy of every field of the record, the address builders included. The
  // copy holds the database password: do not print it.
  static std::shared_ptr<Config> getConfig();
  // Copies every field of the snapshot back into the record; null does nothing.
  static void setConfig(const std::shared_ptr<Config>& snapshot);
};

}  // namespace tesslet
