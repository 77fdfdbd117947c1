// network::HttpResponse: the status, body and headers of one HTTP reply, as
// HttpClient::post returns it. Made once and then only read; a plain value,
// safe to read from several threads.
//
// The status is the HTTP status code, -1 when the request timed out, and 0
// when no HTTP reply arrived (refused connection, TLS failure, a request that
// was not sent). Header names are compared exactly, one value per name; the
// HTTP client joins repeated Set-Cookie lines with "; ".
#pragma once

#include <map>
#include <string>
#include <utility>

namespace tesslet::network {

// Header name -> value, ordered by name, names compared exactly.
using Headers = std::map<std::string, std::string>;

class HttpResponse {
 public:
  HttpResponse(int statusCode, std::string body, Headers headers)
      : statusCode_(statusCode), body_(std::move(body)), headers_(std::move(headers)) {}

  int getStatusCode() const { return statusCode_; }
  const std::string& getBody() const { return body_; }
  const Headers& getHeaders() const { return headers_; }
  // The value, or "" when there is no header of exactly that name.
  std::string getHeader(const std::string& name) const {
    const auto found = headers_.find(name);
    return found == headers_.end() ? std::string() : found->second;
  }

 private:
  int statusCode_;
  std::string body_;  // bytes as received
  Headers headers_;
};

// A text from the service (a reply body) cut to what a log line may show:
// at most 1,024 bytes, with a note of the full length when it was longer.
std::string textForLog(const std::string& text);

}  // namespace tesslet::network
