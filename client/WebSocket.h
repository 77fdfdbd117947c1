// WebSocket: one TLS WebSocket connection to the service's push endpoint,
// and WebSocketDelegator, the interface through which it reports the
// connection's life. The push channel is the one user: it implements the
// delegator and makes a new WebSocket for every connection attempt.
//
// Every connection of the process runs on the one network thread of the
// shared endpoint (client/WebSocketEndPoint.h). The server's certificate
// chain is verified against the system's trusted certificates plus
// Config::getTrustedCaFile(), and the certificate must match the URL's host
// (name or IP address); a refusal is a failed open. There is no way to turn
// verification off.
//
// Events of one connection reach the delegator in the order they happened:
//   onOpen, onFail, onClose   on a short-lived event thread of the socket
//                             (one at a time, never two of one socket at once)
//   onMessage                 on the network thread; while it runs no other
//                             WebSocket event of the process is handled, so it
//                             must hand long work to another thread. The first
//                             message may arrive while onOpen is still running.
// A delegator call holds a shared reference to the delegator for its length.
// An exception that escapes a delegator call is logged and dropped.
//
// What a connection may hold: a received message up to websocketpp's
// max_message_size, handed on at once; and, to send, its own pings, its
// close frame and at most one pong. Pings are answered as RFC 6455 lets a
// busy endpoint: while a pong waits to be written, only the most recent ping
// that came meanwhile is answered, once that pong has gone, so a server that
// floods pings, reading or not, makes no queue grow.
//
// Lifetimes and threads: all members are thread-safe, and may be called from
// inside the socket's own delegator calls (a delegator may close or destroy
// its socket there). Once close() (or the destructor) has returned, no
// delegator call of this socket starts, not even for an event that had
// already happened; a call already running on another thread at that moment
// finishes on its own, close() does not wait for it. The delegator may be
// destroyed at any time: a call in progress holds its own reference.
// Not copyable.
#pragma once

#include <future>
#include <memory>
#include <string>
#include <vector>

namespace tesslet::network {

// Receives the life of a connection. Owned through a shared handle by its
// user; the socket keeps only a weak reference.
class WebSocketDelegator : public std::enable_shared_from_this<WebSocketDelegator> {
 public:
  // The connection is open.
  virtual void onOpen() = 0;
  // The connection could not be opened: the HTTP status of the handshake
  // response (0 when there was none) and the error text.
  virtual void onFail(int httpStatus, const std::string& message) = 0;
  // An open connection has closed.
  virtual void onClose() = 0;
  // One received message's payload (text and binary alike).
  virtual void onMessage(const std::vector<char>& bytes) = 0;

 protected:
  WebSocketDelegator() = default;
  WebSocketDelegator(const WebSocketDelegator&) = default;
  WebSocketDelegator& operator=(const WebSocketDelegator&) = default;
  // Not deleted through this interface.
  ~WebSocketDelegator() = default;
};

class WebSocket {
 public:
  // The close frame sent by close() on an open connection.
  static constexpr int kCloseCode = 1000;
  static constexpr const char* kCloseReason = "This connection is closing.";

  // url must use the wss scheme. Nothing is connected until open.
  WebSocket(const std::string& url, std::weak_ptr<WebSocketDelegator> delegator);

  // Whether open() can make a connection to url at all: a valid wss URL
  // whose host can be a TLS server name (1 to 255 bytes). open() answers
  // false at once, with no delegator call, for any other; why (when given)
  // receives the reason.
  static bool isUsableUrl(const std::string& url, std::string* why = nullptr);
  // Calls close().
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Adds a handshake header for the next open; names compare without regard
  // to case, the first value given for a name wins, and the headers are sent
  // in name order. Refused (false, nothing stored, a warning that names the
  // header but never its value) when the name is not an HTTP token or the
  // value holds a CR, LF or NUL, which would let it end the header early.
  bool addHeader(const std::string& name, const std::string& value);

  // Starts opening the connection; the future gives true once it is open and
  // false when it fails, closes or is closed first. An opened socket answers
  // true and a closed one false at once. The whole opening (connect, TLS and
  // upgrade) is abandoned with onFail after timeoutMs (at least 1 ms). A URL
  // that gives no connection (or no TLS context), and a delegator that no
  // longer exists, answer false at once with no delegator call.
  // reported (when given) is set to whether the outcome of this call reaches
  // the delegator (onOpen or onFail): false for the answers at once, so a
  // caller that waits for an event knows that none will come.
  std::shared_future<bool> open(int timeoutMs, bool* reported = nullptr);

  // open(timeoutMs, reported), then waits at most timeoutMs for its result
  // (false when none came in time; the outcome still reaches the delegator).
  bool openAndWait(int timeoutMs, bool* reported = nullptr);

  // Sends a ping whose payload is "ping" and the number of pings sent so far
  // by this socket ("ping1" first). False unless open and not closed. The
  // ping goes out on the network thread; an error there is logged.
  bool ping();

  // Closes for good: a later open answers false, ping false. An open
  // connection is sent the close frame (kCloseCode, kCloseReason); one still
  // opening is abandoned without one. Waits for nothing: the frame goes out
  // on the network thread, and a process that exits right afterwards still
  // sends it (the endpoint's exit path waits for it, briefly).
  void close();

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tesslet::network
