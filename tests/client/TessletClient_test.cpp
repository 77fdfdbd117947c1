// TessletClient against the test sync service over real HTTP and the TLS
// push endpoint: registration and its failures (shared attempts, refusals,
// time-outs, a throwing exchange, a failed store), opening a registered
// client, sync and its refusals, automatic sync and the push channel set
// before and after registration, activation replies, authentication
// changes, key checks of getDatatype, close in every state and from the
// library's own callback threads, close while the application holds what
// its open callback needs, a burst of open callbacks on one thread, a
// forEach function that asks for a datatype while a reply for its map waits
// (the possible hangs in a child with a deadline), and callbacks that throw.
#include <gtest/gtest.h>

#include <tesslet/BaseMap.h>
#include <tesslet/IntCounter.h>
#include <tesslet/TessletClient.h>
#include <tesslet/TessletManager.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/Protocol.h"
#include "core/ConfigImpl.h"
#include "core/Hash.h"
#include "storage/Database.h"
#include "storage/DatabaseQueue.h"
#include "support/ClientFixture.h"
#include "support/Eventually.h"
#include "support/Watchdog.h"

namespace tesslet {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using tesslet_sync_service::Fault;
using tesslet_sync_service::ServiceModel;
using tesslet_test::childFailure;
using tesslet_test::eventually;
using tesslet_test::expectFinishesInChild;

// The longest a test waits for a future. A wait ends as soon as the value is set, so the full 20
// seconds pass just when something is stuck.
constexpr auto kWait = seconds(20);

// Waits for a result without taking it, so the caller can still call get() afterwards. A time-out
// gives false, and ASSERT_TRUE(ready(...)) then ends the test where a plain get() would block for
// good.
template <typename T>
bool ready(const std::future<T>& future) {
  return future.wait_for(kWait) == std::future_status::ready;
}
// The same for the shared futures that open() returns. Template deduction does not convert one
// future type into the other, so both overloads are needed.
template <typename T>
bool ready(const std::shared_future<T>& future) {
  return future.wait_for(kWait) == std::future_status::ready;
}

// Helpers that look at a client from two sides: its record in memory and its record on disk. The
// registration tests compare the two, because a number held in just one of them would be lost or
// wrong after the next load.
class TessletClientTest : public tesslet_test::ClientFixture {
 protected:
  // The record of the client as its file holds it now.
  std::unique_ptr<Client> stored(const std::string& name) {
    // The storage is looked up by the hash of the name together with a password built from it,
    // "password-known" for the client "known". Null means that no storage could be had.
    StorageErrorCode error;
    auto storage = storage::getClientStorage(util::hash(name), "password-" + name, error);
    if (!storage) return nullptr;
    int code = kDbOk;
    return storage->loadClient(name, code);
  }
  // Runs SQL on the client's open file.
  int exec(const std::string& name, const std::string& sql) {
    // Goes through the storage's queue. The result is written by reference from inside the lambda
    // and read after inDatabase returns; -1 remains if the lambda never ran.
    StorageErrorCode error;
    auto storage = storage::getClientStorage(util::hash(name), "password-" + name, error);
    int rc = -1;
    storage->getQueue()->inDatabase([&](Database& db) { rc = db.execute(sql); });
    return rc;
  }
  // Reads the number in memory; stored() reads the one in the file.
  static int numberOf(const std::shared_ptr<TessletClient>& c) {
    return c->getImpl().getClientRecord().getNum();
  }
  // A registered client closed and loaded again: registered and Offline.
  std::shared_ptr<TessletClient> reloaded(const std::string& name) {
    // The order matters: close() takes the name out of the registry, so that client(name) loads
    // the record from disk and does not find the old object. The registration in here sends a
    // create request, so a test that counts requests takes its baseline after this call.
    auto first = openClient(name);
    first->close();
    forget(first);
    return client(name);
  }
  // Gets the counter but does not create it, since some tests need create() to fail or to happen
  // later. A wrong code is a non-fatal failure, and the caller still receives the pointer.
  static std::shared_ptr<IntCounter> counter(const std::shared_ptr<TessletClient>& c,
                                             const std::string& key) {
    Datatype::ErrorCode code = Datatype::OK;
    auto made = IntCounter::getInstance(c, key, code);
    EXPECT_EQ(code, Datatype::OK);
    return made;
  }
  // A counter with news for the service: created, then increased.
  static std::shared_ptr<IntCounter> written(const std::shared_ptr<TessletClient>& c,
                                             const std::string& key) {
    // Needs a key this client has not used yet: increase(1) gives 1 just on a counter that stood
    // at 0. It leaves two operations to send, the Create and one increase, which later operation
    // counts rely on.
    auto made = counter(c, key);
    EXPECT_TRUE(made->create(Permission::READ_WRITE));
    EXPECT_EQ(made->increase(1), 1);
    return made;
  }
};

// ---- Registration ------------------------------------------------------------------

TEST_F(TessletClientTest, RegistrationStoresTheNumberAndOwnerAndGoesOnline) {
  service_->withModel([](ServiceModel& model) {
    model.setNextClientNumber(kWorkspace, 0x1000001);  // decimal and hex differ
    return 0;
  });
  auto c = client("registers");
  EXPECT_EQ(numberOf(c), ClientId::CLIENT_NUM_NOT_ASSIGNED);
  EXPECT_EQ(c->getState(), ClientState::Offline);

  EXPECT_EQ(c->openAndWait(), ClientResult::OK);
  EXPECT_EQ(numberOf(c), 0x1000001);
  EXPECT_EQ(c->getImpl().getClientRecord().getOwner(), UUID(tesslet_test::kUserA.data()));
  EXPECT_EQ(c->getImpl().getUserUuid(), UUID(tesslet_test::kUserA.data()));
  EXPECT_EQ(c->getState(), ClientState::Online);
  EXPECT_EQ(c->getStateAsString(), "Online");
  // The line prints the number in decimal and then in hex without a prefix: 0x1000001 is 16777217.
  // With a small number such as 7 both would read the same, and swapped formats would go
  // unnoticed.
  EXPECT_EQ(logCount("registers has been authorized. client number is 16777217(1000001)"), 1);
  // Read back from the file, since a later load of this name depends on what was stored and not on
  // the object in memory.
  const auto record = stored("registers");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->getNum(), 0x1000001);
  EXPECT_EQ(record->getOwner(), UUID(tesslet_test::kUserA.data()));
  // What the service received: the client's own UUID, sync type 2, system info.
  const auto request = service_->lastCreateRequest();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->clientUuid, c->getImpl().getClientRecord().getUuid().getBytes());
}

