// PushTestServer: the push endpoint of the test sync service, a TLS
// WebSocket server (websocketpp over asio) that a test runs in its own
// process on 127.0.0.1 with an ephemeral port, and StallingListener, a TCP
// listener that accepts and never answers, so a TLS handshake against it
// never completes.
//
// The server records every handshake (request path and header lines in the
// order they arrived), every ping (payload and arrival time), every message
// and every close frame it receives (code and reason). A test scripts it:
// refuse handshakes with an HTTP status, send binary frames or bytes that
// are no frame at all to one connection or to all, close connections a given
// time after they open. What the service behind it decides is left to hooks,
// so the full test service can check paths and headers against its client
// table and answer on open:
//   setHandshakeHook   status to refuse a handshake with (0 accepts)
//   setOpenHook        called when a connection has opened
//   setMessageHook     called for each message received
// Hooks run on the server's thread; they may call send, sendToAll, close and
// the recorders, and must not wait for the client.
//
// Connections are numbered from 1 in the order of their handshakes. All
// members are thread-safe; stop() (also run by the destructor) ends the
// server thread and drops every connection without a close frame. Not
// copyable.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tesslet_test {

// One handshake request as it arrived.
struct PushHandshake {
  int connection = 0;  // number of the connection
  std::string path;    // request target, "/v1/workspaces/<key>/connection"
  std::vector<std::pair<std::string, std::string>> headers;  // in wire order

  // The value of the first header with this name (any case); "" when absent.
  std::string header(const std::string& name) const;
  // The header names in wire order.
  std::vector<std::string> names() const;
};

struct PushPing {
  int connection = 0;
  std::string payload;
  std::chrono::steady_clock::time_point arrivedAt;
};

struct PushClose {
  int connection = 0;
  int code = 0;  // 1005 when the frame carried none; 1006 when no frame came
  std::string reason;
};

struct PushMessage {
  int connection = 0;
  std::string bytes;
};

class PushTestServer {
 public:
  using HandshakeHook = std::function<int(const PushHandshake&)>;
  using OpenHook = std::function<void(int connection)>;
  using MessageHook = std::function<void(int connection, const std::string& bytes)>;

  // Serves TLS with this certificate (chain) and private key, both PEM, on
  // the port (0: an ephemeral one). Throws std::runtime_error when it cannot
  // listen.
  PushTestServer(const std::string& certificatePem, const std::string& privateKeyPem, int port = 0);
  ~PushTestServer();
  PushTestServer(const PushTestServer&) = delete;
  PushTestServer& operator=(const PushTestServer&) = delete;

  int port() const;
  // "wss://<host>:<port><path>"
  std::string url(const std::string& path = "/v1/workspaces/test/connection",
                  const std::string& host = "127.0.0.1") const;

  void setHandshakeHook(HandshakeHook hook);
  void setOpenHook(OpenHook hook);
  void setMessageHook(MessageHook hook);
  // Refuses every later handshake with this HTTP status; 0 accepts again.
  // Applies when no handshake hook is set.
  void refuseWith(int status);
  // Closes every later connection this long after it opens, with this close
  // frame; 0 ms never does.
  void closeAfter(int milliseconds, int code = 1000, const std::string& reason = "");

  // Sends a binary frame to the open connection; false when it is not open.
  bool send(int connection, const std::string& bytes);
  // Sends a binary frame to every open connection; how many there were.
  int sendToAll(const std::string& bytes);
  // Writes bytes that need not be a valid frame to the open connection.
  bool sendRaw(int connection, const std::string& bytes);
  // Sends a close frame to the open connection.
  bool close(int connection, int code, const std::string& reason);

  std::vector<PushHandshake> handshakes() const;
  std::vector<PushPing> pings() const;
  std::vector<PushMessage> messages() const;
  std::vector<PushClose> closes() const;
  // Numbers of the connections open now.
  std::vector<int> openConnections() const;
  // How many connections have opened so far.
  int openedCount() const;

  // Waits until condition() holds (checked whenever the server records
  // something, and every 20 ms); whether it held within the time.
  bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) const;

  void stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

class StallingListener {
 public:
  // Throws std::runtime_error when it cannot listen.
  StallingListener();
  ~StallingListener();
  StallingListener(const StallingListener&) = delete;
  StallingListener& operator=(const StallingListener&) = delete;

  int port() const;
  std::string url(const std::string& path = "/v1/workspaces/test/connection") const;
  // How many connections it has accepted.
  int acceptedCount() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tesslet_test
