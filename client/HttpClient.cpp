// network::HttpClient over libcurl: the session options, the request header
// lines, the reply collection and the trusted-CA hook.
//
// libcurl notes that shape this file:
//  - a header line "Name:" deletes a header; an empty value is written
//    "Name;", which libcurl sends as an empty header;
//  - the header callback sees every reply header line on its own, the status
//    lines of interim and final replies included, so the collected headers
//    are reset at each status line and repeated Set-Cookie lines are joined;
//  - CURLOPT_CAINFO would replace the system bundle, so extra CAs are added
//    to the store libcurl has already filled, from the SSL_CTX hook; the CA
//    cache is off then, so no store is shared between requests.
#include "client/HttpClient.h"

#include <tesslet/Config.h>
#include <tesslet/TessletException.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <utility>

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

// What the callbacks collect of one reply.
struct Reply {
  std::string body;
  Headers headers;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<Reply*>(user)->body.append(data, size * count);
  return size * count;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  Reply& reply = *static_cast<Reply*>(user);
  const std::size_t length = size * count;
  std::string line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    reply.headers.clear();  // a new reply begins (after an interim one)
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
  const std::string name = line.substr(0, colon);
  const std::string value = trimmed(line.substr(colon + 1));
  auto found = reply.headers.find(name);
  if (found == reply.headers.end()) {
    reply.headers.emplace(name, value);
  } else if (name == "Set-Cookie") {
    found->second += "; " + value;
  } else {
    found->second = value;
  }
  return length;
}

// Adds the certificates of the PEM file named by user to the store libcurl
// has filled from the system bundle.
CURLcode addTrustedCertificates(CURL*, void* sslContext, void* user) {
  const std::string& path = *static_cast<const std::string*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  BIO* file = BIO_new_file(path.c_str(), "r");
  if (file == nullptr || store == nullptr) {
    BIO_free(file);
    return CURLE_SSL_CACERT_BADFILE;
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
  return added > 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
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

  void setUrl(const std::string& url) { session_.set(CURLOPT_URL, url.c_str()); }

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
    Reply reply;
    char errorText[CURL_ERROR_SIZE] = {0};
    const std::string agent = userAgent();
    const std::string caFile = Config::getTrustedCaFile();

    session_.set(CURLOPT_NOSIGNAL, 1L);
    session_.set(CURLOPT_PROTOCOLS_STR, "http,https");
    session_.set(CURLOPT_FOLLOWLOCATION, 0L);
    session_.set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    session_.set(CURLOPT_USERAGENT, agent.c_str());
    session_.set(CURLOPT_TCP_KEEPALIVE, 1L);
    session_.set(CURLOPT_SSL_VERIFYPEER, 1L);
    session_.set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caFile.empty()) {
      session_.set(CURLOPT_CA_CACHE_TIMEOUT, 0L);
      session_.set(CURLOPT_SSL_CTX_FUNCTION, &addTrustedCertificates);
      session_.set(CURLOPT_SSL_CTX_DATA, static_cast<const void*>(&caFile));
    }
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

    if (code != CURLE_OK) {
      Logger<HttpClient>::error(
          "Failed to send http request(size : {}). {} ms, status code : {}, msg : {}",
          static_cast<std::uint64_t>(size), seconds * 1000.0, status,
          errorText[0] != '\0' ? errorText : curl_easy_strerror(code));
    }
    const int result =
        code == CURLE_OPERATION_TIMEDOUT && timeoutMs_ != 0 ? -1 : static_cast<int>(status);
    return HttpResponse(result, std::move(reply.body), std::move(reply.headers));
  }

 private:
  curl::Easy session_;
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
