// PushTestServer and StallingListener: websocketpp's TLS server with a
// request type that keeps the raw head of each handshake (websocketpp's own
// parser files headers in a sorted map, which loses their order), one asio
// thread per server, and every write to a connection posted to that thread.
#include "PushTestServer.h"

#include <websocketpp/config/asio.hpp>
#include <websocketpp/server.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tesslet_test {
namespace {

// The handshake request, plus the bytes of its head as they arrived.
class RecordingRequest : public websocketpp::http::parser::request {
 public:
  // Hides the base's consume, which the connection calls on its own request
  // type.
  std::size_t consume(const char* buffer, std::size_t length) {
    if (!headComplete_) {
      // The head may arrive in several reads, so the search covers all bytes so far and finds a
      // terminator split between two of them.
      head_.append(buffer, length);
      const auto end = head_.find("\r\n\r\n");
      if (end != std::string::npos) {
        // Keeps the CRLF of the last header line and drops the blank line: for "GET /
        // HTTP/1.1\r\nHost: a\r\n\r\n" end is 23, leaving 25 bytes. headerLines relies on that
        // ending.
        head_.resize(end + 2);
        headComplete_ = true;
      }
    }
    return websocketpp::http::parser::request::consume(buffer, length);
  }

  const std::string& head() const { return head_; }

 private:
  std::string head_;  // request line and header lines, each ending in CRLF
  bool headComplete_ = false;
};

// websocketpp picks its types from the config, so the request type is replaced in both the
// endpoint and the transport settings, and transport_type is declared again to use the nested
// transport_config instead of the inherited one.
struct ServerConfig : websocketpp::config::asio_tls {
  typedef ServerConfig type;
  typedef RecordingRequest request_type;
  struct transport_config : websocketpp::config::asio_tls::transport_config {
    typedef RecordingRequest request_type;
    // After a close handshake the server's TLS shutdown tends to wait for a
    // close_notify that its own pending read has already taken; the stock
    // 5 s would hold every recorded close back that long.
    static const long timeout_socket_shutdown = 200;
  };
  typedef websocketpp::transport::asio::endpoint<transport_config> transport_type;
};

using Server = websocketpp::server<ServerConfig>;
using Handle = websocketpp::connection_hdl;

// Compares without regard to case. The size check comes first because std::equal reads b as far as
// a reaches; the casts keep negative chars out of tolower, where they are undefined.
bool sameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Walks from CRLF to CRLF. For the 25-byte head "GET / HTTP/1.1\r\nHost: a\r\n" start is 14, the
// line is bytes 16 to 22, and start becomes 23, where 23 + 2 is no longer below 25. Lines without
// a colon are skipped; repeated names stay separate entries.
std::vector<std::pair<std::string, std::string>> headerLines(const std::string& head) {
  std::vector<std::pair<std::string, std::string>> lines;
  std::size_t start = head.find("\r\n");  // after the request line
  while (start != std::string::npos && start + 2 < head.size()) {
    start += 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string line = head.substr(start, end - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::size_t value = colon + 1;
      while (value < line.size() && (line[value] == ' ' || line[value] == '\t')) ++value;
      lines.emplace_back(line.substr(0, colon), line.substr(value));
    }
    start = end;
  }
  return lines;
}

std::runtime_error failure(const std::string& what, const std::exception& e) {
  return std::runtime_error(what + ": " + e.what());
}

}  // namespace

std::string PushHandshake::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (sameName(key, name)) return value;
  }
  return "";
}

std::vector<std::string> PushHandshake::names() const {
  std::vector<std::string> out;
  for (const auto& header : headers) out.push_back(header.first);
  return out;
}

class PushTestServer::Impl {
 public:
  Impl(const std::string& certificatePem, const std::string& privateKeyPem, int port);
  ~Impl() { stop(); }

  void stop();
  int port() const { return port_; }

  // Runs fn on the server thread with the open connection's handle; false
  // when the connection is not open.
  bool withOpen(int connection, std::function<void(Server&, Handle)> fn);
  void notify();

  Server server_;
  std::thread thread_;
  // Set before the thread starts and not changed later, so it is read without a lock.
  int port_ = 0;
  std::atomic<bool> stopped_{false};

