// TessletClient::Impl: opening and registration, the options of automatic
// sync and the push channel, authentication, sync, the activation handler
// and close. The public TessletClient forwards to it (TessletClient.cpp).
//
// The registration thread and the open-callback thread hold a share of the
// client while they run, so the client outlives them; the thread-local
// marker below lets close() and open() recognise the registration thread,
// whose own attempt they must not wait for (its failure callback runs on
// it, after the client lock is released and before the result is set).
#include "client/TessletClientImpl.h"

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "client/AutoSync.h"
#include "client/ClientRegistry.h"
#include "client/Protocol.h"
#include "client/Registration.h"
#include "storage/ClientStorage.h"
#include "storage/StorageErrorCode.h"

namespace tesslet {

namespace {

using Log = Logger<TessletClient::Impl>;

// A datatype key longer than this many bytes is refused.
constexpr std::size_t kMaxKeyLength = 255;

// The client whose registration attempt runs on this thread, if any.
thread_local const TessletClient::Impl* tRegistering = nullptr;
// The client whose open callbacks run on this thread, if any.
thread_local const TessletClient::Impl* tOpenCallbacks = nullptr;

std::shared_future<ClientResult> readyWith(ClientResult result) {
  std::promise<ClientResult> promise;
  promise.set_value(result);
  return promise.get_future().share();
}

bool isPending(const std::shared_future<ClientResult>& result) {
  return result.valid() && result.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

// The service answered or can be reached again: automatic sync, if it runs,
// ends a back-off wait (the lock-free slot of the manager: callers may hold
// the client lock or none).
void tellReachable(DatatypeManager& manager) {
  if (const std::shared_ptr<AutoSync> autoSync = manager.getAutoSync()) {
    autoSync->serviceReachable();
  }
}

}  // namespace

TessletClient::Impl::Impl(const std::string& workspaceKey, const Client& client,
                          std::shared_ptr<authentication::BaseAuthentication> authentication,
                          std::shared_ptr<ClientStorage> clientStorage,
                          std::shared_ptr<DatatypeStorage> datatypeStorage, Timing timing)
    : user_(authentication),
      workspaceKey_(workspaceKey),
      client_(client),
      datatypeManager_(std::move(datatypeStorage), client_.getClientId(),
                       authentication->isAnonymous()),
      pushPull_(authentication, client_.getClientId(), datatypeManager_.getDatatypeMap(),
                datatypeManager_.getPushPullHandler(), workspaceKey_, timing.requestTimeoutMs),
      clientStorage_(std::move(clientStorage)),
      timing_(std::move(timing)) {}

TessletClient::Impl::~Impl() {
  Log::trace("TessletClient::Impl::dtor()");
  close();
  // The open-callback thread holds a share of the client while it runs: it
  // has left its loop and let itself go by now, or this runs on it, which
  // the guard then detaches. No callback of the application is waited for.
  std::lock_guard<std::mutex> hold(openCallbackLock_);
  openCallbackThread_.join();
}

// ---- Opening ----------------------------------------------------------------------

std::shared_future<ClientResult> TessletClient::Impl::open() {
  Lock lock(lock_);
  if (closed_) {
    Log::debug("[{}] closed client is not reusable", getName());
    return readyWith(ClientResult::CLIENT_CLOSED);
  }
  if (client_.getNum() != ClientId::CLIENT_NUM_NOT_ASSIGNED) {
    if (openResult_.valid()) {
      Log::debug("[{}] client already authorized", getName());
      return openResult_;
    }
    Log::debug("[{}] client already authorized but open is called initially", getName());
    setAuthorized();
    openResult_ = readyWith(ClientResult::OK);
    return openResult_;
  }
  // The registration thread's own attempt is over once its failure callback
  // runs: an open from there starts a new one rather than wait for itself.
  if (isPending(openResult_) && tRegistering != this) {
    Log::debug("[{}] attempts open while open is in progress", getName());
    return openResult_;
  }
  openResult_ = startRegistration();
  return openResult_;
}

void TessletClient::Impl::open(OpenCallback callback) {
  {
    Lock lock(lock_);
    if (closed_) {
      Log::debug("[{}] closed client is not reusable", getName());
      return;
    }
  }
  std::lock_guard<std::mutex> hold(openCallbackLock_);
  openCallbacks_.push_back(std::move(callback));
  // The running thread takes this one in its turn (also when this is a
  // callback of it calling open(callback) again).
  if (openCallbackRunning_) return;
  try {
    // The thread held before has left its loop and let itself go.
    openCallbackThread_.reset([self = shared_from_this()] { self->runOpenCallbacks(); });
  } catch (const std::exception& e) {
    // No thread (or no shared handle owns this client): nothing runs.
    Log::error("[{}] cannot start the open callback thread: {}", getName(), e.what());
    openCallbacks_.clear();
    return;
  }
  openCallbackRunning_ = true;
}

void TessletClient::Impl::runOpenCallbacks() {
  tOpenCallbacks = this;
  for (;;) {
    OpenCallback callback;
    {
      std::lock_guard<std::mutex> hold(openCallbackLock_);
      if (openCallbacks_.empty()) {
        openCallbackRunning_ = false;
        // Nobody needs to wait for what is left of this thread: it lets
        // itself go (the guard detaches the thread it is driven from).
        openCallbackThread_.join();
        openCallbacksDone_.notify_all();
        break;
      }
      callback = std::move(openCallbacks_.front());
      openCallbacks_.pop_front();
    }
    ClientResult result = ClientResult::NETWORK_ERROR;
    try {
      result = open().get();
    } catch (const std::exception& e) {
      Log::error("[{}] open failed: {}", getName(), e.what());
    }
    if (!callback) continue;
    try {
      callback(result);
    } catch (const std::exception& e) {
      Log::error("[{}] the open callback threw: {}", getName(), e.what());
    } catch (...) {
      Log::error("[{}] the open callback threw", getName());
    }
  }
  tOpenCallbacks = nullptr;
}

void TessletClient::Impl::waitForOpenCallbacks() {
  // On its own threads the callbacks wait for this one (an open callback
  // directly, or for the pending open whose failure callback runs here).
  if (tOpenCallbacks == this || tRegistering == this) return;
  std::unique_lock<std::mutex> hold(openCallbackLock_);
  openCallbacksDone_.wait(hold, [this] { return !openCallbackRunning_; });
}

ClientResult TessletClient::Impl::openAndWait() {
  return open().get();
}

std::shared_future<ClientResult> TessletClient::Impl::startRegistration() {
  auto promise = std::make_shared<std::promise<ClientResult>>();
  std::shared_future<ClientResult> result = promise->get_future().share();
  try {
    std::thread([self = shared_from_this(), promise] {
      tRegistering = self.get();
      std::shared_ptr<authentication::BaseAuthentication> authentication;
      std::optional<AuthenticationResult> deferredFailure;
      const ClientResult outcome = self->registerClient(deferredFailure, authentication);
      // After the client lock is released: the callback may use the client.
      if (deferredFailure) authentication->notifyFailure(*deferredFailure);
      promise->set_value(outcome);
      tRegistering = nullptr;
    }).detach();
  } catch (const std::exception& e) {
    Log::error("[{}] cannot start the registration: {}", getName(), e.what());
    return readyWith(ClientResult::NETWORK_ERROR);
  }
  return result;
}

ClientResult TessletClient::Impl::registerClient(
    std::optional<AuthenticationResult>& deferredFailure,
    std::shared_ptr<authentication::BaseAuthentication>& used) {
  Lock lock(lock_);
  if (closed_) return ClientResult::CLIENT_CLOSED;
  const std::string& name = getName();
  used = user_.authentication.get();
  RegistrationReply reply;
  try {
    // The exchange may throw (the address builder, a failed allocation): a
    // failed exchange like any other.
    reply = requestRegistration(network::AuthenticatedHttp(used, timing_.requestTimeoutMs,
                                                           network::AuthenticatedHttp::DEFER_FAILURE),
                                client_.getUuid(), workspaceKey_);
  } catch (const std::exception& e) {
    Log::error("[{}] registration failed: {}", name, e.what());
    return ClientResult::NETWORK_ERROR;
  } catch (...) {
    Log::error("[{}] registration failed", name);
    return ClientResult::NETWORK_ERROR;
  }
  deferredFailure = reply.deferredFailure;
  if (reply.result != ClientResult::OK) {
    Log::debug(getClientResultAsString(reply.result));
    return reply.result;
  }

  Log::debug("{} has been authorized. client number is {}({:x})", name, reply.clientNum,
             reply.clientNum);
  const int previous = client_.getNum();
  client_.setNum(reply.clientNum);
  client_.setOwner(reply.userUuid);
  user_.userUuid = reply.userUuid;
  int code = kDbOk;
  try {
    clientStorage_->updateClient(client_, code);
  } catch (const std::exception& e) {
    Log::error("[{}] storing the registration failed: {}", name, e.what());
    code = kDbAbort;
  }
  if (hasDbError(code)) {
    Log::warn("{} has has failed to update database. rollback client number from {}({:x}) to {}({:x})",
              name, reply.clientNum, reply.clientNum, previous, previous);
    client_.setNum(previous);
    return ClientResult::DATABASE_ERROR;
  }
  // Stored: the client is registered whatever happens below.
  try {
    if (!datatypeManager_.updateClientId()) {
      Log::error("[{}] failed to give the datatypes the client number", name);
    }
    setAuthorized();
  } catch (const std::exception& e) {
    Log::error("[{}] failed to start after registration: {}", name, e.what());
  }
  return ClientResult::OK;
}

void TessletClient::Impl::setAuthorized() {
  {
    std::lock_guard<std::mutex> hold(stateLock_);
    if (closed_) return;
    client_.setState(ClientState::Online);
  }
  // A channel that gave up while the client was not Online tries again.
  if (push_) push_->clientOnline();
  applyAutoSyncLocked(autoSyncOption_);
  applyPushLocked(pushOption_);
  tellReachable(datatypeManager_);
}

// ---- Options ----------------------------------------------------------------------

bool TessletClient::Impl::setAutoSync(const AutoSyncOption& option) {
  Lock lock(lock_);
  if (closed_) {
    Log::debug("[{}] unable to set AutoSync because Client is closed", getName());
    return false;
  }
  return applyAutoSyncLocked(option);
}

bool TessletClient::Impl::applyAutoSyncLocked(const AutoSyncOption& option) {
  autoSyncOption_ = option;
  if (client_.getNum() == ClientId::CLIENT_NUM_NOT_ASSIGNED) return false;
  if (!option.isEnabled()) {
    if (autoSync_) {
      datatypeManager_.setAutoSync(nullptr);
      // The worker never takes the client lock: closing it here is safe.
      autoSync_->close();
      autoSync_.reset();
    }
  } else if (autoSync_) {
    autoSync_->setOption(option);
  } else {
    autoSync_ = std::make_shared<AutoSync>(pushPull_, option, timing_.autoSyncBackOffUnit);
    autoSync_->start();
    datatypeManager_.setAutoSync(autoSync_);
  }
  return true;
}

bool TessletClient::Impl::setWebSocketPushService(const WebSocketPushOption& option) {
  Lock lock(lock_);
  if (closed_) {
    Log::debug("[{}] unable to set WebSocketPushService because Client is closed", getName());
    return false;
  }
  return applyPushLocked(option);
}

bool TessletClient::Impl::applyPushLocked(const WebSocketPushOption& option) {
  pushOption_ = option;
  if (client_.getNum() == ClientId::CLIENT_NUM_NOT_ASSIGNED) return false;
  if (option.isEnalbed()) {
    if (push_) {
      push_->setWebSocketPushOption(option);
    } else {
      push_ = makePushLocked();
    }
  } else if (push_) {
    // The channel's threads never take the client lock.
    push_->close();
    push_.reset();
  }
  return true;
}

std::shared_ptr<network::WebSocketPush> TessletClient::Impl::makePushLocked() {
  // A connection opening and a push arriving both show the service is
  // reachable. The channel holds the client weakly, as its handlers do.
  const std::weak_ptr<Impl> weak = weak_from_this();
  WebSocketPush::ServerPushHandler pushed =
      [weak, handler = datatypeManager_.getServerPushHandler()](
          const std::shared_ptr<Protocol>& message) {
        std::vector<std::shared_ptr<Datatype>> behind = handler(message);
        if (const std::shared_ptr<Impl> self = weak.lock()) tellReachable(self->datatypeManager_);
        return behind;
      };
  auto push = std::make_shared<network::WebSocketPush>(client_, user_.authentication.get(),
                                                       workspaceKey_, getClientActivateHandler(),
                                                       std::move(pushed), timing_.push);
  push->setWebSocketPushOption(pushOption_);
  push->setConnectionCallback([weak] {
    if (const std::shared_ptr<Impl> self = weak.lock()) tellReachable(self->datatypeManager_);
  });
  push->open();
  return push;
}

void TessletClient::Impl::setErrorCallback(ClientErrorCallback callback) {
  errorCallback_.setCallback(std::move(callback));
}

// ---- Authentication -----------------------------------------------------------------

bool TessletClient::Impl::setAuthentication(std::shared_ptr<Authentication> authentication) {
  Lock lock(lock_);
  if (closed_) {
    Log::debug("[{}] unable to change Authentication because Client is closed", getName());
    return false;
  }
  if (!authentication) {
    Log::debug("[{}] unable to change Authentication because authentication is null", getName());
    return false;
  }
  const auto base = authentication::BaseAuthentication::from(authentication);
  base->setWorkspaceKey(workspaceKey_);
  user_.authentication.set(base);
  pushPull_.setAuthentication(base);
  datatypeManager_.setAnonymous(base->isAnonymous());
  if (push_) {
    push_->close();
    push_ = makePushLocked();
  }
  // New credentials: what the old ones were refused need not wait.
  tellReachable(datatypeManager_);
  return true;
}

std::shared_ptr<Authentication> TessletClient::Impl::getAuthentication() const {
  Lock lock(lock_);
  return user_.authentication.get();
}

bool TessletClient::Impl::isAnonymous() const {
  Lock lock(lock_);
  return user_.authentication.get()->isAnonymous();
}

UUID TessletClient::Impl::getUserUuid() const {
  Lock lock(lock_);
  return user_.userUuid;
}

RequestResult TessletClient::Impl::sendRequest(const Protocol& message) const {
  return network::AuthenticatedHttp(user_.authentication.get(), timing_.requestTimeoutMs)
      .sendRequest(message, workspaceKey_);
}

// ---- Sync ---------------------------------------------------------------------------

bool TessletClient::Impl::sync(SyncCallback callback) {
  Lock lock(lock_);
  if (closed_ || client_.getState() != ClientState::Online) {
    Log::debug("[{}] unable to perform Sync because Client is closed or not in online state",
               getName());
    return false;
  }
  pushPull_.sync(std::move(callback));
  return true;
}

SyncResult TessletClient::Impl::syncAndWait() {
  auto promise = std::make_shared<std::promise<SyncResult>>();
  std::future<SyncResult> result = promise->get_future();
  if (!sync([promise](SyncResult outcome) { promise->set_value(outcome); })) {
    return SyncResult::SYNC_FAILED;
  }
  return result.get();
}

bool TessletClient::Impl::hasUpdate() {
  Lock lock(lock_);
  if (closed_ || client_.getState() != ClientState::Online) return false;
  return pushPull_.hasUpdate();
}

// ---- Datatypes --------------------------------------------------------------------

std::shared_ptr<Datatype> TessletClient::Impl::getDatatype(const std::string& key, int type,
                                                          const TypeInfo& typeInfo,
                                                          Datatype::ErrorCode& errorCode) {
  errorCode = Datatype::OK;
  if (key.empty()) {
    errorCode = Datatype::INVALID_ARGUMENT;
    return nullptr;
  }
  if (key.size() > kMaxKeyLength) {
    errorCode = Datatype::KEY_TOO_LONG;
    return nullptr;
  }
  // The manager refuses too once closed; this spares it the lock.
  if (closed_) {
    errorCode = Datatype::NOT_APPLICABLE;
    return nullptr;
  }
  return datatypeManager_.getDatatype(key, type, typeInfo, errorCode);
}

std::shared_ptr<DatatypeReplayer> TessletClient::Impl::getDatatypeReplayer(
    const std::string& key, int type, const TypeInfo& typeInfo) {
  return datatypeManager_.getDatatypeReplayer(key, type, typeInfo);
}

bool TessletClient::Impl::contains(const std::shared_ptr<Datatype>& datatype) const {
  return datatypeManager_.contains(datatype);
}

// ---- Activation -------------------------------------------------------------------

network::WebSocketPush::ActivationHandler TessletClient::Impl::getClientActivateHandler() {
  return [weak = weak_from_this()](const std::shared_ptr<Protocol>& message) {
    if (const std::shared_ptr<Impl> self = weak.lock()) self->handleActivation(message);
  };
}

void TessletClient::Impl::handleActivation(const std::shared_ptr<Protocol>& message) {
  const auto* reply = dynamic_cast<const ClientActivateReply*>(message.get());
  if (!reply) return;
  const ClientResult result = reply->getResult();
  if (result == ClientResult::OK) {
    Log::debug("[{}] Client activated.", client_.getNum());
    {
      std::lock_guard<std::mutex> hold(stateLock_);
      if (closed_) return;
      client_.setState(ClientState::Online);
    }
    tellReachable(datatypeManager_);
    return;
  }
  Log::debug("[{}] failed to activate client. {}", client_.getNum(),
             getClientResultAsString(result));
  try {
    errorCallback_.invoke(result);
  } catch (const std::system_error& e) {
    Log::error("[{}] cannot start the error callback: {}", client_.getNum(), e.what());
  }
}

// ---- Closing ----------------------------------------------------------------------

void TessletClient::Impl::close() {
  std::shared_ptr<network::WebSocketPush> push;
  std::shared_ptr<AutoSync> autoSync;
  for (;;) {
    std::shared_future<ClientResult> pending;
    {
      Lock lock(lock_);
      if (closed_) {
        Log::debug("[{}] Client is already closed", getName());
        return;
      }
      // A registration under way ends first (never waited for under the
      // lock, which it holds; never by its own thread).
      if (isPending(openResult_) && tRegistering != this) {
        pending = openResult_;
      } else {
        {
          std::lock_guard<std::mutex> hold(stateLock_);
          closed_ = true;
          client_.setState(ClientState::Offline);
        }
        push = std::move(push_);
        autoSync = std::move(autoSync_);
        if (autoSync) datatypeManager_.setAutoSync(nullptr);
        break;
      }
    }
    pending.wait();
  }
  // Without the client lock: a request's callback may be waiting for it.
  if (push) push->close();
  if (autoSync) autoSync->close();
  pushPull_.close();
  datatypeManager_.close();
  // The open-callback thread is not waited for: it runs the application's
  // callbacks, and the caller may hold what they wait for.
  removeTessletClient(getName(), this);
}

std::string TessletClient::Impl::toString() const {
  return fmt::format("Tesslet Client [\n\tName : {}, \n\tWorkspaceKey : {}, \n\tState : {},\n\t{}\n]",
                     getName(), user_.authentication.get()->getWorkspaceKey(), getStateAsString(),
                     datatypeManager_.toString("\t"));
}

}  // namespace tesslet
