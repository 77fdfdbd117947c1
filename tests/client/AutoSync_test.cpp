// AutoSync over a real PushPull and the test sync service over HTTP, with a
// short back-off unit: the back-off steps 1, 3, 9 and then the ceiling (as
// ratios of one run), cut to one request a unit, never less, by a stream of
// local writes or of signs of the service, one refusal callback per
// request; the back-off outlasting a return to waiting and a write after
// recovery going within a unit; a sign ending a long wait and resetting the
// back-off; a request the size cap split followed at once; waking on local
// writes, gathering them and keeping quiet otherwise; no spinning on
// answers that move nothing; the pre- and post-sync callbacks; close from
// every wait; and the option and parameters.
#include "client/AutoSync.h"

#include <gtest/gtest.h>
#include <tesslet/AutoSyncOption.h>
#include <tesslet/IntCounter.h>
#include <tesslet/Variable.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "client/Protocol.h"
#include "core/ExtendedConfig.h"
#include "engine/DatatypeImpl.h"
#include "support/SyncSessionFixture.h"

namespace tesslet {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tesslet_sync_service::Fault;
using tesslet_sync_service::ServiceModel;
using tesslet_test::ClientSession;

// Polls every 5 ms. The condition is tested before the deadline, so one that already holds passes
// whatever the timeout, and one that comes true during the last sleep still counts.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// An automatic sync wired into a client's manager, closed and unwired when
// it goes (before the client).
struct Running {
  // The worker is handed to the manager before it starts. AutoSync is built on a reference to the
  // client's pushPull, so a Running has to be declared after its client: locals are destroyed in
  // reverse order.
  Running(ClientSession& client, AutoSyncOption option, std::chrono::milliseconds unit)
      : session(client), autoSync(std::make_shared<AutoSync>(*client.pushPull, option, unit)) {
    session.manager().setAutoSync(autoSync);
    autoSync->start();
  }
  // Tests that close the worker by hand reach close() a second time here, so a repeated close has
  // to be harmless.
  ~Running() {
    session.manager().setAutoSync(nullptr);
    autoSync->close();
  }
  ClientSession& session;
  std::shared_ptr<AutoSync> autoSync;
};

class AutoSyncTest : public tesslet_test::SyncSessionFixture {
 protected:
  void SetUp() override {
    startService();
    // Several tests count log lines through logCount(), so the level has to let those lines
    // through.
    Config::setLogLevel(Config::LogLevel::debug);
  }

