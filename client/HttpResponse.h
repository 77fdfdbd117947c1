// network::HttpResponse: the status, body and headers of one HTTP reply, as
// HttpClient::post returns it. Made once and then only read; a plain value,
// safe to read from several threads.
//
// The status is the HTTP status code, -1 when the request timed out, and 0
// when no whole HTTP reply arrived (refused connection, TLS failure, a
// request that was not sent, a transfer cut off or ended at the maximum
// reply size). Header names are compared exactly, one value per name, the
// last line of a name winning; every line is also kept in arrival order, for
// headers such as Set-Cookie that mean something on each line.
//
// The body is held once, behind a shared handle: copies of a response share
// it, and shareBody() lets a decoder keep parts of it alive without a copy.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tesslet::network {

// Header name -> value, ordered by name, names compared exactly.
using Headers = std::map<std::string, std::string>;
// Header lines as (name, value) in arrival order, names as sent.
using HeaderLines = std::vector<std::pair<std::string, std::string>>;

class HttpResponse {
 public:
  HttpResponse(int statusCode, std::string body, Headers headers, HeaderLines lines = {})
      : statusCode_(statusCode),
        body_(std::make_shared<const std::string>(std::move(body))),
        headers_(std::move(headers)),
        lines_(std::move(lines)) {}

  int getStatusCode() const { return statusCode_; }
  const std::string& getBody() const { return *body_; }
  // The body's own handle: whoever keeps it keeps the bytes of getBody().
  const std::shared_ptr<const std::string>& shareBody() const { return body_; }
  const Headers& getHeaders() const { return headers_; }
  const HeaderLines& getHeaderLines() const { return lines_; }
  // The value, or "" when there is no header of exactly that name.
  std::string getHeader(const std::string& name) const {
    const auto found = headers_.find(name);
    return found == headers_.end() ? std::string() : found->second;
  }

 private:
  int statusCode_;
  std::shared_ptr<const std::string> body_;  // bytes as received; never null
  Headers headers_;
  HeaderLines lines_;
};

// A text from the service (a reply body) cut to what a log line may show:
// at most 1,024 bytes, with a note of the full length when it was longer.
std::string textForLog(const std::string& text);

}  // namespace tesslet::network
