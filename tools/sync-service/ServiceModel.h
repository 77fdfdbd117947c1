// ServiceModel: what the test sync service knows, independent of HTTP: the
// users it accepts (a fixture table from credentials to user UUIDs) and, per
// workspace, the table of registered clients with their numbers and owners.
// Later the datatypes of a workspace and their operations live here too, so
// that the in-process tests and the HTTP front ends share one model.
//
// Credentials are what a request's authentication headers carry, by kind:
//   "PAMUX"         the access token (and the service key, checked when one
//                   is set)
//   "TALVO_COOKIE"  the ZUD_AUT cookie value
//   "TALVO_OAUTH"   the bearer token
//   ""              none: the anonymous user
//
// UUIDs are 16-byte strings in the byte order of the frame. Client numbers
// are handed out per workspace from a settable next number, so tests can
// reach numbers of 0x1000000 and beyond (or negative ones, to check that a
// client refuses them).
//
// Not locked: the SyncService that owns it serialises every call.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace tesslet_sync_service {

struct Credentials {
  std::string kind;        // "PAMUX", "TALVO_COOKIE", "TALVO_OAUTH" or "" (anonymous)
  std::string secret;      // token or cookie value
  std::string serviceKey;  // PAMUX only
};

enum class AuthOutcome {
  ACCEPTED,
  BAD_CREDENTIALS,  // unknown token or cookie
  BAD_SERVICE_KEY,  // PAMUX service key does not match
};

struct ClientEntry {
  std::int32_t clientNum = 0;
  std::string owner;  // user UUID
};

struct CreateOutcome {
  std::int8_t result = 1;  // 1 registered (or known); -102 another owner's client
  std::int32_t clientNum = INT32_MIN;
};

class ServiceModel {
 public:
  // The user UUID of anonymous requests.
  static const std::string& anonymousUser();

  void addUser(const std::string& kind, const std::string& secret, const std::string& userUuid);
  // The service key every PAMUX request must carry; empty (the default)
  // accepts any.
  void setPamuxServiceKey(const std::string& key) { pamuxServiceKey_ = key; }

  // On ACCEPTED, user holds the user UUID.
  AuthOutcome authenticate(const Credentials& credentials, std::string& user) const;

  // The number the next new client of the workspace gets; later ones count up.
  void setNextClientNumber(const std::string& workspace, std::int32_t number);
  // From now on the workspace refuses every registration with this result
  // byte (anything but 1 and -102 reads as an invalid sync agent); 1 lifts it.
  void setRegistrationResult(const std::string& workspace, std::int8_t result);
  // A new client UUID gets the next number; a known one keeps its number when
  // the owner matches and is refused (-102) otherwise.
  CreateOutcome createClient(const std::string& workspace, const std::string& clientUuid,
                             const std::string& owner);
  std::optional<ClientEntry> findClient(const std::string& workspace,
                                        const std::string& clientUuid) const;
  std::size_t clientCount(const std::string& workspace) const;

 private:
  struct Workspace {
    std::int64_t nextClientNum = 1;              // 64 bits: counting on never wraps
    std::int8_t refusal = 1;                     // 1: registrations are accepted
    std::map<std::string, ClientEntry> clients;  // by client UUID
  };

  std::map<std::string, std::string> users_;  // kind + "\n" + secret -> user UUID
  std::string pamuxServiceKey_;
  std::map<std::string, Workspace> workspaces_;
};

}  // namespace tesslet_sync_service