TEST_F(TessletClientTest, TwoOpensShareOneAttemptAndAFailedOneIsRetriedByTheNextOpen) {
  // The failure callback of a 401 runs after the attempt released the client
  // lock and before its result is set: a second open() then shares it.
  std::promise<void> inCallback;
  // Keeps the failure callback, and with it the first attempt, from finishing until the second
  // open() has been made. The callback's own wait is bounded by kWait, so it cannot block its
  // thread for good.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> failures{0};
  auto c = client("shares", oauth([&, released](AuthenticationResult) {
    // Just the first failure blocks and signals; a second set_value on the same promise would
    // throw. The count still goes up, so the check at the end can tell that one attempt meant one
    // callback.
    if (++failures != 1) return;
    inCallback.set_value();
    released.wait_for(kWait);
  }));
  service_->setFault(Fault::UNAUTHORIZED);
  const std::shared_future<ClientResult> first = c->open();
  ASSERT_TRUE(ready(inCallback.get_future()));
  // Must come after the callback has started and before release is set. Were the callback released
  // first, the first attempt could be over by now, and this open() would send a second request in
  // place of sharing the first.
  const std::shared_future<ClientResult> second = c->open();
  release.set_value();
  ASSERT_TRUE(ready(first));
  ASSERT_TRUE(ready(second));
  EXPECT_EQ(first.get(), ClientResult::NETWORK_ERROR);
  EXPECT_EQ(second.get(), ClientResult::NETWORK_ERROR);
  EXPECT_EQ(requestsTo(PATH_FOR_CLIENT_CREATE), 1u);
  EXPECT_EQ(logCount("[shares] attempts open while open is in progress"), 1);
  EXPECT_EQ(numberOf(c), ClientId::CLIENT_NUM_NOT_ASSIGNED);
  EXPECT_EQ(c->getState(), ClientState::Offline);

  service_->setFault(Fault::NONE);
  EXPECT_EQ(c->openAndWait(), ClientResult::OK);
  // The failed attempt is not kept: this open sent a request of its own, the second in total. The
  // failure count stays at 1 because this one succeeded.
  EXPECT_EQ(requestsTo(PATH_FOR_CLIENT_CREATE), 2u);
  EXPECT_EQ(failures.load(), 1);
}

TEST_F(TessletClientTest, FailedRegistrationsLeaveTheClientUnregisteredUntilTheNextOpen) {
  // One way for a registration to fail. The first four cases keep the result at 1, so the fault in
  // the transport or the reply is the sole cause. The last two have no fault and let the service
  // itself refuse: -102 comes out as OWNER_NOT_MATCHED and 0 as INVALID_SYNC_AGENT.
  struct Case {
    const char* name;
    Fault fault;
    std::int8_t registrationResult;  // 1: the service registers
    ClientResult expected;
  };
  const Case cases[] = {
      {"garbage", Fault::GARBAGE, 1, ClientResult::NETWORK_ERROR},
      {"empty", Fault::EMPTY_OK, 1, ClientResult::NETWORK_ERROR},
      {"wrong-kind", Fault::WRONG_KIND, 1, ClientResult::NETWORK_ERROR},
      {"internal", Fault::INTERNAL_ERROR, 1, ClientResult::NETWORK_ERROR},
      {"owner", Fault::NONE, -102, ClientResult::OWNER_NOT_MATCHED},
      {"agent", Fault::NONE, 0, ClientResult::INVALID_SYNC_AGENT},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    // A client of its own for each case, so that a number stored by the successful open at the end
    // of one case cannot hide a failure in the next.
    auto c = client(each.name);
    service_->setFault(each.fault);
    service_->withModel([&](ServiceModel& model) {
      model.setRegistrationResult(kWorkspace, each.registrationResult);
      return 0;
    });
    EXPECT_EQ(c->openAndWait(), each.expected);
    EXPECT_EQ(numberOf(c), ClientId::CLIENT_NUM_NOT_ASSIGNED);
    EXPECT_EQ(stored(each.name)->getNum(), ClientId::CLIENT_NUM_NOT_ASSIGNED);
    EXPECT_EQ(c->getState(), ClientState::Offline);

    // With both settings back to normal the same object must register, which shows that the
    // failure left nothing behind that blocks a retry.
    service_->setFault(Fault::NONE);
    service_->withModel([](ServiceModel& model) {
      model.setRegistrationResult(kWorkspace, 1);
      return 0;
    });
    EXPECT_EQ(c->openAndWait(), ClientResult::OK);
  }
  // Counted over the whole loop: one line for each refusal also means that the four transport
  // cases logged neither.
  EXPECT_EQ(logCount("] OWNER_NOT_MATCHED"), 1);
  EXPECT_EQ(logCount("] INVALID_SYNC_AGENT"), 1);
}

TEST_F(TessletClientTest, ARegistrationThatTimesOutIsANetworkError) {
  TessletClientTiming timing;
  // Short, so that the unanswered request gives up after 0.3 seconds, far inside the test's own
  // limits.
  timing.requestTimeoutMs = 300;
  auto c = clientWithTiming("times-out", timing);
  service_->setFault(Fault::NO_ANSWER);
  EXPECT_EQ(c->openAndWait(), ClientResult::NETWORK_ERROR);
  EXPECT_EQ(numberOf(c), ClientId::CLIENT_NUM_NOT_ASSIGNED);
}

