// RawFrontEnd: the test sync service behind a plain socket listener that
// records each request head exactly as it arrived.
//
// One request per connection, answered with "Connection: close" and sent
// as the reply's Delivery says (whole, cut short, reset, chunked, endless). A
// head of more than 64 KiB or a body of more than 64 MiB ends the connection
// unanswered. Every wait polls with a short period so that stop() ends the
// listener and every connection promptly.
#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "FrontEnd.h"

namespace tesslet_sync_service {

namespace {

constexpr std::size_t kMaxHead = 64u << 10;
constexpr std::size_t kMaxBody = 64u << 20;
constexpr std::size_t kMissingBytes = 1024;  // what SHORT_BODY and RESET declare but never send
constexpr std::size_t kChunk = 64u << 10;

const char* reasonOf(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 415:
      return "Unsupported Media Type";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

class RawFrontEnd : public FrontEnd {
 public:
  RawFrontEnd(Handler handler, Hold hold) : handler_(std::move(handler)), hold_(std::move(hold)) {}
  ~RawFrontEnd() override { stop(); }

  int start(int port) override {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("socket failed");
    // Allows binding a fixed port again while connections of an earlier run are still in
    // TIME_WAIT.
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // getsockname overwrites address with what was really bound, so port 0 yields the port the
    // system picked. On failure listener_ returns to -1, and stop() then has nothing to do.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ::close(listener_);
      listener_ = -1;
      throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
    }
    stopping_ = false;
    acceptor_ = std::thread([this] { acceptLoop(); });
    return ntohs(address.sin_port);
  }

  void stop() override {
    if (listener_ < 0) return;
    stopping_ = true;
    // The acceptor is joined first so that no connection is added after the swap. The listener is
    // closed last, as the acceptor polls it until it ends.
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> connections;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      connections.swap(connections_);
    }
    for (std::thread& connection : connections) connection.join();
    ::close(listener_);
    listener_ = -1;
  }

 private:
  // Waits up to 50 ms for the socket; false when the front end stops.
  bool waitFor(int fd, short events) {
    // A timeout gives 0 and loops to look at stopping_ again, so a stop is noticed within about 50
    // ms; an interrupted poll is retried. Hang-ups and socket errors also count as ready and
    // surface in the next recv or send.
    while (!stopping_) {
      pollfd entry{fd, events, 0};
      const int ready = ::poll(&entry, 1, 50);
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) return false;
    }
    return false;
  }

  void acceptLoop() {
    while (waitFor(listener_, POLLIN)) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      connections_.emplace_back([this, fd] {
        // serve() leaves by many returns, so the socket is closed here, once, after whichever it
        // took. The finished thread stays in connections_ until stop() joins it.
        serve(fd);
        ::close(fd);
      });
    }
  }

  // Appends what the peer sends next; false at its end or when stopping.
  bool readMore(int fd, std::string& data) {
    if (!waitFor(fd, POLLIN)) return false;
    char buffer[16384];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    data.append(buffer, static_cast<std::size_t>(got));
    return true;
  }

  void serve(int fd) {
    std::string data;
    std::size_t headEnd;
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
      if (data.size() > kMaxHead || !readMore(fd, data)) return;
    }
    Request request;
    std::size_t lineStart = 0;
    bool first = true;
    while (lineStart < headEnd) {
      std::size_t lineEnd = data.find("\r\n", lineStart);
      const std::string line = data.substr(lineStart, lineEnd - lineStart);
      lineStart = lineEnd + 2;
      if (first) {
        first = false;
        const std::size_t space = line.find(' ');
        const std::size_t second = line.find(' ', space + 1);
        if (space == std::string::npos || second == std::string::npos) return;
        request.method = line.substr(0, space);
        request.target = line.substr(space + 1, second - space - 1);
        continue;
      }
      request.headLines.push_back(line);
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      const std::size_t start = value.find_first_not_of(" \t");
      value = start == std::string::npos ? std::string() : value.substr(start);
      request.headers.emplace_back(line.substr(0, colon), value);
    }
    std::size_t bodyLength = 0;
    if (const auto length = request.header("Content-Length")) {
      try {
        bodyLength = std::stoull(*length);
      } catch (const std::exception&) {
        return;
      }
    }
    if (bodyLength > kMaxBody) return;
    const std::size_t bodyStart = headEnd + 4;
    while (data.size() - bodyStart < bodyLength) {
      if (!readMore(fd, data)) return;
    }
    request.body = data.substr(bodyStart, bodyLength);

    const Reply reply = handler_(std::move(request));
    if (reply.hold) {
      hold_();
      return;
    }
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonOf(reply.status) +
                       "\r\nConnection: close\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    switch (reply.delivery) {
      case Delivery::WHOLE:
      case Delivery::SHORT_BODY:
      case Delivery::RESET: {
        const std::size_t declared =
            reply.body.size() + (reply.delivery == Delivery::WHOLE ? 0 : kMissingBytes);
        head += "Content-Length: " + std::to_string(declared) + "\r\n\r\n";
        if (!sendAll(fd, head) || !sendAll(fd, reply.body)) return;
        if (reply.delivery == Delivery::RESET) resetOnceTakenIn(fd);
        return;
      }
      case Delivery::CHUNKED:
      case Delivery::ENDLESS: {
        head += "Transfer-Encoding: chunked\r\n\r\n";
        if (!sendAll(fd, head)) return;
        do {
          for (std::size_t at = 0; at < reply.body.size(); at += kChunk) {
            const std::size_t length = std::min(kChunk, reply.body.size() - at);
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", length);
            if (!sendAll(fd, size) || !sendAll(fd, reply.body.substr(at, length) + "\r\n")) {
              return;
            }
          }
        } while (reply.delivery == Delivery::ENDLESS && !reply.body.empty());
        sendAll(fd, "0\r\n\r\n");
        return;
      }
    }
  }

  // False once the peer is gone or the front end stops.
  bool sendAll(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      if (!waitFor(fd, POLLOUT)) return false;
      const ssize_t put = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (put <= 0) return false;
      sent += static_cast<std::size_t>(put);
    }
    return true;
  }

  // Waits (up to 5 s) until the peer acknowledged every byte sent, so that
  // what it reads is the whole body and then the reset, never a reset that
  // overtakes the body; then closes with a reset instead of a FIN.
  void resetOnceTakenIn(int fd) {
    for (int waited = 0; waited < 5000 && !stopping_; ++waited) {
      int unacknowledged = 0;
      if (::ioctl(fd, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }

  Handler handler_;
  Hold hold_;
  // -1 means not listening; stop() relies on it to return at once.
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;  // guards connections_
  std::vector<std::thread> connections_;
};

}  // namespace

std::unique_ptr<FrontEnd> makeRawFrontEnd(FrontEnd::Handler handler, FrontEnd::Hold hold) {
  return std::make_unique<RawFrontEnd>(std::move(handler), std::move(hold));
}

}  // namespace tesslet_sync_service
