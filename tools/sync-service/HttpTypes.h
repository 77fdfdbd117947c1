// The test sync service's own request and reply, between the front ends
// (cpp-httplib, or the raw-capture listener) and the router, so that routing
// and the model never see an HTTP library.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tesslet_sync_service {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;  // the path part of the address
  HeaderList headers;  // in arrival order, names as sent
  // The head's header lines exactly as they arrived (raw-capture front end);
  // the other front end rebuilds them as "Name: value".
  std::vector<std::string> headLines;
  std::string body;
  // When the service recorded it.
  std::chrono::steady_clock::time_point arrival;

  // The first value of the header, names compared without regard to case.
  std::optional<std::string> header(const std::string& name) const;
};

// How a reply leaves, for tests of cut-off and unbounded transfers. Only the
// raw-capture front end honours it; cpp-httplib always sends replies whole.
enum class Delivery {
  WHOLE,       // with its Content-Length
  SHORT_BODY,  // declares 1,024 bytes more than the body, sends the body, closes
  RESET,       // the same, but resets the connection once the body is taken in
  CHUNKED,     // chunked, without a Content-Length
  ENDLESS,     // chunked, the body over and over until the client goes away
};

struct Reply {
  int status = 200;
  std::string body;
  HeaderList headers;  // besides Content-Type and Content-Length
  bool hold = false;   // never answer: keep the connection open until the service stops
  Delivery delivery = Delivery::WHOLE;
};

bool equalsIgnoringCase(const std::string& a, const std::string& b);

}  // namespace tesslet_sync_service
