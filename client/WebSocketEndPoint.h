// WebSocketEndPoint: the one websocketpp TLS client endpoint of the process
// and its network thread, which runs every socket, timer and handler of every
// WebSocket connection. Made on first use and never destroyed.
//
// What the endpoint settles for every connection:
//   - logging: websocketpp's access and error logs are written as lines to
//     the "WebSocket" logger (never to standard output), all channels on
//     while Config::isNetworkLoggingEnabled() and off otherwise (re-read at
//     every open). The channels that print handshake bytes or frame contents
//     (devel, frame_header, frame_payload) are compiled out, so no header
//     value, and no credential in one, ever reaches a log line.
//   - TLS: each connection gets its own TLS 1.2 context that verifies the
//     server's chain against the system store plus Config::getTrustedCaFile();
//     its leaf certificate is refused unless the connection installs a check
//     of its own host (installHostCheck), which WebSocket does for every one.
//     The host is matched against the certificate's subject alternative
//     names only, never its common name.
//   - process exit: an exit handler, registered after OpenSSL's, first lets
//     the close frames still on their way go out (waiting at most
//     kCloseWaitMs for their connections to end, see PendingClose), then
//     stops the event loop and joins the network thread (waiting at most two
//     seconds for a handler in progress), so no handler runs while the
//     process tears down its static objects and OpenSSL.
//
// Thread-safe: getInstance and post from any thread; the websocketpp client
// itself is used from other threads only for get_connection and the log
// channels, everything else on a connection runs through post.
#pragma once

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_client.hpp>

#include "core/Logger.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace tesslet::network {

// The stock TLS client configuration without the log channels that print
// handshake requests and responses (devel) or frame bytes (frame_header,
// frame_payload). Compiled-out channels cannot be switched on at run time.
struct WebSocketClientConfig : websocketpp::config::asio_tls_client {
  static const websocketpp::log::level alog_level =
      websocketpp::log::alevel::all ^ websocketpp::log::alevel::devel ^
      websocketpp::log::alevel::frame_header ^ websocketpp::log::alevel::frame_payload;
  static const websocketpp::log::level elog_level =
      websocketpp::log::elevel::all ^ websocketpp::log::elevel::devel;
};

class WebSocketEndPoint {
 public:
  using Client = websocketpp::client<WebSocketClientConfig>;
  using ConnectionPtr = Client::connection_ptr;
  using TlsContextMaker = std::function<std::shared_ptr<asio::ssl::context>()>;

  // How long the exit path waits for close frames on their way.
  static constexpr int kCloseWaitMs = 1000;

  // Held from close() until the connection's close handshake has ended:
  // while one is held, the exit path waits (at most kCloseWaitMs) before it
  // stops the event loop. done() (or the destructor) lets go, once.
  class PendingClose {
   public:
    explicit PendingClose(WebSocketEndPoint& endPoint);
    ~PendingClose();
    PendingClose(const PendingClose&) = delete;
    PendingClose& operator=(const PendingClose&) = delete;
    void done();

   private:
    WebSocketEndPoint& endPoint_;
    std::once_flag once_;
  };

  static WebSocketEndPoint& getInstance();
  static Client& getClient();

  WebSocketEndPoint(const WebSocketEndPoint&) = delete;
  WebSocketEndPoint& operator=(const WebSocketEndPoint&) = delete;

  // Queues fn to run on the network thread.
  template <typename F>
  void post(F&& fn) {
    asio::post(client_.get_io_service(), std::forward<F>(fn));
  }

  // True on the network thread.
  static bool isNetworkThread();

  // Switches websocketpp's log channels to follow the network-logging setting.
  void applyLogChannels();

  // Makes the TLS handshake of con check that the server's certificate
  // matches host (a DNS name or an IP address) through its subject
  // alternative names.
  static void installHostCheck(const ConnectionPtr& con, const std::string& host);

  // For tests: replaces how each connection's TLS context is made; empty
  // restores the product's. A maker that gives none makes get_connection
  // fail, so every open answers false at once.
  static void setTlsContextMaker(TlsContextMaker maker);

 private:
  // A stream buffer that hands each complete line to the "WebSocket" logger.
  class LogLineBuffer : public std::streambuf {
   public:
    explicit LogLineBuffer(int level) : level_(level) {}

   protected:
    int overflow(int ch) override;
    std::streamsize xsputn(const char* text, std::streamsize count) override;

   private:
    void put(char ch);
    void emit();

    const int level_;   // log level of the lines
    std::string line_;  // the line being collected
  };

  WebSocketEndPoint();
  ~WebSocketEndPoint() = default;  // never called: the endpoint lives until exit

  void runNetworkLoop();
  static void stopAtExit();
  // Waits until no PendingClose is held, at most kCloseWaitMs.
  void waitForPendingCloses();

  LogLineBuffer accessBuffer_;
  LogLineBuffer errorBuffer_;
  std::ostream accessStream_;
  std::ostream errorStream_;
  Client client_;
  std::thread networkThread_;
  std::mutex loopMutex_;  // guards loopEnded_ and pendingCloses_
  std::condition_variable loopEndedSignal_;  // also: pendingCloses_ went down
  bool loopEnded_ = false;  // the network thread has left the event loop
  int pendingCloses_ = 0;   // PendingClose objects not yet done
};

TESSLET_LOGGER_NAME(WebSocketEndPoint, "WebSocket");

}  // namespace tesslet::network
