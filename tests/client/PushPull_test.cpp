// PushPull against the local test sync service over real HTTP: requests
// numbered from 1 (closed ones too), the walk under the size cap with its
// leftovers, every result reaching both the callback and the future (the
// future only after the callback returned), the handler's outcomes and a
// throwing callback, close waiting for requests in flight, the task table
// swept from its 101st entry, a replaced authentication, and the manager's
// handlers over messages of every kind.
#include "client/PushPull.h"

#include <gtest/gtest.h>
#include <tesslet/IntCounter.h>
#include <tesslet/Variable.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/ExtendedConfig.h"
#include "engine/DatatypeImpl.h"
#include "support/SyncSessionFixture.h"

namespace tesslet {
namespace {

using namespace std::chrono_literals;
using tesslet_sync_service::Fault;
using tesslet_sync_service::ReplyFault;
using tesslet_sync_service::ServiceModel;
using tesslet_test::ClientSession;

// The service is started before each test body, so a test can create clients and arrange faults or
// delays at once.
class PushPullTest : public tesslet_test::SyncSessionFixture {
 protected:
  void SetUp() override { startService(); }
};

// A wait of zero only asks for the state and does not block, so a test can tell a future that is
// already set from one that would be set later.
bool isReady(const std::shared_future<SyncResult>& future) {
  return future.wait_for(0s) == std::future_status::ready;
}

TEST_F(PushPullTest, RequestsAreNumberedFromOneAndAClosedOneStillTakesItsNumber) {
  Config::setLogLevel(Config::LogLevel::debug);
  auto c = client("numbers");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c->syncAndWait(), SyncResult::OK);
  const auto requests = pushPullRequests();
  ASSERT_EQ(requests.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(requests[static_cast<std::size_t>(i)]->getPushPullId(), i + 1);
    EXPECT_EQ(requests[static_cast<std::size_t>(i)]->getClientNum(), c->clientNum());
  }

  c->pushPull->close();
  std::atomic<int> calls{0};
  // After close, sync returns a future that is already set to SYNC_FAILED and does not run the
  // callback, so a caller that relies on the callback alone hears nothing.
  const std::shared_future<SyncResult> refused = c->pushPull->sync([&](SyncResult) { ++calls; });
  ASSERT_TRUE(isReady(refused));
  EXPECT_EQ(refused.get(), SyncResult::SYNC_FAILED);
  EXPECT_EQ(c->pushPull->sync(nullptr).get(), SyncResult::SYNC_FAILED);
  EXPECT_EQ(calls.load(), 0);
  // The two refused calls used up the numbers 4 and 5, as the log lines show, but nothing was sent
  // for them.
  EXPECT_EQ(pushPullCount(), 3u);
  EXPECT_EQ(logCount("created ClientPushPullRequest #4."), 1);
  EXPECT_EQ(logCount("created ClientPushPullRequest #5."), 1);
}

// Text variables a, b, c, ...; each write counts `size` bytes of content.
TEST_F(PushPullTest, TheWalkStopsPastTheCapAndTheNextRequestStartsThere) {
  Config::setLogLevel(Config::LogLevel::debug);
  const TypeInfo text = Variable<std::string>("prototype").getImpl()->getTypeInfo();
  // The smallest variable write counts 12 bytes, so the sizes are ten times
  // a cap of 100 with units of 80, 30 and 10.
  constexpr long long kCap = 1000;
  const struct {
    const char* name;
    std::vector<int> sizes;             // per variable; 0: no write (no news)
    std::vector<std::string> requests;  // the variables each request holds
  } cases[] = {
      {"split", {800, 300, 100}, {"a", "bc"}},
      {"sum equal to the cap", {800, 200}, {"ab"}},
      {"a unit past the cap goes alone when first", {1200, 100}, {"a", "b"}},
      // Position 0 has no news: the big unit at position 1 is not first.
      {"no news at the first position", {0, 1200, 100}, {"", "b", "c"}},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = clientOfItsOwn("walk-" + std::to_string(round++));
    std::map<UUID, char> names;
    std::vector<std::shared_ptr<BaseVariable>> variables;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      const std::string key(1, static_cast<char>('a' + i));
      variables.push_back(session->get<BaseVariable>(key, text));
      ASSERT_TRUE(variables.back()->create(Permission::READ_WRITE));
      names[variables.back()->getImpl()->getUuid()] = key[0];
    }
    ASSERT_EQ(session->syncAndWait(), SyncResult::OK);
    ExtendedConfig::setMaxPushPullSize(static_cast<int>(kCap));
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      if (c.sizes[i] == 0) continue;
      Datatype::ErrorCode code = Datatype::OK;
      variables[i]->set(Value(std::string(static_cast<std::size_t>(c.sizes[i]) - 12, 'x')), code);
      ASSERT_EQ(code, Datatype::OK);
      ASSERT_EQ(variables[i]->getImpl()->getOperationQueue().getContentSize(),
                static_cast<std::uint64_t>(c.sizes[i]));
    }
    const std::size_t before = pushPullCount();
    const int stopsBefore = logCount("stops creating ClientPushPullRequest");
    for (std::size_t r = 0; r < c.requests.size(); ++r) {
      // Every request but the last was split by the cap, and says so.
      std::promise<PushPull::Outcome> outcome;
      session->pushPull->syncWithOutcome(
          [&](const PushPull::Outcome& o) { outcome.set_value(o); });
      const PushPull::Outcome o = outcome.get_future().get();
      ASSERT_EQ(o.result, SyncResult::OK);
      EXPECT_EQ(o.split, r + 1 < c.requests.size()) << "request " << r;
    }
    EXPECT_FALSE(session->pushPull->hasUpdate());
    const auto requests = pushPullRequests();
    ASSERT_EQ(requests.size(), before + c.requests.size());
    for (std::size_t r = 0; r < c.requests.size(); ++r) {
      std::string held;
      for (const auto& unit : requests[before + r]->getOperationQueuePacks()) {
        held += names.at(unit.getUuid());
      }
      EXPECT_EQ(held, c.requests[r]) << "request " << r;
    }
    EXPECT_EQ(logCount("stops creating ClientPushPullRequest") - stopsBefore,
              static_cast<int>(c.requests.size()) - 1);
    ExtendedConfig::setMaxPushPullSize(10485760);
  }
}

