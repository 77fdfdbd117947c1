// Helpers for engine and datatype tests: a counter replica wired to a
// FakeDatatypeHelper with a client number and user, and a latch with a
// time-out for callbacks that run on library threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <tesslet/Datatype.h>

#include "FakeDatatypeHelper.h"
#include "core/UUID.h"
#include "engine/DatatypeImpl.h"

namespace tesslet_test {

// A counter (or any datatype the factory makes) with its own fake helper.
// owner: the property's owner becomes the helper's user (so writes are
// permitted); otherwise the default property (random owner, public NONE).
template <typename T>
struct Replica {
  std::shared_ptr<T> datatype;
  std::shared_ptr<FakeDatatypeHelper> helper;
  tesslet::DatatypeImpl* impl() const { return datatype->getImpl(); }
};

template <typename T>
Replica<T> makeReplica(const std::string& key, int clientNum, const tesslet::UUID& user,
                       bool owner = true) {
  Replica<T> replica;
  replica.datatype = std::static_pointer_cast<T>(T::newInstance(key, nullptr));
  replica.helper = std::make_shared<FakeDatatypeHelper>(user);
  tesslet::DatatypeImpl* impl = replica.datatype->getImpl();
  impl->updateClientNum(clientNum);
  impl->setHelper(replica.helper);
  impl->setDatatypeId(clientNum);
  if (owner) {
    tesslet::DatatypeProperty property(user);
    impl->setProperty(property);
  }
  return replica;
}

// Counts down from n; wait gives false when the time-out passes first.
class Latch {
 public:
  explicit Latch(int count) : count_(count) {}
  void countDown() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_ > 0 && --count_ == 0) done_.notify_all();
  }
  bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return done_.wait_for(lock, timeout, [this] { return count_ == 0; });
  }
  int count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable done_;
  int count_;
};

}  // namespace tesslet_test