TEST_F(TessletClientTest, AnExchangeThatThrowsIsANetworkErrorForEveryKindOfOpen) {
  auto c = client("throws");
  // Replaced after the client was made, so it is the open that meets the exception. It is thrown
  // while the address is being built, before anything is sent, which is why the service counts no
  // create request below.
  configRecord().httpUrlBuilder = [](const std::string&, const std::string&,
                                     const std::string&) -> std::string {
    throw std::runtime_error("no address today");
  };
  EXPECT_EQ(c->openAndWait(), ClientResult::NETWORK_ERROR);
  std::promise<ClientResult> heard;
  // The overload with a callback must report the same failure through its callback, and the
  // exception must not escape on the thread that runs the attempt.
  c->open([&](ClientResult result) { heard.set_value(result); });
  auto result = heard.get_future();
  ASSERT_TRUE(ready(result));
  EXPECT_EQ(result.get(), ClientResult::NETWORK_ERROR);
  EXPECT_EQ(requestsTo(PATH_FOR_CLIENT_CREATE), 0u);
  EXPECT_GE(logCount("registration failed: no address today"), 2);
}

TEST_F(TessletClientTest, AFailedStoreOfTheNumberPutsItBack) {
  service_->withModel([](ServiceModel& model) {
    model.setNextClientNumber(kWorkspace, 7);
    return 0;
  });
  auto c = client("store-fails");
  // The trigger makes UPDATE statements on the client table fail while reads still work. The
  // service therefore grants number 7, and it is the store of that number that fails. It is set
  // after client() has made the file, since the table must exist.
  ASSERT_EQ(exec("store-fails",
                 "CREATE TRIGGER refuse BEFORE UPDATE ON client BEGIN SELECT RAISE(ABORT, 'no'); "
                 "END"),
            kDbOk);
  EXPECT_EQ(c->openAndWait(), ClientResult::DATABASE_ERROR);
  // The rollback is logged as from 7 to the unassigned value, -2147483648, which is -80000000 in
  // signed hex. The checks after it confirm that memory and file both hold that value again.
  EXPECT_EQ(logCount("store-fails has has failed to update database. rollback client number "
                     "from 7(7) to -2147483648(-80000000)"),
            1);
  EXPECT_EQ(numberOf(c), ClientId::CLIENT_NUM_NOT_ASSIGNED);
  EXPECT_EQ(stored("store-fails")->getNum(), ClientId::CLIENT_NUM_NOT_ASSIGNED);
  EXPECT_EQ(c->getState(), ClientState::Offline);

  ASSERT_EQ(exec("store-fails", "DROP TRIGGER refuse"), kDbOk);
  EXPECT_EQ(c->openAndWait(), ClientResult::OK);
  // Compared with the number in memory and not with 7, so the test does not depend on which number
  // the second registration is given.
  EXPECT_EQ(stored("store-fails")->getNum(), numberOf(c));
}

TEST_F(TessletClientTest, ARegisteredClientOpensWithoutARequest) {
  auto c = reloaded("known");
  EXPECT_EQ(logCount("Found client 'known' on Disk"), 1);
  // Taken after reloaded(), whose own registration has already reached the service. The equal
  // count at the end then shows that neither open sent anything.
  const std::size_t requests = service_->requestCount();
  EXPECT_EQ(c->getState(), ClientState::Offline);
  const auto first = c->open();
  // A wait of zero seconds just asks for the status: the future must already be set when open()
  // returns, with no thread left to wait for.
  EXPECT_EQ(first.wait_for(seconds(0)), std::future_status::ready);
  EXPECT_EQ(first.get(), ClientResult::OK);
  EXPECT_EQ(c->getState(), ClientState::Online);
  EXPECT_EQ(logCount("[known] client already authorized but open is called initially"), 1);
  EXPECT_EQ(c->openAndWait(), ClientResult::OK);
  EXPECT_EQ(logCount("[known] client already authorized"), 2);  // the line above, and this one
  EXPECT_EQ(service_->requestCount(), requests);
}

TEST_F(TessletClientTest, OpenWithACallback) {
  auto c = client("callbacks");
  // An empty callback still opens.
  c->open(nullptr);
  // With an empty callback there is no result to wait on, so the state is polled.
  EXPECT_TRUE(eventually([&] { return c->getState() == ClientState::Online; }));
  // A callback may open again from inside itself; the callbacks run in order.
  std::promise<ClientResult> inner;
  std::promise<std::thread::id> outerThread;
  // The copy of c lets the callback call open() on its own client. The promises are captured by
  // reference, which holds because the test does not go on until the inner callback has set its
  // value.
  c->open([&, c](ClientResult result) {
    EXPECT_EQ(result, ClientResult::OK);
    outerThread.set_value(std::this_thread::get_id());
    c->open([&](ClientResult again) { inner.set_value(again); });
  });
  auto done = inner.get_future();
  ASSERT_TRUE(ready(done));
  EXPECT_EQ(done.get(), ClientResult::OK);
  // The callback runs on another thread than the one that called open(). The inner open found the
  // client registered, so the create count stays at 1.
  EXPECT_NE(outerThread.get_future().get(), std::this_thread::get_id());
  EXPECT_EQ(requestsTo(PATH_FOR_CLIENT_CREATE), 1u);
}

