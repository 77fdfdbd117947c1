// Config: the process-wide settings of the library, set by the application
// through static functions before it creates clients.
//
// There is one configuration record for the whole process, built with its
// defaults on first use and never destroyed. The record is not locked: set it
// before opening clients and leave it alone while they run (the log level is
// the exception; it may change at any time). Numeric and text settings outside
// their range are refused with false and leave the old value; an environment
// other than DEV or REAL, file logging without a file name and an empty server
// address throw IllegalArgumentException.
//
// A Config object is a snapshot of the record made by the library itself;
// applications only use the static functions.
#pragma once

#include <tesslet/Export.h>

#include <memory>
#include <string>

namespace tesslet {

class ConfigImpl;
class ExtendedConfig;

class TESSLET_EXPORT Config {
 public:
  // Which deployment of the service the built-in addresses point at.
  enum Environment : int { DEV = 0, REAL = 1 };

  // Lowest level of the lines that are written. Any int may be stored;
  // a level above emerg silences logging.
  enum class LogLevel : int {
    trace = 0,
    debug = 1,
    info = 2,
    notice = 3,
    warning = 4,
    error = 5,
    critical = 6,
    alert = 7,
    emerg = 8,
  };

  // DEV or REAL: stores it and installs that environment's service addresses
  // (discarding addresses given to setServerUrl). Anything else throws
  // IllegalArgumentException and changes nothing.
  static void setEnvironment(Environment environment);

  // Installs custom service addresses. HTTP requests go to httpAddress + "/"
  // + each given segment followed by "/" + "v1/workspaces/<key>/requests/<path>";
  // the push channel to webSocketAddress + "/v1/workspaces/<key>/connection".
  // A null segment is left out, an empty one still adds its "/". Throws
  // IllegalArgumentException (changing nothing) when an address is empty.
  static void setServerUrl(const std::string& httpAddress, const std::string& webSocketAddress,
                           const char* firstSegment = nullptr, const char* secondSegment = nullptr);

  // Directory of the log and database files. It must be valid UTF-8 and an
  // existing directory; trailing '/' and '\\' are removed ("/" becomes "").
  // On failure logs why, returns false and keeps the old value.
  static bool setWorkingDir(const std::string& path);
  static std::string getWorkingDirInUtf8Form();

  // Stores the switch, then the file name (also when off). Turning it on with
  // an empty name throws IllegalArgumentException; the switch stays on and
  // the name is kept.
  static void enableFileLog(bool on, const std::string& fileName);
  static bool isFileLogEnabled();
  static void enableConsoleLog(bool on);
  static bool isConsoleLogEnabled();
  static void enableSQLiteLog(bool on);
  static bool isSQLiteLogEnabled();
  static void enableNetworkLog(bool on);
  static bool isNetworkLoggingEnabled();

  // Stored without a check; takes effect at the next log line on any thread.
  static void setLogLevel(LogLevel level);

  // Key of the workspace database files; empty means not keyed.
  static void setDatabasePassword(const std::string& password);
  static std::string getDatabasePassword();

  // Content size limit of one datatype: 2,097,152 to 10,485,760 bytes.
  static bool setMaxDatatypeSize(int bytes);
  static int getMaxDatatypeSize();
  // Limit on a datatype's queued local operations: 1,024 to 10,485,760 bytes.
  static bool setMaxOperationQueueSize(int bytes);
  static int getMaxOperationQueueSize();
  // API-gateway partner segment; must not be empty.
  static bool setApiGwPartner(const std::string& partner);
  static std::string getApiGwPartner();
  // Ceiling of reconnect and retry back-off: 10 to 600 seconds.
  static bool setMaxBackOffDelay(int seconds);
  static int getMaxBackOffDelay();
  // Largest reply body taken from the service: 1,048,576 to 2,147,483,647
  // bytes (default 268,435,456, 256 MiB). A longer reply is cut off where it
  // passes the limit and fails its request (SYNC_FAILED) with nothing of it
  // applied.
  static bool setMaxReplySize(int bytes);
  static int getMaxReplySize();

  // Extra trusted certificate authorities for the service's TLS connections
  // (HTTP requests and the push channel): a file of PEM certificates, trusted
  // besides the system's own store. Empty (the default) means the system
  // store alone. A non-empty path that is not a readable regular file is
  // refused with false. Certificate and host-name verification is always on.
  static bool setTrustedCaFile(const std::string& path);
  static std::string getTrustedCaFile();

  static unsigned getMinHistoryCountLimit();        // 10
  static unsigned getMaxHistoryCountLimit();        // 50,000
  static std::string getProtocolVersionAsString();  // "v1"

  // Snapshots are made and read back by the library.
  ~Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

 private:
  friend class ExtendedConfig;
  explicit Config(std::unique_ptr<ConfigImpl> record);

  std::unique_ptr<ConfigImpl> record_;  // the copied fields of a snapshot
};

}  // namespace tesslet
