// ServiceModel: what the test sync service knows, independent of HTTP: the
// users it accepts (a fixture table from credentials to user UUIDs) and, per
// workspace, the table of registered clients with their numbers and owners
// and the datatypes with the operations they took in. The HTTP front ends
// and the in-process tests (tests/support/LoopbackService) run on this one
// model.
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
// Datatypes (ServiceDatatypes.cpp). Per workspace and key the model keeps
// the datatype's identity, the operations it took in, in one service order
// (an operation's position + 1 is its service check point Lamport counter),
// and the last sequence number taken from each client. A request unit's new
// operations are appended (a client's operations at or below its last
// sequence number are duplicates and dropped); the reply carries every
// operation of the other clients the requester has not seen, the check
// point (operations held, last sequence number of the requester) and the
// flags of the lifecycle step it answers:
//   create (LOCALLY_STORED)    the key exists with another UUID: error -11
//   attach (ATTACHING)         unknown key: error -1; else attach flag and the
//                              whole history (or one snapshot, setSnapshotReplies)
//   attach-or-create           attach when the key exists, create otherwise
//   detach / delete            detach: empty queue; delete: the key is gone
//   plain (ATTACHED)           unknown or deleted key: error -1
// A unit carrying an operation of another datatype kind, or of a kind the
// datatype factory does not make, is refused with error INT_MIN and
// nothing is taken in. Units are the library's own sync units (the model
// is built on the library's unit, operation and datatype classes); a
// server-side replica, made through the datatype factory, applies the same
// operations so that snapshots can be sent for any registered kind.
//
// Fault switches per key: error units with any code, flags and an optional
// snapshot; a reply unit whose check point runs ahead of its operations; a
// reply unit whose operation bytes do not decode; an extra unit for a UUID
// nobody holds. Each acts on a given number of requests (or all).
//
// Every request unit that appended operations leaves an AppendEvent, which
// the owner takes (takeAppendEvents) to tell the other clients, e.g. with
// a server push built by serverPushUnit.
//
// Not locked: the owner (SyncService, LoopbackService) serialises every call.
#pragma once

#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/UUID.h"
#include "engine/CheckPoint.h"
#include "engine/TypeInfo.h"

namespace tesslet {
class Datatype;
class Operation;
class OperationQueuePack;
}  // namespace tesslet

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

// A push-pull request unit appended operations to a datatype.
struct AppendEvent {
  std::string workspace;
  std::string key;
  tesslet::UUID uuid;
  std::int32_t clientNum = 0;      // the client whose request it was
  tesslet::CheckPoint checkPoint;  // operations held, that client's last sequence number
};

enum class ReplyFault {
  SKIPPED_CHECK_POINT,     // the check point runs 5 operations ahead of what the unit carries
  UNDECODABLE_OPERATIONS,  // the unit's operation bytes are not an operation queue
  UNKNOWN_UUID,            // an extra plain unit for a UUID nobody holds follows the unit
};

