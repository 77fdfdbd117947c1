// PushEndpoint: the push endpoint of the test sync service, a TLS WebSocket
// server (PushTestServer, tools/sync-service-push) beside the HTTP front end,
// on 127.0.0.1 with a port of its own. The SyncService starts it when its
// options name a certificate for it.
//
// A handshake is accepted when, in order:
//   - no refusal is scripted (refuseWith: 401, 499 or any status);
//   - the path is "/v1/workspaces/{key}/connection";
//   - "X-TESSLET-auth-type", "-client-owner", "-cuid", "-client-num" and
//     "-apigw-partner" are all present (else 400);
//   - the authentication headers pass the model's credentials (401 for
//     unknown ones, 499 for a wrong PAMUX service key), and a kind's headers
//     agree with "X-TESSLET-auth-type" (else 400);
//   - "X-TESSLET-cuid" names a client registered in that workspace whose
//     number is "X-TESSLET-client-num" (decimal) and whose owner is both
//     "X-TESSLET-client-owner" and the user the credentials map to (else 403).
// An accepted connection is attached to its workspace and client and is
// sent a ClientActivateReply (1102) with the scripted result (0 unless
// setActivateResult says otherwise).
//
// pushToOthers sends a ServerPushOnly (401) to every attached connection of
// a workspace except those of one client: the call a push-pull request that
// appended operations makes for the other clients. Everything else a test
// needs (closing connections after a while, garbage frames, pings with their
// arrival times, the handshakes as they arrived) is the PushTestServer's,
// reached through server(); a TLS handshake that never completes is a
// StallingListener's.
//
// Thread-safe. Lock order: the SyncService's lock, then this endpoint's,
// then the server's; the handshake hook takes the service's lock (through
// withModel) and only after releasing it its own, so pushToOthers may be
// called with the service's lock held (from a model observer, say).
#pragma once

#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PushTestServer.h"
#include "Wire.h"

namespace tesslet_sync_service {

class ServiceModel;

// One sync unit of a server push: a datatype's identity and the service's
// new check point for it, with no operations.
struct PushUnit {
  std::string uuid;  // the datatype's UUID, 16 bytes
  std::int8_t type = 0;
  std::int16_t epoch = 0;
  std::int64_t lamport = 0;
  std::int32_t sequenceNum = INT32_MIN;
};

// The body of a ServerPushOnly: the count, then each unit's pack bytes as
// one Data object (flags 0, so without key and type information).
std::string writeServerPushOnly(const std::vector<PushUnit>& units);

// A handshake the endpoint answered.
struct PushHandshakeRecord {
  int connection = 0;
  int status = 0;  // 0 accepted, else the refusal
  std::string workspace;
  std::int32_t clientNum = 0;  // as the header gave it, when it read
  std::chrono::steady_clock::time_point arrivedAt;
};

class PushEndpoint {
 public:
  // Runs model access through this (the SyncService's withModel).
  using ModelAccess = std::function<void(const std::function<void(ServiceModel&)>&)>;

  // Listens at once, on the port (0: an ephemeral one); throws
  // std::runtime_error when it cannot.
  PushEndpoint(ModelAccess model, const std::string& certificatePem,
               const std::string& privateKeyPem, int port = 0);
  ~PushEndpoint();
  PushEndpoint(const PushEndpoint&) = delete;
  PushEndpoint& operator=(const PushEndpoint&) = delete;

  // "wss://127.0.0.1:<port>": the push address for Config::setServerUrl.
  std::string baseUrl(const std::string& host = "127.0.0.1") const;
  tesslet_test::PushTestServer& server() { return *server_; }

  // Refuses every later handshake with this HTTP status before looking at
  // it; 0 validates again.
  void refuseWith(int status);
  // The result byte of the 1102 sent on open (0 OK; -1 .. -4 the refusals).
  void setActivateResult(std::int8_t result);

  // Sends a ServerPushOnly with the units to every attached connection of
  // the workspace whose client number is not exceptClientNum; how many
  // connections it went to.
  int pushToOthers(const std::string& workspace, std::int32_t exceptClientNum,
                   const std::vector<PushUnit>& units);
  // The open connections of a workspace's client.
  std::vector<int> connectionsOf(const std::string& workspace, std::int32_t clientNum) const;

  std::vector<PushHandshakeRecord> handshakes() const;
  // Waits until condition() holds; whether it did within the time.
  bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) const;

  void stop();

 private:
  struct Attached {
    std::string workspace;
    std::int32_t clientNum = 0;
  };

  int validate(const tesslet_test::PushHandshake& handshake, PushHandshakeRecord& record);
  void opened(int connection);

  const ModelAccess model_;
  std::unique_ptr<tesslet_test::PushTestServer> server_;

  mutable std::mutex mutex_;  // guards everything below
  int refusal_ = 0;
  std::int8_t activateResult_ = 0;
  std::map<int, Attached> attached_;  // accepted handshakes, by connection
  std::vector<PushHandshakeRecord> handshakes_;
};

}  // namespace tesslet_sync_service