TEST_F(TessletClientTest, TheLastHandleMayGoOnTheOpenCallbackThread) {
  // The destructor's log line, looked for at the end, is expected at this level.
  Config::setLogLevel(Config::LogLevel::trace);
  std::weak_ptr<TessletClient> weak;
  std::promise<void> called;
  {
    auto c = clientWithTiming("last-handle", TessletClientTiming());
    weak = c;
    // Drops the fixture's hold on the client, so that the copy in the callback and the local c are
    // the handles left on the test's side.
    forget(c);
    // The lambda is mutable because a captured copy is const otherwise and could not be reset.
    c->open([c, &called](ClientResult) mutable {
      c.reset();  // the client now goes with this thread
      called.set_value();
    });
  }
  ASSERT_TRUE(ready(called.get_future()));
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
  // A weak pointer expires once the last handle is gone, which is before the destructor has
  // finished. The log line shows that the destructor really ran, on whichever thread let go last.
  EXPECT_TRUE(eventually([&] { return logCount("TessletClient::Impl::dtor()") == 1; }));
}

TEST_F(TessletClientTest, CloseDoesNotWaitForTheOpenCallback) {
  // The application closes while it holds a lock its open callback needs.
  expectFinishesInChild([&] {
    auto c = client("callback-lock");
    std::mutex application;
    std::promise<ClientResult> called;
    {
      // Held across both open() and close(). The callback needs the same mutex and can finish just
      // after this block ends, so a close() that waited for the callback would never return.
      std::lock_guard<std::mutex> held(application);
      c->open([&](ClientResult result) {
        std::lock_guard<std::mutex> wait(application);
        called.set_value(result);
      });
      c->close();
    }
    auto result = called.get_future();
    if (!ready(result)) return childFailure(1, "the callback was not called");
    const ClientResult value = result.get();  // the open may have lost the race with close
    if (value != ClientResult::OK && value != ClientResult::CLIENT_CLOSED) {
      return childFailure(2, "the callback's result");
    }
    return 0;
  });
}

// On Linux /proc/self/task has one entry for each thread of the process, so counting the entries
// counts the threads.
std::size_t threadCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

TEST_F(TessletClientTest, ABurstOfOpenCallbacksRunsOnOneThreadInCallOrder) {
  if (!std::filesystem::exists("/proc/self/task")) GTEST_SKIP() << "no /proc/self/task";
  auto c = client("burst");
  constexpr int kCalls = 200;
  std::mutex lock;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::promise<void> release;  // the first callback holds the others back
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> last;
  // Taken once the client exists, so that threads started with it are not charged to the burst.
  const std::size_t before = threadCount();
  for (int i = 0; i < kCalls; ++i) {
    // i is copied because the callbacks run after the loop has moved on; a reference would show
    // them a later value.
    c->open([&, i, released](ClientResult result) {
      EXPECT_EQ(result, ClientResult::OK);
      // Waits before taking the lock. While callback 0 stands here the others queue up behind it,
      // which gives the thread count below a steady moment to look at.
      if (i == 0) released.wait();
      std::lock_guard<std::mutex> hold(lock);
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
      if (i == kCalls - 1) last.set_value();
    });
  }
  // One thread for the callbacks (and one for the registration), not one each.
  EXPECT_LE(threadCount(), before + 4);
  release.set_value();
  ASSERT_TRUE(ready(last.get_future()));
  // The last callback sets its promise while it still holds this mutex. Taking it here waits until
  // that callback has let go of it, so the vectors are read after the final write.
  std::lock_guard<std::mutex> hold(lock);
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kCalls));
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(std::count(threads.begin(), threads.end(), threads.front()), kCalls);
  EXPECT_EQ(requestsTo(PATH_FOR_CLIENT_CREATE), 1u);
}

// ---- Sync and options ------------------------------------------------------------------

TEST_F(TessletClientTest, SyncNeedsAnOpenOnlineClient) {
  auto c = reloaded("offline");
  // The counter can be written while the client is Offline; the news waits in the client until a
  // sync is possible.
  written(c, "c");
  const std::size_t pushPulls = requestsTo(PATH_FOR_PUSHPULL);
  EXPECT_FALSE(c->sync(nullptr));
  EXPECT_EQ(c->syncAndWait(), SyncResult::SYNC_FAILED);
  // There is news, but hasUpdate() answers false as long as the client is not Online. After the
  // open below the same news makes it true.
  EXPECT_FALSE(c->hasUpdate());
  EXPECT_EQ(logCount("[offline] unable to perform Sync because Client is closed or not in online "
                     "state"),
            2);
  EXPECT_EQ(c->openAndWait(), ClientResult::OK);
  EXPECT_TRUE(c->hasUpdate());
  EXPECT_EQ(c->syncAndWait(), SyncResult::OK);
  EXPECT_FALSE(c->hasUpdate());
  c->close();
  EXPECT_FALSE(c->sync(nullptr));
  // Of the four sync calls in this test, the one made while the client was open and Online is the
  // one that reached the service.
  EXPECT_EQ(requestsTo(PATH_FOR_PUSHPULL), pushPulls + 1);
}

TEST_F(TessletClientTest, OptionsSetBeforeRegistrationTakeEffectWhenItSucceeds) {
  auto c = client("early-options");
  std::atomic<int> pushes{0};
  WebSocketPushOption push(true);
  push.setWebSocketPushCallback([&](const WebSocketPushParam&) { ++pushes; });
  // False means that the option does not act yet, not that it is lost: the checks after the
  // registration show that both were kept and applied.
  EXPECT_FALSE(c->setAutoSync(AutoSyncOption(true)));
  EXPECT_FALSE(c->setWebSocketPushService(push));
  auto made = counter(c, "auto");
  ASSERT_TRUE(made->create(Permission::READ_WRITE));
  EXPECT_EQ(requestsTo(PATH_FOR_PUSHPULL), 0u);
  EXPECT_EQ(service_->push().handshakes().size(), 0u);

  EXPECT_EQ(c->openAndWait(), ClientResult::OK);
  // Nobody calls sync: automatic sync takes the creation to the service.
  EXPECT_TRUE(eventually([&] { return made->getState() == DatatypeState::ATTACHED; }));
  EXPECT_TRUE(eventually([&] { return !service_->push().handshakes().empty(); }));
  // Set on a registered client they act at once, and switch off again.
  EXPECT_TRUE(c->setWebSocketPushService(WebSocketPushOption(false)));
  EXPECT_TRUE(c->setAutoSync(AutoSyncOption(false)));
  // Automatic sync is off by now, so the count must stand still while the increase waits.
  const std::size_t pushPulls = requestsTo(PATH_FOR_PUSHPULL);
  made->increase(3);
  // That nothing is sent can be seen just by giving it time to happen; 300 milliseconds is the
  // window.
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(requestsTo(PATH_FOR_PUSHPULL), pushPulls);
  // Switching it on again is enough to send the increase made meanwhile; no further change is
  // needed to start it.
  EXPECT_TRUE(c->setAutoSync(AutoSyncOption(true)));
  EXPECT_TRUE(eventually([&] { return requestsTo(PATH_FOR_PUSHPULL) > pushPulls; }));
}