// How many requests a fault acts on.
inline constexpr int kEveryRequest = -1;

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
  // The client of the workspace that has the number, if any.
  std::optional<ClientEntry> findClientByNumber(const std::string& workspace,
                                                std::int32_t clientNum) const;

  // ---- Datatypes (ServiceDatatypes.cpp) ----
  // Answers one packed request unit of the client: the packed reply units,
  // the unit's own first. Throws what reading the request unit throws.
  std::vector<std::vector<char>> pushPull(const std::string& workspace, std::int32_t clientNum,
                                          const std::vector<char>& requestUnit);
  // The same over a unit read already.
  std::vector<std::vector<char>> pushPull(const std::string& workspace, std::int32_t clientNum,
                                          const tesslet::OperationQueuePack& request);

  // The next `times` requests for the key get an error unit with this code,
  // the extra flags, and (withSnapshot) a Snapshot operation of the
  // service's replica after the Error operation.
  void injectError(const std::string& workspace, const std::string& key, int code,
                   std::uint8_t extraFlags = 0, bool withSnapshot = false, int times = 1);
  // The next `times` replies for the key carry the fault.
  void injectReplyFault(const std::string& workspace, const std::string& key, ReplyFault fault,
                        int times = 1);
  // Attach replies carry one snapshot instead of the history.
  void setSnapshotReplies(const std::string& workspace, bool on);
  // The epoch sent in replies for the key from now on.
  void setEpoch(const std::string& workspace, const std::string& key, short epoch);
  // Forgets the key, as a deletion from elsewhere would.
  void deleteDatatype(const std::string& workspace, const std::string& key);

  // A packed server-push unit for the key with the service's check point
  // (for clientNum's sequence number); throws std::out_of_range for a key
  // the service does not hold.
  std::vector<char> serverPushUnit(const std::string& workspace, const std::string& key,
                                   std::int32_t clientNum = INT_MIN) const;
  // A packed snapshot reply for the client: FLAG_SNAPSHOT, one Snapshot
  // operation of the service's replica, the service's check point.
  std::vector<char> snapshotReply(const std::string& workspace, std::int32_t clientNum,
                                  const std::string& key) const;
  std::size_t operationCount(const std::string& workspace, const std::string& key) const;
  // Whether the service holds the key (and has not deleted it).
  bool holds(const std::string& workspace, const std::string& key) const;
  // The key of the datatype that holds the UUID, if any is held.
  std::optional<std::string> keyOf(const std::string& workspace, const tesslet::UUID& uuid) const;

  // The events since the last call, in order.
  std::vector<AppendEvent> takeAppendEvents();

 private:
  struct Entry {
    std::string key;
    tesslet::UUID uuid;
    std::int8_t type = 0;
    tesslet::TypeInfo typeInfo;
    short epoch = SHRT_MIN;
    bool deleted = false;
    std::vector<std::shared_ptr<tesslet::Operation>> log;  // service order
    std::map<std::int32_t, int> lastSeq;                   // by client number
    std::shared_ptr<tesslet::Datatype> replica;
  };
  struct InjectedError {
    int code = 0;
    std::uint8_t flags = 0;
    bool withSnapshot = false;
    int times = 1;
  };
  struct InjectedFault {
    ReplyFault fault;
    int times = 1;
  };
  struct Workspace {
    std::int64_t nextClientNum = 1;              // 64 bits: counting on never wraps
    std::int8_t refusal = 1;                     // 1: registrations are accepted
    std::map<std::string, ClientEntry> clients;  // by client UUID
    std::map<std::string, Entry> datatypes;      // by key
    std::map<std::string, InjectedError> errors;
    std::map<std::string, InjectedFault> faults;
    std::map<std::string, short> epochs;
    bool snapshotReplies = false;
  };

  // The held (not deleted) datatype of the key, or null.
  const Entry* findEntry(const std::string& workspace, const std::string& key) const;
  // A new datatype for the request unit, with its replica; throws
  // UnregisteredDatatypeException for a kind the factory does not make.
  static Entry makeEntry(const Workspace& space, const tesslet::OperationQueuePack& unit);
  // The reply unit to one request unit of the key.
  tesslet::OperationQueuePack answer(Workspace& space, const std::string& workspace,
                                     const std::string& key, std::int32_t clientNum,
                                     const tesslet::OperationQueuePack& request);
  // The packed reply units, with the key's reply fault (if any) applied.
  static std::vector<std::vector<char>> withFault(Workspace& space, const std::string& key,
                                                  const tesslet::OperationQueuePack& reply);

  std::vector<AppendEvent> appendEvents_;

  std::map<std::string, std::string> users_;  // kind + "\n" + secret -> user UUID
  std::string pamuxServiceKey_;
  std::map<std::string, Workspace> workspaces_;
};

}  // namespace tesslet_sync_service