  mutable std::mutex mutex_;  // guards everything below
  HandshakeHook handshakeHook_;
  OpenHook openHook_;
  MessageHook messageHook_;
  int refuseStatus_ = 0;
  int closeAfterMs_ = 0;
  int closeCode_ = 1000;
  std::string closeReason_;
  int lastNumber_ = 0;
  // Handles are weak pointers, so they are ordered by owner, which still works once a connection
  // is gone. Entries are kept after a close.
  std::map<Handle, int, std::owner_less<Handle>> numbers_;  // every handshake
  std::map<int, Handle> open_;
  int openedCount_ = 0;
  std::vector<PushHandshake> handshakes_;
  std::vector<PushPing> pings_;
  std::vector<PushMessage> messages_;
  std::vector<PushClose> closes_;

  mutable std::mutex changeMutex_;  // pairs with changed_
  mutable std::condition_variable changed_;

 private:
  bool validate(Handle hdl);
  void opened(Handle hdl);
  void closed(Handle hdl);
  int numberOf(Handle hdl) const;

  std::shared_ptr<asio::ssl::context> tls_;
};

PushTestServer::Impl::Impl(const std::string& certificatePem, const std::string& privateKeyPem,
                           int port) {
  // websocketpp's byte-order helper settles a function-local static on its
  // first call; made here, before this server's thread and the clients'
  // network thread exist, every later call of either only reads it.
  websocketpp::lib::net::_htonll(1);
  try {
    tls_ = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    tls_->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3);
    tls_->use_certificate_chain(asio::buffer(certificatePem));
    tls_->use_private_key(asio::buffer(privateKeyPem), asio::ssl::context::pem);
  } catch (const std::exception& e) {
    throw failure("PushTestServer: bad certificate or key", e);
  }

  server_.clear_access_channels(websocketpp::log::alevel::all);
  server_.clear_error_channels(websocketpp::log::elevel::all);

  server_.init_asio();
  server_.set_tls_init_handler([this](Handle) { return tls_; });
  server_.set_validate_handler([this](Handle hdl) { return validate(hdl); });
  server_.set_open_handler([this](Handle hdl) { opened(hdl); });
  server_.set_close_handler([this](Handle hdl) { closed(hdl); });
  server_.set_fail_handler([this](Handle hdl) { closed(hdl); });
  server_.set_ping_handler([this](Handle hdl, std::string payload) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pings_.push_back(
          PushPing{numberOf(hdl), std::move(payload), std::chrono::steady_clock::now()});
    }
    notify();
    return true;  // answer with a pong
  });
  server_.set_message_handler([this](Handle hdl, Server::message_ptr message) {
    MessageHook hook;
    int number = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      number = numberOf(hdl);
      messages_.push_back(PushMessage{number, message->get_payload()});
      hook = messageHook_;
    }
    notify();
    if (hook) hook(number, message->get_payload());
  });
  try {
    // A fixed port is taken again at once after a restart by hand.
    if (port != 0) server_.set_reuse_addr(true);
    server_.listen(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                           static_cast<unsigned short>(port)));
    server_.start_accept();
    asio::error_code ec;
    port_ = server_.get_local_endpoint(ec).port();
    if (ec) throw std::system_error(ec);
  } catch (const std::exception& e) {
    throw failure("PushTestServer: cannot listen", e);
  }
  thread_ = std::thread([this] { server_.run(); });
}

void PushTestServer::Impl::stop() {
  // Only the first call stops and joins, so the destructor may follow an explicit stop(). It must
  // not come from a hook, since the server thread cannot join itself.
  if (stopped_.exchange(true)) return;
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

// The caller holds mutex_. Gives 0 for a handle that never reached validate.
int PushTestServer::Impl::numberOf(Handle hdl) const {
  auto it = numbers_.find(hdl);
  return it == numbers_.end() ? 0 : it->second;
}

// Passing through changeMutex_ keeps the wake-up from falling between waitFor's decision to wait
// and the wait itself.
void PushTestServer::Impl::notify() {
  { std::lock_guard<std::mutex> lock(changeMutex_); }
  changed_.notify_all();
}

// Runs once the request is read and before the HTTP answer. The handshake is numbered and recorded
// before the decision, so refused ones show up in handshakes() and use up a number too.
bool PushTestServer::Impl::validate(Handle hdl) {
  Server::connection_ptr con = server_.get_con_from_hdl(hdl);
  PushHandshake handshake;
  handshake.path = con->get_resource();
  handshake.headers = headerLines(con->get_request().head());
  HandshakeHook hook;
  int status = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handshake.connection = ++lastNumber_;
    numbers_[hdl] = handshake.connection;
    handshakes_.push_back(handshake);
    hook = handshakeHook_;
    status = refuseStatus_;
  }
  notify();
  // A hook's answer replaces refuseStatus_, even when it is 0: with refuseWith(503) and a hook
  // returning 0 the handshake is accepted.
  if (hook) status = hook(handshake);
  if (status == 0) return true;
  con->set_status(static_cast<websocketpp::http::status_code::value>(status));
  return false;
}