  // When each push-pull request arrived.
  std::vector<Clock::time_point> arrivals() const {
    // Keeps the order of the service's own record, so the difference of two neighbours is the time
    // the worker waited plus one request's round trip.
    std::vector<Clock::time_point> out;
    for (const auto& request : service_->requests()) {
      if (request.target.find(PATH_FOR_PUSHPULL) != std::string::npos) {
        out.push_back(request.arrival);
      }
    }
    return out;
  }
  // The count is a total since the service started, not a number of new requests. Callers that
  // want the next request read pushPullCount() first and add 1.
  bool waitForPushPulls(std::size_t count, std::chrono::milliseconds timeout) const {
    return waitUntil([&] { return pushPullCount() >= count; }, timeout);
  }
};

TEST_F(AutoSyncTest, FailuresBackOffOneThreeNineThenTheCeilingAndWritesOrSignsCutItToOneUnit) {
  Config::setMaxBackOffDelay(10);
  constexpr auto kUnit = 200ms;
  const double unit = seconds(kUnit);
  enum class Stream { NOTHING, WRITES, SIGNS };
  const struct {
    const char* name;
    Stream stream;  // what the application and the service do all along
  } cases[] = {
      {"nothing but the unsent write", Stream::NOTHING},
      {"a write every 10 ms", Stream::WRITES},
      {"a sign of the service every 10 ms", Stream::SIGNS},
  };
  int round = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    service_->setFault(Fault::NONE);
    const std::size_t before = pushPullCount();
    std::atomic<int> refusals{0};
    auto c = client("backoff-" + std::to_string(round++), network::AuthenticatedHttp::DEFAULT_TIMEOUT_MS,
                    kWorkspace, userA([&](AuthenticationResult) { ++refusals; }));
    auto counter = c->get<IntCounter>("n");
    ASSERT_TRUE(counter->create(Permission::READ_WRITE));
    service_->setFault(Fault::UNAUTHORIZED);

    Running running(*c, AutoSyncOption(true), kUnit);
    std::atomic<bool> streaming{true};
    std::thread stream([&] {
      while (streaming.load()) {
        if (k.stream == Stream::WRITES) counter->increase(1);
        if (k.stream == Stream::SIGNS) running.autoSync->serviceReachable();
        std::this_thread::sleep_for(10ms);
      }
    });
    const bool arrived = waitForPushPulls(before + 6, 20s);
    streaming = false;
    stream.join();
    ASSERT_TRUE(arrived);
    auto times = arrivals();
    times.erase(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(before));
    times.resize(6);
    std::vector<double> waits;
    for (std::size_t i = 1; i < times.size(); ++i) {
      waits.push_back(seconds(times[i] - times[i - 1]) / unit);
    }
    if (k.stream == Stream::NOTHING) {
      // 1, 3, 9, 10, 10 units.
      EXPECT_GT(waits[1] / waits[0], 2.0) << waits[0] << " " << waits[1];
      EXPECT_LT(waits[1] / waits[0], 4.0);
      EXPECT_GT(waits[2] / waits[1], 2.0) << waits[1] << " " << waits[2];
      EXPECT_LT(waits[2] / waits[1], 4.0);
      EXPECT_GT(waits[3] / waits[2], 0.9) << waits[2] << " " << waits[3];
      EXPECT_LT(waits[3] / waits[2], 1.5);  // capped: 27 would be three times 9
      EXPECT_GT(waits[4] / waits[3], 0.8) << waits[3] << " " << waits[4];
      EXPECT_LT(waits[4] / waits[3], 1.25);
      EXPECT_EQ(running.autoSync->getBackOff(), 10);
      EXPECT_EQ(logCount("failed 5 times"), 1);
    } else {
      // One request a unit, however fast the stream: never sooner.
      for (const double wait : waits) {
        EXPECT_GT(wait, 0.95);
        EXPECT_LT(wait, 2.5);
      }
    }
    running.autoSync->close();
    // One refusal callback per request.
    EXPECT_EQ(static_cast<std::size_t>(refusals.load()), pushPullCount() - before);
  }
}

TEST_F(AutoSyncTest, TheBackOffOutlastsAReturnToWaitingAndAWriteAfterRecoveryGoesWithinAUnit) {
  constexpr auto kUnit = 200ms;
  const double unit = seconds(kUnit);
  auto c = client("outlast");
  auto first = c->get<IntCounter>("first");
  ASSERT_TRUE(first->create(Permission::READ_WRITE));
  service_->setFault(Fault::UNAVAILABLE);
  Running running(*c, AutoSyncOption(true), kUnit);
  ASSERT_TRUE(waitForPushPulls(2, 10s));  // failed twice: the next wait is 3 units
  first->getImpl()->close();              // nothing to send any more
  ASSERT_TRUE(waitUntil([&] { return logCount("stops because there is no change") > 0; }, 10s));
  EXPECT_EQ(running.autoSync->getBackOff(), 3);

  // A write long after the last attempt goes at once, and its failure grows
  // the back-off that survived the wait: 9, not 1.
  auto second = c->get<IntCounter>("second");
  const auto changed = Clock::now();
  ASSERT_TRUE(second->create(Permission::READ_WRITE));
  ASSERT_TRUE(waitForPushPulls(3, 10s));
  EXPECT_LT(seconds(arrivals().back() - changed) / unit, 1.0);
  ASSERT_TRUE(waitUntil([&] { return running.autoSync->getBackOff() == 9; }, 5s));

  // The service is back: a write goes one unit after the last attempt, not
  // nine, and succeeds.
  service_->setFault(Fault::NONE);
  second->increase(1);
  ASSERT_TRUE(waitForPushPulls(4, 10s));
  const auto times = arrivals();
  const double wait = seconds(times[3] - times[2]) / unit;
  EXPECT_GT(wait, 0.95);
  EXPECT_LT(wait, 3.0);
  ASSERT_TRUE(waitUntil([&] { return running.autoSync->getBackOff() == 0; }, 5s));
  EXPECT_FALSE(c->pushPull->hasUpdate());
}

