// AutoSyncOption's shared settings record and PostSyncParam's own record
// (include/tesslet/AutoSyncOption.h). The option's record has a lock of its
// own because the application changes it while the automatic-sync worker
// reads it; callbacks are handed out as copies, run without that lock.
#include <tesslet/AutoSyncOption.h>

#include <mutex>
#include <utility>

namespace tesslet {

struct PostSyncParam::Record {
  SyncResult result;
  long long elapsedMs;
};

PostSyncParam::PostSyncParam(SyncResult result, long long elapsedMs)
    : record_(std::make_unique<Record>(Record{result, elapsedMs})) {}

PostSyncParam::PostSyncParam(const PostSyncParam& other)
    : record_(std::make_unique<Record>(*other.record_)) {}

PostSyncParam& PostSyncParam::operator=(const PostSyncParam& other) {
  if (this != &other) *record_ = *other.record_;
  return *this;
}

PostSyncParam::~PostSyncParam() = default;

SyncResult PostSyncParam::getResult() const {
  return record_->result;
}

const char* PostSyncParam::getResultAsString() const {
  return getSyncResultAsString(record_->result);
}

long long PostSyncParam::getElapsedTime() const {
  return record_->elapsedMs;
}

struct AutoSyncOption::Record {
  explicit Record(bool on) : enabled(on) {}

  const bool enabled;
  mutable std::mutex mutex;  // guards the fields below
  int accumulationDelayMs = DEFAULT_ACCUMULATION_DELAY_MS;
  PreSyncCallback preSync;
  PostSyncCallback postSync;
};

AutoSyncOption::AutoSyncOption(bool enabled) : record_(std::make_shared<Record>(enabled)) {}

bool AutoSyncOption::isEnabled() const {
  return record_->enabled;
}

int AutoSyncOption::getAccumulationDelay() const {
  std::lock_guard<std::mutex> lock(record_->mutex);
  return record_->accumulationDelayMs;
}

void AutoSyncOption::setAccumulationDelay(int milliseconds) {
  std::lock_guard<std::mutex> lock(record_->mutex);
  record_->accumulationDelayMs = milliseconds;
}

PreSyncCallback AutoSyncOption::getPreSyncCallback() const {
  std::lock_guard<std::mutex> lock(record_->mutex);
  return record_->preSync;
}

void AutoSyncOption::setPreSyncCallback(PreSyncCallback callback) {
  // The replaced callback is destroyed after the lock is released.
  std::lock_guard<std::mutex> lock(record_->mutex);
  std::swap(record_->preSync, callback);
}

PostSyncCallback AutoSyncOption::getPostSyncCallback() const {
  std::lock_guard<std::mutex> lock(record_->mutex);
  return record_->postSync;
}

void AutoSyncOption::setPostSyncCallback(PostSyncCallback callback) {
  std::lock_guard<std::mutex> lock(record_->mutex);
  std::swap(record_->postSync, callback);
}

}  // namespace tesslet