TEST_F(PushPullTest, EveryResultReachesTheCallbackBeforeTheFuture) {
  std::atomic<int> refusals{0};
  auto refusing = userA([&](AuthenticationResult) { ++refusals; });
  auto c = client("results", network::AuthenticatedHttp::DEFAULT_TIMEOUT_MS, kWorkspace, refusing);
  auto slow = client("slow", 400);
  std::shared_ptr<IntCounter> counters[] = {attachedCounter(*c, "n"), attachedCounter(*slow, "m")};
  // Arranges a fault of the next reply unit of "n".
  const auto replyFault = [this](ReplyFault fault) {
    return [this, fault] {
      service_->withModel([&](ServiceModel& m) {
        m.injectReplyFault(kWorkspace, "n", fault);
        return 0;
      });
    };
  };
  const struct {
    const char* name;
    std::function<void()> arrange;
    SyncResult expected;
    int client;  // 0: the plain client, 1: the one with a 400 ms time-out
  } cases[] = {
      {"answered", [] {}, SyncResult::OK, 0},
      {"a slow reply", [&] { service_->setReplyDelay(2000ms); }, SyncResult::TIMEOUT, 1},
      {"503", [&] { service_->setFault(Fault::UNAVAILABLE); }, SyncResult::SYNC_FAILED, 0},
      {"a reply of another kind", [&] { service_->setFault(Fault::WRONG_KIND); },
       SyncResult::SYNC_FAILED, 0},
      // The frame decodes; the unit fails where it is applied.
      {"operations that do not decode", replyFault(ReplyFault::UNDECODABLE_OPERATIONS),
       SyncResult::APPLY_fAILED, 0},
      {"401", [&] { service_->setFault(Fault::UNAUTHORIZED); }, SyncResult::UNAUTHORIZED, 0},
      {"a check point ahead of the operations", replyFault(ReplyFault::SKIPPED_CHECK_POINT),
       SyncResult::APPLY_fAILED, 0},
      {"an extra unit nobody holds", replyFault(ReplyFault::UNKNOWN_UUID), SyncResult::OK, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ClientSession& session = k.client == 0 ? *c : *slow;
    counters[k.client]->increase(1);
    k.arrange();
    std::promise<SyncResult> seen;
    std::atomic<bool> returned{false};
    const std::shared_future<SyncResult> future = session.pushPull->sync([&](SyncResult result) {
      seen.set_value(result);
      std::this_thread::sleep_for(50ms);
      returned = true;
    });
    EXPECT_EQ(future.get(), k.expected);
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(seen.get_future().get(), k.expected);
    service_->setFault(Fault::NONE);
    service_->setReplyDelay(0ms);
    // Nothing is lost: the next request brings the write in.
    EXPECT_EQ(session.syncAndWait(), SyncResult::OK);
    EXPECT_FALSE(session.pushPull->hasUpdate());
  }
  EXPECT_EQ(refusals.load(), 1);
  service_->withModel([](ServiceModel& m) {
    EXPECT_EQ(m.operationCount(kWorkspace, "n"), 8u);  // the Create and seven increases
    return 0;
  });
}

// The operations of a unit are read where the unit is applied: one that does
// not decode fails that unit alone, and the reply's other units still apply.
TEST_F(PushPullTest, AUnitWhoseOperationsDoNotDecodeFailsAloneWhereItIsApplied) {
  auto writer = client("undecodable-writer");
  auto reader = client("undecodable-reader");
  auto writes = std::vector<std::shared_ptr<IntCounter>>{attachedCounter(*writer, "m"),
                                                         attachedCounter(*writer, "n")};
  std::vector<std::shared_ptr<IntCounter>> reads;
  for (const char* key : {"m", "n"}) {
    reads.push_back(reader->get<IntCounter>(key));
    ASSERT_TRUE(reads.back()->attach());
  }
  ASSERT_EQ(reader->syncAndWait(), SyncResult::OK);
  for (const auto& counter : writes) counter->increase(5);
  ASSERT_EQ(writer->syncAndWait(), SyncResult::OK);

  // The reader's own writes make both datatypes part of its next request.
  for (const auto& counter : reads) counter->increase(1);

  service_->withModel([](ServiceModel& m) {
    m.injectReplyFault(kWorkspace, "n", ReplyFault::UNDECODABLE_OPERATIONS);
    return 0;
  });
  EXPECT_EQ(reader->syncAndWait(), SyncResult::APPLY_fAILED);
  // A reply unit of an attached datatype names it by UUID alone.
  EXPECT_EQ(logCount("failed to apply a unit of (" + reads[1]->getImpl()->getUuid().toString() +
                     "): expected a string or byte array"),
            1);
  EXPECT_EQ(reads[0]->getValue(), 6);  // m's unit was applied
  EXPECT_FALSE(reads[0]->getImpl()->hasUpdate());
  EXPECT_EQ(reads[1]->getValue(), 1);  // n's was not, and nothing of it stayed
  EXPECT_TRUE(reads[1]->getImpl()->hasUpdate());
  ASSERT_EQ(reader->syncAndWait(), SyncResult::OK);
  EXPECT_EQ(reads[1]->getValue(), 6);
  EXPECT_FALSE(reader->pushPull->hasUpdate());
}

TEST_F(PushPullTest, TheHandlerDecidesAndAThrowingCallbackEndsOnlyItself) {
  auto c = client("handlers");
  // The text searched for in the refusing case also occurs in the line about the null handler,
  // which is why its count is already 2. The other two texts are found once.
  const struct {
    const char* name;
    PushPull::Handler handler;
    SyncResult expected;
    const char* line;
    int lines;  // so far, with the earlier cases' lines
  } cases[] = {
      {"no handler", nullptr, SyncResult::OK, "successfully finished. But handler is null", 1},
      {"refusing", [](const std::shared_ptr<Protocol>&) { return false; }, SyncResult::APPLY_fAILED,
       "PushPullRequest #1 successfully finished.", 2},
      {"throwing",
       [](const std::shared_ptr<Protocol>&) -> bool { throw std::runtime_error("unit broke"); },
       SyncResult::APPLY_fAILED, "PushPullRequest #1 could not be applied: unit broke", 1},
  };
  int round = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ++round;
    // A new PushPull for each case starts numbering at 1 again, so the log lines of all cases
    // speak of #1.
    PushPull pushPull(c->authentication, *c->session->client, c->manager().getDatatypeMap(),
                      k.handler, kWorkspace);
    std::promise<SyncResult> seen;
    // A plain variable is enough: the callback writes it before the future is set, and the test
    // reads it only after get().
    std::thread::id requestThread;
    const auto future = pushPull.sync([&](SyncResult result) {
      requestThread = std::this_thread::get_id();
      seen.set_value(result);
      // Thrown after the result was noted. The future must still give the handler's outcome, and
      // the exception leaves only a log line.
      throw std::runtime_error("callback broke");
    });
    EXPECT_EQ(future.get(), k.expected);
    EXPECT_EQ(seen.get_future().get(), k.expected);
    EXPECT_NE(requestThread, std::this_thread::get_id());
    EXPECT_EQ(logCount(k.line), k.lines);
    EXPECT_EQ(logCount("the sync callback of PushPullRequest #1 threw: callback broke"), round);
  }
}