TEST_F(AutoSyncTest, ASignOfTheServiceEndsALongWaitAndStartsTheBackOffAgain) {
  constexpr auto kUnit = 100ms;
  const double unit = seconds(kUnit);
  auto c = client("sign");
  ASSERT_TRUE(c->get<IntCounter>("n")->create(Permission::READ_WRITE));
  service_->setFault(Fault::UNAVAILABLE);
  Running running(*c, AutoSyncOption(true), kUnit);
  // Failed after 0, 1, 3 and 9 units: the next wait is 27.
  ASSERT_TRUE(waitUntil([&] { return logCount("waits 27 seconds") == 1; }, 10s));
  std::this_thread::sleep_for(3 * kUnit);
  const std::size_t before = pushPullCount();
  const auto signalled = Clock::now();
  running.autoSync->serviceReachable();
  ASSERT_TRUE(waitForPushPulls(before + 1, 10s));
  EXPECT_LT(seconds(arrivals().back() - signalled) / unit, 3.0);  // 24 units were left
  // Refused again: the back-off grows from nothing, not from 27.
  ASSERT_TRUE(waitUntil([&] { return logCount("waits 1 seconds") == 2; }, 5s));
  EXPECT_EQ(running.autoSync->getBackOff(), 1);
}

TEST_F(AutoSyncTest, ARequestThatTheCapSplitIsFollowedAtOnce) {
  Config::setLogLevel(Config::LogLevel::debug);
  const TypeInfo text = Variable<std::string>("prototype").getImpl()->getTypeInfo();
  auto c = clientOfItsOwn("split");
  // Position 0 has no news; the unit at position 1 alone is past the cap,
  // so the first request goes out empty and the unit leads the next one.
  auto quiet = c->get<BaseVariable>("a", text);
  auto big = c->get<BaseVariable>("b", text);
  ASSERT_TRUE(quiet->create(Permission::READ_WRITE));
  ASSERT_TRUE(big->create(Permission::READ_WRITE));
  ASSERT_EQ(c->syncAndWait(), SyncResult::OK);
  ExtendedConfig::setMaxPushPullSize(1000);
  Datatype::ErrorCode code = Datatype::OK;
  big->set(Value(std::string(1200, 'x')), code);
  ASSERT_EQ(code, Datatype::OK);

  constexpr auto kUnit = 2s;
  const std::size_t before = pushPullCount();
  Running running(*c, AutoSyncOption(true), kUnit);
  ASSERT_TRUE(waitForPushPulls(before + 2, 10s));
  const auto requests = pushPullRequests();
  EXPECT_TRUE(requests[before]->getOperationQueuePacks().empty());
  EXPECT_EQ(requests[before + 1]->getOperationQueuePacks().size(), 1u);
  const auto times = arrivals();
  EXPECT_LT(seconds(times[before + 1] - times[before]) / seconds(kUnit), 0.25);
  EXPECT_TRUE(waitUntil([&] { return !c->pushPull->hasUpdate(); }, 5s));
  EXPECT_EQ(running.autoSync->getBackOff(), 0);
  ExtendedConfig::setMaxPushPullSize(10485760);
}

