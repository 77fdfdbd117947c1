// WebSocketPushOption and WebSocketPushParam: how an application turns on a
// client's push channel, through which the service says that it holds news
// for some of the client's datatypes, and what its push callback receives.
//
//   tesslet::WebSocketPushOption push(true);
//   push.setWebSocketPushCallback([](const tesslet::WebSocketPushParam& param) {
//     for (const auto& datatype : param.getUpdatedDatatypes()) { ... }
//   });
//   client->setWebSocketPushService(push);
//
// An option is a handle to one settings record: copies share it, so a
// callback set on any copy, also after the option was handed to a client, is
// the one every copy (and the client holding one) sees; the client reads it
// at each server push. The callback runs on a thread of the library's, one
// call at a time per client, in the order of the pushes, also when a push
// named no datatype that is behind (then the list is empty). Pushes that
// arrive while a call runs are merged into the next call: its list names
// each of their datatypes once. It must be thread-safe, may call into the
// library, and an exception it throws is logged and goes no further.
//
// Thread-safe: both classes may be copied and used from any thread.
#pragma once

#include <tesslet/Datatype.h>
#include <tesslet/Export.h>

#include <functional>
#include <memory>
#include <vector>

namespace tesslet {

// The datatypes that need a sync after one server push. Copies share the list.
class TESSLET_EXPORT WebSocketPushParam {
 public:
  explicit WebSocketPushParam(std::vector<std::shared_ptr<Datatype>>&& datatypes);

  // A copy of the list, in the order the push named them.
  std::vector<std::shared_ptr<Datatype>> getUpdatedDatatypes() const;

 private:
  std::shared_ptr<const std::vector<std::shared_ptr<Datatype>>> datatypes_;
};

using WebSocketPushCallback = std::function<void(const WebSocketPushParam&)>;

class TESSLET_EXPORT WebSocketPushOption {
 public:
  // Whether the push channel runs; no callback yet.
  explicit WebSocketPushOption(bool enabled);

  bool isEnalbed() const;
  // The callback of the shared record; empty when none was set.
  WebSocketPushCallback getWebSocketPushCallback() const;
  void setWebSocketPushCallback(WebSocketPushCallback callback);

 private:
  struct Record;
  std::shared_ptr<Record> record_;
};

}  // namespace tesslet