TEST_F(PushPullTest, CloseWaitsForRequestsInFlightAndRefusesNewOnesMeanwhile) {
  auto c = client("closing");
  attachedCounter(*c, "n")->increase(3);
  // The delay keeps the request in flight long enough for close to be called before the reply
  // arrives.
  service_->setReplyDelay(800ms);
  std::shared_future<SyncResult> inner;
  std::atomic<int> innerCalls{0};
  const std::shared_future<SyncResult> first = c->pushPull->sync([&](SyncResult) {
    // close is waiting now, without the request lock.
    inner = c->pushPull->sync([&](SyncResult) { ++innerCalls; });
  });
  ASSERT_TRUE(service_->waitForRequests(3, 5s));  // registration, attach, this one
  c->pushPull->close();
  // Checked without waiting, right after close returned: if close did not wait for the request,
  // the future would not be set yet.
  EXPECT_TRUE(isReady(first));
  EXPECT_EQ(first.get(), SyncResult::OK);  // a reply in flight is still applied
  // inner is assigned inside the callback. Reading it here is in order because the first future is
  // set only after that callback returned.
  ASSERT_TRUE(inner.valid());
  EXPECT_TRUE(isReady(inner));
  EXPECT_EQ(inner.get(), SyncResult::SYNC_FAILED);
  EXPECT_EQ(innerCalls.load(), 0);
  // The reply was applied although close had begun, so the increase counts as delivered and
  // nothing is left to send.
  EXPECT_FALSE(c->manager().getDatatypeMap().find("n")->hasUpdate());
}

