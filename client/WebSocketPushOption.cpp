// WebSocketPushOption and WebSocketPushParam: the shared settings record of a
// push option (its switch and callback, the callback under a lock because
// the application may replace it while the push channel copies it) and the
// shared list of a push's datatypes.
#include <tesslet/WebSocketPushOption.h>

#include <mutex>
#include <utility>

namespace tesslet {

WebSocketPushParam::WebSocketPushParam(std::vector<std::shared_ptr<Datatype>>&& datatypes)
    : datatypes_(
          std::make_shared<const std::vector<std::shared_ptr<Datatype>>>(std::move(datatypes))) {}

std::vector<std::shared_ptr<Datatype>> WebSocketPushParam::getUpdatedDatatypes() const {
  return *datatypes_;
}

struct WebSocketPushOption::Record {
  explicit Record(bool on) : enabled(on) {}

  const bool enabled;
  mutable std::mutex mutex;  // guards callback
  WebSocketPushCallback callback;
};

WebSocketPushOption::WebSocketPushOption(bool enabled)
    : record_(std::make_shared<Record>(enabled)) {}

bool WebSocketPushOption::isEnalbed() const {
  return record_->enabled;
}

WebSocketPushCallback WebSocketPushOption::getWebSocketPushCallback() const {
  std::lock_guard<std::mutex> lock(record_->mutex);
  return record_->callback;
}

void WebSocketPushOption::setWebSocketPushCallback(WebSocketPushCallback callback) {
  std::lock_guard<std::mutex> lock(record_->mutex);
  record_->callback = std::move(callback);
}

}  // namespace tesslet