TEST_F(AutoSyncTest, WakesOnLocalWritesGathersThemAndIsQuietOtherwise) {
  auto c = client("quiet");
  auto counter = attachedCounter(*c, "n");
  AutoSyncOption option(true);
  // Much longer than the 10 ms between the two writes below, so both fall into one gathering
  // period.
  option.setAccumulationDelay(300);
  Running running(*c, option, 200ms);
  running.autoSync->start();  // a running worker is left alone, not waited for
  // The counter is already attached, so the requests that took are part of this base and the
  // checks below look only at what comes after it.
  const std::size_t synced = pushPullCount();

  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(pushPullCount(), synced);
  counter->increase(1);
  std::this_thread::sleep_for(10ms);
  counter->increase(2);
  ASSERT_TRUE(waitForPushPulls(synced + 1, 10s));
  // Long enough for a second gathering period of 300 ms to run out, so a request sent separately
  // for the second write would be counted here.
  std::this_thread::sleep_for(800ms);
  ASSERT_EQ(pushPullCount(), synced + 1);
  const auto one = pushPullRequests().back()->getOperationQueuePacks();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one.front().getOperationQueue().size(), 2u);  // both writes in one request

  counter->increase(3);
  ASSERT_TRUE(waitForPushPulls(synced + 2, 10s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(pushPullCount(), synced + 2);
  // With no update left the worker has no reason to send again; a leftover would mean the answer
  // was not taken in fully.
  EXPECT_FALSE(c->pushPull->hasUpdate());
}

// Both cases leave the client with an update that no answer can settle. The worker must then space
// out its requests although each one is answered, while a real local change still gets through.
TEST_F(AutoSyncTest, AnswersThatMoveNothingDoNotSpin) {
  const struct {
    const char* name;
    std::function<void(ClientSession&, const std::string& workspace)> arrange;
  } cases[] = {
      {"an unknown error code on an attaching datatype",
       [this](ClientSession& c, const std::string& workspace) {
         // The error is injected for every request, so "ghost" never finishes attaching and stays
         // pending through the whole round.
         service_->withModel([&](ServiceModel& model) {
           model.injectError(workspace, "ghost", -99, 0, false,
                             tesslet_sync_service::kEveryRequest);
           return 0;
         });
         ASSERT_TRUE(c.get<IntCounter>("ghost")->attach());
       }},
      {"a pushed check point the service never reaches",
       [](ClientSession& c, const std::string&) {
         const DatatypeImpl* impl = c.manager().getDatatypeMap().find("other").getImpl();
         // The pack carries no operations, only a check point of 2 to the 40th, far beyond
         // anything this short test produces. It goes straight to the session's push handler, as
         // if the service had pushed it, and leaves the client believing there is more to fetch.
         const OperationQueuePack unit(impl->getUuid(), "",
                                       static_cast<std::int8_t>(impl->getTypeNum()),
                                       impl->getOpId().getEpoch(), OperationQueue(),
                                       CheckPoint(1LL << 40, 0), impl->getTypeInfo(), 0);
         const auto pushed = c.session->handle().getServerPushHandler()(
             std::make_shared<ServerPushOnly>(0, std::vector<OperationQueuePack>{unit}));
         ASSERT_EQ(pushed.size(), 1u);
       }},
  };
  int round = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A workspace for each round keeps the injected error and the stored datatypes of one case out
    // of the next.
    const std::string workspace = "still-" + std::to_string(round++);
    auto c = clientOfItsOwn(workspace);
    auto other = attachedCounter(*c, "other");
    Running running(*c, AutoSyncOption(true), 250ms);
    const std::size_t before = pushPullCount();
    k.arrange(*c, workspace);
    // Answered at once, then after 1, 3 and 9 units: in 10 units, three.
    std::this_thread::sleep_for(2500ms);
    // With a unit of 250 ms the 2500 ms are 10 units. Requests go out at about 0, 1 and 4 units
    // and the next is due at 13, hence three; the range of 2 to 5 allows for timing, while a
    // spinning worker would send far more.
    const std::size_t still = pushPullCount() - before;
    EXPECT_GE(still, 2u);
    EXPECT_LE(still, 5u);
    // The update is still pending, so the low count comes from the back-off and not from having
    // nothing to do.
    EXPECT_TRUE(c->pushPull->hasUpdate());

    // The service answers, so a local change does not wait for the back-off.
    ASSERT_GE(running.autoSync->getBackOff(), 9);
    // Used below as an index too: with this many requests before the write, arrivals()[now] is the
    // first one after it.
    const std::size_t now = pushPullCount();
    other->increase(1);
    const auto changed = Clock::now();
    ASSERT_TRUE(waitForPushPulls(now + 1, 10s));
    EXPECT_LT(seconds(arrivals()[now] - changed), 1.5);  // the wait was 9 units or more
    // The check point's sequence number catching up with the operation id's means that the service
    // has confirmed the last local operation. It is polled because the request's arrival comes
    // before its answer is applied.
    EXPECT_TRUE(waitUntil(
        [&] {
          const DatatypeImpl* impl = other->getImpl();
          return impl->getCheckPoint().getSequenceNum() == impl->getOpId().getSequenceNum();
        },
        5s));
  }
}

