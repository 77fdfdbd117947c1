// WebSocket over WebSocket::Impl: opening, events, pings and closing of one
// connection on the shared endpoint.
//
// Threads and the order of events. The caller's thread makes the websocketpp
// connection and sets it up; from then on everything that touches it runs on
// the network thread (connect, ping, close, the open deadline), so no
// websocketpp connection is ever used from two threads. The network thread
// turns websocketpp's open, fail and close callbacks into events in the
// Impl's queue; one short-lived event thread at a time drains that queue into
// the delegator, so the events of a connection arrive in the order they
// happened. Messages go to the delegator on the network thread itself.
//
// Generations. Every open starts a new generation, and the first terminal
// event of an attempt (fail, close, the deadline) ends it; callbacks of an
// older generation are ignored, so a late callback of an abandoned attempt
// never reaches the delegator. A connection that opens after its socket was
// closed or its attempt abandoned is closed at once.
//
// close() marks the Impl closed (every handler and the event thread check
// that under the lock before each delegator call) and leaves the close frame
// to the network thread. It waits for nothing: a wait for a delegator call in
// progress could close a cycle with a delegator that, in that call, waits for
// the thread that is closing the socket (the push channel joins its connect
// thread from its callbacks, and the connect thread closes the old socket).
// The frame holds a WebSocketEndPoint::PendingClose until the connection has
// ended, so that an exit right after close() still sends it.
//
// Pongs. websocketpp would answer every ping with a pong of its own, queued
// without limit while the writes fall behind. Each connection answers
// through a PongQueue instead: one pong of ours in websocketpp's send queue
// at a time, each a prepared frame whose release (once it is written, or the
// connection is gone) tells the queue to send the next one, for the latest
// ping only.
#include "client/WebSocket.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "client/WebSocketEndPoint.h"
#include "core/Future.h"
#include "core/Hash.h"
#include "core/Logger.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace tesslet::network {
namespace {

using Client = WebSocketEndPoint::Client;
using ConnectionPtr = WebSocketEndPoint::ConnectionPtr;

// HTTP header names compare without regard to case.
struct CaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return std::tolower(static_cast<unsigned char>(x)) <
             std::tolower(static_cast<unsigned char>(y));
    });
  }
};

// An HTTP token: visible ASCII without the separators.
bool isHeaderName(const std::string& name) {
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return c > 32 && c < 127 && kSeparators.find(c) == std::string_view::npos;
  });
}

