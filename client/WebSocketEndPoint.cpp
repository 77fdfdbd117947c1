// WebSocketEndPoint: building the one endpoint, its TLS contexts, its log
// streams and its network thread, and stopping that thread at process exit.
#include "client/WebSocketEndPoint.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <openssl/x509_vfy.h>

#include <tesslet/Config.h>

#include <chrono>
#include <cstdlib>
#include <memory>

namespace tesslet::network {
namespace {

using SslContext = asio::ssl::context;

thread_local bool onNetworkThread = false;

// How long the exit handler waits for a handler that is still running.
constexpr auto kExitWait = std::chrono::seconds(2);

std::mutex& tlsContextMakerMutex() {
  static auto* const mutex = new std::mutex();
  return *mutex;
}

WebSocketEndPoint::TlsContextMaker& tlsContextMaker() {  // under tlsContextMakerMutex()
  static auto* const maker = new WebSocketEndPoint::TlsContextMaker();
  return *maker;
}

// The context of one connection: TLS 1.2, peer verification against the
// system store and the configured extra CA file. Until the connection puts
// its host check in place, the leaf certificate is refused.
std::shared_ptr<SslContext> makeTlsContext() {
  {
    std::lock_guard<std::mutex> lock(tlsContextMakerMutex());
    if (tlsContextMaker()) return tlsContextMaker()();
  }
  try {
    auto context = std::make_shared<SslContext>(SslContext::tlsv12_client);
    context->set_options(SslContext::default_workarounds | SslContext::no_compression);
    context->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    context->set_default_verify_paths();
    const std::string caFile = Config::getTrustedCaFile();
    if (!caFile.empty()) {
      asio::error_code ec;
      context->load_verify_file(caFile, ec);
      if (ec) {
        Logger<WebSocketEndPoint>::warn("Failed to load the trusted CA file {}. {}", caFile,
                                        ec.message());
      }
    }
    context->set_verify_callback([](bool preverified, asio::ssl::verify_context& verify) {
      return preverified && X509_STORE_CTX_get_error_depth(verify.native_handle()) > 0;
    });
    return context;
  } catch (const std::exception& e) {
    Logger<WebSocketEndPoint>::error("Failed to make the TLS context. {}", e.what());
    return nullptr;
  }
}

// The check of the leaf certificate against the URL's host, which names the
// mismatch in the verification result, so that the failure text says why.
// Names are matched against the subject alternative names only: a
// certificate that carries the host in its common name alone is refused, as
// current TLS clients do.
class HostCheck {
 public:
  explicit HostCheck(std::string host) : host_(std::move(host)) {
    asio::error_code ec;
    asio::ip::make_address(host_, ec);
    isAddress_ = !ec;
  }

  bool operator()(bool preverified, asio::ssl::verify_context& verify) const {
    if (!preverified) return false;
    X509_STORE_CTX* const context = verify.native_handle();
    if (X509_STORE_CTX_get_error_depth(context) > 0) return true;  // the chain, not the leaf
    X509* const leaf = X509_STORE_CTX_get_current_cert(context);
    const bool matches =
        isAddress_ ? X509_check_ip_asc(leaf, host_.c_str(), 0) == 1
                   : X509_check_host(leaf, host_.data(), host_.size(),
                                     X509_CHECK_FLAG_NEVER_CHECK_SUBJECT, nullptr) == 1;
    if (!matches) {
      X509_STORE_CTX_set_error(context, isAddress_ ? X509_V_ERR_IP_ADDRESS_MISMATCH
                                                   : X509_V_ERR_HOSTNAME_MISMATCH);
    }
    return matches;
  }