TEST_F(TessletClientTest, ActivationRepliesSetTheStateOrReachTheErrorCallback) {
  auto c = reloaded("activation");
  // Carries the thread as well, to show that the error callback does not run on the thread that
  // set the option.
  std::promise<std::pair<ClientResult, std::thread::id>> heard;
  c->setErrorCallback([&](ClientResult result) {
    heard.set_value({result, std::this_thread::get_id()});
  });
  // Has to be set before the push option, because opening the channel is what brings the
  // activation reply. The result -2 reaches the callback as INVALID_CLIENT_UUID.
  service_->push().setActivateResult(-2);
  ASSERT_TRUE(c->setWebSocketPushService(WebSocketPushOption(true)));
  auto refusal = heard.get_future();
  ASSERT_TRUE(ready(refusal));
  const auto [result, thread] = refusal.get();
  EXPECT_EQ(result, ClientResult::INVALID_CLIENT_UUID);
  EXPECT_NE(thread, std::this_thread::get_id());
  EXPECT_EQ(c->getState(), ClientState::Offline);
  EXPECT_EQ(logCount("failed to activate client. INVALID_CLIENT_UUID"), 1);

  // Calling the handler directly feeds it a reply without the service. It is fetched before
  // close() so that the same handler can be tried again on the closed client.
  const auto handler = c->getImpl().getClientActivateHandler();
  handler(std::make_shared<ClientActivateReply>(numberOf(c), 0));
  EXPECT_EQ(c->getState(), ClientState::Online);
  EXPECT_EQ(logCount("] Client activated."), 1);
  // A closed client never turns Online again.
  c->close();
  handler(std::make_shared<ClientActivateReply>(numberOf(c), 0));
  EXPECT_EQ(c->getState(), ClientState::Offline);
}

TEST_F(TessletClientTest, ANewAuthenticationCarriesLaterRequestsAndReconnectsThePush) {
  // A second token for the same user, so that the change of authentication does not also change
  // the owner the client was registered with.
  service_->addUser("TALVO_OAUTH", "oauth-token-2", tesslet_test::kUserA);
  auto c = openClient("new-auth");
  const auto original = c->getAuthentication();
  EXPECT_FALSE(c->setAuthentication(nullptr));
  EXPECT_EQ(logCount("[new-auth] unable to change Authentication because authentication is null"),
            1);
  EXPECT_EQ(c->getAuthentication(), original);
  ASSERT_TRUE(c->setWebSocketPushService(WebSocketPushOption(true)));
  // Wait for the first handshake before changing the authentication; the second one below can then
  // come just from a reconnect.
  ASSERT_TRUE(eventually([&] { return service_->push().server().handshakes().size() == 1; }));

  EXPECT_TRUE(c->setAuthentication(oauth(nullptr, "oauth-token-2")));
  EXPECT_NE(c->getAuthentication(), original);
  EXPECT_FALSE(c->isAnonymous());
  EXPECT_EQ(c->syncAndWait(), SyncResult::OK);
  // The sync was the latest request at the service, so the last entry shows which token it
  // carried.
  EXPECT_EQ(service_->requests().back().header("Authorization"), "Bearer oauth-token-2");
  ASSERT_TRUE(eventually([&] { return service_->push().server().handshakes().size() == 2; }));
  EXPECT_EQ(service_->push().server().handshakes().back().header("Authorization"),
            "Bearer oauth-token-2");

  EXPECT_TRUE(c->setAuthentication(Authentication::createAnonymousTalvoOAuth()));
  EXPECT_TRUE(c->isAnonymous());
  // An anonymous user creates nothing.
  EXPECT_FALSE(counter(c, "anonymous")->create(Permission::READ_WRITE));
}

