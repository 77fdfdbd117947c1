// PushPull: the sync engine of one client. Each sync() turns the client's
// datatype map into one numbered ClientPushPullRequest holding a sync unit
// for every datatype with news, within the size cap, sends it on a thread
// of its own through the authenticated exchange, hands an accepted reply to
// the datatype manager's push-pull handler and reports a SyncResult to the
// caller's callback and through a shared future.
//
// Requests are numbered from 1; every built request takes a number, one
// built after close() included. The walk over the map starts where the
// previous request stopped (the leftovers, see DatatypeMap::toList) and
// takes one unit per datatype with news; the datatype at position 0 of the
// walk always goes, and the first later unit that takes the sum of operation
// content sizes past ExtendedConfig::getMaxPushPullSize() ends the walk and
// leads the next request. A sum equal to the cap goes on.
//
// At most kMaxInFlight requests are in flight; each holds a slot from its
// start until its callback has returned. sync() never waits: a call that
// finds every slot taken is queued, and its request is built (the walk and
// its number) and started when a slot frees, in call order. A call made on
// a request's own thread (from its callback, or from the failure callback
// of its exchange) on a full table takes over that request's slot instead,
// so a callback that syncs and waits for the result never waits for
// itself. So a flood of sync() calls against a slow service costs a queue
// entry each, not a thread and its sockets each.
//
// Results, on the request's thread:
//   exchange not OK                      TIMEOUT, SYNC_FAILED or UNAUTHORIZED
//   an exception from the exchange       SYNC_FAILED
//   a reply that is not a push-pull one  SYNC_FAILED
//   handler true / false or throwing     OK / APPLY_fAILED
//   no handler                           OK
// The callback (may be empty) gets the result first; the future becomes
// ready only after the callback has returned, and also when the callback
// threw (which is logged). A closed component answers a ready SYNC_FAILED
// future and never calls the callback; a queued call that close() refuses
// gets SYNC_FAILED through both.
//
// Lifetimes: the ClientId and the datatype map must outlive the component.
// close() (also run by the destructor) refuses later requests and waits for
// the running ones; their replies are still handled and their callbacks
// still run. The handler must not keep the manager alive (the manager's
// handlers hold it weakly).
//
// Locks: the request lock serialises sync, hasUpdate and close (request
// building and numbering, the slots and the queue among them), then the
// task-table lock, then (in the walk) a datatype's lock and the map's. The
// authentication slot's mutex is taken alone. A request thread takes the
// request lock only after its callback, to hand its slot on (building the
// next queued request there); no callback runs under a lock of this
// component. Log lines go to the logger "PushPull".
#pragma once

#include <tesslet/SyncResult.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "client/AuthenticatedHttp.h"
#include "client/BaseAuthentication.h"
#include "client/Protocol.h"
#include "core/Atomic.h"
#include "core/Logger.h"
#include "core/SynchronizedMap.h"
#include "engine/CheckPoint.h"
#include "engine/DatatypeManager.h"
#include "engine/ExtendedState.h"
#include "storage/Client.h"

namespace tesslet {

class PushPull {
 public:
  using Handler = DatatypeManager::PushPullHandler;
  using Callback = std::function<void(SyncResult)>;

  // What a request tells its caller: the result, and whether the size cap
  // ended its walk (news was left for the next request, which may then go
  // at once).
  struct Outcome {
    SyncResult result = SyncResult::SYNC_FAILED;
    bool split = false;
  };
  using OutcomeCallback = std::function<void(const Outcome&)>;

  // The table is swept of finished requests once it holds this many.
  static constexpr std::size_t kCompactionThreshold = 101;
  // Requests in flight at most; later calls queue.
  static constexpr std::size_t kMaxInFlight = 4;

  // One request in flight: its result, ready once the callback returned,
  // and the thread it runs on.
  struct Task {
    std::shared_future<SyncResult> result;
    std::thread::id thread;
  };

