// network::HttpClient: one HTTP POST over libcurl: address, headers,
// time-out, body, and the reply as an HttpResponse.
//
// Request headers are kept by name compared without regard to case, and the
// first value given for a name stays: a later header of that name is
// dropped. post adds an empty "Expect" (so the body is not announced and
// held back) and then the configured additional headers by the same rule.
// An empty value is sent as an empty header.
//
// What is fixed, whatever the caller sets:
//  - HTTP/1.1; the user agent "curl/<libcurl version>"; TCP keep-alive;
//  - only http and https addresses; redirects are never followed (a 3xx is
//    returned as it came, so credentials never travel to another address);
//  - TLS 1.2 or later; peers and host names are always verified, against
//    the system store plus the certificates of Config::getTrustedCaFile(),
//    and a host name only against the certificate's subject-alternative
//    names (a certificate naming its host only in the common name is
//    refused);
//  - a reply body longer than Config::getMaxReplySize() ends the transfer
//    where it passes the limit (logged);
//  - a header name or value holding CR, LF or NUL is refused (logged by name
//    only) and the request is then not sent: post answers status 0.
//
// The status is the HTTP status, -1 when the time-out (10,000 ms unless set;
// 0 means none) expired, 0 when no whole reply arrived: any failed transfer,
// even one that ended after its status line, comes back as status 0 with no
// body and no headers. Transfer failures are logged under "HttpClient"
// without any header value.
//
// The body is received into one buffer: one string reserved from the
// Content-Length when the reply has one, else pieces joined once at the end.
//
// One request at a time on one thread; make one client per request. Not
// copyable.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/HttpResponse.h"

namespace tesslet::network {

// Orders header names without regard to ASCII case.
struct CaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

class HttpClient {
 public:
  static constexpr int DEFAULT_TIMEOUT_MS = 10000;

  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Throw IllegalArgumentException "Url cannot be null or empty" and "Url
  // cannot be empty".
  void setUrl(const char* url);
  void setUrl(const std::string& url);

  void addHeader(const char* name, const char* value);
  void addHeader(const std::string& name, const std::string& value);
  // Each entry in the map's order, by the same first-value-stays rule.
  void addHeaders(const Headers& headers);
  void addHeaders(Headers&& headers);
  void setContentType(const std::string& type);

  void setTimeout(int milliseconds);
  int getTimeout() const;

  // Sends the POST and waits for the reply or the time-out. The body is
  // handed to libcurl without a copy and must stay alive during the call.
  HttpResponse post(const std::vector<char>& body);
  HttpResponse post(const std::string& body);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tesslet::network
