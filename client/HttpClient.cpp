// network::HttpClient over libcurl: the session options, the request header
// lines, the reply collection and the trusted-CA hook.
//
// libcurl notes that shape this file:
//  - a header line "Name:" deletes a header; an empty value is written
//    "Name;", which libcurl sends as an empty header;
//  - the header callback sees every reply header line on its own, the status
//    lines of interim and final replies included, so the collected headers
//    are reset at each status line; every line is kept in order besides the
//    last-value-wins map;
//  - the body goes into one string reserved from the Content-Length when the
//    reply declares one; without one it is gathered in pieces and joined
//    once, so a growing body is never held twice over. A body (or a declared
//    length) beyond Config::getMaxReplySize ends the transfer there;
//  - any transfer error is no reply (status 0, or -1 for the time-out), even
//    after a status line: a cut-off body must not pass for a whole one;
//  - TLS is 1.2 or later, and the host name is checked by OpenSSL against
//    the subject-alternative names alone (libcurl's own check would fall back
//    to the common name of a certificate without them), set on the SSL_CTX
//    from its hook;
//  - CURLOPT_CAINFO would replace the system bundle, so extra CAs are added
//    to the store libcurl has already filled, from the same hook; the CA
//    cache is off then, so no store is shared between requests.
#include "client/HttpClient.h"

#include <tesslet/Config.h>
#include <tesslet/TessletException.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "client/Curl.h"
#include "core/ExtendedConfig.h"
#include "core/Logger.h"

namespace tesslet::network {

TESSLET_LOGGER_NAME(HttpClient, "HttpClient");

namespace {

constexpr std::size_t kLogTextLimit = 1024;

bool holdsLineBreakOrNul(const std::string& text) {
  return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

std::string trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  const std::size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

bool equalsIgnoringCase(const std::string& a, const char* b) {
  return std::equal(a.begin(), a.end(), b, b + std::char_traits<char>::length(b),
                    [](char x, char y) {
                      return std::tolower(static_cast<unsigned char>(x)) ==
                             std::tolower(static_cast<unsigned char>(y));
                    });
}

// A Content-Length value: decimal digits only, else none.
std::optional<std::uint64_t> declaredLength(const std::string& value) {
  if (value.empty() || value.size() > 19) return std::nullopt;
  std::uint64_t length = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    length = length * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return length;
}

// What the callbacks collect of one reply.
struct Reply {
  explicit Reply(std::size_t limit) : limit(limit) {}

  // Takes the body: the reserved string as it is, or the pieces joined, each
  // freed as soon as it is copied.
  std::string takeBody() {
    if (pieces.empty()) return std::move(body);
    std::string joined;
    joined.reserve(received);
    for (std::string& piece : pieces) {
      joined += piece;
      std::string().swap(piece);
    }
    pieces.clear();
    return joined;
  }

  const std::size_t limit;  // the most body bytes taken
  std::size_t received = 0;
  std::optional<std::uint64_t> declared;  // the final reply's Content-Length
  bool started = false;                   // a body byte has arrived
  bool tooLarge = false;                  // the transfer was ended at the limit
  std::string body;                       // the body, when its length was declared
  std::vector<std::string> pieces;        // the body so far, when it was not
  Headers headers;
  HeaderLines lines;
};

// Pieces of an undeclared body: large enough to be few, small against the
// body they add up to.
constexpr std::size_t kPieceSize = std::size_t{1} << 20;

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  Reply& reply = *static_cast<Reply*>(user);
  const std::size_t length = size * count;
  if (length > reply.limit - reply.received) {
    reply.tooLarge = true;
    return 0;  // ends the transfer
  }
  if (!reply.started) {
    reply.started = true;
    if (reply.declared) reply.body.reserve(static_cast<std::size_t>(*reply.declared));
  }
  reply.received += length;
  if (reply.declared) {
    reply.body.append(data, length);
    return length;
  }
  for (std::size_t taken = 0; taken < length;) {
    if (reply.pieces.empty() || reply.pieces.back().size() == kPieceSize) {
      reply.pieces.emplace_back();
      reply.pieces.back().reserve(kPieceSize);
    }
    std::string& piece = reply.pieces.back();
    const std::size_t part = std::min(length - taken, kPieceSize - piece.size());
    piece.append(data + taken, part);
    taken += part;
  }
  return length;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  Reply& reply = *static_cast<Reply*>(user);
  const std::size_t length = size * count;
  std::string line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    // A new reply begins (after an interim one).
    reply.headers.clear();
    reply.lines.clear();
    reply.declared.reset();
    return length;
  }
  const std::size_t colon = line.find(':');
  if (line.empty() || colon == std::string::npos || colon == 0 || line[0] == ' ' ||
      line[0] == '\t') {
    return length;
  }
  // Line breaks are gone from the ends; none may hide inside a value either.
  line.erase(
      std::remove_if(line.begin(), line.end(), [](char c) { return c == '\r' || c == '\n'; }),
      line.end());
  std::string name = line.substr(0, colon);
  std::string value = trimmed(line.substr(colon + 1));
  if (equalsIgnoringCase(name, "Content-Length")) {
    reply.declared = declaredLength(value);
    if (reply.declared && *reply.declared > reply.limit) {
      reply.tooLarge = true;
      return 0;  // ends the transfer before any of the body
    }
  }
  reply.headers[name] = value;
  reply.lines.emplace_back(std::move(name), std::move(value));
  return length;
}

// The name the certificate must carry: the address's host, without the
// brackets of an IPv6 literal; empty when the address does not parse.
std::string hostOf(const std::string& url) {
  std::string host;
  CURLU* parsed = curl_url();
  char* part = nullptr;
  if (parsed != nullptr && curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK && part != nullptr) {
    host = part;
  }
  curl_free(part);
  curl_url_cleanup(parsed);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

// What the SSL_CTX hook needs of one request.
struct TlsSettings {
  std::string host;    // checked against the certificate's alternative names
  std::string caFile;  // extra trusted CAs; empty: none
};

// Adds the certificates of the PEM file at path to the store libcurl has
// filled from the system bundle.
bool addTrustedCertificates(SSL_CTX* context, const std::string& path) {
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  BIO* file = BIO_new_file(path.c_str(), "r");
  if (file == nullptr || store == nullptr) {
    BIO_free(file);
    return false;
  }
  int added = 0;
  while (X509* certificate = PEM_read_bio_X509(file, nullptr, nullptr, nullptr)) {
    // A certificate the system store already holds is refused as a duplicate;
    // it is trusted all the same.
    X509_STORE_add_cert(store, certificate);
    X509_free(certificate);
    ++added;
  }
  BIO_free(file);
  ERR_clear_error();  // the end of the file reads as an error
  return added > 0;
}

// libcurl's SSL_CTX hook: the host check against the alternative names only
// (never the subject's common name), and the extra trusted CAs.
CURLcode prepareTls(CURL*, void* sslContext, void* user) {
  const TlsSettings& settings = *static_cast<const TlsSettings*>(user);
  SSL_CTX* context = static_cast<SSL_CTX*>(sslContext);
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(context);
  if (param == nullptr || settings.host.empty()) return CURLE_SSL_CERTPROBLEM;
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  // An IP address is checked as one; anything else as a DNS name.
  if (X509_VERIFY_PARAM_set1_ip_asc(param, settings.host.c_str()) != 1) {
    ERR_clear_error();
    if (X509_VERIFY_PARAM_set1_host(param, settings.host.data(), settings.host.size()) != 1) {
      ERR_clear_error();
      return CURLE_SSL_CERTPROBLEM;
    }
  }
  if (!settings.caFile.empty() && !addTrustedCertificates(context, settings.caFile)) {
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

std::string userAgent() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return std::string("curl/") + (info != nullptr && info->version ? info->version : "");
}

}  // namespace

std::string textForLog(const std::string& text) {
  if (text.size() <= kLogTextLimit) return text;
  return text.substr(0, kLogTextLimit) + "... (" + std::to_string(text.size()) + " bytes)";
}

bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) <
           std::tolower(static_cast<unsigned char>(y));
  });
}