// CR or LF would end the header (and could start a forged one); NUL ends it
// for many parsers.
bool isHeaderValue(const std::string& value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

std::shared_future<bool> settledFuture(bool value) {
  std::promise<bool> promise;
  promise.set_value(value);
  return promise.get_future().share();
}

// The failure text of a connection, with the certificate verdict when the
// TLS handshake refused the server.
std::string failureText(const ConnectionPtr& con) {
  std::string text = con->get_ec().message();
  const long verdict = SSL_get_verify_result(con->get_socket().native_handle());
  if (verdict != X509_V_OK) {
    text.append(" (").append(X509_verify_cert_error_string(verdict)).append(")");
  }
  return text;
}

// Closes a connection that opened although nobody wants it any more.
void closeStray(websocketpp::connection_hdl hdl) {
  websocketpp::lib::error_code ec;
  ConnectionPtr con = WebSocketEndPoint::getClient().get_con_from_hdl(hdl, ec);
  if (!con) return;
  con->close(WebSocket::kCloseCode, WebSocket::kCloseReason, ec);
}

using Message = WebSocketClientConfig::message_type;
using Connection = Client::connection_type;

// The answers to one connection's pings (see the top of the file). Used on
// the network thread only: the ping handler and the release notices, which
// are posted there, run on it.
class PongQueue : public std::enable_shared_from_this<PongQueue> {
 public:
  explicit PongQueue(std::weak_ptr<Connection> connection) : connection_(std::move(connection)) {}

  void onPing(std::string payload) {
    waiting_ = std::move(payload);
    hasWaiting_ = true;
    if (inFlight_ == 0) sendWaiting();
  }

 private:
  // Control frames carry at most 125 bytes; websocketpp refuses larger pings.
  static constexpr std::size_t kMaxControlPayload = 125;

  // The pong frame as a client sends it (RFC 6455 5.2, 5.5.3): FIN and
  // opcode 0xA, the masked length, the masking key, the masked payload.
  // Releasing it posts released(id).
  std::shared_ptr<Message> makePong(const std::string& payload, unsigned id) {
    unsigned char key[4];  // a client's frames are masked with a key nobody can predict
    util::randomBytes(key, sizeof(key));
    std::string header = {static_cast<char>(0x8A), static_cast<char>(0x80 | payload.size())};
    header.append(reinterpret_cast<const char*>(key), sizeof(key));
    std::string masked = payload;
    for (std::size_t i = 0; i < masked.size(); ++i) {
      masked[i] = static_cast<char>(masked[i] ^ key[i % 4]);
    }
    std::shared_ptr<Message> message(
        new Message(Message::con_msg_man_ptr(), websocketpp::frame::opcode::pong),
        [queue = weak_from_this(), id](Message* released) {
          delete released;
          try {
            WebSocketEndPoint::getInstance().post([queue, id] {
              if (auto live = queue.lock()) live->released(id);
            });
          } catch (...) {
            // No notice: this connection answers no more pings.
          }
        });
    message->set_header(header);
    message->set_payload(masked);
    message->set_prepared(true);
    return message;
  }

  void sendWaiting() {
    const ConnectionPtr con = connection_.lock();
    if (!con || !hasWaiting_) return;
    hasWaiting_ = false;
    if (waiting_.size() > kMaxControlPayload) return;
    const unsigned id = ++lastId_;
    inFlight_ = id;
    const websocketpp::lib::error_code ec = con->send(makePong(waiting_, id));
    if (ec) {
      inFlight_ = 0;  // closing or closed: nothing more to answer
      Logger<WebSocketEndPoint>::debug("WebSocket pong not sent. {}", ec.message());
    }
  }

  void released(unsigned id) {
    if (id != inFlight_) return;  // a pong that never went out
    inFlight_ = 0;
    sendWaiting();
  }

  const std::weak_ptr<Connection> connection_;
  unsigned lastId_ = 0;    // numbers our pongs
  unsigned inFlight_ = 0;  // the pong in websocketpp's queue; 0 for none
  bool hasWaiting_ = false;
  std::string waiting_;  // payload of the latest ping not yet answered
};

}  // namespace

class WebSocket::Impl : public std::enable_shared_from_this<WebSocket::Impl> {
  TESSLET_LOGGER_NAME_MEMBER(Impl, "WebSocket");

 public:
  Impl(std::string url, std::weak_ptr<WebSocketDelegator> delegator)
      : url_(std::move(url)), delegator_(std::move(delegator)) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  bool addHeader(const std::string& name, const std::string& value);
  std::shared_future<bool> open(int timeoutMs, bool* reported);
  bool ping();
  void close();

 private:
  enum class EventKind { kOpen, kFail, kClose };
  struct Event {
    EventKind kind;
    int status = 0;    // kFail: HTTP status of the handshake response, 0 for none
    std::string text;  // kFail: why
  };

  ConnectionPtr makeConnection();
  void installHandlers(const ConnectionPtr& con, unsigned generation);
  static void connectOnNetworkThread(const std::weak_ptr<Impl>& weak, const ConnectionPtr& con,
                                     unsigned generation, int timeoutMs);
  static void closeOnNetworkThread(const ConnectionPtr& con,
                                   const std::shared_ptr<WebSocketEndPoint::PendingClose>& pending);

  // Network-thread callbacks of the attempt of the given generation.
  bool handleOpen(unsigned generation);
  void handleFail(unsigned generation, websocketpp::connection_hdl hdl);
  void handleClose(unsigned generation);
  void handleMessage(unsigned generation, const Client::message_ptr& message);
  void handleDeadline(unsigned generation, int timeoutMs);

  // Ends the current attempt with a failure event (under the lock).
  void failAttempt(std::unique_lock<std::mutex>& lock, int status, std::string text);
  // Queues an event (under the lock) and makes sure an event thread drains
  // the queue; releases the lock.
  void queueEvent(std::unique_lock<std::mutex>& lock, Event event);
  void dispatchEvents();

