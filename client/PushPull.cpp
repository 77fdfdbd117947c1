// PushPull: building numbered requests from the walk over the datatype map,
// one detached thread per request in flight, the slots that bound them with
// the queue of calls waiting for one, and the table of requests that
// close() waits for.
//
// A slot is counted from the request's start until its callback returned;
// the thread then hands it to the first queued call, building and starting
// that call's request under the request lock. The queue is non-empty only
// while every slot is taken, so some request thread always comes by to
// drain it (or close() refuses what is left).
//
// A request's thread owns copies of everything it uses (the request, the
// authentication, the handler, the callback) and reads only the client's
// record besides; the result goes to the future as the thread's last act,
// after the callback, so once every future is ready no request thread
// touches this object again (what it owns is released after that).
#include "client/PushPull.h"

#include <climits>
#include <exception>
#include <map>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "core/ExtendedConfig.h"
#include "engine/DatatypeImpl.h"

namespace tesslet {

namespace {

using Log = Logger<PushPull>;

// The component whose request slot this thread holds, if any: a request
// thread holds its own until its callback has returned.
thread_local const PushPull* tSlotHolder = nullptr;

bool isReady(const std::shared_future<SyncResult>& future) {
  return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

std::shared_future<SyncResult> readyWith(SyncResult result) {
  std::promise<SyncResult> promise;
  promise.set_value(result);
  return promise.get_future().share();
}

// "{key|check point|n ops}" per unit, separated by ", ".
std::string describeUnits(const std::vector<OperationQueuePack>& units) {
  std::string text;
  for (const OperationQueuePack& unit : units) {
    if (!text.empty()) text += ", ";
    text += fmt::format("{{{}|{}|{} ops}}", unit.getKey(), unit.getCheckPoint().toString(),
                        unit.getOperationQueue().size());
  }
  return text;
}

}  // namespace

PushPull::PushPull(std::shared_ptr<authentication::BaseAuthentication> authentication,
                   const ClientId& clientId, DatatypeManager::DatatypeMap& datatypeMap,
                   Handler handler, std::string workspaceKey, int timeoutMs)
    : authentication_(std::move(authentication)),
      clientId_(clientId),
      datatypeMap_(datatypeMap),
      handler_(std::move(handler)),
      workspaceKey_(std::move(workspaceKey)),
      timeoutMs_(timeoutMs) {}

PushPull::~PushPull() {
  close();
}

std::shared_future<SyncResult> PushPull::sync(Callback callback) {
  if (!callback) return syncWithOutcome(nullptr);
  return syncWithOutcome(
      [callback = std::move(callback)](const Outcome& outcome) { callback(outcome.result); });
}

std::shared_future<SyncResult> PushPull::syncWithOutcome(OutcomeCallback callback) {
  std::unique_lock<std::mutex> lock(requestMutex_);
  if (closed_) {
    bool split = false;
    buildRequest(split);  // a refused request still takes its number
    return readyWith(SyncResult::SYNC_FAILED);
  }
  Call call;
  call.callback = std::move(callback);
  call.promise = std::make_shared<std::promise<SyncResult>>();
  call.result = call.promise->get_future().share();
  const std::shared_future<SyncResult> result = call.result;
  // A request's own thread passes its slot on rather than queue behind it.
  const bool takeOver = inFlight_ >= kMaxInFlight && tSlotHolder == this;
  if (inFlight_ >= kMaxInFlight && !takeOver) {
    Log::debug("[{}] a sync waits for a slot: {} requests in flight", getClientNum(), inFlight_);
    waiting_.push_back(std::move(call));
    return result;
  }
  if (takeOver) {
    tSlotHolder = nullptr;
  } else {
    ++inFlight_;
  }
  if (startLocked(call)) return result;
  if (takeOver) {
    tSlotHolder = this;
  } else {
    --inFlight_;
  }
  // Outside the request lock: the callback may call sync.
  lock.unlock();
  refuse(call);
  return result;
}

bool PushPull::startLocked(Call& call) {
  bool split = false;
  std::shared_ptr<ClientPushPullRequest> request = buildRequest(split);
  std::shared_ptr<authentication::BaseAuthentication> authentication = authentication_.get();
  std::thread::id thread;
  try {
    std::thread runner([this, promise = call.promise, request, split, authentication,
                        handler = handler_, callback = call.callback] {
      tSlotHolder = this;
      const SyncResult outcome = run(request, split, authentication, handler, callback);
      // The slot goes before the future: once every future is ready this
      // object may be gone.
      if (tSlotHolder == this) {
        tSlotHolder = nullptr;
        releaseSlot();
      }
      promise->set_value(outcome);
    });
    thread = runner.get_id();
    runner.detach();
  } catch (const std::system_error& e) {
    Log::error("[{}] PushPullRequest #{} cannot start: {}", getClientNum(),
               request->getPushPullId(), e.what());
    return false;
  }
  // The future (kept in the task table) holds the result alone: the callback
  // goes with the thread, so one that holds the client does not keep it alive.
  tasks_.insert(request->getPushPullId(), Task{call.result, thread});
  compact();
  return true;
}

void PushPull::releaseSlot() {
  std::vector<Call> unstarted;
  {
    std::lock_guard<std::mutex> lock(requestMutex_);
    --inFlight_;
    while (!closed_ && inFlight_ < kMaxInFlight && !waiting_.empty()) {
      Call call = std::move(waiting_.front());
      waiting_.pop_front();
      ++inFlight_;
      if (!startLocked(call)) {
        --inFlight_;
        unstarted.push_back(std::move(call));
      }
    }
  }
  for (Call& call : unstarted) refuse(call);
}

void PushPull::refuse(Call& call) const {
  if (call.callback) {
    try {
      call.callback(Outcome{SyncResult::SYNC_FAILED, false});
    } catch (const std::exception& e) {
      Log::error("[{}] the sync callback threw: {}", getClientNum(), e.what());
    } catch (...) {
      Log::error("[{}] the sync callback threw", getClientNum());
    }
  }
  call.promise->set_value(SyncResult::SYNC_FAILED);
}

std::shared_ptr<ClientPushPullRequest> PushPull::buildRequest(bool& split) {
  const std::int32_t id = nextPushPullId_;
  nextPushPullId_ = id == INT32_MAX ? 1 : id + 1;
  const int clientNum = getClientNum();

  DatatypeMap::ElementList walk = datatypeMap_.toList(leftovers_);
  const long long cap = ExtendedConfig::getMaxPushPullSize();
  std::vector<OperationQueuePack> units;
  long long size = 0;  // 64 bits: unit sizes come from the application
  auto at = walk.begin();
  for (std::size_t position = 0; at != walk.end(); ++at, ++position) {
    std::shared_ptr<OperationQueuePack> unit = at->getImpl()->createOperationQueuePack();
    if (!unit) continue;
    size += static_cast<long long>(unit->getOperationQueue().getContentSize());
    if (position > 0 && size > cap) {
      Log::debug("[{}] stops creating ClientPushPullRequest #{}. Because request size is too big",
                 clientNum, id);
      break;
    }
    units.push_back(std::move(*unit));
  }
  // What was walked leaves; the datatype that stopped the walk leads next.
  split = at != walk.end();
  walk.erase(walk.begin(), at);
  leftovers_ = std::move(walk);

  auto request = std::make_shared<ClientPushPullRequest>(clientNum, id, std::move(units));
  if (logger::isAllowed(logger::kDebug)) {
    Log::debug("[{}] created ClientPushPullRequest #{}. {}", clientNum, id,
               describeUnits(request->getOperationQueuePacks()));
  }
  return request;
}

SyncResult PushPull::run(const std::shared_ptr<ClientPushPullRequest>& request, bool split,
                         const std::shared_ptr<authentication::BaseAuthentication>& authentication,
                         const Handler& handler, const OutcomeCallback& callback) const {
  const std::int32_t id = request->getPushPullId();
  SyncResult result = SyncResult::SYNC_FAILED;
  // A refusal's failure callback runs only once this object is no longer
  // read: it may close the client and let its last handle go.
  std::optional<AuthenticationResult> refusal;
  try {
    const network::AuthenticatedHttp http(authentication, timeoutMs_,
                                          network::AuthenticatedHttp::DEFER_FAILURE);
    const RequestResult exchange = http.sendRequest(*request, workspaceKey_);
    refusal = exchange.deferredFailure;
    if (exchange.result != SyncResult::OK) {
      Log::error("[{}] PushPullRequest #{} failed. {}", getClientNum(), id,
                 getSyncResultAsString(exchange.result));
      result = exchange.result;
    } else if (!handler) {
      Log::info("[{}] PushPullRequest #{} successfully finished. But handler is null",
                getClientNum(), id);
      result = SyncResult::OK;
    } else if (!dynamic_cast<const ClientPushPullReply*>(exchange.reply.get())) {
      Log::error("[{}] PushPullRequest #{} got a reply of another kind", getClientNum(), id);
      result = SyncResult::SYNC_FAILED;
    } else {
      Log::info("[{}] PushPullRequest #{} successfully finished.", getClientNum(), id);
      try {
        result = handler(exchange.reply) ? SyncResult::OK : SyncResult::APPLY_fAILED;
      } catch (const std::exception& e) {
        Log::error("[{}] PushPullRequest #{} could not be applied: {}", getClientNum(), id,
                   e.what());
        result = SyncResult::APPLY_fAILED;
      } catch (...) {
        Log::error("[{}] PushPullRequest #{} could not be applied", getClientNum(), id);
        result = SyncResult::APPLY_fAILED;
      }
    }
  } catch (const std::exception& e) {
    Log::error("[{}] PushPullRequest #{} failed: {}", getClientNum(), id, e.what());
    result = SyncResult::SYNC_FAILED;
  } catch (...) {
    Log::error("[{}] PushPullRequest #{} failed", getClientNum(), id);
    result = SyncResult::SYNC_FAILED;
  }
  // Read first: the failure callback or the sync callback may destroy this
  // object.
  const int clientNum = getClientNum();
  if (refusal && authentication) authentication->notifyFailure(*refusal);
  if (callback) {
    try {
      callback(Outcome{result, split});
    } catch (const std::exception& e) {
      Log::error("[{}] the sync callback of PushPullRequest #{} threw: {}", clientNum, id,
                 e.what());
    } catch (...) {
      Log::error("[{}] the sync callback of PushPullRequest #{} threw", clientNum, id);
    }
  }
  return result;
}

void PushPull::compact() {
  if (tasks_.size() < kCompactionThreshold) return;
  const std::size_t removed = tasks_.eraseIf([](const Task& task) { return isReady(task.result); });
  Log::trace("[{}] removed {} finished Synchronization from map", getClientNum(), removed);
}

bool PushPull::hasUpdate() {
  std::lock_guard<std::mutex> lock(requestMutex_);
  for (const auto& entry : datatypeMap_.toMap()) {
    if (entry.second->getImpl()->hasUpdate()) return true;
  }
  return false;
}

void PushPull::close() {
  std::deque<Call> waiting;
  {
    std::lock_guard<std::mutex> lock(requestMutex_);
    closed_ = true;
    waiting.swap(waiting_);
  }
  // Closed from a request's own thread (its callback, perhaps destroying
  // this object): the slot is not handed on, so that thread does not come
  // back here once its callback returned.
  if (tSlotHolder == this) tSlotHolder = nullptr;
  // No entry is added from now on; queued calls are refused (outside the
  // lock: their callbacks may call sync) and the running ones finish on
  // their own. The calling thread's own request cannot end while it waits
  // here.
  for (Call& call : waiting) refuse(call);
  const std::thread::id self = std::this_thread::get_id();
  for (const Task& task : tasks_.values()) {
    if (task.thread != self) task.result.wait();
  }
}

void PushPull::setAuthentication(
    std::shared_ptr<authentication::BaseAuthentication> authentication) {
  authentication_.set(std::move(authentication));
}

PushPull::SyncMark PushPull::mark() {
  SyncMark marks;
  for (const auto& entry : datatypeMap_.toMap()) {
    const DatatypeImpl* impl = entry.second->getImpl();
    std::lock_guard<DatatypeImpl::Mutex> hold(impl->getMutex());
    marks.emplace_back(entry.first, impl->getUuid(), impl->getState(), impl->getCheckPoint());
  }
  return marks;
}

}  // namespace tesslet
