// TessletClient::Impl: the client itself, behind the public handle. It owns
// the client's parts: its stored record, its datatype manager, its push-pull
// component and, while their options are enabled and the client is
// registered, its automatic sync and push channel. The client manager makes
// it (with std::make_shared: its registration and open-callback threads
// hold a share while they run) and runs the datatype manager's init.
//
// Opening. open() on a client without a number starts a registration
// attempt on a thread of its own: it holds the client lock for the whole
// attempt, the HTTP exchange included, stores the number and owner the
// service gives, renumbers the datatypes and sets the client Online; an
// authentication failure (HTTP 401) reaches the failure callback after the
// lock is released, before the open result is set. A registered client just
// goes Online. Options set before registration take effect then.
//
// Closing, in four steps: wait for a pending open (without the lock); under
// the lock mark the client closed, set it Offline and take out its push
// channel and automatic sync; without the lock stop those two, close the
// push-pull component (refusing new requests, waiting for the running ones
// but never for the caller's own) and the datatype manager (every datatype
// turns memory-only); then leave the client manager's registry. Nothing in
// it waits while holding the client lock, so a sync callback, or an
// authentication failure callback, may call close(), sync() or
// setAuthentication(); and it never waits for the open callbacks' thread,
// which lets itself go when no callback is queued (at process exit the
// registry's clean-up waits for the queued callbacks). Every client is
// closed this way, Online or not: a closed client's datatypes never write
// to its file again, so the next client over that file is the only writer.
//
// Locks: the registry lock before the client lock (recursive; taken by the
// registration attempt, open, open(callback), the setters and getters of
// options and authentication, sync, hasUpdate and close; not by the plain
// getters, getDatatype, getDatatypeReplayer, contains, toString,
// setErrorCallback or the activation handler), then the push-pull component's,
// the datatype manager's and the datatypes' locks. The state is an atomic of
// the record: the activation handler writes it without the client lock,
// under the small state lock it shares with close (so a closed client never
// turns Online again). The open-callback lock is never held with the client
// lock. Log lines go to "TessletClient".
#pragma once

#include <tesslet/TessletClient.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "client/AuthenticatedHttp.h"
#include "client/BaseAuthentication.h"
#include "client/PushPull.h"
#include "client/WebSocketPush.h"
#include "core/Atomic.h"
#include "core/CallbackHolder.h"
#include "core/Logger.h"
#include "core/Loggerable.h"
#include "core/ThreadGuard.h"
#include "core/UUID.h"
#include "engine/DatatypeManager.h"
#include "storage/Client.h"

namespace tesslet {

class AutoSync;
class ClientStorage;
class DatatypeStorage;

// Who the client acts for: the current authentication and the user UUID (a
// random one until the registration reply names the user).
struct TessletUser {
  explicit TessletUser(std::shared_ptr<authentication::BaseAuthentication> authentication)
      : authentication(std::move(authentication)) {}

  // Replaced under the client lock, read by the lock-free getters too.
  util::Atomic<std::shared_ptr<authentication::BaseAuthentication>> authentication;
  UUID userUuid;  // under the client lock
};

// How long a client waits on the network: the product's times by default;
// tests shorten them.
struct TessletClientTiming {
  int requestTimeoutMs = network::AuthenticatedHttp::DEFAULT_TIMEOUT_MS;
  network::WebSocketPushTiming push;
  std::chrono::milliseconds autoSyncBackOffUnit{1000};
};

class TessletClient::Impl : public Loggerable, public std::enable_shared_from_this<Impl> {
  TESSLET_LOGGER_NAME_MEMBER(Impl, "TessletClient");

 public:
  using Timing = TessletClientTiming;
  using WebSocketPush = network::WebSocketPush;