void PushTestServer::Impl::opened(Handle hdl) {
  OpenHook hook;
  int number = 0;
  int closeAfterMs = 0;
  int code = 0;
  std::string reason;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    number = numberOf(hdl);
    open_[number] = hdl;
    ++openedCount_;
    hook = openHook_;
    closeAfterMs = closeAfterMs_;
    code = closeCode_;
    reason = closeReason_;
  }
  notify();
  if (closeAfterMs > 0) {
    server_.set_timer(
        closeAfterMs, [this, hdl, code, reason](const websocketpp::lib::error_code& ec) {
          if (ec) return;
          // The connection may already be gone when the timer fires; the error code overload
          // reports that instead of throwing.
          websocketpp::lib::error_code ignored;
          server_.close(hdl, static_cast<websocketpp::close::status::value>(code), reason, ignored);
        });
  }
  if (hook) hook(number);
}

void PushTestServer::Impl::closed(Handle hdl) {
  websocketpp::lib::error_code ec;
  Server::connection_ptr con = server_.get_con_from_hdl(hdl, ec);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const int number = numberOf(hdl);
    // The erase comes first, so the entry goes even when the handle no longer leads to a
    // connection; a close is recorded only for a connection that had opened.
    if (open_.erase(number) > 0 && con) {
      closes_.push_back(PushClose{number, static_cast<int>(con->get_remote_close_code()),
                                  con->get_remote_close_reason()});
    }
  }
  notify();
}

// A true result says only that the connection was open at the lookup. fn runs later on the server
// thread, even when the caller is a hook on that thread, and the connection may have closed by
// then, so fn must cope with that.
bool PushTestServer::Impl::withOpen(int connection, std::function<void(Server&, Handle)> fn) {
  Handle hdl;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = open_.find(connection);
    if (it == open_.end()) return false;
    hdl = it->second;
  }
  asio::post(server_.get_io_service(), [this, hdl, fn = std::move(fn)] { fn(server_, hdl); });
  return true;
}

PushTestServer::PushTestServer(const std::string& certificatePem, const std::string& privateKeyPem,
                               int port)
    : impl_(std::make_unique<Impl>(certificatePem, privateKeyPem, port)) {}

PushTestServer::~PushTestServer() = default;

int PushTestServer::port() const {
  return impl_->port();
}

std::string PushTestServer::url(const std::string& path, const std::string& host) const {
  return "wss://" + host + ":" + std::to_string(port()) + path;
}

void PushTestServer::setHandshakeHook(HandshakeHook hook) {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  impl_->handshakeHook_ = std::move(hook);
}

void PushTestServer::setOpenHook(OpenHook hook) {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  impl_->openHook_ = std::move(hook);
}

void PushTestServer::setMessageHook(MessageHook hook) {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  impl_->messageHook_ = std::move(hook);
}

void PushTestServer::refuseWith(int status) {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  impl_->refuseStatus_ = status;
}

void PushTestServer::closeAfter(int milliseconds, int code, const std::string& reason) {
  // One lock for all three, so opened() cannot pair a new code with an old reason.
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  impl_->closeAfterMs_ = milliseconds;
  impl_->closeCode_ = code;
  impl_->closeReason_ = reason;
}

bool PushTestServer::send(int connection, const std::string& bytes) {
  // bytes is captured by value because the lambda may outlive this call.
  return impl_->withOpen(connection, [bytes](Server& server, Handle hdl) {
    websocketpp::lib::error_code ignored;
    server.send(hdl, bytes, websocketpp::frame::opcode::binary, ignored);
  });
}