// Both callbacks throw on purpose. The exception must end in the log, and the sync itself must go
// on and report OK.
TEST_F(AutoSyncTest, CallbacksRunAroundEachRequestAndNoneStartsAfterClose) {
  auto c = client("callbacks");
  auto counter = attachedCounter(*c, "n");
  AutoSyncOption option(true);
  Running running(*c, option, 200ms);
  std::atomic<int> pre{0};
  std::atomic<int> post{0};
  std::atomic<int> lastResult{0};
  std::atomic<long long> elapsed{-1};
  // Set on the application's copy while the worker runs.
  option.setPreSyncCallback([&](const PreSyncParam&) {
    ++pre;
    // A std::exception is logged with its text, while the int thrown by the post-sync callback has
    // none to show; the two log checks below differ accordingly.
    throw std::runtime_error("pre broke");
  });
  option.setPostSyncCallback([&](const PostSyncParam& param) {
    lastResult = static_cast<int>(param.getResult());
    elapsed = param.getElapsedTime();
    // Raised last, so that once the test sees post at 1 the result and the elapsed time are
    // already stored.
    ++post;
    throw 7;
  });
  service_->setReplyDelay(100ms);
  counter->increase(1);
  ASSERT_TRUE(waitUntil([&] { return post.load() == 1; }, 10s));
  EXPECT_EQ(pre.load(), 1);
  EXPECT_EQ(lastResult.load(), static_cast<int>(SyncResult::OK));
  // The reply is held back for 100 ms, which the measured time must include; 10 ms are left for
  // clock differences.
  EXPECT_GE(elapsed.load(), 90);
  EXPECT_TRUE(
      waitUntil([&] { return logCount("the pre-sync callback threw: pre broke") == 1; }, 5s));
  EXPECT_TRUE(waitUntil([&] { return logCount("the post-sync callback threw") == 1; }, 5s));

  // A request in flight when closing: its post-sync callback never starts.
  service_->setReplyDelay(600ms);
  const std::size_t before = pushPullCount();
  counter->increase(1);
  ASSERT_TRUE(waitForPushPulls(before + 1, 10s));
  // The request has reached the service but its answer is held back for 600 ms, so the close falls
  // between the two callbacks: pre goes to 2 and post stays at 1.
  running.autoSync->close();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(pre.load(), 2);
  EXPECT_EQ(post.load(), 1);
}