// Each case drives automatic sync into its longest wait of this test, gives one sign that the
// service is back, and measures how soon the next push-pull request arrives.
TEST_F(TessletClientTest, SignsOfTheServiceEndAnAutomaticSyncBackOff) {
  constexpr auto kUnit = milliseconds(200);
  service_->addUser("TALVO_OAUTH", "oauth-token-2", tesslet_test::kUserA);
  TessletClientTiming timing;
  // The back-off is counted in units, here 200 milliseconds each. Waits of 1, 3 and 9 units thus
  // last 0.2, 0.6 and 1.8 seconds, although the log line still says "seconds".
  timing.autoSyncBackOffUnit = kUnit;
  auto c = clientWithTiming("signs", timing);
  ASSERT_EQ(c->openAndWait(), ClientResult::OK);
  auto n = written(c, "n");
  ASSERT_EQ(c->syncAndWait(), SyncResult::OK);
  // Channels open, but the activation does not turn the client Online.
  service_->push().setActivateResult(-2);
  ASSERT_TRUE(c->setAutoSync(AutoSyncOption(true)));
  const auto activate = c->getImpl().getClientActivateHandler();
  const struct {
    const char* name;
    std::function<void()> sign;
  } cases[] = {
      {"the client turning Online",
       [&] { activate(std::make_shared<ClientActivateReply>(numberOf(c), 0)); }},
      {"a new authentication", [&] { EXPECT_TRUE(c->setAuthentication(oauth(nullptr, "oauth-token-2"))); }},
      {"the push channel opening",
       [&] { EXPECT_TRUE(c->setWebSocketPushService(WebSocketPushOption(true))); }},
      // The channel of the case before is open.
      {"a push arriving", [&] { EXPECT_EQ(service_->push().pushToOthers(kWorkspace, -1, {}), 1); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Taken before the fault is set, so that a long wait logged by an earlier case does not count
    // for this one.
    const int longWaits = logCount("waits 9 seconds");
    service_->setFault(Fault::UNAVAILABLE);
    n->increase(1);
    // Refused at once, after one unit and after three: nine units next.
    ASSERT_TRUE(eventually([&] { return logCount("waits 9 seconds") > longWaits; }));
    // Cleared before the sign, so that the request it triggers succeeds. The fault alone being
    // gone does not wake the client; it is still in its wait of nine units.
    service_->setFault(Fault::NONE);
    const std::size_t before = requestsTo(PATH_FOR_PUSHPULL);
    const auto signalled = std::chrono::steady_clock::now();
    k.sign();
    ASSERT_TRUE(eventually([&] { return requestsTo(PATH_FOR_PUSHPULL) > before; }));
    std::chrono::steady_clock::time_point arrival;
    // Goes through the requests in order and keeps the time of the last push-pull. That time was
    // taken when the request arrived, so the polling above does not blur it.
    for (const auto& request : service_->requests()) {
      if (request.target.find(PATH_FOR_PUSHPULL) != std::string::npos) arrival = request.arrival;
    }
    // Four units are 0.8 seconds. A sign that was ignored would leave the request until the wait
    // of 1.8 seconds ran out, so the limit tells the two apart with room for a slow machine.
    EXPECT_LT(std::chrono::duration<double>(arrival - signalled) / kUnit, 4.0);
    // The increase must be delivered before the next case starts, so that its refusals begin with
    // a fresh back-off.
    EXPECT_TRUE(eventually([&] { return !c->hasUpdate(); }));
  }
  service_->withModel([](ServiceModel& m) {
    // One Create, the increase in written() and one for each of the four cases make 6: the refused
    // attempts neither lost nor doubled an operation.
    EXPECT_EQ(m.operationCount(kWorkspace, "n"), 6u);  // the Create and five increases
    return 0;
  });
}

// ---- Datatypes ---------------------------------------------------------------------

TEST_F(TessletClientTest, KeysAreCheckedBeforeTheManagerSeesThem) {
  auto c = client("keys");
  const TypeInfo none;
  Datatype::ErrorCode code = Datatype::OK;
  EXPECT_FALSE(c->getDatatype("", IntCounter::TYPE_NUM, none, code));
  EXPECT_EQ(code, Datatype::INVALID_ARGUMENT);
  // Both sides of the limit are tried: 256 characters are refused and 255 are accepted.
  EXPECT_FALSE(c->getDatatype(std::string(256, 'k'), IntCounter::TYPE_NUM, none, code));
  EXPECT_EQ(code, Datatype::KEY_TOO_LONG);
  const auto longest = c->getDatatype(std::string(255, 'k'), IntCounter::TYPE_NUM, none, code);
  EXPECT_TRUE(longest);
  EXPECT_EQ(code, Datatype::OK);
  EXPECT_TRUE(c->contains(longest));
  EXPECT_FALSE(c->contains(nullptr));
}

TEST_F(TessletClientTest, AClosedClientMakesNoDatatypeAndStoresNone) {
  auto c = openClient("closed-get");
  auto early = counter(c, "early");
  c->close();
  Datatype::ErrorCode code = Datatype::OK;
  // The refusal must leave no trace in the file either, which the second client at the end checks
  // by looking for "late".
  EXPECT_FALSE(c->getDatatype("late", IntCounter::TYPE_NUM, TypeInfo(), code));
  EXPECT_EQ(code, Datatype::NOT_APPLICABLE);
  EXPECT_FALSE(c->contains(early));
  // Its datatypes stay usable in memory only.
  EXPECT_EQ(early->getState(), DatatypeState::MEMORY_ONLY);
  EXPECT_EQ(early->increase(2), 2);

  // As in reloaded(), the closed client has to go before the name is loaded again from its file.
  forget(c);
  auto again = client("closed-get");
  EXPECT_TRUE(IntCounter::getReplayer(again, "early"));
  EXPECT_FALSE(IntCounter::getReplayer(again, "late"));
}

// ---- Closing -----------------------------------------------------------------------

TEST_F(TessletClientTest, CloseIsForGood) {
  auto c = openClient("closes");
  c->close();
  c->close();
  EXPECT_EQ(logCount("[closes] Client is already closed"), 1);
  EXPECT_EQ(c->getState(), ClientState::Offline);
  // This open and the one with a callback below each log "not reusable", which makes the count of
  // 2.
  EXPECT_EQ(c->openAndWait(), ClientResult::CLIENT_CLOSED);
  std::atomic<bool> called{false};
  c->open([&](ClientResult) { called = true; });
  EXPECT_FALSE(c->setAutoSync(AutoSyncOption(true)));
  EXPECT_FALSE(c->setWebSocketPushService(WebSocketPushOption(true)));
  EXPECT_FALSE(c->setAuthentication(oauth()));
  EXPECT_EQ(logCount("[closes] closed client is not reusable"), 2);
  EXPECT_EQ(logCount("[closes] unable to set AutoSync because Client is closed"), 1);
  EXPECT_EQ(logCount("[closes] unable to set WebSocketPushService because Client is closed"), 1);
  EXPECT_EQ(logCount("[closes] unable to change Authentication because Client is closed"), 1);
  // It left the registry: the name loads a new client.
  EXPECT_FALSE(TessletManager::getClient("closes"));
  // Gives a wrongly queued callback time to run before the flag is checked.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_FALSE(called.load());
}

TEST_F(TessletClientTest, CloseWaitsForAPendingOpenAndForRunningRequests) {
  auto c = client("waits");
  // Long enough that the registration is still waiting for its answer when close() is called. The
  // delay stays on for the sync later in the test.
  service_->setReplyDelay(milliseconds(400));
  const auto opened = c->open();
  c->close();
  // close() returned, so the result must be there already. It is OK because the registration was
  // allowed to finish, yet the client ends Offline.
  ASSERT_EQ(opened.wait_for(seconds(0)), std::future_status::ready);
  EXPECT_EQ(opened.get(), ClientResult::OK);
  EXPECT_EQ(c->getState(), ClientState::Offline);

  forget(c);
  auto again = client("waits");
  ASSERT_EQ(again->openAndWait(), ClientResult::OK);
  std::atomic<bool> answered{false};
  written(again, "c");
  ASSERT_TRUE(again->sync([&](SyncResult result) {
    EXPECT_EQ(result, SyncResult::OK);
    answered = true;
  }));
  // The reply is still being held back at this point. close() has to wait for it and for its
  // callback, so answered is true as soon as close() returns.
  again->close();
  EXPECT_TRUE(answered.load());
}

TEST_F(TessletClientTest, AClientClosedWhileOfflineStopsWhatRuns) {
  auto c = reloaded("closed-offline");
  service_->push().setActivateResult(-2);  // the channel opens, the client stays Offline
  ASSERT_TRUE(c->setAutoSync(AutoSyncOption(true)));
  ASSERT_TRUE(c->setWebSocketPushService(WebSocketPushOption(true)));
  auto made = counter(c, "c");
  ASSERT_TRUE(made->create(Permission::READ_WRITE));
  // Automatic sync works for a registered client, Online or not.
  ASSERT_TRUE(eventually([&] { return made->getState() == DatatypeState::ATTACHED; }));
  ASSERT_TRUE(eventually([&] { return service_->push().server().openConnections().size() == 1; }));
  EXPECT_EQ(c->getState(), ClientState::Offline);

  c->close();
  EXPECT_TRUE(eventually([&] { return service_->push().server().openConnections().empty(); }));
  // Taken after the close, so whatever automatic sync sent before it is included. The increase
  // that follows changes the counter in memory and must send nothing.
  const std::size_t pushPulls = requestsTo(PATH_FOR_PUSHPULL);
  EXPECT_EQ(made->getState(), DatatypeState::MEMORY_ONLY);
  made->increase(5);
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(requestsTo(PATH_FOR_PUSHPULL), pushPulls);
}

TEST_F(TessletClientTest, CloseSyncAndSetAuthenticationFromASyncCallbackDoNotHang) {
  auto c = openClient("sync-callback");
  written(c, "c");
  std::promise<void> done;
  // close() waits for running requests, and here it is called from the callback of one. It must
  // not wait for the thread it is on. The promise is set last, so reaching it proves that the four
  // calls before it came back.
  ASSERT_TRUE(c->sync([&, c](SyncResult) {
    EXPECT_TRUE(c->sync(nullptr));
    EXPECT_TRUE(c->setAuthentication(oauth()));
    c->close();
    EXPECT_FALSE(c->sync(nullptr));
    done.set_value();
  }));
  ASSERT_TRUE(ready(done.get_future()));
  EXPECT_EQ(c->getState(), ClientState::Offline);
}

TEST_F(TessletClientTest, ASyncCallbackThatHoldsTheClientDoesNotKeepItAlive) {
  std::weak_ptr<TessletClient> weak;
  {
    auto c = openClient("held-by-callback");
    weak = c;
    std::promise<void> done;
    // The callback owns a handle to the client it was given to. Were it kept after its run, client
    // and callback would hold each other, and the weak pointer would never expire.
    ASSERT_TRUE(c->sync([c, &done](SyncResult) { done.set_value(); }));
    ASSERT_TRUE(ready(done.get_future()));
    c->close();
    forget(c);
  }
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
}

TEST_F(TessletClientTest, AForEachFunctionMayAskForADatatypeWhileAReplyForItsMapWaits) {
  // The reply's unit for the map waits for the walk; the walk's function
  // asks the client for datatypes meanwhile.
  expectFinishesInChild([&] {
    constexpr std::int8_t kString = 5;
    constexpr std::int8_t kInt = 2;
    auto c = openClient("for-each");
    Datatype::ErrorCode code = Datatype::OK;
    auto map = BaseMap::getInstance(c, "m", kString, kInt, code);
    if (!map || !map->create(Permission::READ_WRITE)) return childFailure(1, "create");
    // Synced first, so that the service knows the map before the second sync sends the entry "b".
    map->put(Value("a"), Value(1));
    if (c->syncAndWait() != SyncResult::OK) return childFailure(2, "first sync");
    map->put(Value("b"), Value(2));
    // Set after the first sync. Its 600 milliseconds give forEach time to start before the second
    // reply arrives, which is the overlap this test is about.
    service_->setReplyDelay(milliseconds(600));
    const int replies = logCount("Received PushPullReply");
    std::promise<SyncResult> synced;
    if (!c->sync([&](SyncResult result) { synced.set_value(result); })) {
      return childFailure(3, "sync");
    }
    int calls = 0;
    bool answered = false;
    map->forEach([&](const Value&, const Value&) {
      // The map has two entries, so the function runs more than once; the first call does the
      // work.
      if (calls++ != 0) return;
      // Goes on once the reply has been received and its part for this map has to wait for the
      // walk. If it never comes, answered stays false and the child reports step 4.
      if (!eventually([&] { return logCount("Received PushPullReply") > replies; })) return;
      Datatype::ErrorCode other = Datatype::OK;
      // Three calls from inside the walk: a new datatype, the map being walked, which must come
      // back as the same object, and a read of that map. A lock held by the waiting reply and
      // needed here would hang the child.
      answered = IntCounter::getInstance(c, "other", other) != nullptr &&
                 BaseMap::getInstance(c, "m", kString, kInt, other) == map &&
                 map->get(Value("a")) != nullptr;
    });
    if (!answered) return childFailure(4, "the function's calls");
    auto result = synced.get_future();
    // Once the walk is over the waiting reply can be applied, and the sync ends normally.
    if (!ready(result) || result.get() != SyncResult::OK) return childFailure(5, "the reply");
    if (!map->get(Value("b"))) return childFailure(6, "the map's entry");
    return 0;
  });
}

// Close from the authentication failure callback of each kind of request.
struct FailureCase {
  const char* name;
  bool registration;  // else a push-pull request
  bool automatic;     // the push-pull request comes from automatic sync
};

class CloseFromAFailureCallbackTest : public TessletClientTest,
                                      public ::testing::WithParamInterface<FailureCase> {};

TEST_P(CloseFromAFailureCallbackTest, DoesNotHang) {
  const FailureCase& param = GetParam();
  // Declared before the callback that uses it and captured by reference, because the client is
  // made with that callback and does not exist yet. It is assigned before the first request can
  // fail.
  std::shared_ptr<TessletClient> c;
  std::promise<void> closed;
  std::atomic<int> calls{0};
  c = client(param.name, oauth([&](AuthenticationResult) {
    // Later failures are let through without action, since the promise can be set just once.
    if (++calls != 1) return;
    c->close();
    closed.set_value();
  }));
  // The push-pull cases need a registered client with news to send, so the fault is set after this
  // block.
  if (!param.registration) {
    ASSERT_EQ(c->openAndWait(), ClientResult::OK);
    written(c, "c");
  }
  service_->setFault(Fault::UNAUTHORIZED);
  if (param.registration) {
    const auto opened = c->open();
    ASSERT_TRUE(ready(opened));
    EXPECT_EQ(opened.get(), ClientResult::NETWORK_ERROR);
  } else if (param.automatic) {
    // Automatic sync has no caller to give a result to; the promise set in the failure callback is
    // the sign that the request was refused.
    ASSERT_TRUE(c->setAutoSync(AutoSyncOption(true)));
  } else {
    std::promise<SyncResult> synced;
    ASSERT_TRUE(c->sync([&](SyncResult result) { synced.set_value(result); }));
    auto result = synced.get_future();
    ASSERT_TRUE(ready(result));
    EXPECT_EQ(result.get(), SyncResult::UNAUTHORIZED);
  }
  // Set after close() returned inside the callback, so a close that waited for its own request
  // would show up here as a time-out.
  ASSERT_TRUE(ready(closed.get_future()));
  EXPECT_EQ(c->openAndWait(), ClientResult::CLIENT_CLOSED);
  EXPECT_FALSE(TessletManager::getClient(param.name));
}

INSTANTIATE_TEST_SUITE_P(Requests, CloseFromAFailureCallbackTest,
                         ::testing::Values(FailureCase{"registration", true, false},
                                           FailureCase{"by-hand", false, false},
                                           FailureCase{"automatic", false, true}),
                         [](const auto& info) {
                           // GoogleTest does not accept a hyphen in a parameter's name: "by-hand"
                           // becomes "byhand". std::remove moves the kept characters forward and
                           // erase cuts off what is left at the end.
                           std::string name = info.param.name;
                           name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                           return name;
                         });

// ---- Callbacks ------------------------------------------------------------------

TEST_F(TessletClientTest, CallbacksThatThrowAreLoggedAndGoNoFurther) {
  auto c = reloaded("throwing");
  std::atomic<int> calls{0};
  c->setErrorCallback([&](ClientResult) {
    ++calls;
    throw std::runtime_error("error callback");
  });
  // Result -1 is a refusal and leads to the error callback. The handler is called directly, so an
  // exception that got through would end up in this test.
  c->getImpl().getClientActivateHandler()(std::make_shared<ClientActivateReply>(numberOf(c), -1));
  c->open([&](ClientResult) {
    ++calls;
    throw std::runtime_error("open callback");
  });
  // sync() is refused for a client that is not Online, so this has to come before it. The wait for
  // two calls then leaves the third to the sync callback alone.
  ASSERT_TRUE(eventually([&] { return c->getState() == ClientState::Online; }));
  ASSERT_TRUE(eventually([&] { return calls.load() == 2; }));
  ASSERT_TRUE(c->sync([&](SyncResult) {
    ++calls;
    throw std::runtime_error("sync callback");
  }));
  ASSERT_TRUE(eventually([&] { return calls.load() == 3; }));
  // Polled, because each callback raises its count before it throws and the log line follows after
  // that.
  EXPECT_TRUE(eventually([&] {
    return logCount("an application callback threw: error callback") == 1 &&
           logCount("[throwing] the open callback threw: open callback") == 1 &&
           logCount("threw: sync callback") == 1;
  }));
}

TEST_F(TessletClientTest, TheTextOfAClient) {
  auto c = client("text");
  EXPECT_EQ(c->getName(), "text");
  EXPECT_EQ(c->getWorkspaceKey(), kWorkspace);
  // rfind with position 0 can match just at the start, so a result of 0 means "begins with". The
  // text after the state is not checked, and the whole text is printed on a failure.
  EXPECT_EQ(c->toString().rfind("Tesslet Client [\n\tName : text, \n\tWorkspaceKey : ws-client, "
                                "\n\tState : Offline,\n\t",
                                0),
            0u)
      << c->toString();
}

}  // namespace
}  // namespace tesslet
