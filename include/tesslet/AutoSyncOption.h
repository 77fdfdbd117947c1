// AutoSyncOption and its callback parameters: how an application turns on
// automatic sync for a client and hears of each request it runs.
//
// An AutoSyncOption is a handle to one settings record: every copy sees the
// changes made through any other, the copy a running automatic sync holds
// included, so changing the accumulation delay or a callback on the
// application's copy takes effect at its next use. The settings may be read
// and changed from any thread.
//
// The pre-sync callback runs before each request with a PreSyncParam, the
// post-sync callback after it with a PostSyncParam; each runs on a
// short-lived thread of its own, and none starts once automatic sync is
// closed. An exception thrown by a callback is caught and logged.
#pragma once

#include <tesslet/Export.h>
#include <tesslet/SyncResult.h>

#include <functional>
#include <memory>

namespace tesslet {

// What the pre-sync callback receives; it carries nothing.
class TESSLET_EXPORT PreSyncParam {
 public:
  PreSyncParam() = default;
};

// The outcome of one automatic request. Each copy owns its own record.
class TESSLET_EXPORT PostSyncParam {
 public:
  PostSyncParam(SyncResult result, long long elapsedMs);
  PostSyncParam(const PostSyncParam& other);
  PostSyncParam& operator=(const PostSyncParam& other);
  ~PostSyncParam();

  SyncResult getResult() const;
  // "OK", "TIMEOUT", "SYNC_FAILED", "UNAUTHORIZED", "APPLY_fAILED"; "UNKNOWN"
  // for any other value. Static strings.
  const char* getResultAsString() const;
  // How long the request took, in milliseconds.
  long long getElapsedTime() const;

 private:
  struct Record;
  std::unique_ptr<Record> record_;
};

using PreSyncCallback = std::function<void(const PreSyncParam&)>;
using PostSyncCallback = std::function<void(const PostSyncParam&)>;

class TESSLET_EXPORT AutoSyncOption {
 public:
  // The accumulation delay a new option starts with, in milliseconds.
  static constexpr int DEFAULT_ACCUMULATION_DELAY_MS = 20;

  // A new record: the given switch, a delay of 20 ms, no callbacks.
  explicit AutoSyncOption(bool enabled);

  bool isEnabled() const;
  // How long local changes may gather before a request, in milliseconds;
  // any value is stored (one of 0 or less means no wait).
  int getAccumulationDelay() const;
  void setAccumulationDelay(int milliseconds);
  PreSyncCallback getPreSyncCallback() const;
  void setPreSyncCallback(PreSyncCallback callback);
  PostSyncCallback getPostSyncCallback() const;
  void setPostSyncCallback(PostSyncCallback callback);

 private:
  struct Record;
  std::shared_ptr<Record> record_;  // shared by every copy
};

}  // namespace tesslet