 private:
  std::string host_;
  bool isAddress_ = false;
};

// Makes the error categories the network thread's handlers use.
void touchErrorCategories() {
  websocketpp::error::get_category();
  websocketpp::processor::error::get_processor_category();
  websocketpp::transport::error::get_category();
  websocketpp::transport::asio::error::get_category();
  websocketpp::transport::asio::socket::get_socket_category();
  websocketpp::extensions::error::get_category();
  asio::error::get_system_category();
  asio::error::get_misc_category();
  asio::error::get_netdb_category();
  asio::error::get_addrinfo_category();
  asio::error::get_ssl_category();
  asio::ssl::error::get_stream_category();
}

}  // namespace

WebSocketEndPoint& WebSocketEndPoint::getInstance() {
  // Made under the lock of the function-local static, exactly once.
  static WebSocketEndPoint* const instance = new WebSocketEndPoint();
  return *instance;
}

WebSocketEndPoint::Client& WebSocketEndPoint::getClient() {
  return getInstance().client_;
}

bool WebSocketEndPoint::isNetworkThread() {
  return onNetworkThread;
}

WebSocketEndPoint::WebSocketEndPoint()
    : accessBuffer_(logger::kDebug),
      errorBuffer_(logger::kWarn),
      accessStream_(&accessBuffer_),
      errorStream_(&errorBuffer_) {
  // OpenSSL registers its own exit clean-up when it is first initialised,
  // and websocketpp's and asio's error categories, function-local statics,
  // register their destructors when first used; ours is registered below,
  // after all of them, so it runs first, while the network thread's handlers
  // (which compare error codes even while the exit path waits for close
  // frames) can still reach them.
  OPENSSL_init_ssl(0, nullptr);
  touchErrorCategories();

  client_.get_alog().set_ostream(&accessStream_);
  client_.get_elog().set_ostream(&errorStream_);
  applyLogChannels();
  client_.init_asio();
  client_.set_tls_init_handler([](websocketpp::connection_hdl) { return makeTlsContext(); });
  client_.start_perpetual();
  networkThread_ = std::thread([this] { runNetworkLoop(); });
  std::atexit(&WebSocketEndPoint::stopAtExit);
}

void WebSocketEndPoint::applyLogChannels() {
  if (Config::isNetworkLoggingEnabled()) {
    client_.set_access_channels(websocketpp::log::alevel::all);
    client_.set_error_channels(websocketpp::log::elevel::all);
  } else {
    client_.clear_access_channels(websocketpp::log::alevel::all);
    client_.clear_error_channels(websocketpp::log::elevel::all);
  }
}

void WebSocketEndPoint::installHostCheck(const ConnectionPtr& con, const std::string& host) {
  con->get_socket().set_verify_callback(HostCheck(host));
}

void WebSocketEndPoint::setTlsContextMaker(TlsContextMaker maker) {
  std::lock_guard<std::mutex> lock(tlsContextMakerMutex());
  tlsContextMaker() = std::move(maker);
}

WebSocketEndPoint::PendingClose::PendingClose(WebSocketEndPoint& endPoint) : endPoint_(endPoint) {
  std::lock_guard<std::mutex> lock(endPoint_.loopMutex_);
  ++endPoint_.pendingCloses_;
}

WebSocketEndPoint::PendingClose::~PendingClose() {
  done();
}

void WebSocketEndPoint::PendingClose::done() {
  std::call_once(once_, [this] {
    {
      std::lock_guard<std::mutex> lock(endPoint_.loopMutex_);
      --endPoint_.pendingCloses_;
    }
    endPoint_.loopEndedSignal_.notify_all();
  });
}

void WebSocketEndPoint::waitForPendingCloses() {
  std::unique_lock<std::mutex> lock(loopMutex_);
  loopEndedSignal_.wait_for(lock, std::chrono::milliseconds(kCloseWaitMs),
                            [this] { return pendingCloses_ == 0 || loopEnded_; });
}

void WebSocketEndPoint::runNetworkLoop() {
  onNetworkThread = true;
  for (;;) {
    // A handler that throws leaves run(); the loop goes on with the next one.
    try {
      client_.run();
      break;  // stopped
    } catch (const std::exception& e) {
      Logger<WebSocketEndPoint>::error("WebSocket network thread caught an exception. {}",
                                       e.what());
    } catch (...) {
      Logger<WebSocketEndPoint>::error("WebSocket network thread caught an unknown exception");
    }
  }
  {
    std::lock_guard<std::mutex> lock(loopMutex_);
    loopEnded_ = true;
  }
  loopEndedSignal_.notify_all();
}

void WebSocketEndPoint::stopAtExit() {
  WebSocketEndPoint& endPoint = getInstance();
  // From a handler the loop cannot send anything while this waits.
  if (!isNetworkThread()) endPoint.waitForPendingCloses();
  endPoint.client_.stop();
  if (isNetworkThread()) return;  // exit called from a handler
  std::unique_lock<std::mutex> lock(endPoint.loopMutex_);
  if (endPoint.loopEndedSignal_.wait_for(lock, kExitWait, [&] { return endPoint.loopEnded_; })) {
    lock.unlock();
    endPoint.networkThread_.join();
  }
}

int WebSocketEndPoint::LogLineBuffer::overflow(int ch) {
  if (ch != traits_type::eof()) put(static_cast<char>(ch));
  return traits_type::not_eof(ch);
}

std::streamsize WebSocketEndPoint::LogLineBuffer::xsputn(const char* text, std::streamsize count) {
  for (std::streamsize i = 0; i < count; ++i) put(text[i]);
  return count;
}

void WebSocketEndPoint::LogLineBuffer::put(char ch) {
  if (ch == '\n') {
    emit();
  } else {
    line_.push_back(ch);
  }
}

void WebSocketEndPoint::LogLineBuffer::emit() {
  // websocketpp starts each line with a time stamp of its own; ours is enough.
  std::string_view text(line_);
  if (!text.empty() && text.front() == '[') {
    const auto end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  if (level_ == logger::kWarn) {
    Logger<WebSocketEndPoint>::warn(text);
  } else {
    Logger<WebSocketEndPoint>::debug(text);
  }
  line_.clear();
}

}  // namespace tesslet::network
