// TessletManager: the application's way in to clients. Static operations
// over one process-wide registry of open clients, keyed by client name: a
// client is loaded from its local database (or created and stored there) the
// first time its name is asked for, and the same shared handle is returned
// for that name until the client closes.
//
// Two kinds of database file:
//   getClient   one file per client, named after the SHA-256 digest of the
//               client name in hex (plus ".db"), keyed with the password
//               given (empty: not encrypted)
//   getTesslet  one file per workspace, named after the workspace key, keyed
//               with Config::setDatabasePassword's password; the file that
//               getLocalTessletsInWorkspace lists and deleteLocalTesslet
//               deletes from
// Both live in Config's working directory.
//
// Failures return an empty handle with the reason in the ErrorCode
// out-parameter; nothing is thrown for bad arguments. dropAllClients closes
// every client and then logging, and refuses while the application still
// holds a client handle. At process exit the registry closes every client
// left in it.
//
// Thread-safe: every operation runs under the registry's lock, database
// opening included, so two threads asking for one new name get one client.
// The registry lock comes before any client's lock.
#pragma once

#include <tesslet/Authentication.h>
#include <tesslet/Export.h>
#include <tesslet/TessletClient.h>

#include <memory>
#include <string>
#include <vector>

namespace tesslet {

class TESSLET_EXPORT TessletManager {
 public:
  enum ErrorCode : int {
    OK = 0,                   // a client is returned
    NULL_AUTHENTICATION = 1,  // no authentication was given
    EMPTY_WORKSPACE = 2,      // the workspace key is empty
    EMPTY_CLIENT_NAME = 4,    // the client name is empty
    WRONG_PASSWORD = 8,       // the database exists but the password does not open it
    DATABASE_ERROR = 1000,    // any other database failure
  };

  TessletManager() = delete;

  // The registered client of the name as it stands (the arguments but the
  // name are then ignored, and code is OK); otherwise the client loaded from
  // (or created in) its own file. The authentication is given the workspace
  // key.
  static std::shared_ptr<TessletClient> getClient(
      const std::shared_ptr<Authentication>& authentication, const std::string& workspaceKey,
      const std::string& clientName, const std::string& password, ErrorCode& code);
  // The same over the workspace's file; the arguments are checked first,
  // also for a registered name.
  static std::shared_ptr<TessletClient> getTesslet(
      const std::shared_ptr<Authentication>& authentication, const std::string& workspaceKey,
      const std::string& clientName, ErrorCode& code);
  // The registered client of the name, or an empty handle.
  static std::shared_ptr<TessletClient> getClient(const std::string& clientName);

  // Closes every client, then logging; false (closing nothing) while a
  // handle of any client is held outside the registry.
  static bool dropAllClients();

  // The names of the clients stored in the workspace's file (created when
  // absent), in storage order; empty for an empty key or a file that does
  // not open.
  static std::vector<std::string> getLocalTessletsInWorkspace(const std::string& workspaceKey);
  // Deletes a stored client of the workspace's file with its datatypes and
  // operations; false when it is loaded, not stored, or the file fails.
  static bool deleteLocalTesslet(const std::string& workspaceKey, const std::string& clientName);
};

// The code's name ("WRONG_PASSWORD", ...); "UNKNOWN" for any other value.
// Static strings.
TESSLET_EXPORT const char* toString(TessletManager::ErrorCode code);
TESSLET_EXPORT const char* getErrorCodeAsString(TessletManager::ErrorCode code);

}  // namespace tesslet
