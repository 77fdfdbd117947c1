// LoopbackService: a small in-process stand-in for the sync service, for
// tests that drive several replicas of a datatype through real request and
// reply units (packed to bytes and read back on the other side).
//
// Per key it keeps the datatype's identity, the operations it took in, in
// one service order (an operation's position + 1 is its service check point
// Lamport counter), and the last sequence number taken from each client.
// A request unit's new operations are appended; the reply carries every
// operation of the other clients the requester has not seen, the check
// point (operations held, last sequence number of the requester) and the
// flags of the lifecycle step it answers:
//   create (LOCALLY_STORED)         the key exists with another UUID: error -11
//   attach (ATTACHING)              unknown key: error -1; else attach flag and the
//                                   whole history (or one snapshot, setSnapshotReplies)
//   attach-or-create                attach when the key exists, create otherwise
//   detach / delete                 detach: empty queue; delete: the key is gone
//   plain (ATTACHED)                unknown or deleted key: error -1
// A server-side replica, made through the datatype factory, applies the
// same operations, so that snapshots can be sent for any registered kind.
// injectError makes the next request for a key answer with an error unit.
//
// Thread-safe (one mutex); replicas may sync from several threads.
#pragma once

#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/UUID.h"
#include "engine/DatatypeImpl.h"
#include "engine/OperationQueuePack.h"

namespace tesslet_test {

class LoopbackService {
 public:
  LoopbackService() = default;
  LoopbackService(const LoopbackService&) = delete;
  LoopbackService& operator=(const LoopbackService&) = delete;

  // Answers one packed request unit of the client; the packed reply unit.
  std::vector<char> handle(int clientNum, const std::vector<char>& request);

  // The datatype's packed request unit; none when it builds none.
  std::optional<std::vector<char>> request(tesslet::DatatypeImpl& impl);
  // Reads the packed reply and applies it (applyPushPullReply's answer).
  bool deliver(tesslet::DatatypeImpl& impl, const std::vector<char>& reply);
  // A server push of the service's check point (when the service holds the
  // datatype), then request + handle + deliver; none when no unit was built.
  std::optional<bool> sync(tesslet::DatatypeImpl& impl);

  // The next request for key gets an error unit with this code, the extra
  // flags, and (withSnapshot) a Snapshot operation of the service's replica
  // after the Error operation.
  void injectError(const std::string& key, int code, std::uint8_t extraFlags = 0,
                   bool withSnapshot = false);
  // Attach replies carry one snapshot instead of the history.
  void setSnapshotReplies(bool on);
  // The epoch sent in replies for key from now on.
  void setEpoch(const std::string& key, short epoch);
  // Forgets the key, as a deletion from elsewhere would.
  void deleteAtService(const std::string& key);

  // A packed server-push unit for key with the service's check point.
  std::vector<char> pushUnit(const std::string& key);
  // A packed snapshot reply for the client: FLAG_SNAPSHOT, one Snapshot
  // operation of the service's replica, the service's check point.
  std::vector<char> snapshotReply(int clientNum, const std::string& key);
  std::size_t operationCount(const std::string& key);
  bool exists(const std::string& key);

 private:
  struct Entry {
    std::string key;
    tesslet::UUID uuid;
    std::int8_t type = 0;
    tesslet::TypeInfo typeInfo;
    short epoch = SHRT_MIN;
    bool deleted = false;
    std::vector<std::shared_ptr<tesslet::Operation>> log;  // service order
    std::map<int, int> lastSeq;                            // by client number
    std::shared_ptr<tesslet::Datatype> replica;
  };
  struct Injected {
    int code;
    std::uint8_t flags;
    bool withSnapshot;
  };

  Entry& createEntry(const tesslet::OperationQueuePack& unit);
  int lastSeqOf(const Entry& entry, int clientNum) const;
  std::shared_ptr<tesslet::Operation> snapshotOf(const Entry& entry, int clientNum) const;
  tesslet::OperationQueuePack reply(const tesslet::OperationQueuePack& request, Entry& entry,
                                    int clientNum, std::uint8_t flags, long long fromLamport,
                                    bool withOperations) const;
  tesslet::OperationQueuePack errorReply(const tesslet::OperationQueuePack& request,
                                         const Entry* entry, int clientNum, int code,
                                         std::uint8_t flags, bool withSnapshot) const;

  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  std::map<std::string, Injected> injected_;
  std::map<std::string, short> epochs_;
  bool snapshotReplies_ = false;
};

}  // namespace tesslet_test
