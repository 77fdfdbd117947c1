// SyncService: the local stand-in for the sync service that the client
// talks to over real sockets, on 127.0.0.1 with an ephemeral port unless a
// port is given. Tests run it in-process; tesslet_sync_service runs it by
// hand.
//
// Its parts: the ServiceModel (users, per-workspace clients and datatypes), the
// Router (address -> handler, faults, credential checks) with the client
// handlers, the fault switches, and one front end: cpp-httplib (plain or
// TLS), or the raw-capture listener that keeps each request head exactly as
// it arrived; and, when its options name a certificate for it, the TLS push
// endpoint (PushEndpoint.h). Every request is recorded before it is answered.
//
// After a push-pull request appended operations to datatypes, the push
// endpoint (when it runs and pushOnAppend is on) tells the workspace's other
// attached clients, and the append observer (if set) hears of each, on the request's front-end thread and
// outside the service's lock, before the reply is sent: the place to tell
// the other clients of the workspace.
//
// Thread-safe: front-end threads and the test's thread meet under one lock.
// stop() (also run by the destructor) releases requests held by NO_ANSWER,
// closes the listener and waits for its threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Faults.h"
#include "FrontEnd.h"
#include "HttpTypes.h"
#include "PushEndpoint.h"
#include "Router.h"
#include "ServiceModel.h"
#include "Wire.h"

namespace tesslet_sync_service {

struct SyncServiceOptions {
  int port = 0;             // 0: an ephemeral port
  bool rawCapture = false;  // the raw-capture listener instead of cpp-httplib
  // PEM files of a server certificate and its key: HTTPS (cpp-httplib only).
  std::string tlsCertFile;
  std::string tlsKeyFile;
  // PEM files of the push endpoint's certificate and key: set, the service
  // also runs its TLS push endpoint (PushEndpoint.h) on a port of its own.
  std::string pushCertFile;
  std::string pushKeyFile;
  int pushPort = 0;  // of the push endpoint; 0: an ephemeral port
  // With the push endpoint running: after a push-pull request appended
  // operations to a datatype, every other attached client of the workspace
  // hears of the new check point (a ServerPushOnly), as the real service
  // tells its clients. Off: only the tests' own pushes go out.
  bool pushOnAppend = true;
};

class SyncService {
 public:
  explicit SyncService(SyncServiceOptions options = SyncServiceOptions());
  ~SyncService();
  SyncService(const SyncService&) = delete;
  SyncService& operator=(const SyncService&) = delete;

  // Starts listening; throws std::runtime_error when it cannot.
  void start();
  void stop();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (https with TLS): give it to Config::setServerUrl.
  std::string baseUrl() const;
  // The push endpoint (only when the options name its certificate), and its
  // "wss://127.0.0.1:<port>", the second address for Config::setServerUrl.
  PushEndpoint& push() { return *push_; }
  std::string pushBaseUrl() const;

  // The model, for fixtures and checks, under the service's lock.
  template <typename F>
  auto withModel(F&& use) {
    std::lock_guard<std::mutex> lock(mutex_);
    return use(model_);
  }
  // A user of the fixture table (see ServiceModel::addUser); the user UUID
  // as 16 bytes.
  void addUser(const std::string& kind, const std::string& secret, const std::string& userUuid);

  using AppendObserver = std::function<void(const AppendEvent&)>;
  void setAppendObserver(AppendObserver observer);

  void setFault(Fault fault);
  // Every reply from now on leaves this much later.
  void setReplyDelay(std::chrono::milliseconds delay);
  void setRedirectLocation(const std::string& location);
  void setExtraReplyHeaders(const HeaderList& headers);

  // Every request so far, in arrival order.
  std::vector<Request> requests() const;
  std::size_t requestCount() const;
  // Waits until count requests have arrived; false after the time-out.
  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;
  // The body of the last recorded "clients/create" request, decoded.
  std::optional<CreateRequestBody> lastCreateRequest() const;

  // For the front ends: records and answers one request.
  Reply handle(Request request);
  // For the front ends: returns once the service stops.
  void holdUntilStopped();

 private:
  // Tells the workspace's other attached clients of one append.
  void pushAppend(const AppendEvent& event);
  const SyncServiceOptions options_;
  mutable std::mutex mutex_;  // guards everything below
  mutable std::condition_variable changed_;
  ServiceModel model_;
  Router router_;
  FaultSwitches faults_;
  AppendObserver appendObserver_;
  std::vector<Request> requests_;
  bool stopping_ = false;
  std::unique_ptr<FrontEnd> frontEnd_;
  int port_ = 0;
  std::unique_ptr<PushEndpoint> push_;  // made by start() when configured
};

// A port on 127.0.0.1 that nothing listens on (bound once, then released).
int closedPort();

}  // namespace tesslet_sync_service
