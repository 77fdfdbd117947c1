// WebSocketPush: a client's push channel, one WebSocket connection at a time
// (client/WebSocket.h) to the service's push endpoint at
// ExtendedConfig::getWebSocketServerUrl(workspace key). The service sends
// two kinds of frames on it: ClientActivateReply, handed to the client's
// activation handler, and ServerPushOnly, handed to the datatype manager's
// server-push handler, whose list of datatypes that now need a sync goes to
// the application's push callback (WebSocketPushParam). The channel pings
// the server while the connection is young, reconnects with back-off, and
// reports a refused handshake to the authentication's failure callback.
//
// Connecting. A connect thread (one at a time) waits the back-off, makes a
// new WebSocket with the handshake headers below and opens it:
//   the authentication's own headers (its credentials), then
//   "X-TESSLET-auth-type"     the authentication's kind ("PAMUX", ...)
//   "X-TESSLET-client-owner"  the client's owner UUID, 32 lower-case hex digits
//   "X-TESSLET-cuid"          the client's own UUID, the same form
//   "X-TESSLET-client-num"    the client's number in decimal
//   "X-TESSLET-apigw-partner" Config::getApiGwPartner()
// The first attempt after open() is immediate.
//
// After an attempt:
//   opened        back-off 0; a pinger pings every interval (25 s) while the
//                 idle total, counted from the opening, stays within
//                 ExtendedConfig::getMaxWebSocketIdleTimeout()
//   refused 401   INVALID_ACCESS_TOKEN to the failure callback, once; idle
//   refused 499   INVALID_SERVICE_ID_OR_KEY likewise
//   other failure (network, TLS verification, time-out, other statuses):
//                 while the client is Online, back-off 1, 3, 9 ... seconds up
//                 to Config::getMaxBackOffDelay(), then retry; when it is not
//                 Online the channel goes idle
//   closed        reconnects whatever the client's state: at once when the
//                 connection lived more than 999 ms, else after 1 s
// An idle channel connects again on open(); one that went idle because the
// client was not Online also on clientOnline(), which the client calls when
// it becomes Online. open() on a channel that is connecting or connected
// does nothing.
//
// Messages. onMessage (on the network thread of every WebSocket of the
// process) decodes the frame and queues what it says; one short-lived
// handler thread at a time per channel takes the queue and calls the
// handlers, so a handler waiting for a datatype manager's lock holds up this
// channel alone. A frame that does not decode, one of another kind and an
// exception from a handler drop that frame and nothing else. The queue is
// bounded whatever the service sends:
//   ClientActivateReply  queued each on its own, in arrival order, at most
//                        Timing::maxQueuedFrames; beyond that the oldest goes
//   ServerPushOnly       a push only says which datatypes hold news, so all
//                        pushes waiting merge into one, a unit per datatype
//                        (key and UUID) with the newest check point and
//                        without operations, within Timing::maxQueuedPushBytes;
//                        beyond that a unit for a datatype not yet waiting is
//                        dropped (a log line says so)
// Waiting replies go to the activation handler before the merged push goes
// to the server-push handler.
//
// The push callback is read from the push option at each push, so a
// callback set on any copy of the option later is the one called. It runs
// on one short-lived callback thread at a time per channel, in order; lists
// that wait while it runs merge into one call (each datatype once, in the
// order first named). A push whose list is empty still calls it.
//
// Lifetimes and threads. Make it with std::make_shared: open() and the
// socket reach it through shared_from_this (open() on an object that no
// shared handle owns throws std::bad_weak_ptr). The client record is the
// client's live one, read for every header and for the number the log
// lines begin with (its number and state are atomics): it must stay valid
// until close() has returned; from then on nothing here reads the record or
// starts a handler. A handler already running may still finish after
// close(), so handlers hold their targets by weak reference (the datatype
// manager's do). The handlers are fixed at construction and never cleared;
// the push option and the connection callback are copied under the lock
// before each call. Threads: the connect thread, the pinger, the handler
// thread and the callback thread, each at most one at a time, besides the
// socket's event threads.
// close() marks the channel closed, stops the pinger, closes the current
// socket (ending a handshake under way at once), joins the connect thread
// and drops what waits for the handlers and the callback; it waits for no
// handler or callback that is already running.
// All members are thread-safe and may be called from the handlers and
// callbacks (close() too). Not copyable.
#pragma once