  std::mutex mutex_;     // guards everything below
  bool closed_ = false;  // set by close, never cleared
  bool opened_ = false;  // between the open and the close or failure
  const std::string url_;
  ConnectionPtr connection_;  // of the latest open; null before open and after close
  std::weak_ptr<WebSocketDelegator> delegator_;  // cleared by close
  util::Future openResult_;                      // outcome of the current open
  std::map<std::string, std::string, CaseInsensitiveLess> headers_;
  long long pingCounter_ = 0;  // pings sent
  unsigned generation_ = 0;    // the live attempt; see the file comment
  std::deque<Event> events_;   // not yet delivered
  bool dispatching_ = false;   // an event thread is draining events_
};

bool WebSocket::Impl::addHeader(const std::string& name, const std::string& value) {
  if (!isHeaderName(name)) {
    Logger<Impl>::warn("Refused a WebSocket handshake header with an invalid name");
    return false;
  }
  if (!isHeaderValue(value)) {
    Logger<Impl>::warn("Refused the WebSocket handshake header {}: its value holds CR, LF or NUL",
                       name);
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  headers_.emplace(name, value);  // the first value of a name stays
  return true;
}

std::shared_future<bool> WebSocket::Impl::open(int timeoutMs, bool* reported) {
  if (reported) *reported = false;
  timeoutMs = std::max(timeoutMs, 1);
  WebSocketEndPoint::getInstance().applyLogChannels();
  std::unique_lock<std::mutex> lock(mutex_);
  if (closed_) return settledFuture(false);
  if (opened_) {
    openResult_.set(true);
    return openResult_.get();
  }
  if (delegator_.expired()) {
    Logger<Impl>::debug("WebSocket has no delegator to open for");
    return settledFuture(false);
  }
  ConnectionPtr con = makeConnection();
  if (!con) return settledFuture(false);

  openResult_.reset();
  const unsigned generation = ++generation_;
  installHandlers(con, generation);
  con->set_open_handshake_timeout(timeoutMs);
  connection_ = con;
  std::shared_future<bool> result = openResult_.get();
  if (reported) *reported = true;
  lock.unlock();

  WebSocketEndPoint::getInstance().post([weak = weak_from_this(), con, generation, timeoutMs] {
    connectOnNetworkThread(weak, con, generation, timeoutMs);
  });
  return result;
}

ConnectionPtr WebSocket::Impl::makeConnection() {
  std::string why;
  if (!isUsableUrl(url_, &why)) {
    Logger<Impl>::warn("Failed to obtain WebSocket connection. {}", why);
    return nullptr;
  }
  auto uri = std::make_shared<websocketpp::uri>(url_);
  try {
    websocketpp::lib::error_code ec;
    ConnectionPtr con = WebSocketEndPoint::getClient().get_connection(uri, ec);
    if (ec || !con) {
      Logger<Impl>::warn("Failed to obtain WebSocket connection. {}",
                         ec ? ec.message() : std::string("no connection"));
      return nullptr;
    }
    WebSocketEndPoint::installHostCheck(con, uri->get_host());
    // websocketpp sends its request headers in name order.
    for (const auto& [name, value] : headers_) con->append_header(name, value);
    return con;
  } catch (const std::exception& e) {
    // append_header throws for a name it does not take.
    Logger<Impl>::warn("Failed to obtain WebSocket connection. {}", e.what());
    return nullptr;
  }
}

void WebSocket::Impl::installHandlers(const ConnectionPtr& con, unsigned generation) {
  const std::weak_ptr<Impl> weak = weak_from_this();
  con->set_open_handler([weak, generation](websocketpp::connection_hdl hdl) {
    auto self = weak.lock();
    if (!self || !self->handleOpen(generation)) closeStray(hdl);
  });
  con->set_fail_handler([weak, generation](websocketpp::connection_hdl hdl) {
    if (auto self = weak.lock()) self->handleFail(generation, hdl);
  });
  con->set_close_handler([weak, generation](websocketpp::connection_hdl) {
    if (auto self = weak.lock()) self->handleClose(generation);
  });
  con->set_message_handler(
      [weak, generation](websocketpp::connection_hdl, Client::message_ptr message) {
        if (auto self = weak.lock()) self->handleMessage(generation, message);
      });
  con->set_ping_handler(
      [pongs = std::make_shared<PongQueue>(con)](websocketpp::connection_hdl, std::string payload) {
        pongs->onPing(std::move(payload));
        return false;  // answered by the queue, not by websocketpp
      });
}

void WebSocket::Impl::connectOnNetworkThread(const std::weak_ptr<Impl>& weak,
                                             const ConnectionPtr& con, unsigned generation,
                                             int timeoutMs) {
  auto self = weak.lock();
  if (!self) return;
  {
    std::lock_guard<std::mutex> lock(self->mutex_);
    if (self->closed_ || self->generation_ != generation) return;  // given up before it began
  }
  try {
    WebSocketEndPoint::getClient().connect(con);
  } catch (const std::exception& e) {
    std::unique_lock<std::mutex> lock(self->mutex_);
    if (self->closed_ || self->generation_ != generation) return;
    self->failAttempt(lock, 0, e.what());
    return;
  }
  // websocketpp bounds each stage of the opening on its own; this bounds the
  // whole of it.
  auto deadline = std::make_shared<asio::steady_timer>(
      WebSocketEndPoint::getClient().get_io_service(), std::chrono::milliseconds(timeoutMs));
  deadline->async_wait([deadline, weak, generation, timeoutMs](const asio::error_code& ec) {
    if (ec) return;
    if (auto impl = weak.lock()) impl->handleDeadline(generation, timeoutMs);
  });
}

bool WebSocket::Impl::handleOpen(unsigned generation) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (closed_ || generation_ != generation) return false;
  opened_ = true;
  openResult_.set(true);
  queueEvent(lock, Event{EventKind::kOpen, 0, {}});
  return true;
}