// Entries of a /proc directory: the process's threads or descriptors.
std::size_t entries(const char* directory) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) ++count;
  return count;
}

TEST_F(PushPullTest, AFloodOfSyncsAgainstASlowServiceHoldsAFewRequestsInFlight) {
  auto c = client("bounded");
  attachedCounter(*c, "n")->increase(1);
  service_->setReplyDelay(200ms);
  const std::size_t before = pushPullCount();
  const std::size_t threads = entries("/proc/self/task");
  const std::size_t descriptors = entries("/proc/self/fd");
  constexpr int kCalls = 32;
  std::atomic<int> answered{0};
  std::atomic<int> ok{0};
  std::vector<std::shared_future<SyncResult>> futures;
  for (int i = 0; i < kCalls; ++i) {
    futures.push_back(c->pushPull->sync([&](SyncResult result) {
      if (result == SyncResult::OK) ++ok;
      ++answered;
    }));
  }
  std::size_t mostThreads = threads;
  std::size_t mostDescriptors = descriptors;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (answered.load() < kCalls && std::chrono::steady_clock::now() < deadline) {
    mostThreads = std::max(mostThreads, entries("/proc/self/task"));
    mostDescriptors = std::max(mostDescriptors, entries("/proc/self/fd"));
    std::this_thread::sleep_for(2ms);
  }
  for (const auto& future : futures) {
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(future.get(), SyncResult::OK);
  }
  EXPECT_EQ(ok.load(), kCalls);
  // A thread per request in flight and a few sockets each (both ends here),
  // not one of each per call. A finished request's thread may still be on
  // its way out while the request that took its slot starts.
  EXPECT_LE(mostThreads - threads, 2 * PushPull::kMaxInFlight + 2);
  EXPECT_LE(mostDescriptors - descriptors, 4 * PushPull::kMaxInFlight + 4);
  const auto requests = pushPullRequests();
  ASSERT_EQ(requests.size(), before + kCalls);
  std::set<int> ids;
  for (std::size_t i = before; i < requests.size(); ++i) ids.insert(requests[i]->getPushPullId());
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kCalls));
  EXPECT_FALSE(c->pushPull->hasUpdate());
}