#include <tesslet/WebSocketPushOption.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/WebSocket.h"
#include "core/Logger.h"

namespace tesslet {

class Client;
class Datatype;
class OperationQueuePack;
class Protocol;

namespace authentication {
class BaseAuthentication;
}
namespace util {
class ScheduledThread;
class ThreadGuard;
}  // namespace util

namespace network {

// How time passes for a push channel: the product's by default. Tests shorten
// the waits rather than sleep through them.
struct WebSocketPushTiming {
  // Time between pings, in milliseconds. Each tick counts as 25,000 ms of
  // idle time whatever its length, so a shorter interval compresses the idle
  // limit with it.
  int pingIntervalMs = 25000;
  // The length of one second of back-off, in milliseconds.
  int backOffUnitMs = 1000;
  // The opening handshake's time-out, in milliseconds.
  int handshakeTimeoutMs = 5000;
  // Milliseconds since the Unix epoch, for the life of a connection; empty:
  // the system clock.
  std::function<long long()> now;
  // Not times, but bounds that tests shrink the same way (see the top of
  // WebSocketPush): activation replies waiting for the handler thread ...
  std::size_t maxQueuedFrames = 64;
  // ... and the bytes (queuedBytesOf each unit) of the merged push.
  std::size_t maxQueuedPushBytes = std::size_t{32} << 20;
};

class WebSocketPush final : public WebSocketDelegator {
 public:
  // Called with a received ClientActivateReply.
  using ActivationHandler = std::function<void(const std::shared_ptr<Protocol>&)>;
  // Called with a received ServerPushOnly; the datatypes that need a sync.
  using ServerPushHandler =
      std::function<std::vector<std::shared_ptr<Datatype>>(const std::shared_ptr<Protocol>&)>;

  // The product's ping interval in milliseconds: the idle time each tick of
  // the pinger counts.
  static constexpr int kPingIntervalMs = 25000;
  // A connection that lived this long or less is followed by a back-off wait.
  static constexpr long long kShortLivedMs = 999;

  using Timing = WebSocketPushTiming;

  // What one pushed frame came to.
  enum class Dispatch {
    DROPPED,     // did not decode, was of another kind, no handler, or a handler threw
    ACTIVATION,  // a ClientActivateReply went to the activation handler
    SERVER_PUSH  // a ServerPushOnly went to the server-push handler
  };

  // client: the client's live record; workspaceKey: the client's own
  // workspace, the one its URL names. Either handler may be empty.
  WebSocketPush(const Client& client,
                std::shared_ptr<authentication::BaseAuthentication> authentication,
                std::string workspaceKey, ActivationHandler activationHandler,
                ServerPushHandler serverPushHandler, Timing timing = Timing());
  // close(); the connect thread is joined (detached when this runs on it).
  ~WebSocketPush();
  WebSocketPush(const WebSocketPush&) = delete;
  WebSocketPush& operator=(const WebSocketPush&) = delete;

  // The option whose callback (read at each push) the channel calls; it
  // replaces any earlier option or callback.
  void setWebSocketPushOption(const WebSocketPushOption& option);
  // A callback of the channel's own in place of any option; empty: none.
  void setWebSocketPushCallback(WebSocketPushCallback callback);
  // Called after each connection opened, outside every lock of the
  // channel, on the socket's event thread; empty: none.
  void setConnectionCallback(std::function<void()> callback);

  // Starts connecting at once unless closed, connecting or connected.
  void open();
  // The client has become Online: a channel that went idle because the
  // client was not Online connects again at once. Nothing otherwise.
  void clientOnline();
  // For good; see the top of the file.
  void close();

  // Decodes one pushed frame and hands it to its handler: decodeFrame, then
  // dispatchMessage. clientNum only begins the log lines. Never throws.
  static Dispatch dispatchFrame(const std::vector<char>& bytes, int clientNum,
                                const ActivationHandler& activationHandler,
                                const ServerPushHandler& serverPushHandler,
                                std::vector<std::shared_ptr<Datatype>>& datatypes);
  // The message of a pushed frame when it is one the channel takes (a
  // ClientActivateReply, or a ServerPushOnly when there is a server-push
  // handler); null, after a log line, for any other. Never throws.
  static std::shared_ptr<Protocol> decodeFrame(const std::vector<char>& bytes, int clientNum,
                                               bool hasServerPushHandler);
  // Hands a decoded message to its handler; datatypes receives what the
  // server-push handler answered. Never throws.
  static Dispatch dispatchMessage(const std::shared_ptr<Protocol>& message, int clientNum,
                                  const ActivationHandler& activationHandler,
                                  const ServerPushHandler& serverPushHandler,
                                  std::vector<std::shared_ptr<Datatype>>& datatypes);
  // What a unit of the merged push counts against maxQueuedPushBytes.
  static std::size_t queuedBytesOf(const OperationQueuePack& unit);