void WebSocket::Impl::handleFail(unsigned generation, websocketpp::connection_hdl hdl) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (closed_ || generation_ != generation) return;
  int status = 0;
  std::string text;
  websocketpp::lib::error_code ec;
  if (ConnectionPtr con = WebSocketEndPoint::getClient().get_con_from_hdl(hdl, ec)) {
    status = static_cast<int>(con->get_response_code());
    text = failureText(con);
  } else {
    text = ec.message();
  }
  failAttempt(lock, status, std::move(text));
}

void WebSocket::Impl::handleClose(unsigned generation) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (closed_ || generation_ != generation) return;
  ++generation_;
  opened_ = false;
  openResult_.set(false);
  queueEvent(lock, Event{EventKind::kClose, 0, {}});
}

void WebSocket::Impl::handleDeadline(unsigned generation, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (closed_ || generation_ != generation || opened_) return;
  // Abandon the attempt: whatever stage it is in, its socket operations end
  // and its later callbacks belong to an old generation.
  ConnectionPtr con = connection_;
  failAttempt(lock, 0,
              "The opening handshake timed out after " + std::to_string(timeoutMs) + " ms");
  if (con) {
    asio::error_code ignored;
    con->get_raw_socket().cancel(ignored);
  }
}

void WebSocket::Impl::handleMessage(unsigned generation, const Client::message_ptr& message) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (closed_ || generation_ != generation || !message) return;
  std::shared_ptr<WebSocketDelegator> delegator = delegator_.lock();
  if (!delegator) return;
  const std::string& payload = message->get_payload();
  const std::vector<char> bytes(payload.begin(), payload.end());
  lock.unlock();
  try {
    delegator->onMessage(bytes);
  } catch (const std::exception& e) {
    Logger<Impl>::error("WebSocket message handler failed. {}", e.what());
  } catch (...) {
    Logger<Impl>::error("WebSocket message handler failed");
  }
}

void WebSocket::Impl::failAttempt(std::unique_lock<std::mutex>& lock, int status,
                                  std::string text) {
  ++generation_;
  opened_ = false;
  openResult_.set(false);
  queueEvent(lock, Event{EventKind::kFail, status, std::move(text)});
}

void WebSocket::Impl::queueEvent(std::unique_lock<std::mutex>& lock, Event event) {
  events_.push_back(std::move(event));
  if (dispatching_) {
    lock.unlock();
    return;
  }
  dispatching_ = true;
  lock.unlock();
  try {
    std::thread([self = shared_from_this()] { self->dispatchEvents(); }).detach();
  } catch (const std::exception& e) {
    // No thread to be had: deliver here rather than lose the event.
    Logger<Impl>::error("Failed to start a WebSocket event thread. {}", e.what());
    dispatchEvents();
  }
}

