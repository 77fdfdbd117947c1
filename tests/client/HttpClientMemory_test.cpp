// What one reply costs in memory, measured against the local test sync
// service over real sockets: the peak of the heap held by the thread that
// runs the exchange, from sending the request to the last decoded operation,
// as a ratio of the reply body (with and without a Content-Length), and of
// the maximum reply size for a reply that never ends.
//
// The count replaces the global operator new and delete of the client suite.
// It counts only on a thread inside a HeapWindow, by malloc_usable_size, so
// the in-process service (on threads of its own) and every other test cost
// nothing but a thread-local test. Under a sanitizer, which brings its own
// allocator, the replacement is left out and the measuring tests skip.
#include <gtest/gtest.h>
#include <tesslet/Authentication.h>
#include <tesslet/Config.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "client/AuthenticatedHttp.h"
#include "client/BaseAuthentication.h"
#include "client/Protocol.h"
#include "core/ValueType.h"
#include "datatypes/OperationMapPut.h"
#include "engine/DatatypeFactory.h"
#include "engine/OperationQueuePack.h"
#include "support/SyncServiceFixture.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TESSLET_HEAP_COUNTED 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TESSLET_HEAP_COUNTED 0
#endif
#endif
#ifndef TESSLET_HEAP_COUNTED
#define TESSLET_HEAP_COUNTED 1
#endif

namespace {

thread_local bool tCounting = false;
std::atomic<long long> gLive{0};
std::atomic<long long> gPeak{0};

// The heap held by this thread from construction on: peak() is the most it
// held at once above what it held when the window opened.
class HeapWindow {
 public:
  HeapWindow() {
    gLive = 0;
    gPeak = 0;
    tCounting = true;
  }
  ~HeapWindow() { tCounting = false; }
  HeapWindow(const HeapWindow&) = delete;
  HeapWindow& operator=(const HeapWindow&) = delete;

  long long peak() const { return gPeak.load(); }
};

}  // namespace

#if TESSLET_HEAP_COUNTED
namespace {

void noteAllocated(void* p) {
  if (!tCounting || p == nullptr) return;
  const auto size = static_cast<long long>(malloc_usable_size(p));
  const long long now = gLive.fetch_add(size, std::memory_order_relaxed) + size;
  long long peak = gPeak.load(std::memory_order_relaxed);
  while (now > peak && !gPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void noteFreed(void* p) {
  if (!tCounting || p == nullptr) return;
  gLive.fetch_sub(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
}

}  // namespace

// The replacements pair malloc with free themselves.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (p == nullptr) throw std::bad_alloc();
  noteAllocated(p);
  return p;
}
void* operator new[](std::size_t size) {
  return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  void* p = std::malloc(size ? size : 1);
  noteAllocated(p);
  return p;
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return operator new(size, std::nothrow);
}
void operator delete(void* p) noexcept {
  noteFreed(p);
  std::free(p);
}
void operator delete[](void* p) noexcept {
  operator delete(p);
}
void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  operator delete(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  operator delete(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  operator delete(p);
}
#endif

namespace tesslet {
namespace {

using authentication::BaseAuthentication;
using network::AuthenticatedHttp;
using tesslet_sync_service::Delivery;

constexpr double kGoal = 2.5;  // peak heap of a reply, in bodies

// A push-pull reply of `units` map units, each holding about `unitBytes` of
// puts with 1,000-byte values: a first sync of a workspace full of data.
std::string mapReply(int units, std::size_t unitBytes) {
  const TypeInfo typeInfo(static_cast<std::int8_t>(ValueType::String),
                          static_cast<std::int8_t>(ValueType::String));
  std::vector<OperationQueuePack> packs;
  for (int u = 0; u < units; ++u) {
    OperationList operations;
    OperationId id;
    id.setClientNum(2);
    std::size_t size = 0;
    for (int i = 0; size < unitBytes; ++i) {
      ++id;
      char key[32];
      std::snprintf(key, sizeof key, "key-%04d-%06d", u, i);
      auto put = std::make_shared<OperationMapPut>(Value(std::string(key)),
                                                   Value(std::string(1000, 'v')), id.toTimestamp());
      put->setOperationId(id);
      size += put->doSize();
      operations.push_back(std::move(put));
    }
    const long long lamport = static_cast<long long>(operations.size());
    packs.emplace_back(UUID(7, u), "map-" + std::to_string(u),
                       static_cast<std::int8_t>(DatatypeType::MAP), 0,
                       OperationQueue(std::move(operations)), CheckPoint(lamport, 0), typeInfo,
                       OperationQueuePack::FLAG_ATTACH);
  }
  const std::vector<char> frame = ClientPushPullReply(5, 1, std::move(packs)).pack();
  return std::string(frame.begin(), frame.end());
}

class HttpReplyMemoryTest : public tesslet_test::SyncServiceFixture {
 protected:
  void SetUp() override {
    if (!TESSLET_HEAP_COUNTED) GTEST_SKIP() << "a sanitizer brings its own allocator";
    startService(tesslet_test::rawCapture());
  }

  // Sends one push-pull request and decodes every operation of the reply, a
  // unit at a time as the engine does; returns the peak heap of it all.
  long long peakOfOneSync(SyncResult& result) {
    const auto auth =
        BaseAuthentication::from(Authentication::createTalvoOAuth("token", nullptr));
    const ClientPushPullRequest request(5, 1, {});
    HeapWindow window;
    {
      const RequestResult outcome = AuthenticatedHttp(auth).sendRequest(request, "ws");
      result = outcome.result;
      if (outcome.reply) {
        const auto& reply = static_cast<const ClientPushPullReply&>(*outcome.reply);
        for (const OperationQueuePack& unit : reply.getOperationQueuePacks()) {
          OperationQueuePack applied = unit;  // as the engine takes it
          EXPECT_GT(applied.getOperationQueue().size(), 0u);
        }
      }
    }
    return window.peak();
  }
};

TEST_F(HttpReplyMemoryTest, A50MiBReplyPeaksWithinTheGoal) {
  const std::string body = mapReply(50, 1020000);  // 50 MiB, give or take a few KiB
  ASSERT_GT(body.size(), 49u << 20);
  service_->setCannedReply(body);
  for (Delivery delivery : {Delivery::WHOLE, Delivery::CHUNKED}) {
    SCOPED_TRACE(delivery == Delivery::WHOLE ? "with a length" : "chunked");
    service_->setDelivery(delivery);
    SyncResult result = SyncResult::SYNC_FAILED;
    const long long peak = peakOfOneSync(result);
    ASSERT_EQ(result, SyncResult::OK);
    const double ratio = static_cast<double>(peak) / static_cast<double>(body.size());
    std::printf("peak heap of a %zu-byte reply (%s): %.2fx the body (goal %.1fx)\n", body.size(),
                delivery == Delivery::WHOLE ? "with a length" : "chunked", ratio, kGoal);
    EXPECT_LE(ratio, kGoal);
  }
}

TEST_F(HttpReplyMemoryTest, AnEndlessReplyHoldsNoMoreThanTheMaximumReplySize) {
  constexpr int kLimit = 8 << 20;
  ASSERT_TRUE(Config::setMaxReplySize(kLimit));
  service_->setCannedReply(std::string(64 << 10, 'x'));
  service_->setDelivery(Delivery::ENDLESS);
  SyncResult result = SyncResult::OK;
  const long long peak = peakOfOneSync(result);
  EXPECT_EQ(result, SyncResult::SYNC_FAILED);
  EXPECT_LE(static_cast<double>(peak) / kLimit, kGoal);
}

}  // namespace
}  // namespace tesslet