  // ---- WebSocketDelegator (called by the current socket) ----
  void onOpen() override;
  void onFail(int httpStatus, const std::string& message) override;
  void onClose() override;
  void onMessage(const std::vector<char>& bytes) override;

 private:
  enum class Phase {
    IDLE,        // nothing under way: new, refused, or gave up while not Online
    CONNECTING,  // a connect thread waits or connects
    CONNECTED    // the current socket is open
  };
  enum class IdleReason { NONE, REFUSED, OFFLINE };

  std::shared_ptr<WebSocketPush> self();
  long long now() const;
  // Under mutex_: starts the connect thread (back-off as it stands).
  void startConnectLocked();
  // The connect thread: attempts until one is under way or the channel ends.
  void connectLoop();
  // Under mutex_, for an attempt the connect thread could not even start:
  // true to try again after the grown back-off, false when it went idle.
  bool retryAfterFailureLocked(int status, const std::string& message);
  // Under mutex_: 1, then three times as long up to the configured ceiling.
  void growBackOffLocked();
  // Under mutex_: nothing under way until open() or clientOnline().
  void setIdleLocked(IdleReason reason);
  // Under mutex_: joins the connect thread, which has ended or is ending.
  void reapConnectThreadLocked();
  // Stops and joins the pinger, if any (called without the pinger lock).
  void stopPinger();
  void startPinger(const std::shared_ptr<WebSocket>& socket);
  // On the network thread: queues a decoded message for the handler thread.
  void queueMessage(const std::shared_ptr<Protocol>& message);
  // The handler thread: hands on what waits until nothing does.
  void drainInbox();
  // The push callback of the option, or none once closed.
  WebSocketPushCallback currentCallback() const;
  // On the handler thread: queues a push's list for the callback thread.
  void queueCallback(std::vector<std::shared_ptr<Datatype>> datatypes);
  // The callback thread: calls the callback until no list waits.
  void runCallbacks();
  void startCallbackThread();

  const Client& client_;  // the live record; see the top of the file
  const std::shared_ptr<authentication::BaseAuthentication> authentication_;
  const std::string workspaceKey_;
  const ActivationHandler activationHandler_;
  const ServerPushHandler serverPushHandler_;
  const Timing timing_;

  mutable std::recursive_mutex mutex_;  // the channel lock: guards everything below it
  std::condition_variable_any connectSignal_;  // closed: ends a back-off wait early
  std::atomic<bool> closed_{false};            // written under mutex_, never cleared
  // The client's number for the log lines of the network and handler
  // threads, which never read the record; taken under mutex_ before each
  // attempt.
  std::atomic<int> clientNum_;
  Phase phase_ = Phase::IDLE;
  IdleReason idleReason_ = IdleReason::NONE;
  int backOff_ = 0;  // seconds before the next attempt
  WebSocketPushOption pushOption_{false};  // its callback is read at each push
  std::function<void()> connectionCallback_;
  std::unique_ptr<util::ThreadGuard> connectThread_;  // null once close() has taken it
  std::shared_ptr<WebSocket> socket_;                 // the current attempt's socket
  long long openedAt_ = 0;                            // ms since the epoch

  std::mutex pingerMutex_;  // guards pinger_ alone; a tick takes no lock of ours
  std::shared_ptr<util::ScheduledThread> pinger_;

  struct Inbox;      // what waits for the handler thread
  struct Callbacks;  // what waits for the callback thread
  std::mutex inboxMutex_;  // guards *inbox_
  const std::unique_ptr<Inbox> inbox_;
  std::mutex callbacksMutex_;  // guards *callbacks_
  const std::unique_ptr<Callbacks> callbacks_;
};

TESSLET_LOGGER_NAME(WebSocketPush, "WebSocketPush");

}  // namespace network
}  // namespace tesslet