  // Where every datatype of the map stands (key, UUID, state, check point),
  // for telling whether a request moved anything.
  using SyncMark = std::vector<std::tuple<std::string, UUID, ExtendedState, CheckPoint>>;

  // workspaceKey: the client's own, for every request's address.
  // timeoutMs: the request time-out (the service's 10 s by default).
  PushPull(std::shared_ptr<authentication::BaseAuthentication> authentication,
           const ClientId& clientId, DatatypeManager::DatatypeMap& datatypeMap, Handler handler,
           std::string workspaceKey,
           int timeoutMs = network::AuthenticatedHttp::DEFAULT_TIMEOUT_MS);
  ~PushPull();
  PushPull(const PushPull&) = delete;
  PushPull& operator=(const PushPull&) = delete;

  // Builds and starts the next request, or queues the call while every
  // slot is taken (see the top of the file).
  std::shared_future<SyncResult> sync(Callback callback);
  // The same, with the whole outcome for the callback.
  std::shared_future<SyncResult> syncWithOutcome(OutcomeCallback callback);
  // Whether any datatype of the map has something to send or to fetch.
  bool hasUpdate();
  // Refuses later requests and waits for the running ones, without holding
  // the request lock (a callback that calls sync meanwhile is refused). A
  // request's own thread (its callback, or the failure callback of its
  // exchange, closing the client) does not wait for itself.
  void close();
  // Requests started from now on use this authentication.
  void setAuthentication(std::shared_ptr<authentication::BaseAuthentication> authentication);
  // The client's current number.
  std::int32_t getClientNum() const { return clientId_.getNum(); }

  // Where the map's datatypes stand now; equal marks around a request mean
  // it moved nothing.
  SyncMark mark();
  // Requests in the task table (finished ones stay until a sweep).
  std::size_t taskCount() const { return tasks_.size(); }

 private:
  // A sync call whose request is not built yet.
  struct Call {
    OutcomeCallback callback;
    std::shared_ptr<std::promise<SyncResult>> promise;
    std::shared_future<SyncResult> result;  // the promise's, handed to the caller
  };

  // The next request: its number and the units of the walk; split tells
  // whether the cap ended the walk.
  std::shared_ptr<ClientPushPullRequest> buildRequest(bool& split);
  // Under the request lock, with a slot counted for the call: builds its
  // request and starts its thread. False when no thread could be had (the
  // request is not sent; the caller answers the call outside the lock).
  bool startLocked(Call& call);
  // The request's thread: exchange, handler, callback; the result.
  SyncResult run(const std::shared_ptr<ClientPushPullRequest>& request, bool split,
                 const std::shared_ptr<authentication::BaseAuthentication>& authentication,
                 const Handler& handler, const OutcomeCallback& callback) const;
  // A request's thread is done with its slot: the next queued calls start.
  void releaseSlot();
  // Answers a call that no request will carry; no lock held.
  void refuse(Call& call) const;
  // Removes finished requests once the table has grown to the threshold.
  void compact();

  util::Atomic<std::shared_ptr<authentication::BaseAuthentication>> authentication_;
  const ClientId& clientId_;  // the client's live record; its number is read anew each time
  DatatypeManager::DatatypeMap& datatypeMap_;
  const Handler handler_;
  const std::string workspaceKey_;
  const int timeoutMs_;
  DatatypeMap::ElementList leftovers_;               // the previous walk's unsent part
  util::SynchronizedMap<std::int32_t, Task> tasks_;  // requests by push-pull id
  std::int32_t nextPushPullId_ = 1;
  bool closed_ = false;
  std::size_t inFlight_ = 0;  // slots taken: requests started whose callback has not returned
  std::deque<Call> waiting_;  // calls queued for a slot, in call order
  // The request lock: guards leftovers_, the numbering, closed_, the slots
  // and the queue (the task table has a lock of its own).
  std::mutex requestMutex_;
};

TESSLET_LOGGER_NAME(PushPull, "PushPull");

}  // namespace tesslet