// Works on a snapshot of the open numbers; one that closes before its turn is not counted.
int PushTestServer::sendToAll(const std::string& bytes) {
  int sent = 0;
  for (int connection : openConnections()) {
    if (send(connection, bytes)) ++sent;
  }
  return sent;
}

bool PushTestServer::sendRaw(int connection, const std::string& bytes) {
  return impl_->withOpen(connection, [bytes](Server& server, Handle hdl) {
    websocketpp::lib::error_code ec;
    Server::connection_ptr con = server.get_con_from_hdl(hdl, ec);
    if (!con) return;
    // A prepared message goes out as it stands: its "header" is all of it.
    auto message = std::make_shared<ServerConfig::message_type>(
        ServerConfig::con_msg_manager_type::ptr(), websocketpp::frame::opcode::binary);
    message->set_header(bytes);
    message->set_prepared(true);
    con->send(message);
  });
}

bool PushTestServer::close(int connection, int code, const std::string& reason) {
  return impl_->withOpen(connection, [code, reason](Server& server, Handle hdl) {
    websocketpp::lib::error_code ignored;
    server.close(hdl, static_cast<websocketpp::close::status::value>(code), reason, ignored);
  });
}

// This and the other recorders return copies, so the caller can read them without a lock while the
// server goes on recording.
std::vector<PushHandshake> PushTestServer::handshakes() const {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  return impl_->handshakes_;
}

std::vector<PushPing> PushTestServer::pings() const {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  return impl_->pings_;
}

std::vector<PushMessage> PushTestServer::messages() const {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  return impl_->messages_;
}

std::vector<PushClose> PushTestServer::closes() const {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  return impl_->closes_;
}

std::vector<int> PushTestServer::openConnections() const {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  std::vector<int> out;
  for (const auto& entry : impl_->open_) out.push_back(entry.first);
  return out;
}

int PushTestServer::openedCount() const {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  return impl_->openedCount_;
}

// The condition runs without changeMutex_ and at least once, even with a zero timeout. With 50 ms
// and no wake-ups it is checked at about 0, 20, 40 and 50 ms, the last time after the deadline has
// come. Calling this from a hook would hold up the very events it waits for.
bool PushTestServer::waitFor(const std::function<bool()>& condition,
                             std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(impl_->changeMutex_);
  for (;;) {
    lock.unlock();
    if (condition()) return true;
    lock.lock();
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // A wake-up that comes while the condition runs is missed, so the wait is capped at 20 ms and
    // the condition checked again.
    impl_->changed_.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(20)));
  }
}

void PushTestServer::stop() {
  impl_->stop();
}

// One thread accepts TCP connections and stores them untouched, so a client connects and then
// waits in vain for a TLS answer. The work guard keeps run() going even after a failed accept,
// which ends the chain of accepts.
class StallingListener::Impl {
 public:
  Impl() : acceptor_(io_), work_(asio::make_work_guard(io_)) {
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Impl() {
    // stop() ends run() despite the work guard; the join must come before the sockets and io_ are
    // destroyed.
    io_.stop();
    thread_.join();
  }

  void accept() {
    acceptor_.async_accept([this](const asio::error_code& ec, asio::ip::tcp::socket socket) {
      if (ec) return;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        held_.push_back(std::move(socket));  // held open, never read or written
      }
      accept();
    });
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;  // guards held_
  // A socket dropped from here would close and end the client's wait, so entries stay until
  // destruction.
  std::vector<asio::ip::tcp::socket> held_;
};

StallingListener::StallingListener() {
  try {
    impl_ = std::make_unique<Impl>();
  } catch (const std::exception& e) {
    throw failure("StallingListener: cannot listen", e);
  }
}

StallingListener::~StallingListener() = default;

int StallingListener::port() const {
  return impl_->port_;
}

std::string StallingListener::url(const std::string& path) const {
  return "wss://127.0.0.1:" + std::to_string(port()) + path;
}

int StallingListener::acceptedCount() const {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  // held_ only grows, so this also counts clients that have since given up.
  return static_cast<int>(impl_->held_.size());
}

}  // namespace tesslet_test
