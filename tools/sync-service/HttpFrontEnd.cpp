// HttpFrontEnd: the test sync service behind cpp-httplib.
#include <httplib.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "FrontEnd.h"

namespace tesslet_sync_service {

namespace {

// Entries cpp-httplib adds to a request's headers itself.
bool addedByServer(const std::string& name) {
  // These names carry connection details instead of lines the client sent, so answer() leaves them
  // out of headers and headLines.
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

class HttpFrontEnd : public FrontEnd {
 public:
  HttpFrontEnd(Handler handler, Hold hold, std::string certFile, std::string keyFile,
               int tlsMaxVersion)
      : handler_(std::move(handler)),
        hold_(std::move(hold)),
        certFile_(std::move(certFile)),
        keyFile_(std::move(keyFile)),
        tlsMaxVersion_(tlsMaxVersion) {}

  ~HttpFrontEnd() override { stop(); }

  int start(int port) override {
    if (certFile_.empty()) {
      server_ = std::make_unique<httplib::Server>();
    } else {
      auto tls = std::make_unique<httplib::SSLServer>(certFile_.c_str(), keyFile_.c_str());
      if (tlsMaxVersion_ != 0 && tls->is_valid()) {
        SSL_CTX* context = tls->ssl_context();
        SSL_CTX_set_max_proto_version(context, tlsMaxVersion_);
        // Versions below 1.2 are refused at every level above 0.
        if (tlsMaxVersion_ < TLS1_2_VERSION) SSL_CTX_set_security_level(context, 0);
      }
      server_ = std::move(tls);
    }
    if (!server_->is_valid())
      throw std::runtime_error("cannot set up the HTTP server (TLS files?)");
    server_->set_payload_max_length(64u << 20);
    const auto serve = [this](const httplib::Request& request, httplib::Response& response) {
      answer(request, response);
    };
    server_->Post(".*", serve);
    server_->Get(".*", serve);
    server_->Put(".*", serve);
    server_->Delete(".*", serve);
    int bound = port;
    if (port == 0) {
      bound = server_->bind_to_any_port("127.0.0.1");
    } else if (!server_->bind_to_port("127.0.0.1", port)) {
      bound = -1;
    }
    if (bound <= 0) throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
    finished_ = false;
    thread_ = std::thread([this] {
      server_->listen_after_bind();
      finished_ = true;
    });
    // stop() only reaches a server whose accept loop has begun.
    while (!server_->is_running() && !finished_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return bound;
  }

  void stop() override {
    if (!server_) return;
    // The thread runs inside server_, so the server is released only after the join. When start()
    // threw, no thread was begun and joinable() skips that step.
    server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
  }

 private:
  void answer(const httplib::Request& in, httplib::Response& out) {
    Request request;
    request.method = in.method;
    request.target = in.path;
    for (const auto& [name, value] : in.headers) {
      if (addedByServer(name)) continue;
      request.headers.emplace_back(name, value);
      request.headLines.push_back(name + ": " + value);
    }
    request.body = in.body;
    const Reply reply = handler_(std::move(request));
    // A held request occupies its server thread until hold_ returns, so hold_ has to return before
    // stop() can finish joining.
    if (reply.hold) {
      hold_();
      out.status = 503;
      return;
    }
    out.status = reply.status;
    // Content-Type is kept apart from the other headers because set_content takes it as an
    // argument; a reply without one goes out with this default.
    std::string contentType = "application/octet-stream";
    for (const auto& [name, value] : reply.headers) {
      if (name == "Content-Type") {
        contentType = value;
      } else {
        out.headers.emplace(name, value);  // repeated names stay repeated
      }
    }
    out.set_content(reply.body, contentType.c_str());
  }

  Handler handler_;
  Hold hold_;
  std::string certFile_;
  std::string keyFile_;
  int tlsMaxVersion_;  // 0: OpenSSL's own
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<bool> finished_{false};  // the accept loop has returned
};

}  // namespace

std::unique_ptr<FrontEnd> makeHttpFrontEnd(FrontEnd::Handler handler, FrontEnd::Hold hold,
                                           const std::string& tlsCertFile,
                                           const std::string& tlsKeyFile, int tlsMaxVersion) {
  return std::make_unique<HttpFrontEnd>(std::move(handler), std::move(hold), tlsCertFile,
                                        tlsKeyFile, tlsMaxVersion);
}

}  // namespace tesslet_sync_service
