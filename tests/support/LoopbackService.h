// LoopbackService: the test sync service's model (tools/sync-service's
// ServiceModel) in-process, for tests that drive replicas of a datatype
// through real request and reply units (packed to bytes and read back on
// the other side) without HTTP. It answers as the HTTP service does, since
// it is the same model; see ServiceModel.h for what the service does with
// each unit. Every call goes to one workspace of the model.
//
// Thread-safe (one mutex); replicas may sync from several threads.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ServiceModel.h"
#include "engine/DatatypeImpl.h"

namespace tesslet_test {

class LoopbackService {
 public:
  // The workspace every call goes to.
  static constexpr const char* kWorkspace = "loopback";

  LoopbackService() = default;
  LoopbackService(const LoopbackService&) = delete;
  LoopbackService& operator=(const LoopbackService&) = delete;

  // Answers one packed request unit of the client; the packed reply unit
  // (extra units a reply fault adds are dropped).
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

  // Runs use on the model under the service's lock.
  template <typename F>
  auto withModel(F&& use) {
    std::lock_guard<std::mutex> lock(mutex_);
    return use(model_);
  }

 private:
  std::mutex mutex_;  // guards model_
  tesslet_sync_service::ServiceModel model_;
};

}  // namespace tesslet_test