// The 60 second gathering delay and the 60 second unit are far above the 5 second limit, so a
// close() that sat out the wait would fail. The first case has no end to its wait at all unless
// something wakes the worker.
TEST_F(AutoSyncTest, CloseReturnsPromptlyFromEveryWaitAndStartAfterCloseDoesNothing) {
  const struct {
    const char* name;
    int accumulationMs;
    std::chrono::milliseconds unit;
    Fault fault;
  } cases[] = {
      {"waiting for a change", 20, 200ms, Fault::NONE},
      {"gathering changes", 60000, 200ms, Fault::NONE},
      {"backing off", 20, 60s, Fault::UNAVAILABLE},
  };
  int round = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = clientOfItsOwn("close-" + std::to_string(round++));
    auto counter = attachedCounter(*c, "n");
    AutoSyncOption option(true);
    option.setAccumulationDelay(k.accumulationMs);
    Running running(*c, option, k.unit);
    service_->setFault(k.fault);
    const std::size_t before = pushPullCount();
    if (k.fault != Fault::NONE) {
      counter->increase(1);
      // The request must have reached the service before the close, or the worker would still be
      // gathering instead of heading for its back-off.
      ASSERT_TRUE(waitForPushPulls(before + 1, 10s));
    } else if (k.accumulationMs > 1000) {
      // No request is awaited here: it would be due only after the 60 second delay, and the write
      // alone starts the gathering.
      counter->increase(1);
    }
    // Gives the worker time to settle into the wait that the case is about.
    std::this_thread::sleep_for(200ms);
    const auto closing = Clock::now();
    running.autoSync->close();
    EXPECT_LT(seconds(Clock::now() - closing), 5.0);

    // Lifted so that the fault does not carry over into the next round, which uses the same
    // service.
    service_->setFault(Fault::NONE);
    const std::size_t closed = pushPullCount();
    running.autoSync->start();
    counter->increase(1);
    // In the first case this is many times the 20 ms gathering delay, so a worker brought back by
    // start() would have sent the write by now.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(pushPullCount(), closed);
  }
}

// An option is a handle to a shared record, which is what lets an application change a running
// worker's settings through its own copy. A PostSyncParam holds values of its own.
TEST(AutoSyncOptionTest, CopiesShareOneRecordAndParametersOwnTheirs) {
  AutoSyncOption option(true);
  EXPECT_TRUE(option.isEnabled());
  EXPECT_FALSE(AutoSyncOption(false).isEnabled());
  EXPECT_EQ(option.getAccumulationDelay(), 20);
  EXPECT_FALSE(option.getPreSyncCallback());
  AutoSyncOption copy = option;
  // A negative delay is stored as given: the option does not check or limit it.
  copy.setAccumulationDelay(-5);
  int calls = 0;
  copy.setPostSyncCallback([&](const PostSyncParam&) { ++calls; });
  EXPECT_EQ(option.getAccumulationDelay(), -5);
  ASSERT_TRUE(option.getPostSyncCallback());
  option.getPostSyncCallback()(PostSyncParam(SyncResult::OK, 1));
  EXPECT_EQ(calls, 1);

  // Indexed by the numeric result, with 0 and 6 both reading UNKNOWN. The comparison is exact, so
  // the odd capitals of "APPLY_fAILED" are part of what is checked.
  const char* texts[] = {"UNKNOWN",      "OK",           "TIMEOUT", "SYNC_FAILED",
                         "UNAUTHORIZED", "APPLY_fAILED", "UNKNOWN"};
  for (int value = 0; value <= 6; ++value) {
    EXPECT_STREQ(PostSyncParam(static_cast<SyncResult>(value), 0).getResultAsString(),
                 texts[value]);
  }
  PostSyncParam first(SyncResult::TIMEOUT, 12);
  PostSyncParam second = first;
  // Assigning to the first must not reach the copy taken before it, which keeps TIMEOUT and 12.
  first = PostSyncParam(SyncResult::OK, 3);
  EXPECT_EQ(second.getResult(), SyncResult::TIMEOUT);
  EXPECT_EQ(second.getElapsedTime(), 12);
  EXPECT_EQ(first.getElapsedTime(), 3);
}

}  // namespace
}  // namespace tesslet