TEST_F(PushPullTest, ACallbackThatSyncsAndWaitsOnAFullTableDoesNotWaitForItself) {
  auto c = client("nested");
  service_->setReplyDelay(150ms);
  std::atomic<int> nestedOk{0};
  std::vector<std::shared_future<SyncResult>> futures;
  // Each callback waits for a sync of its own while every slot is taken and
  // more calls queue behind; the wait is bounded so a fault cannot hang.
  for (std::size_t i = 0; i < PushPull::kMaxInFlight; ++i) {
    futures.push_back(c->pushPull->sync([&](SyncResult) {
      const auto nested = c->pushPull->sync(nullptr);
      if (nested.wait_for(15s) == std::future_status::ready && nested.get() == SyncResult::OK) {
        ++nestedOk;
      }
    }));
  }
  for (std::size_t i = 0; i < PushPull::kMaxInFlight; ++i) {
    futures.push_back(c->pushPull->sync(nullptr));
  }
  for (const auto& future : futures) {
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(future.get(), SyncResult::OK);
  }
  EXPECT_EQ(nestedOk.load(), static_cast<int>(PushPull::kMaxInFlight));
}

TEST_F(PushPullTest, CloseRefusesQueuedCallsThroughTheirCallbacksAndWaitsForTheRest) {
  auto c = client("queued");
  service_->setReplyDelay(400ms);
  const std::size_t before = pushPullCount();
  constexpr std::size_t kCalls = PushPull::kMaxInFlight + 2;
  std::vector<std::atomic<int>> heard(kCalls);
  std::vector<std::shared_future<SyncResult>> futures;
  for (std::size_t i = 0; i < kCalls; ++i) {
    futures.push_back(c->pushPull->sync(
        [&heard, i](SyncResult result) { heard[i] = static_cast<int>(result); }));
  }
  ASSERT_TRUE(service_->waitForRequests(1 + PushPull::kMaxInFlight, 5s));  // with the registration
  c->pushPull->close();
  for (std::size_t i = 0; i < kCalls; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(isReady(futures[i]));
    const SyncResult expected =
        i < PushPull::kMaxInFlight ? SyncResult::OK : SyncResult::SYNC_FAILED;
    EXPECT_EQ(futures[i].get(), expected);
    EXPECT_EQ(heard[i].load(), static_cast<int>(expected));
  }
  EXPECT_EQ(pushPullCount() - before, PushPull::kMaxInFlight);
}

TEST_F(PushPullTest, ACallbackMayDestroyTheComponent) {
  auto c = client("destroyed");
  for (const bool full : {false, true}) {
    SCOPED_TRACE(full ? "with every slot taken and calls queued" : "alone");
    service_->setReplyDelay(full ? 200ms : 0ms);
    auto owned = std::make_unique<PushPull>(c->authentication, *c->session->client,
                                            c->manager().getDatatypeMap(), nullptr, kWorkspace);
    std::promise<void> armed;
    std::promise<void> gone;
    owned->sync([&, calls = armed.get_future().share()](SyncResult) {
      calls.wait_for(10s);  // until the test is done calling
      owned.reset();  // closes it: the queued calls are refused, the others waited for
      gone.set_value();
    });
    std::vector<std::shared_future<SyncResult>> others;
    if (full) {
      for (std::size_t i = 0; i < PushPull::kMaxInFlight + 2; ++i) {
        others.push_back(owned->sync(nullptr));
      }
    }
    armed.set_value();
    auto destroyed = gone.get_future();
    ASSERT_EQ(destroyed.wait_for(10s), std::future_status::ready);
    for (const auto& other : others) EXPECT_TRUE(isReady(other));
  }
}

TEST_F(PushPullTest, ARefusalsFailureCallbackMayDestroyTheComponent) {
  auto c = client("refused");
  std::unique_ptr<PushPull> owned;
  std::promise<void> gone;
  auto refused = authentication::BaseAuthentication::from(Authentication::createTalvoOAuth(
      "not-a-known-token", [&](AuthenticationResult) {
        owned.reset();  // as an application closing its client and letting it go
        gone.set_value();
      }));
  owned = std::make_unique<PushPull>(refused, *c->session->client, c->manager().getDatatypeMap(),
                                     nullptr, kWorkspace);
  const auto result = owned->sync(nullptr);
  ASSERT_EQ(gone.get_future().wait_for(10s), std::future_status::ready);
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), SyncResult::UNAUTHORIZED);
}