class HttpClient::Impl {
 public:
  Impl() { session_.set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs_)); }

  void setUrl(const std::string& url) {
    url_ = url;
    session_.set(CURLOPT_URL, url.c_str());
  }

  void addHeader(const std::string& name, const std::string& value) {
    if (holdsLineBreakOrNul(name)) {
      Logger<HttpClient>::error("Refused a request header whose name holds CR, LF or NUL");
      refused_ = true;
      return;
    }
    if (holdsLineBreakOrNul(value)) {
      Logger<HttpClient>::error("Refused the request header {}: its value holds CR, LF or NUL",
                                name);
      refused_ = true;
      return;
    }
    headers_.emplace(name, value);  // keeps the first value of a name
  }

  void setTimeout(int milliseconds) {
    timeoutMs_ = milliseconds;
    session_.set(CURLOPT_TIMEOUT_MS, static_cast<long>(milliseconds));
  }
  int getTimeout() const { return timeoutMs_; }

  HttpResponse post(const char* data, std::size_t size) {
    addHeader("Expect", "");
    for (const auto& [name, value] : ExtendedConfig::getAdditionalHeaders()) addHeader(name, value);
    if (refused_) {
      Logger<HttpClient>::error("Http request(size : {}) not sent: a header was refused", size);
      return HttpResponse(0, std::string(), Headers());
    }

    curl::HeaderList lines;
    for (const auto& [name, value] : headers_) {
      lines.append(value.empty() ? name + ";" : name + ": " + value);
    }
    Reply reply(static_cast<std::size_t>(std::max(0, Config::getMaxReplySize())));
    char errorText[CURL_ERROR_SIZE] = {0};
    const std::string agent = userAgent();
    const TlsSettings tls{hostOf(url_), Config::getTrustedCaFile()};

    session_.set(CURLOPT_NOSIGNAL, 1L);
    session_.set(CURLOPT_PROTOCOLS_STR, "http,https");
    session_.set(CURLOPT_FOLLOWLOCATION, 0L);
    session_.set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    session_.set(CURLOPT_USERAGENT, agent.c_str());
    session_.set(CURLOPT_TCP_KEEPALIVE, 1L);
    session_.set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    session_.set(CURLOPT_SSL_VERIFYPEER, 1L);
    session_.set(CURLOPT_SSL_VERIFYHOST, 2L);
    session_.set(CURLOPT_SSL_CTX_FUNCTION, &prepareTls);
    session_.set(CURLOPT_SSL_CTX_DATA, static_cast<const void*>(&tls));
    if (!tls.caFile.empty()) session_.set(CURLOPT_CA_CACHE_TIMEOUT, 0L);
    session_.set(CURLOPT_POST, 1L);
    // A null body would make libcurl read the body from stdin.
    session_.set(CURLOPT_POSTFIELDS, size == 0 ? "" : data);
    session_.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    session_.set(CURLOPT_HTTPHEADER, lines.get());
    session_.set(CURLOPT_WRITEFUNCTION, &onBody);
    session_.set(CURLOPT_WRITEDATA, static_cast<void*>(&reply));
    session_.set(CURLOPT_HEADERFUNCTION, &onHeader);
    session_.set(CURLOPT_HEADERDATA, static_cast<void*>(&reply));
    session_.set(CURLOPT_ERRORBUFFER, errorText);

    const CURLcode code = curl_easy_perform(session_.get());
    long status = 0;
    double seconds = 0;
    curl_easy_getinfo(session_.get(), CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(session_.get(), CURLINFO_TOTAL_TIME, &seconds);
    // The callbacks' buffers end with this call.
    session_.set(CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
    session_.set(CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    session_.set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(nullptr));

    if (code == CURLE_OK) {
      return HttpResponse(static_cast<int>(status), reply.takeBody(), std::move(reply.headers),
                          std::move(reply.lines));
    }
    if (reply.tooLarge) {
      Logger<HttpClient>::error(
          "Http reply is larger than the maximum reply size ({} bytes); the transfer was ended",
          reply.limit);
    }
    Logger<HttpClient>::error(
        "Failed to send http request(size : {}). {} ms, status code : {}, msg : {}",
        static_cast<std::uint64_t>(size), seconds * 1000.0, status,
        errorText[0] != '\0' ? errorText : curl_easy_strerror(code));
    // Whatever arrived of a failed transfer is no reply.
    return HttpResponse(code == CURLE_OPERATION_TIMEDOUT && timeoutMs_ != 0 ? -1 : 0,
                        std::string(), Headers());
  }

 private:
  curl::Easy session_;
  std::string url_;  // as given to setUrl; its host is what the certificate must name
  std::map<std::string, std::string, CaseInsensitiveLess> headers_;
  int timeoutMs_ = DEFAULT_TIMEOUT_MS;
  bool refused_ = false;  // a header was refused: the request is not sent
};

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {}
HttpClient::~HttpClient() = default;

void HttpClient::setUrl(const char* url) {
  if (url == nullptr || *url == '\0') {
    throw IllegalArgumentException("Url cannot be null or empty");
  }
  impl_->setUrl(url);
}

void HttpClient::setUrl(const std::string& url) {
  if (url.empty()) throw IllegalArgumentException("Url cannot be empty");
  impl_->setUrl(url);
}

void HttpClient::addHeader(const char* name, const char* value) {
  impl_->addHeader(name ? name : "", value ? value : "");
}

void HttpClient::addHeader(const std::string& name, const std::string& value) {
  impl_->addHeader(name, value);
}

void HttpClient::addHeaders(const Headers& headers) {
  for (const auto& [name, value] : headers) impl_->addHeader(name, value);
}

void HttpClient::addHeaders(Headers&& headers) {
  for (auto& [name, value] : headers) impl_->addHeader(name, value);
}

void HttpClient::setContentType(const std::string& type) {
  impl_->addHeader("Content-Type", type);
}

void HttpClient::setTimeout(int milliseconds) {
  impl_->setTimeout(milliseconds);
}

int HttpClient::getTimeout() const {
  return impl_->getTimeout();
}

HttpResponse HttpClient::post(const std::vector<char>& body) {
  return impl_->post(body.data(), body.size());
}

HttpResponse HttpClient::post(const std::string& body) {
  return impl_->post(body.data(), body.size());
}

}  // namespace tesslet::network