void WebSocket::Impl::dispatchEvents() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!closed_ && !events_.empty()) {
    Event event = std::move(events_.front());
    events_.pop_front();
    std::shared_ptr<WebSocketDelegator> delegator = delegator_.lock();
    if (!delegator) continue;
    lock.unlock();
    try {
      switch (event.kind) {
        case EventKind::kOpen:
          delegator->onOpen();
          break;
        case EventKind::kFail:
          delegator->onFail(event.status, event.text);
          break;
        case EventKind::kClose:
          delegator->onClose();
          break;
      }
    } catch (const std::exception& e) {
      Logger<Impl>::error("WebSocket event handler failed. {}", e.what());
    } catch (...) {
      Logger<Impl>::error("WebSocket event handler failed");
    }
    delegator.reset();  // may end the delegator, and with it this socket's owner
    lock.lock();
  }
  events_.clear();
  dispatching_ = false;
}

bool WebSocket::Impl::ping() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (closed_ || !opened_ || !connection_) return false;
  ++pingCounter_;
  std::string payload = "ping" + std::to_string(pingCounter_);
  ConnectionPtr con = connection_;
  lock.unlock();
  WebSocketEndPoint::getInstance().post([con, payload = std::move(payload)] {
    websocketpp::lib::error_code ec;
    con->ping(payload, ec);
    if (ec) Logger<Impl>::warn("WebSocket ping failed. {}", ec.message());
  });
  return true;
}

void WebSocket::Impl::close() {
  ConnectionPtr con;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    closed_ = true;
    opened_ = false;
    openResult_.set(false);
    con = std::move(connection_);
    delegator_.reset();
    events_.clear();
  }
  if (!con) return;
  // Taken here, before the process can reach its exit path, not on the
  // network thread.
  auto pending = std::make_shared<WebSocketEndPoint::PendingClose>(WebSocketEndPoint::getInstance());
  WebSocketEndPoint::getInstance().post([con, pending] { closeOnNetworkThread(con, pending); });
}

void WebSocket::Impl::closeOnNetworkThread(
    const ConnectionPtr& con, const std::shared_ptr<WebSocketEndPoint::PendingClose>& pending) {
  const auto state = con->get_state();
  if (state == websocketpp::session::state::open) {
    Logger<Impl>::debug("Connection is being closed");
    // Nothing of ours listens to this connection any more; its end only
    // lets the exit path go on.
    con->set_close_handler([pending](websocketpp::connection_hdl) { pending->done(); });
    websocketpp::lib::error_code ec;
    con->close(kCloseCode, kCloseReason, ec);
    if (ec) {
      Logger<Impl>::error("WebSocket close failed. error msg : {}", ec.message());
      pending->done();
    }
    return;
  }
  pending->done();  // no close frame to wait for
  if (state == websocketpp::session::state::connecting) {
    // No close frame before the connection is open; end what is under way.
    // Should it open all the same, its open handler closes it.
    asio::error_code ignored;
    con->get_raw_socket().cancel(ignored);
  }
}

WebSocket::WebSocket(const std::string& url, std::weak_ptr<WebSocketDelegator> delegator)
    : impl_(std::make_shared<Impl>(url, std::move(delegator))) {}

bool WebSocket::isUsableUrl(const std::string& url, std::string* why) {
  const websocketpp::uri uri(url);
  const char* reason = nullptr;
  if (!uri.get_valid() || uri.get_scheme() != "wss") {
    reason = "The URL is not a valid wss URL";
  } else if (uri.get_host().empty() || uri.get_host().size() > 255) {
    // The host is also the TLS server name, which takes 1 to 255 bytes;
    // websocketpp reports a name it cannot set twice over, so it must not
    // get one.
    reason = "The URL's host name is empty or too long";
  }
  if (reason && why) *why = reason;
  return reason == nullptr;
}

WebSocket::~WebSocket() {
  close();
}

bool WebSocket::addHeader(const std::string& name, const std::string& value) {
  return impl_->addHeader(name, value);
}

std::shared_future<bool> WebSocket::open(int timeoutMs, bool* reported) {
  return impl_->open(timeoutMs, reported);
}

bool WebSocket::openAndWait(int timeoutMs, bool* reported) {
  const std::shared_future<bool> result = open(timeoutMs, reported);
  if (result.wait_for(std::chrono::milliseconds(std::max(timeoutMs, 1))) !=
      std::future_status::ready) {
    return false;
  }
  return result.get();
}

bool WebSocket::ping() {
  return impl_->ping();
}

void WebSocket::close() {
  impl_->close();
}

}  // namespace tesslet::network
