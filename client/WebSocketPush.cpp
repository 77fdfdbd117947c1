// WebSocketPush: the connect thread, the reactions to the socket's events,
// the pinger and the hand-off of pushed frames.
//
// The channel lock (recursive) is taken for short steps only: no wait inside
// it but the back-off wait on the connect signal (which releases it), the
// join of a pinger (whose tick takes none of our locks) and the join of the
// previous connect thread when an event starts the next one. That join is
// short and cannot close a cycle: a connect thread takes the lock only
// before its socket exists, and a socket's events (the only starters besides
// open() from an idle channel) come after it made its socket, by which time
// its last step, the bounded wait for the opening, no longer needs the lock.
// The same holds where an attempt's end reaps its finished thread (onOpen,
// and wherever the channel goes idle), so no joinable thread outlives its
// use while a channel stays open until the process exits.
//
// Every read of the client record happens under the lock after a check of
// closed, and close() sets closed under the lock, so once close() has
// returned nothing reads the record, which the client may then destroy.
//
// Pushed frames pass three threads: the network thread decodes each and
// queues it in the inbox (its own small lock, so that it never waits for the
// channel lock); the handler thread takes all that waits at once and calls
// the handlers; the callback thread calls the application's callback with
// the merged lists. Each of the last two is started when work arrives and
// none runs, and ends when nothing waits; a thread that cannot be started
// leaves the work waiting for the next arrival. Neither holds a lock of ours
// while it calls a handler or the callback.
#include "client/WebSocketPush.h"

#include <tesslet/Config.h>
#include <tesslet/TessletException.h>

#include "client/BaseAuthentication.h"
#include "client/Protocol.h"
#include "core/ExtendedConfig.h"
#include "core/ScheduledThread.h"
#include "core/ThreadGuard.h"
#include "core/UUID.h"
#include "engine/OperationQueue.h"
#include "engine/OperationQueuePack.h"
#include "storage/Client.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <map>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

namespace tesslet::network {
namespace {

using Log = Logger<WebSocketPush>;
using Lock = std::unique_lock<std::recursive_mutex>;

// HTTP statuses of a refused handshake that end the retries.
constexpr int kRefusedToken = 401;
constexpr int kRefusedServiceKey = 499;

// A unit's identity in a push: the key (empty in the service's pushes) and
// the UUID.
using UnitId = std::pair<std::string, UUID>;

// The unit as the merged push keeps it: what the server-push handler reads
// (identity, type, check point), without operations.
OperationQueuePack withoutOperations(const OperationQueuePack& unit) {
  return OperationQueuePack(unit.getUuid(), unit.getKey(), unit.getType(), unit.getEpoch(),
                            OperationQueue(), unit.getCheckPoint(), unit.getTypeInfo(),
                            unit.getFlags());
}

}  // namespace

struct WebSocketPush::Inbox {
  std::deque<std::shared_ptr<Protocol>> activations;  // in arrival order
  bool hasPush = false;        // a ServerPushOnly waits, perhaps naming nothing
  std::int32_t pushClientNum = 0;  // the frame client number of the latest push
  std::vector<OperationQueuePack> units;  // the merged push, in order of first arrival
  std::map<UnitId, std::size_t> unitIndex;  // where each datatype's unit is in units
  std::size_t unitBytes = 0;                // queuedBytesOf the units
  bool draining = false;                    // a handler thread runs