TEST_F(PushPullTest, FinishedRequestsLeaveTheTableOnceItHoldsAHundredAndOne) {
  auto c = client("table");
  for (int i = 0; i < 100; ++i) ASSERT_EQ(c->syncAndWait(), SyncResult::OK);
  // A hundred finished entries are still kept; the sweep comes only with the next one.
  EXPECT_EQ(c->pushPull->taskCount(), 100u);
  Config::setLogLevel(Config::LogLevel::trace);
  service_->setReplyDelay(500ms);
  // This is entry 101. The delay keeps it unfinished, so the sweep removes the 100 before it and
  // the count of 1 does not depend on how fast the service answers.
  const auto last = c->pushPull->sync(nullptr);
  EXPECT_EQ(c->pushPull->taskCount(), 1u);  // only the one in flight stays
  EXPECT_EQ(last.get(), SyncResult::OK);
  EXPECT_EQ(logCount("removed 100 finished Synchronization from map"), 1);
}

TEST_F(PushPullTest, ARequestKeepsTheAuthenticationItStartedWith) {
  auto c = client("authentication");
  service_->setReplyDelay(500ms);
  const auto started = c->pushPull->sync(nullptr);
  // Waits until the service has received the registration and this request. Replacing the
  // authentication earlier could still affect the request being tested.
  ASSERT_TRUE(service_->waitForRequests(2, 5s));
  c->pushPull->setAuthentication(authentication::BaseAuthentication::from(
      Authentication::createTalvoOAuth("not-a-known-token", nullptr)));
  service_->setReplyDelay(0ms);
  EXPECT_EQ(started.get(), SyncResult::OK);
  // A request started after the replacement uses the new token, which the service refuses.
  EXPECT_EQ(c->syncAndWait(), SyncResult::UNAUTHORIZED);
  c->pushPull->setAuthentication(userA());
  EXPECT_EQ(c->syncAndWait(), SyncResult::OK);
}

TEST_F(PushPullTest, TheManagersHandlersTakeOnlyTheirOwnKindOfMessage) {
  auto c = client("kinds");
  auto counter = attachedCounter(*c, "n");
  const DatatypeManager manager = c->session->handle();
  const DatatypeManager::PushPullHandler pushPull = manager.getPushPullHandler();
  const DatatypeManager::ServerPushHandler push = manager.getServerPushHandler();
  const DatatypeImpl* impl = counter->getImpl();
  // Five past the counter's own check point, so the unit tells the client that the server has
  // operations it lacks.
  const long long ahead = impl->getCheckPoint().getLamport() + 5;
  // The UUID, epoch and type are those of the real counter and the queue is empty, so the check
  // point alone carries the news.
  const OperationQueuePack unit(impl->getUuid(), "", static_cast<std::int8_t>(impl->getTypeNum()),
                                impl->getOpId().getEpoch(), OperationQueue(), CheckPoint(ahead, 0),
                                impl->getTypeInfo(), 0);
  const int num = c->clientNum();

  EXPECT_FALSE(pushPull(nullptr));
  EXPECT_FALSE(pushPull(std::make_shared<ClientCreateReply>(num, 1, 0, UUID(1, 1))));
  EXPECT_FALSE(
      pushPull(std::make_shared<ServerPushOnly>(num, std::vector<OperationQueuePack>{unit})));
  // A reply without units is still the right kind of message and counts as applied.
  EXPECT_TRUE(
      pushPull(std::make_shared<ClientPushPullReply>(num, 9, std::vector<OperationQueuePack>{})));
  EXPECT_TRUE(push(nullptr).empty());
  EXPECT_TRUE(
      push(std::make_shared<ClientPushPullReply>(num, 9, std::vector<OperationQueuePack>{unit}))
          .empty());
  // The refused messages carried the unit that is ahead, so this shows that they were dropped
  // before their units had any effect.
  EXPECT_FALSE(c->pushPull->hasUpdate());

  const auto behind =
      push(std::make_shared<ServerPushOnly>(num, std::vector<OperationQueuePack>{unit}));
  ASSERT_EQ(behind.size(), 1u);
  EXPECT_EQ(behind.front(), counter);
  // The push brought no operations, only the news of them, so the datatype now reports an update
  // and the next sync has a reason to include it.
  EXPECT_TRUE(c->pushPull->hasUpdate());
}

}  // namespace
}  // namespace tesslet
