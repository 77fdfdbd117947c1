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
#include "client/WebSocketPush.h"

#include <tesslet/Config.h>
#include <tesslet/TessletException.h>

#include "client/BaseAuthentication.h"
#include "client/Protocol.h"
#include "core/ExtendedConfig.h"
#include "core/ScheduledThread.h"
#include "core/ThreadGuard.h"
#include "storage/Client.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

namespace tesslet::network {
namespace {

using Log = Logger<WebSocketPush>;
using Lock = std::unique_lock<std::recursive_mutex>;

// HTTP statuses of a refused handshake that end the retries.
constexpr int kRefusedToken = 401;
constexpr int kRefusedServiceKey = 499;

}  // namespace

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
      connectThread_(std::make_unique<util::ThreadGuard>()) {}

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

void WebSocketPush::setWebSocketPushCallback(WebSocketPushCallback callback) {
  Lock lock(mutex_);
  pushCallback_ = std::move(callback);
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
    inbox_.clear();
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
      // The outcome arrives through onOpen or onFail.
      socket->openAndWait(std::max(timing_.handshakeTimeoutMs, 1));
      return;
    }
    // No attempt could even start (an address that gives no connection, say):
    // a failure like any other, but no socket will report it.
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
    Log::error("the connection callback threw: {}", e.what());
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
  {
    std::lock_guard<std::mutex> inbox(inboxMutex_);
    inbox_.push_back(bytes);
    if (draining_) return;
    draining_ = true;
  }
  try {
    std::thread([me = self()] { me->drainInbox(); }).detach();
  } catch (const std::exception& e) {
    // No thread to be had: handle it here rather than lose the frame.
    Log::error("failed to start a thread for pushed messages. {}", e.what());
    drainInbox();
  }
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

void WebSocketPush::drainInbox() {
  for (;;) {
    std::vector<char> bytes;
    {
      std::lock_guard<std::mutex> inbox(inboxMutex_);
      if (inbox_.empty() || closed_) {
        inbox_.clear();
        draining_ = false;
        return;
      }
      bytes = std::move(inbox_.front());
      inbox_.pop_front();
    }
    int num = 0;
    {
      Lock lock(mutex_);
      if (closed_) continue;
      num = client_.getNum();
    }
    std::vector<std::shared_ptr<Datatype>> datatypes;
    if (dispatchFrame(bytes, num, activationHandler_, serverPushHandler_, datatypes) ==
        Dispatch::SERVER_PUSH) {
      startPushCallback(std::move(datatypes));
    }
  }
}

void WebSocketPush::startPushCallback(std::vector<std::shared_ptr<Datatype>> datatypes) {
  WebSocketPushCallback callback;
  int num = 0;
  {
    Lock lock(mutex_);
    if (closed_) return;
    callback = pushCallback_;
    num = client_.getNum();
  }
  if (!callback) return;
  try {
    std::thread([callback = std::move(callback), param = WebSocketPushParam(std::move(datatypes)),
                 num] {
      try {
        callback(param);
      } catch (const std::exception& e) {
        Log::error("[{}] the push callback failed. {}", num, e.what());
      } catch (...) {
        Log::error("[{}] the push callback failed", num);
      }
    }).detach();
  } catch (const std::system_error& e) {
    Log::error("[{}] failed to start the push callback thread. {}", num, e.what());
  }
}

WebSocketPush::Dispatch WebSocketPush::dispatchFrame(
    const std::vector<char>& bytes, int clientNum, const ActivationHandler& activationHandler,
    const ServerPushHandler& serverPushHandler, std::vector<std::shared_ptr<Datatype>>& datatypes) {
  std::shared_ptr<Protocol> message;
  try {
    message = Protocol::unpack(bytes);
  } catch (const std::exception& e) {
    Log::warn("[{}] dropped a pushed message that does not decode. {}", clientNum, e.what());
    return Dispatch::DROPPED;
  } catch (...) {  // UnknownProtocol among others
    Log::warn("[{}] dropped a pushed message of an unknown kind", clientNum);
    return Dispatch::DROPPED;
  }
  try {
    switch (message->getType()) {
      case ClientActivateReply::TYPE:
        if (activationHandler) activationHandler(message);
        Log::debug("[{}] received ClientActiveReply message from server", clientNum);
        return Dispatch::ACTIVATION;
      case ServerPushOnly::TYPE:
        if (!serverPushHandler) {
          Log::debug(
              "[{}] received ServerPushOnly message from server. But ServerPushHandler is not "
              "registered",
              clientNum);
          return Dispatch::DROPPED;
        }
        Log::debug("[{}] received ServerPushOnly message from server", clientNum);
        datatypes = serverPushHandler(message);
        return Dispatch::SERVER_PUSH;
      default:
        Log::debug("[{}] dropped a pushed {} message", clientNum, message->getName());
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