  // The record is copied; the authentication is given the workspace key by
  // the caller. Nothing is loaded yet (getDatatypeManager().init() does it).
  Impl(const std::string& workspaceKey, const Client& client,
       std::shared_ptr<authentication::BaseAuthentication> authentication,
       std::shared_ptr<ClientStorage> clientStorage,
       std::shared_ptr<DatatypeStorage> datatypeStorage, Timing timing = Timing());
  // close(), then the parts in the reverse order of the fields; the
  // open-callback thread is waited for (detached when this runs on it).
  ~Impl() override;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  std::shared_future<ClientResult> open();
  void open(OpenCallback callback);
  ClientResult openAndWait();
  bool sync(SyncCallback callback);
  SyncResult syncAndWait();
  void close();
  bool setAutoSync(const AutoSyncOption& option);
  bool setWebSocketPushService(const WebSocketPushOption& option);
  void setErrorCallback(ClientErrorCallback callback);
  bool setAuthentication(std::shared_ptr<Authentication> authentication);
  std::shared_ptr<Authentication> getAuthentication() const;
  bool isAnonymous() const;
  std::shared_ptr<Datatype> getDatatype(const std::string& key, int type, const TypeInfo& typeInfo,
                                        Datatype::ErrorCode& errorCode);
  std::shared_ptr<DatatypeReplayer> getDatatypeReplayer(const std::string& key, int type,
                                                        const TypeInfo& typeInfo);
  bool contains(const std::shared_ptr<Datatype>& datatype) const;
  bool hasUpdate();

  const std::string& getName() const { return client_.getName(); }
  const std::string& getWorkspaceKey() const { return workspaceKey_; }
  ClientState getState() const { return client_.getState(); }
  std::string getStateAsString() const { return client_.getStateAsString(); }
  bool isClosed() const { return closed_.load(); }
  std::string toString() const override;

  // What the push channel calls with a pushed ClientActivateReply. Holds
  // the client weakly: once it is gone the handler does nothing.
  WebSocketPush::ActivationHandler getClientActivateHandler();
  // Sends one message over the current authentication.
  RequestResult sendRequest(const Protocol& message) const;
  // For the registry's clean-up at process exit, after close(): waits until
  // the open callbacks queued so far have run (none waits on this client's
  // own registration or open-callback thread).
  void waitForOpenCallbacks();

  // The parts, for the client manager and tests.
  DatatypeManager& getDatatypeManager() { return datatypeManager_; }
  const Client& getClientRecord() const { return client_; }
  UUID getUserUuid() const;

 private:
  using Lock = std::unique_lock<std::recursive_mutex>;

  // Under the lock: starts a registration attempt; its future.
  std::shared_future<ClientResult> startRegistration();
  // The attempt's locked part. A 401's reason goes to deferredFailure, for
  // the authentication the attempt used.
  ClientResult registerClient(std::optional<AuthenticationResult>& deferredFailure,
                              std::shared_ptr<authentication::BaseAuthentication>& used);
  // Under the lock: Online, then the stored options take effect.
  void setAuthorized();
  // Under the lock: stores the option and, on a registered client, starts,
  // updates or stops what it names; whether the client is registered. The
  // threads of automatic sync and of the push channel never take the client
  // lock, so stopping them here cannot wait for it.
  bool applyAutoSyncLocked(const AutoSyncOption& option);
  bool applyPushLocked(const WebSocketPushOption& option);
  // Under the lock: a new, open push channel over the current authentication.
  std::shared_ptr<WebSocketPush> makePushLocked();
  // The activation handler's work.
  void handleActivation(const std::shared_ptr<Protocol>& message);
  // The open-callback thread's loop: every queued callback in call order,
  // each with the result of its own open(); when none is left the thread
  // detaches itself and ends.
  void runOpenCallbacks();

  TessletUser user_;
  const std::string workspaceKey_;
  Client client_;  // the live record: the parts below read its ClientId
  DatatypeManager datatypeManager_;
  PushPull pushPull_;
  std::shared_ptr<ClientStorage> clientStorage_;
  util::CallbackHolder<ClientErrorCallback> errorCallback_;
  // open(callback): one thread runs the queued callbacks, one at a time in
  // call order, and ends when the queue is empty; the next call starts
  // another.
  std::deque<OpenCallback> openCallbacks_;  // under openCallbackLock_
  bool openCallbackRunning_ = false;        // the thread is in its loop; under openCallbackLock_
  util::ThreadGuard openCallbackThread_;    // under openCallbackLock_
  std::condition_variable openCallbacksDone_;  // the thread left its loop
  std::mutex openCallbackLock_;             // never held with lock_ or in a callback
  mutable std::recursive_mutex lock_;  // the client lock: guards the fields below
  std::shared_future<ClientResult> openResult_;
  WebSocketPushOption pushOption_{false};
  std::shared_ptr<WebSocketPush> push_;
  AutoSyncOption autoSyncOption_{false};
  std::shared_ptr<AutoSync> autoSync_;
  std::atomic<bool> closed_{false};  // written under lock_ and stateLock_, never cleared
  std::mutex stateLock_;             // orders close against the activation handler
  const Timing timing_;
};

}  // namespace tesslet
