// FrontEnd: a listener of the test sync service on 127.0.0.1 that turns
// HTTP requests into Requests for the service and writes its Replies back.
//
//   HttpFrontEnd  cpp-httplib (plain, or TLS with a certificate and key)
//   RawFrontEnd   a plain socket listener that keeps every request's header
//                 lines exactly as they arrived (cpp-httplib drops empty
//                 headers), one request per connection; the only one that
//                 sends a reply as its Delivery says
//
// start binds (port 0: an ephemeral one) and serves on threads of its own;
// stop ends them and waits. A reply marked hold is never answered: the front
// end calls the service's hold function, which returns when the service
// stops. Not copyable.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "HttpTypes.h"

namespace tesslet_sync_service {

class FrontEnd {
 public:
  using Handler = std::function<Reply(Request)>;
  using Hold = std::function<void()>;

  virtual ~FrontEnd() = default;
  // The bound port; throws std::runtime_error when it cannot listen.
  virtual int start(int port) = 0;
  virtual void stop() = 0;
};

// tlsCertFile and tlsKeyFile empty: plain HTTP. tlsMaxVersion: see
// SyncServiceOptions.
std::unique_ptr<FrontEnd> makeHttpFrontEnd(FrontEnd::Handler handler, FrontEnd::Hold hold,
                                           const std::string& tlsCertFile,
                                           const std::string& tlsKeyFile, int tlsMaxVersion = 0);
std::unique_ptr<FrontEnd> makeRawFrontEnd(FrontEnd::Handler handler, FrontEnd::Hold hold);

}  // namespace tesslet_sync_service
