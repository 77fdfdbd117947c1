// BenchSupport: the setup the write-path benchmarks share — a datatype helper
// that accepts every store, the few calls that attach a datatype so its local
// writes take the whole write path (stamping, helper, queue), and a throw-away
// working directory. Every bench/*.cpp is its own program and includes this
// header; nothing here is linked separately.
#pragma once

#include <tesslet/Config.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "core/UUID.h"
#include "engine/DatatypeHelper.h"
#include "engine/DatatypeImpl.h"
#include "engine/DatatypeProperty.h"
#include "engine/OperationQueuePack.h"
#include "storage/DatatypeStorage.h"

namespace tesslet_bench {

// Accepts every operation and keeps nothing. A benchmark that stores for real
// derives from it and overrides what it measures. Used from the benchmark
// thread only.
class AcceptingHelper : public tesslet::DatatypeHelper {
 public:
  explicit AcceptingHelper(const tesslet::UUID& user) : user_(user) {}

  tesslet::UUID getUserUuid() override { return user_; }
  bool storeOperation(int, const std::shared_ptr<tesslet::Operation>&) override { return true; }
  void requireSync(const std::shared_ptr<tesslet::Datatype>&) override {}
  bool updateDatatype(const std::shared_ptr<tesslet::Datatype>&) override { return true; }
  bool updateDatatypeAndStoreOperation(const std::shared_ptr<tesslet::Datatype>&,
                                       const std::shared_ptr<tesslet::Operation>&) override {
    return true;
  }
  bool updateSnapshot(const std::shared_ptr<tesslet::Datatype>&,
                      const tesslet::OperationList&) override {
    return true;
  }
  bool storePushPull(const std::shared_ptr<tesslet::Datatype>&,
                     const tesslet::OperationList&) override {
    return true;
  }
  tesslet::OperationList loadOperations(const std::shared_ptr<tesslet::Datatype>&, int) override {
    return {};
  }
  bool rename(const std::shared_ptr<tesslet::Datatype>&, const std::string&,
              const std::string&) override {
    return true;
  }
  bool discard(const std::shared_ptr<tesslet::Datatype>&) override { return true; }
  bool rollback(std::shared_ptr<tesslet::Datatype>&) override { return true; }
  bool isAnonymous() override { return false; }
  void setAnonymous(bool) override {}

 private:
  tesslet::UUID user_;
};

// Stores each operation for real through a DatatypeStorage (what a local
// write needs); accepts the rest.
class StoringHelper : public AcceptingHelper {
 public:
  explicit StoringHelper(tesslet::DatatypeStorage& storage)
      : AcceptingHelper(tesslet::UUID(1, 2)), storage_(storage) {}
  bool storeOperation(int datatypeId, const std::shared_ptr<tesslet::Operation>& operation) override {
    int code = tesslet::kDbOk;
    storage_.insertOperation(datatypeId, operation, code);
    return !tesslet::hasDbError(code);
  }

 private:
  tesslet::DatatypeStorage& storage_;
};

// Makes impl's local writes take the whole write path as clientNum, owned by
// the helper's user and handed to the helper.
inline void attachForWrites(tesslet::DatatypeImpl& impl,
                            const std::shared_ptr<tesslet::DatatypeHelper>& helper, int clientNum) {
  impl.updateClientNum(clientNum);
  impl.setHelper(helper);
  impl.setProperty(tesslet::DatatypeProperty(helper->getUserUuid()));
  impl.setState(tesslet::ExtendedState::ATTACHED);
}

// The largest datatype and operation queue sizes the configuration
// accepts (10 MiB each); ends the program when they are refused.
inline void raiseLimits() {
  constexpr int kMost = 10485760;
  if (!tesslet::Config::setMaxDatatypeSize(kMost) ||
      !tesslet::Config::setMaxOperationQueueSize(kMost)) {
    std::fprintf(stderr, "benchmark limits were refused\n");
    std::exit(2);
  }
}

// What a sync does for a client that writes: a reply unit with no
// operations whose check point covers every queued local operation, so the
// queue is trimmed (its limit would otherwise end a long run of writes).
inline void acknowledgeQueue(tesslet::DatatypeImpl& impl) {
  tesslet::OperationQueuePack unit(
      impl.getUuid(), impl.getKey(), static_cast<std::int8_t>(impl.getTypeNum()),
      impl.getOpId().getEpoch(), tesslet::OperationQueue(),
      tesslet::CheckPoint(impl.getCheckPoint().getLamport(), impl.getOpId().getSequenceNum()),
      impl.getTypeInfo(), 0);
  if (!impl.applyPushPullReply(unit) || !impl.getOperationQueue().empty()) {
    std::fprintf(stderr, "the queue could not be acknowledged\n");
    std::exit(2);
  }
}

// A fresh working directory for one benchmark run, removed with everything in
// it at the end. Where no directory can be made the run falls back to /tmp,
// which is then left as it is. Not copyable: it owns the directory.
class BenchDir {
 public:
  BenchDir() {
    char pattern[] = "/tmp/tesslet-bench-XXXXXX";
    made_ = ::mkdtemp(pattern) != nullptr;
    path_ = made_ ? pattern : "/tmp";
    tesslet::Config::setWorkingDir(path_);
  }
  ~BenchDir() {
    if (!made_) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;

  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  bool made_ = false;
};

}  // namespace tesslet_bench