  void clearPush() {
    hasPush = false;
    units.clear();
    unitIndex.clear();
    unitBytes = 0;
  }
  void clear() {
    activations.clear();
    clearPush();
  }
};

struct WebSocketPush::Callbacks {
  bool pending = false;  // a list waits (perhaps an empty one)
  std::vector<std::shared_ptr<Datatype>> datatypes;  // merged, each once
  std::unordered_set<const Datatype*> named;         // those in datatypes
  bool running = false;                              // a callback thread runs
};

WebSocketPush::WebSocketPush(const Client& client,
                             std::shared_ptr<authentication::BaseAuthentication> authentication,
                             std::string workspaceKey, ActivationHandler activationHandler,
                             ServerPushHandler serverPushHandler, Timing timing)
    : client_(client),
      authentication_(std::move(authentication)),
      workspaceKey_(std::move(workspaceKey)),
      activationHandler_(std::move(activationHandler)),
      serverPushHandler_(std::move(serverPushHandler)),
      timing_(std::move(timing)),
      clientNum_(client.getNum()),
      connectThread_(std::make_unique<util::ThreadGuard>()),
      inbox_(std::make_unique<Inbox>()),
      callbacks_(std::make_unique<Callbacks>()) {}

WebSocketPush::~WebSocketPush() {
  close();
}

std::shared_ptr<WebSocketPush> WebSocketPush::self() {
  return std::static_pointer_cast<WebSocketPush>(shared_from_this());
}

long long WebSocketPush::now() const {
  if (timing_.now) return timing_.now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void WebSocketPush::setWebSocketPushOption(const WebSocketPushOption& option) {
  Lock lock(mutex_);
  pushOption_ = option;
}

void WebSocketPush::setWebSocketPushCallback(WebSocketPushCallback callback) {
  WebSocketPushOption own(true);
  own.setWebSocketPushCallback(std::move(callback));
  setWebSocketPushOption(own);
}

void WebSocketPush::setConnectionCallback(std::function<void()> callback) {
  Lock lock(mutex_);
  std::swap(connectionCallback_, callback);  // the old one goes after the lock
}

void WebSocketPush::open() {
  Lock lock(mutex_);
  if (closed_ || phase_ != Phase::IDLE) return;
  backOff_ = 0;
  startConnectLocked();
}

void WebSocketPush::clientOnline() {
  Lock lock(mutex_);
  if (closed_ || phase_ != Phase::IDLE || idleReason_ != IdleReason::OFFLINE) return;
  backOff_ = 0;
  startConnectLocked();
}

void WebSocketPush::close() {
  std::shared_ptr<WebSocket> socket;
  std::unique_ptr<util::ThreadGuard> connectThread;
  int num = 0;
  {
    Lock lock(mutex_);
    if (closed_) return;
    closed_ = true;
    phase_ = Phase::IDLE;
    num = client_.getNum();
    socket = socket_;
    connectThread = std::move(connectThread_);
  }
  connectSignal_.notify_all();
  stopPinger();
  // Closing the socket first ends a handshake under way, so the join below
  // waits for no time-out.
  if (socket) socket->close();
  connectThread.reset();
  {
    Lock lock(mutex_);
    socket = std::move(socket_);
  }
  socket.reset();
  {
    std::lock_guard<std::mutex> inbox(inboxMutex_);
    inbox_->clear();
  }
  {
    std::lock_guard<std::mutex> callbacks(callbacksMutex_);
    callbacks_->pending = false;
    callbacks_->datatypes.clear();
    callbacks_->named.clear();
  }
  Log::debug("[{}] closed", num);
}

// ---- Connecting ---------------------------------------------------------------------

void WebSocketPush::startConnectLocked() {
  std::shared_ptr<WebSocketPush> me = self();  // std::bad_weak_ptr when not shared
  if (!connectThread_) return;
  phase_ = Phase::CONNECTING;
  idleReason_ = IdleReason::NONE;
  try {
    connectThread_->reset([me] { me->connectLoop(); });
  } catch (const std::system_error& e) {
    // Nothing runs; a later open() or clientOnline() tries again.
    Log::error("[{}] failed to start the WebSocket connect thread. {}", client_.getNum(),
               e.what());
    setIdleLocked(IdleReason::OFFLINE);
  }
}

void WebSocketPush::setIdleLocked(IdleReason reason) {
  phase_ = Phase::IDLE;
  idleReason_ = reason;
  reapConnectThreadLocked();
}

void WebSocketPush::reapConnectThreadLocked() {
  // A fresh guard in place of the old one, whose destructor joins the
  // thread (detaches it when this is that thread), so that no finished
  // thread waits to be joined for as long as the channel lives.
  if (connectThread_) connectThread_ = std::make_unique<util::ThreadGuard>();
}

void WebSocketPush::connectLoop() {
  for (;;) {
    {
      Lock lock(mutex_);
      if (closed_) return;
      const int backOff = backOff_;
      Log::debug("[{}] is reserved to connect WebSocket server in {} sec", client_.getNum(),
                 backOff);
      const auto deadline = std::chrono::steady_clock::now() +
                            std::chrono::milliseconds(static_cast<long long>(backOff) *
                                                      std::max(timing_.backOffUnitMs, 0));
      connectSignal_.wait_until(lock, deadline, [this] { return closed_.load(); });
      if (closed_) return;
    }

    std::string failure;
    std::shared_ptr<WebSocket> socket;
    std::shared_ptr<WebSocket> previous;
    try {
      const std::string url = ExtendedConfig::getWebSocketServerUrl(workspaceKey_);
      if (WebSocket::isUsableUrl(url, &failure)) {
        Lock lock(mutex_);
        if (closed_) return;
        clientNum_ = client_.getNum();
        // No tick may reach the socket it pings once that is replaced.
        stopPinger();
        auto next = std::make_shared<WebSocket>(url, weak_from_this());
        for (const auto& [name, value] : authentication_->getHeaders()) next->addHeader(name, value);
        next->addHeader("X-TESSLET-auth-type", authentication_->getAuthType());
        next->addHeader("X-TESSLET-client-owner", client_.getOwner().toString());
        next->addHeader("X-TESSLET-cuid", client_.getUuid().toString());
        next->addHeader("X-TESSLET-client-num", std::to_string(client_.getNum()));
        next->addHeader("X-TESSLET-apigw-partner", Config::getApiGwPartner());
        previous = std::exchange(socket_, next);
        socket = std::move(next);
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
    previous.reset();  // closed and destroyed

    if (socket) {
      bool reported = false;
      socket->openAndWait(std::max(timing_.handshakeTimeoutMs, 1), &reported);
      if (reported) return;  // the outcome arrives through onOpen or onFail
      failure = "The WebSocket connection could not be made";
    }
    // No attempt could even start (an address or a TLS context that gives no
    // connection, say): a failure like any other, but no socket will report
    // it, so this thread goes on as if it had.
    Lock lock(mutex_);
    if (closed_ || !retryAfterFailureLocked(0, failure)) return;
  }
}

bool WebSocketPush::retryAfterFailureLocked(int status, const std::string& message) {
  const int num = client_.getNum();
  Log::error("[{}] Failed to connect to server. status code : {}, msg : {}", num, status, message);
  if (client_.getState() != ClientState::Online) {
    Log::debug("[{}] client is not online; WebSocket connection is not re-established", num);
    setIdleLocked(IdleReason::OFFLINE);
    return false;
  }
  Log::debug("[{}] re-establishing WebSocket connection", num);
  growBackOffLocked();
  return true;
}

void WebSocketPush::growBackOffLocked() {
  const int ceiling = Config::getMaxBackOffDelay();
  backOff_ = backOff_ == 0 ? 1 : std::min(backOff_ * 3, ceiling);
}

// ---- Socket events --------------------------------------------------------------------

void WebSocketPush::onOpen() {
  Lock lock(mutex_);
  if (closed_) return;
  phase_ = Phase::CONNECTED;
  openedAt_ = now();
  // The attempt is over: its thread is returning from the wait for the opening.
  reapConnectThreadLocked();
  startPinger(socket_);
  backOff_ = 0;
  Log::debug("[{}] connection has been established", client_.getNum());
  const std::function<void()> connected = connectionCallback_;
  lock.unlock();
  if (!connected) return;
  try {
    connected();
  } catch (const std::exception& e) {
    Log::error("[{}] the connection callback threw: {}", client_.getNum(), e.what());
  } catch (...) {
    Log::error("[{}] the connection callback threw", client_.getNum());
  }
}

void WebSocketPush::onFail(int httpStatus, const std::string& message) {
  Lock lock(mutex_);
  if (closed_) return;
  if (httpStatus == kRefusedToken || httpStatus == kRefusedServiceKey) {
    Log::error("[{}] Failed to connect to server. status code : {}, msg : {}", client_.getNum(),
               httpStatus, message);
    // Refused credentials stay refused: no retry until the channel is opened again.
    setIdleLocked(IdleReason::REFUSED);
    const auto authentication = authentication_;
    lock.unlock();
    authentication->notifyFailure(httpStatus == kRefusedToken
                                      ? AuthenticationResult::INVALID_ACCESS_TOKEN
                                      : AuthenticationResult::INVALID_SERVICE_ID_OR_KEY);
    return;
  }
  if (retryAfterFailureLocked(httpStatus, message)) startConnectLocked();
}

void WebSocketPush::onClose() {
  Lock lock(mutex_);
  if (closed_) return;
  if (now() - openedAt_ <= kShortLivedMs) growBackOffLocked();
  stopPinger();
  Log::debug("[{}] connection closed", client_.getNum());
  startConnectLocked();
}

void WebSocketPush::onMessage(const std::vector<char>& bytes) {
  if (closed_) return;
  const std::shared_ptr<Protocol> message =
      decodeFrame(bytes, clientNum_.load(), static_cast<bool>(serverPushHandler_));
  if (message) queueMessage(message);
}

// ---- Pinger ----------------------------------------------------------------------------

void WebSocketPush::startPinger(const std::shared_ptr<WebSocket>& socket) {
  auto pinger = std::make_shared<util::ScheduledThread>();
  const std::weak_ptr<WebSocket> target = socket;
  long long idle = 0;  // idle time since the opening, in the product's milliseconds
  auto tick = [target, idle]() mutable {
    if (idle > ExtendedConfig::getMaxWebSocketIdleTimeout()) return;
    idle += kPingIntervalMs;
    if (idle > ExtendedConfig::getMaxWebSocketIdleTimeout()) return;
    if (const auto live = target.lock()) live->ping();
  };
  try {
    pinger->run(std::move(tick), timing_.pingIntervalMs, timing_.pingIntervalMs);
  } catch (const std::system_error& e) {
    Log::error("[{}] failed to start the WebSocket pinger. {}", client_.getNum(), e.what());
  }
  std::shared_ptr<util::ScheduledThread> previous;
  {
    std::lock_guard<std::mutex> lock(pingerMutex_);
    previous = std::exchange(pinger_, std::move(pinger));
  }
  previous.reset();  // stops and joins
}

void WebSocketPush::stopPinger() {
  std::shared_ptr<util::ScheduledThread> pinger;
  {
    std::lock_guard<std::mutex> lock(pingerMutex_);
    pinger = std::move(pinger_);
  }
  pinger.reset();  // stops and joins
}

// ---- Pushed frames ------------------------------------------------------------------

void WebSocketPush::queueMessage(const std::shared_ptr<Protocol>& message) {
  const int num = clientNum_.load();
  std::size_t droppedActivations = 0;
  std::size_t droppedUnits = 0;
  std::size_t waitingUnits = 0;
  bool start = false;
  {
    std::lock_guard<std::mutex> hold(inboxMutex_);
    Inbox& inbox = *inbox_;
    if (message->getType() == ClientActivateReply::TYPE) {
      inbox.activations.push_back(message);
      while (inbox.activations.size() > std::max<std::size_t>(timing_.maxQueuedFrames, 1)) {
        inbox.activations.pop_front();
        ++droppedActivations;
      }
    } else {
      inbox.hasPush = true;
      inbox.pushClientNum = message->getClientNum();
      const auto& push = static_cast<const ServerPushOnly&>(*message);
      for (const OperationQueuePack& unit : push.getOperationQueuePacks()) {
        UnitId id(unit.getKey(), unit.getUuid());
        const auto found = inbox.unitIndex.find(id);
        if (found != inbox.unitIndex.end()) {
          OperationQueuePack& held = inbox.units[found->second];
          if (unit.getCheckPoint().getLamport() >= held.getCheckPoint().getLamport()) {
            held = withoutOperations(unit);  // the same identity: the same cost
          }
          continue;
        }
        const std::size_t cost = queuedBytesOf(unit);
        if (inbox.unitBytes + cost > timing_.maxQueuedPushBytes) {
          ++droppedUnits;
          continue;
        }
        inbox.unitIndex.emplace(std::move(id), inbox.units.size());
        inbox.units.push_back(withoutOperations(unit));
        inbox.unitBytes += cost;
      }
      waitingUnits = inbox.units.size();
    }
    if (!inbox.draining) {
      inbox.draining = true;
      start = true;
    }
  }
  if (droppedActivations > 0) {
    Log::warn("[{}] dropped {} ClientActivateReply message(s) waiting for the handler: newer "
              "ones came",
              num, droppedActivations);
  }
  if (droppedUnits > 0) {
    Log::warn("[{}] dropped {} units of a ServerPushOnly message: {} datatypes already wait for "
              "the handler",
              num, droppedUnits, waitingUnits);
  }
  if (!start) return;
  try {
    std::thread([me = self()] { me->drainInbox(); }).detach();
  } catch (const std::exception& e) {
    // No thread to be had: the work waits for the next frame.
    Log::error("[{}] failed to start a thread for pushed messages. {}", num, e.what());
    std::lock_guard<std::mutex> hold(inboxMutex_);
    inbox_->draining = false;
  }
}

void WebSocketPush::drainInbox() {
  for (;;) {
    std::deque<std::shared_ptr<Protocol>> activations;
    std::shared_ptr<Protocol> push;
    {
      std::lock_guard<std::mutex> hold(inboxMutex_);
      Inbox& inbox = *inbox_;
      if (closed_ || (inbox.activations.empty() && !inbox.hasPush)) {
        inbox.clear();  // what came after close() had emptied it goes too
        inbox.draining = false;
        return;
      }
      activations.swap(inbox.activations);
      if (inbox.hasPush) {
        push = std::make_shared<ServerPushOnly>(inbox.pushClientNum, std::move(inbox.units));
        inbox.clearPush();
      }
    }
    const int num = clientNum_.load();
    std::vector<std::shared_ptr<Datatype>> datatypes;
    for (const auto& activation : activations) {
      if (closed_) break;
      dispatchMessage(activation, num, activationHandler_, serverPushHandler_, datatypes);
    }
    if (push && !closed_ &&
        dispatchMessage(push, num, activationHandler_, serverPushHandler_, datatypes) ==
            Dispatch::SERVER_PUSH) {
      queueCallback(std::move(datatypes));
    }
  }
}

WebSocketPushCallback WebSocketPush::currentCallback() const {
  WebSocketPushOption option(false);
  {
    Lock lock(mutex_);
    if (closed_) return nullptr;
    option = pushOption_;
  }
  return option.getWebSocketPushCallback();  // under the option's own lock
}

void WebSocketPush::queueCallback(std::vector<std::shared_ptr<Datatype>> datatypes) {
  if (!currentCallback()) return;
  bool start = false;
  {
    std::lock_guard<std::mutex> hold(callbacksMutex_);
    Callbacks& callbacks = *callbacks_;
    callbacks.pending = true;
    for (auto& datatype : datatypes) {
      if (callbacks.named.insert(datatype.get()).second) {
        callbacks.datatypes.push_back(std::move(datatype));
      }
    }
    if (!callbacks.running) {
      callbacks.running = true;
      start = true;
    }
  }
  if (start) startCallbackThread();
}

void WebSocketPush::startCallbackThread() {
  try {
    std::thread([me = self()] { me->runCallbacks(); }).detach();
  } catch (const std::exception& e) {
    // The list waits for the next push.
    Log::error("[{}] failed to start the push callback thread. {}", clientNum_.load(), e.what());
    std::lock_guard<std::mutex> hold(callbacksMutex_);
    callbacks_->running = false;
  }
}

void WebSocketPush::runCallbacks() {
  for (;;) {
    std::vector<std::shared_ptr<Datatype>> datatypes;
    {
      std::lock_guard<std::mutex> hold(callbacksMutex_);
      Callbacks& callbacks = *callbacks_;
      if (closed_ || !callbacks.pending) {
        callbacks.running = false;
        return;
      }
      datatypes.swap(callbacks.datatypes);
      callbacks.named.clear();
      callbacks.pending = false;
    }
    const WebSocketPushCallback callback = currentCallback();
    if (!callback) continue;
    try {
      callback(WebSocketPushParam(std::move(datatypes)));
    } catch (const std::exception& e) {
      Log::error("[{}] the push callback failed. {}", clientNum_.load(), e.what());
    } catch (...) {
      Log::error("[{}] the push callback failed", clientNum_.load());
    }
  }
}

std::size_t WebSocketPush::queuedBytesOf(const OperationQueuePack& unit) {
  // The unit, its key twice (in the unit and in the index) and an index node.
  constexpr std::size_t kIndexEntry = sizeof(UnitId) + sizeof(std::size_t) + 4 * sizeof(void*);
  return sizeof(OperationQueuePack) + kIndexEntry + 2 * unit.getKey().size();
}

WebSocketPush::Dispatch WebSocketPush::dispatchFrame(
    const std::vector<char>& bytes, int clientNum, const ActivationHandler& activationHandler,
    const ServerPushHandler& serverPushHandler, std::vector<std::shared_ptr<Datatype>>& datatypes) {
  datatypes.clear();
  const std::shared_ptr<Protocol> message =
      decodeFrame(bytes, clientNum, static_cast<bool>(serverPushHandler));
  if (!message) return Dispatch::DROPPED;
  return dispatchMessage(message, clientNum, activationHandler, serverPushHandler, datatypes);
}

std::shared_ptr<Protocol> WebSocketPush::decodeFrame(const std::vector<char>& bytes,
                                                     int clientNum, bool hasServerPushHandler) {
  std::shared_ptr<Protocol> message;
  try {
    message = Protocol::unpack(bytes);
  } catch (const std::exception& e) {
    Log::warn("[{}] dropped a pushed message that does not decode. {}", clientNum, e.what());
    return nullptr;
  } catch (...) {  // UnknownProtocol among others
    Log::warn("[{}] dropped a pushed message of an unknown kind", clientNum);
    return nullptr;
  }
  switch (message->getType()) {
    case ClientActivateReply::TYPE:
      return message;
    case ServerPushOnly::TYPE:
      if (!hasServerPushHandler) {
        Log::debug(
            "[{}] received ServerPushOnly message from server. But ServerPushHandler is not "
            "registered",
            clientNum);
        return nullptr;
      }
      Log::debug("[{}] received ServerPushOnly message from server", clientNum);
      return message;
    default:
      Log::debug("[{}] dropped a pushed {} message", clientNum, message->getName());
      return nullptr;
  }
}

WebSocketPush::Dispatch WebSocketPush::dispatchMessage(
    const std::shared_ptr<Protocol>& message, int clientNum,
    const ActivationHandler& activationHandler, const ServerPushHandler& serverPushHandler,
    std::vector<std::shared_ptr<Datatype>>& datatypes) {
  datatypes.clear();
  try {
    switch (message->getType()) {
      case ClientActivateReply::TYPE:
        if (activationHandler) activationHandler(message);
        Log::debug("[{}] received ClientActiveReply message from server", clientNum);
        return Dispatch::ACTIVATION;
      case ServerPushOnly::TYPE:
        if (!serverPushHandler) return Dispatch::DROPPED;
        datatypes = serverPushHandler(message);
        return Dispatch::SERVER_PUSH;
      default:
        return Dispatch::DROPPED;
    }
  } catch (const std::exception& e) {
    Log::error("[{}] failed to handle a pushed {} message. {}", clientNum, message->getName(),
               e.what());
  } catch (...) {
    Log::error("[{}] failed to handle a pushed {} message", clientNum, message->getName());
  }
  datatypes.clear();
  return Dispatch::DROPPED;
}

}  // namespace tesslet::network
