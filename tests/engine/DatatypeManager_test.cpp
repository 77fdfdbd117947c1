// DatatypeManager over real storage (keyed and plain files): restarts that
// bring back every datatype kind with its unsent operations; getting,
// creating and refusing datatypes; real reply units from a loopback service
// through the reply and server-push handlers, with two managers that
// converge; units of one reply applied in order per datatype on a bounded
// number of threads; the faults around removal, renames, the service's
// UUID, foreign operations and throwing units; a forEach function that asks
// for a datatype while the handlers, renumbering or close wait for its map;
// weakly bound handlers; the replayer; close; and concurrent renames, walks
// and registration.
#include "engine/DatatypeManager.h"

#include <gtest/gtest.h>
#include <tesslet/Array.h>
#include <tesslet/IntCounter.h>
#include <tesslet/List.h>
#include <tesslet/Map.h>
#include <tesslet/RealCounter.h>
#include <tesslet/TessletException.h>
#include <tesslet/Variable.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "datatypes/OperationIntCounter.h"
#include "datatypes/OperationMapPut.h"
#include "engine/CallbackManager.h"
#include "engine/DatatypeImpl.h"
#include "engine/OperationQueuePack.h"
#include "storage/DatabaseQueue.h"
#include "storage/DatatypeStorage.h"
#include "storage/ResultSet.h"
#include "storage/Sqlite.h"
#include "support/DatatypeKinds.h"
#include "support/LogCapture.h"
#include "support/LoopbackService.h"
#include "support/ManagerSession.h"
#include "support/Watchdog.h"

namespace tesslet {
namespace {

using tesslet_test::Kind;
using tesslet_test::kinds;
using tesslet_test::LogCapture;
using tesslet_test::LoopbackService;
using tesslet_test::ManagerSession;
using Pack = OperationQueuePack;
using Units = std::vector<Pack>;

constexpr int kSeq0 = INT_MIN;
constexpr int kOther = 9;  // a client number no session uses

std::shared_ptr<Datatype> get(ManagerSession& s, const Kind& kind) {
  Datatype::ErrorCode code = Datatype::OK;
  std::shared_ptr<Datatype> datatype =
      s.manager->getDatatype(kind.key, kind.type, kind.typeInfo, code);
  EXPECT_TRUE(datatype) << kind.key << " " << code;
  return datatype;
}

// What a datatype holds, for comparisons across restarts.
struct Image {
  std::string key;
  UUID uuid;
  TypeInfo typeInfo;
  ExtendedState state;
  OperationId opId;
  CheckPoint checkPoint;
  std::vector<char> snapshot;
  bool operator==(const Image& o) const {
    return key == o.key && uuid == o.uuid && typeInfo == o.typeInfo && state == o.state &&
           opId == o.opId && checkPoint == o.checkPoint && snapshot == o.snapshot;
  }
};

Image imageOf(const Datatype& datatype) {
  const DatatypeImpl* impl = datatype.getImpl();
  return {impl->getKey(),  impl->getUuid(),       impl->getTypeInfo(),   impl->getState(),
          impl->getOpId(), impl->getCheckPoint(), impl->doPackSnapshot()};
}

std::vector<std::vector<char>> records(const OperationList& operations) {
  std::vector<std::vector<char>> out;
  for (const auto& operation : operations) out.push_back(operation->pack());
  return out;
}

// ---- Syncing through the loopback service ---------------------------------------

// One push-pull round of a session: the service's news through the
// server-push handler (as the push channel brings it), then every request
// unit through the service and the replies through the reply handler.
bool pushPull(ManagerSession& s, LoopbackService& service, int id) {
  const DatatypeManager handle = s.handle();
  Units pushes;
  for (const auto& element : s.manager->getDatatypeMap().toList({})) {
    if (service.exists(element.getKey())) {
      pushes.push_back(Pack::unpack(service.pushUnit(element.getKey())));
    }
  }
  handle.getServerPushUnitHandler()(pushes);
  Units replies;
  for (const auto& element : s.manager->getDatatypeMap().toList({})) {
    std::optional<std::vector<char>> request = service.request(*element.getImpl());
    if (request) replies.push_back(Pack::unpack(service.handle(s.client->getNum(), *request)));
  }
  const bool applied = handle.getPushPullUnitHandler()(id, replies);
  EXPECT_TRUE(CallbackManager::waitUntilIdle(std::chrono::seconds(10)));
  return applied;
}

// A reply unit for the datatype carrying the operations, with the check
// point (lamport, the datatype's sequence number).
Pack replyUnit(const DatatypeImpl& impl, long long lamport, const OperationList& operations,
               std::uint8_t flags = 0) {
  return Pack(impl.getUuid(), impl.getKey(), static_cast<std::int8_t>(impl.getTypeNum()),
              impl.getOpId().getEpoch(), OperationQueue(operations),
              CheckPoint(lamport, impl.getCheckPoint().getSequenceNum()), impl.getTypeInfo(),
              flags);
}

std::shared_ptr<Operation> remoteIncrement(int delta, long long lamport, int seq) {
  auto operation = std::make_shared<OperationIntCounter>(delta);
  operation->setOperationId(OperationId(SHRT_MIN, lamport, kOther, kSeq0 + seq));
  return operation;
}

// Another connection that holds the file's write lock: every write of the
// session answers BUSY (after a short wait) until it is released; reads
// still go through.
class WriteLock {
 public:
  WriteLock(const LogCapture& capture, const std::string& name, ManagerSession& s) {
    s.datatypes->getQueue()->inDatabase([](Database& db) { db.setBusyTimeout(20); });
    EXPECT_EQ(sqlite3_open_v2(capture.dir().file(name + ".db").c_str(), &other_,
                              SQLITE_OPEN_READWRITE, nullptr),
              SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(other_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~WriteLock() { release(); }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

  void release() {
    if (!other_) return;
    sqlite3_exec(other_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close_v2(other_);
    other_ = nullptr;
  }

 private:
  sqlite3* other_ = nullptr;
};

class DatatypeManagerTest : public ::testing::Test {
 protected:
  // A counter of the session, created (LOCALLY_STORED).
  std::shared_ptr<IntCounter> createdCounter(ManagerSession& s, const std::string& key) {
    auto counter = s.manager->get<IntCounter>(key);
    EXPECT_TRUE(counter && counter->create(Permission::READ_WRITE));
    return counter;
  }
  // ... and confirmed by the service (ATTACHED), or refused with -11
  // (KEY_CONFLICT).
  std::shared_ptr<IntCounter> syncedCounter(ManagerSession& s, const std::string& key,
                                            DatatypeState expected = DatatypeState::ATTACHED) {
    auto counter = createdCounter(s, key);
    if (expected == DatatypeState::KEY_CONFLICT) service.injectError(key, -11);
    EXPECT_TRUE(pushPull(s, service, ++requests));
    EXPECT_EQ(counter->getState(), expected);
    return counter;
  }
  bool stored(ManagerSession& s, const std::string& key) {
    int code = kDbOk;
    return static_cast<bool>(s.datatypes->loadDatatype(s.client->getId(), key, code));
  }

  LogCapture capture;  // also the working directory
  LoopbackService service;
  int requests = 0;
};

// ---- Loading ------------------------------------------------------------------------

TEST_F(DatatypeManagerTest, InitRestoresEveryKindWithItsUnsentOperations) {
  for (const char* password : {"", "secret"}) {
    SCOPED_TRACE(std::string("password '") + password + "'");
    const std::string name = std::string("restart-") + (*password ? "keyed" : "plain");
    LoopbackService workspace;  // a service of its own per round
    std::map<std::string, Image> images;
    std::map<std::string, std::string> texts;
    std::map<std::string, std::vector<std::vector<char>>> unsent;
    {
      ManagerSession s(name, password, 1, UUID(1, 1));
      ASSERT_TRUE(s.loaded);
      for (const Kind& kind : kinds()) {
        std::shared_ptr<Datatype> datatype = get(s, kind);
        ASSERT_TRUE(datatype && datatype->create(Permission::READ_WRITE));
        for (int n = 1; n <= 3; ++n) kind.write(*datatype, n);
      }
      ASSERT_TRUE(pushPull(s, workspace, ++requests));  // creates and the first writes reach it
      for (const Kind& kind : kinds()) {
        std::shared_ptr<Datatype> datatype =
            s.manager->getDatatypeMap().find(kind.key).getDatatype();
        ASSERT_EQ(datatype->getState(), DatatypeState::ATTACHED) << kind.key;
        for (int n = 4; n <= 5; ++n) kind.write(*datatype, n);  // these stay unsent
        images.emplace(kind.key, imageOf(*datatype));
        texts.emplace(kind.key, kind.text(*datatype));
        unsent.emplace(kind.key, records(datatype->getImpl()->getOperationQueue().getOperations()));
        ASSERT_EQ(unsent[kind.key].size(), 2u) << kind.key;
      }
    }
    ManagerSession s(name, password);
    ASSERT_TRUE(s.loaded);
    ASSERT_EQ(s.manager->getDatatypeMap().size(), kinds().size());
    for (const Kind& kind : kinds()) {
      SCOPED_TRACE(kind.key);
      std::shared_ptr<Datatype> datatype = s.manager->getDatatypeMap().find(kind.key).getDatatype();
      ASSERT_TRUE(datatype);
      EXPECT_EQ(imageOf(*datatype), images.at(kind.key));
      EXPECT_EQ(kind.text(*datatype), texts.at(kind.key));
      EXPECT_EQ(datatype->getImpl()->getHelper(), s.manager);
      // The unsent writes make the next request, and the service takes them.
      std::shared_ptr<Pack> request = datatype->getImpl()->createOperationQueuePack();
      ASSERT_TRUE(request);
      EXPECT_EQ(records(request->getOperationQueue().getOperations()), unsent.at(kind.key));
    }
    EXPECT_TRUE(pushPull(s, workspace, ++requests));
    for (const Kind& kind : kinds()) EXPECT_EQ(workspace.operationCount(kind.key), 6u) << kind.key;
  }
}

// Writers that race on one datatype each store outside its datatype lock;
// the write gate still has them stored one at a time in id order: after a
// restart the rows, in the order they were inserted, carry consecutive
// sequence numbers and Lamport counters, and all of them come back.
TEST_F(DatatypeManagerTest, ConcurrentWritersAreStoredInIdOrder) {
  constexpr int kWriters = 4;
  constexpr int kWrites = 150;
  int datatypeId = -1;
  {
    ManagerSession s("id-order", "", 1, UUID(1, 1));
    ASSERT_TRUE(s.loaded);
    std::shared_ptr<IntCounter> counter = createdCounter(s, "counter");
    datatypeId = counter->getImpl()->getDatatypeId();
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::thread reader([&] {
      int last = 0;
      while (!done.load()) {
        const int now = counter->getValue();
        if (now < last) ++failures;
        last = now;
      }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&] {
        for (int i = 0; i < kWrites; ++i) {
          Datatype::ErrorCode code = Datatype::OK;
          counter->increase(1, code);
          if (code != Datatype::OK) ++failures;
        }
      });
    }
    for (auto& writer : writers) writer.join();
    done = true;
    reader.join();
    EXPECT_EQ(failures.load(), 0);
  }
  ManagerSession s("id-order", "");
  ASSERT_TRUE(s.loaded);
  auto counter = s.manager->find<IntCounter>("counter");
  ASSERT_TRUE(counter);
  EXPECT_EQ(counter->getValue(), kWriters * kWrites);
  std::vector<std::pair<long long, long long>> rows;  // sequence number, Lamport
  s.datatypes->getQueue()->inDatabase([&](Database& db) {
    ResultSet result = db.executeQuery(
        "SELECT sequence_num, lamport FROM operation WHERE datatype_id = " +
        std::to_string(datatypeId) + " ORDER BY rowid");
    while (result.next()) rows.emplace_back(result.getLong(0), result.getLong(1));
  });
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kWriters * kWrites + 1));  // the Create first
  for (std::size_t i = 1; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].first, rows[i - 1].first + 1) << i;
    ASSERT_EQ(rows[i].second, rows[i - 1].second + 1) << i;
  }
}

TEST_F(DatatypeManagerTest, InitDropsMemoryOnlyRowsAndRefusesDamagedOnes) {
  // Rows written straight into a file, then loaded by a new manager.
  const auto storeRow = [](ManagerSession& s, const std::string& key, ExtendedState state) {
    auto counter = IntCounter::newInstance(key, nullptr);
    counter->getImpl()->setState(state);
    counter->getImpl()->updateClientNum(1);
    int code = kDbOk;
    const int id = s.datatypes->insertDatatype(s.client->getId(), counter, code);
    EXPECT_EQ(code, kDbDone);
    return id;
  };
  struct Case {
    const char* name;
    std::function<void(ManagerSession&)> prepare;
    bool loads;
    const char* heldBack;  // the damaged key the others load beside, if any
  };
  const Case cases[] = {
      {"memory-only",
       [&](ManagerSession& s) {
         storeRow(s, "gone", ExtendedState::MEMORY_ONLY);
         storeRow(s, "kept", ExtendedState::ATTACHED);
       },
       true, nullptr},
      {"twice-stored",
       [&](ManagerSession& s) {
         storeRow(s, "twice", ExtendedState::ATTACHED);
         storeRow(s, "twice", ExtendedState::ATTACHED);
       },
       false, nullptr},
      {"foreign-operation",
       [&](ManagerSession& s) {
         const int id = storeRow(s, "counter", ExtendedState::ATTACHED);
         auto put = std::make_shared<OperationMapPut>(Value("k"), Value(1), Timestamp(5, 9));
         put->setOperationId(OperationId(SHRT_MIN, 5, kOther, kSeq0 + 1));
         int code = kDbOk;
         s.datatypes->insertOperation(id, put, code);
         ASSERT_EQ(code, kDbDone);
         storeRow(s, "kept", ExtendedState::ATTACHED);
       },
       true, "counter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      ManagerSession s(c.name, "", 1, UUID(1, 1));
      ASSERT_TRUE(s.loaded);
      c.prepare(s);
    }
    ManagerSession s(c.name, "");
    EXPECT_EQ(s.loaded, c.loads);
    if (!c.loads) {
      EXPECT_EQ(s.manager->getLastCode(), kDbCorrupt);
      continue;
    }
    if (c.heldBack) {
      // Held back, and never made again over its stored history.
      EXPECT_EQ(s.manager->getDamagedKeys(), std::set<std::string>{c.heldBack});
      EXPECT_FALSE(s.manager->getDatatypeMap().contains(c.heldBack));
      Datatype::ErrorCode code = Datatype::OK;
      EXPECT_FALSE(s.manager->getDatatype(c.heldBack, IntCounter::TYPE_NUM, TypeInfo(), code));
      EXPECT_EQ(code, Datatype::DATABASE_ERROR);
    } else {
      EXPECT_TRUE(s.manager->getDamagedKeys().empty());
    }
    EXPECT_FALSE(s.manager->getDatatypeMap().contains("gone"));
    EXPECT_FALSE(stored(s, "gone"));
    EXPECT_TRUE(s.manager->getDatatypeMap().contains("kept"));
  }
  // The foreign record makes no replayer either.
  ManagerSession s("foreign-operation", "");
  EXPECT_FALSE(s.manager->getDatatypeReplayer("counter", IntCounter::TYPE_NUM, TypeInfo()));
}

// ---- Getting datatypes ----------------------------------------------------------------

TEST_F(DatatypeManagerTest, GetDatatypeReturnsTheRegisteredOneOrRefuses) {
  ManagerSession s("get", "", 1, UUID(1, 1));
  ASSERT_TRUE(s.loaded);
  Datatype::ErrorCode code = Datatype::KEY_TOO_LONG;  // left alone on success
  auto first = s.manager->getDatatype("k", IntCounter::TYPE_NUM, TypeInfo(), code);
  ASSERT_TRUE(first);
  EXPECT_EQ(code, Datatype::KEY_TOO_LONG);
  EXPECT_EQ(s.manager->getDatatype("k", IntCounter::TYPE_NUM, TypeInfo(), code), first);
  EXPECT_TRUE(stored(s, "k"));
  EXPECT_EQ(first->getImpl()->getClientNum(), 1);

  // Another type or TypeInfo under the key.
  for (const auto& [type, typeInfo] :
       {std::make_pair(IntCounter::TYPE_NUM, TypeInfo(std::int8_t{2})),
        std::make_pair(RealCounter::TYPE_NUM, TypeInfo())}) {
    code = Datatype::OK;
    EXPECT_FALSE(s.manager->getDatatype("k", type, typeInfo, code));
    EXPECT_EQ(code, Datatype::TYPE_MISMATCH);
  }
  // No creator: the caller sees the exception, nothing is registered.
  EXPECT_THROW(s.manager->getDatatype("odd", 99, TypeInfo(), code), UnregisteredDatatypeException);
  EXPECT_FALSE(s.manager->getDatatypeMap().contains("odd"));

  // A failed store registers nothing; the next call tries again.
  {
    WriteLock lock(capture, "get", s);
    code = Datatype::OK;
    EXPECT_FALSE(s.manager->getDatatype("late", IntCounter::TYPE_NUM, TypeInfo(), code));
    EXPECT_EQ(code, Datatype::DATABASE_ERROR);
    EXPECT_FALSE(s.manager->getDatatypeMap().contains("late"));
    EXPECT_EQ(s.manager->getDatatypeMap().size(), 1u);
  }
  code = Datatype::OK;
  EXPECT_TRUE(s.manager->getDatatype("late", IntCounter::TYPE_NUM, TypeInfo(), code));
  EXPECT_EQ(code, Datatype::OK);
  EXPECT_TRUE(stored(s, "late"));
}

// ---- Reply and server-push handlers -----------------------------------------------------

TEST_F(DatatypeManagerTest, TwoManagersConvergeThroughTheHandlersAcrossARestart) {
  ManagerSession a("converge-a", "key-a", 1, UUID(1, 1));
  std::optional<ManagerSession> b;
  b.emplace("converge-b", "key-b", 2, UUID(2, 2));
  ASSERT_TRUE(a.loaded && b->loaded);
  for (const Kind& kind : kinds()) {
    ASSERT_TRUE(get(a, kind)->create(Permission::READ_WRITE));
    kind.write(*a.manager->getDatatypeMap().find(kind.key).getDatatype(), 1);
  }
  ASSERT_TRUE(pushPull(a, service, ++requests));
  for (const Kind& kind : kinds()) ASSERT_TRUE(get(*b, kind)->attach());
  ASSERT_TRUE(pushPull(*b, service, ++requests));

  const auto writeAll = [&](ManagerSession& s, int from) {
    for (const Kind& kind : kinds()) {
      std::shared_ptr<Datatype> datatype = s.manager->getDatatypeMap().find(kind.key).getDatatype();
      ASSERT_EQ(datatype->getState(), DatatypeState::ATTACHED) << kind.key;
      for (int n = from; n < from + 3; ++n) kind.write(*datatype, n);
    }
  };
  const auto settle = [&] {
    for (int round = 0; round < 3; ++round) {
      EXPECT_TRUE(pushPull(a, service, ++requests));
      EXPECT_TRUE(pushPull(*b, service, ++requests));
    }
  };
  const auto expectSame = [&] {
    for (const Kind& kind : kinds()) {
      EXPECT_EQ(kind.text(*a.manager->getDatatypeMap().find(kind.key).getDatatype()),
                kind.text(*b->manager->getDatatypeMap().find(kind.key).getDatatype()))
          << kind.key;
    }
  };

  // Concurrent writes on both sides.
  writeAll(a, 10);
  writeAll(*b, 20);
  settle();
  expectSame();

  // B writes, restarts before it syncs, and its writes still arrive.
  writeAll(*b, 30);
  writeAll(a, 40);
  b.reset();
  b.emplace("converge-b", "key-b");
  ASSERT_TRUE(b->loaded);
  settle();
  expectSame();
  EXPECT_EQ(kinds().front().text(*a.manager->getDatatypeMap().find("counter").getDatatype()),
            std::to_string(1 + 10 + 11 + 12 + 20 + 21 + 22 + 30 + 31 + 32 + 40 + 41 + 42));
}

TEST_F(DatatypeManagerTest, UnitsOfOneDatatypeApplyInOrderOnABoundedNumberOfTasks) {
  constexpr int kCounters = 20;
  constexpr int kRounds = 3;
  ManagerSession s("bounded", "", 1, UUID(1, 1));
  ASSERT_TRUE(s.loaded);
  std::vector<std::shared_ptr<IntCounter>> counters;
  for (int i = 0; i < kCounters; ++i) {
    counters.push_back(createdCounter(s, "c" + std::to_string(i)));
  }
  ASSERT_TRUE(pushPull(s, service, ++requests));

  // Each datatype gets a run of units whose check points follow on from one
  // another: applied out of order, a unit would not fit and be refused.
  Units units;
  for (int round = 1; round <= kRounds; ++round) {
    for (const auto& counter : counters) {
      const DatatypeImpl& impl = *counter->getImpl();
      const long long lamport = impl.getCheckPoint().getLamport() + round;
      units.push_back(replyUnit(impl, lamport, {remoteIncrement(round, lamport, round)}));
    }
  }
  std::mutex mutex;
  std::map<const Datatype*, std::vector<long long>> order;
  std::atomic<int> active{0};
  std::atomic<int> most{0};
  s.manager->setStorePushPullHook([&](const std::shared_ptr<Datatype>& datatype) {
    const int now = ++active;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      order[datatype.get()].push_back(datatype->getImpl()->getCheckPoint().getLamport());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    --active;
  });
  EXPECT_TRUE(s.handle().getPushPullUnitHandler()(++requests, units));
  EXPECT_LE(most.load(), static_cast<int>(DatatypeManager::Impl::kMaxUnitTasks));
  EXPECT_GE(most.load(), 2);
  for (const auto& counter : counters) {
    EXPECT_EQ(counter->getValue(), 1 + 2 + 3);
    const std::vector<long long>& seen = order[counter.get()];
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kRounds));
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], seen[i - 1] + 1);
  }
}

TEST_F(DatatypeManagerTest, AUnitThatThrowsCountsAsNotAppliedAndIsRolledBack) {
  ManagerSession s("throwing", "", 1, UUID(1, 1));
  ASSERT_TRUE(s.loaded);
  auto good = syncedCounter(s, "good");
  auto bad = syncedCounter(s, "bad");
  const CheckPoint badCheckPoint = bad->getImpl()->getCheckPoint();
  s.manager->setStorePushPullHook([&](const std::shared_ptr<Datatype>& datatype) {
    if (datatype == bad) throw std::runtime_error("injected");
  });
  Units units;
  for (const auto& counter : {good, bad}) {
    const long long lamport = counter->getImpl()->getCheckPoint().getLamport() + 1;
    units.push_back(replyUnit(*counter->getImpl(), lamport, {remoteIncrement(7, lamport, 1)}));
  }
  EXPECT_FALSE(s.handle().getPushPullUnitHandler()(++requests, units));
  EXPECT_EQ(good->getValue(), 7);
  // Nothing of the throwing unit stays: the datatype is what storage holds.
  EXPECT_EQ(bad->getValue(), 0);
  EXPECT_EQ(bad->getImpl()->getCheckPoint(), badCheckPoint);
  EXPECT_EQ(bad->getState(), DatatypeState::ATTACHED);
  // An empty reply is applied.
  EXPECT_TRUE(s.handle().getPushPullUnitHandler()(++requests, {}));

  // Storage no longer holds the datatype, so it cannot be set back: it goes
  // on in memory only, and its error callback hears of it.
  std::promise<int> heard;
  bad->setErrorCallback([&](std::shared_ptr<ErrorParam<IntCounter>> param) {
    heard.set_value(param->getErrorCode());
  });
  int code = kDbOk;
  s.datatypes->deleteDatatype(bad->getImpl()->getDatatypeId(), code);
  ASSERT_FALSE(hasDbError(code));
  const long long lamport = bad->getImpl()->getCheckPoint().getLamport() + 1;
  EXPECT_FALSE(s.handle().getPushPullUnitHandler()(
      ++requests, {replyUnit(*bad->getImpl(), lamport, {remoteIncrement(7, lamport, 1)})}));
  auto error = heard.get_future();
  ASSERT_EQ(error.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(error.get(), static_cast<int>(Datatype::DATABASE_ERROR));
  EXPECT_EQ(bad->getState(), DatatypeState::MEMORY_ONLY);
  EXPECT_TRUE(CallbackManager::waitUntilIdle(std::chrono::seconds(10)));
}

TEST_F(DatatypeManagerTest, ServerPushMarksOnlyDatatypesThatAreBehind) {
  ManagerSession s("push", "", 1, UUID(1, 1));
  ASSERT_TRUE(s.loaded);
  auto behind = syncedCounter(s, "behind");
  auto current = syncedCounter(s, "current");
  const int wakeUps = s.manager->wakeUps();
  const long long lamport = current->getImpl()->getCheckPoint().getLamport();
  Units units = {
      replyUnit(*behind->getImpl(), behind->getImpl()->getCheckPoint().getLamport() + 5, {}),
      replyUnit(*current->getImpl(), lamport, {}),
      Pack(UUID(7, 7), "", 1, 0, OperationQueue(), CheckPoint(99, 0), TypeInfo(), 0)};
  // The key-less form the channel sends: found by UUID.
  units[0] = Pack::unpack(units[0].pack());
  const auto listed = s.handle().getServerPushUnitHandler()(units);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed.front(), behind);
  EXPECT_TRUE(behind->getImpl()->hasUpdate());
  EXPECT_FALSE(current->getImpl()->hasUpdate());
  EXPECT_EQ(s.manager->wakeUps(), wakeUps + 1);
}

// A forEach function runs under its map's gate. The manager's operations
// that wait for every datatype they reach (a reply with a unit for the map,
// a server push for it, the renumbering after registration, close) do not
// hold the manager lock meanwhile, so the function may ask the manager for a
// datatype. In a child with a deadline: a deadlock would never end.
TEST_F(DatatypeManagerTest, AForEachFunctionMayAskForADatatypeWhileTheManagerWaitsForItsMap) {
  struct Case {
    const char* name;
    std::function<void(ManagerSession&, const DatatypeImpl&, int id)> waitForTheMap;
  };
  const Case cases[] = {
      {"reply",
       [](ManagerSession& s, const DatatypeImpl& map, int id) {
         const long long lamport = map.getCheckPoint().getLamport() + 1;
         s.handle().getPushPullUnitHandler()(id, {replyUnit(map, lamport, {})});
       }},
      {"server push",
       [](ManagerSession& s, const DatatypeImpl& map, int) {
         const long long lamport = map.getCheckPoint().getLamport() + 5;
         s.handle().getServerPushUnitHandler()({replyUnit(map, lamport, {})});
       }},
      {"renumbering",
       [](ManagerSession& s, const DatatypeImpl&, int) {
         s.client->setNum(5);
         s.manager->updateClientId();
       }},
      {"close", [](ManagerSession& s, const DatatypeImpl&, int) { s.handle().close(); }},
  };
  const Kind& mapKind = kinds()[2];
  ASSERT_EQ(mapKind.type, BaseMap::TYPE_NUM);
  tesslet_test::expectFinishesInChild([&] {
    int failed = 0;
    for (const Case& each : cases) {
      ++failed;
      std::fprintf(stderr, "case %s\n", each.name);
      ManagerSession s(std::string("for-each-") + each.name, "", 1, UUID(1, 1));
      std::shared_ptr<Datatype> datatype = get(s, mapKind);
      if (!datatype || !datatype->create(Permission::READ_WRITE)) {
        return tesslet_test::childFailure(failed, "create");
      }
      mapKind.write(*datatype, 1);
      if (!pushPull(s, service, ++requests)) return tesslet_test::childFailure(failed, "attach");
      const auto& map = static_cast<const BaseMap&>(*datatype);
      const int id = ++requests;
      std::thread waiting;
      bool answered = false;
      map.forEach([&](const Value&, const Value&) {
        waiting = std::thread([&] { each.waitForTheMap(s, *map.getImpl(), id); });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // it waits for the map
        Datatype::ErrorCode code = Datatype::OK;
        const auto other = s.manager->getDatatype("other", IntCounter::TYPE_NUM, TypeInfo(), code);
        answered = other ? code == Datatype::OK : code == Datatype::NOT_APPLICABLE;
      });
      waiting.join();
      if (!answered) return tesslet_test::childFailure(failed, "getDatatype's answer");
    }
    return 0;
  });
}

TEST_F(DatatypeManagerTest, HandlersDoNothingOnceTheManagerIsGone) {
  DatatypeManager::PushPullUnitHandler reply;
  DatatypeManager::ServerPushUnitHandler push;
  Units units;
  std::shared_ptr<IntCounter> counter;
  {
    ManagerSession s("gone", "", 1, UUID(1, 1));
    ASSERT_TRUE(s.loaded);
    counter = syncedCounter(s, "c");
    reply = s.handle().getPushPullUnitHandler();
    push = s.handle().getServerPushUnitHandler();
    const long long lamport = counter->getImpl()->getCheckPoint().getLamport() + 1;
    units.push_back(replyUnit(*counter->getImpl(), lamport, {remoteIncrement(3, lamport, 1)}));
    // Closed but still alive: nothing is registered, so nothing is applied.
    s.manager->close();
    EXPECT_TRUE(reply(++requests, units));
    EXPECT_TRUE(push(units).empty());
    EXPECT_EQ(counter->getState(), DatatypeState::MEMORY_ONLY);
  }
  // The handle, the session and every datatype's share are gone.
  EXPECT_FALSE(reply(++requests, units));
  EXPECT_TRUE(push(units).empty());
  EXPECT_EQ(counter->getValue(), 0);
}

// ---- Faults ---------------------------------------------------------------------------

TEST_F(DatatypeManagerTest, ARemovedDatatypeLeavesTheMapOnlyAfterItsRowIsDeleted) {
  ManagerSession s("remove", "", 1, UUID(1, 1));
  ASSERT_TRUE(s.loaded);
  // KEY_CONFLICT, so that remove turns it MEMORY_ONLY at once.
  auto conflicted = syncedCounter(s, "conflict", DatatypeState::KEY_CONFLICT);
  auto discarded = s.manager->get<IntCounter>("discard");

  {
    WriteLock lock(capture, "remove", s);
    EXPECT_FALSE(conflicted->remove());
    EXPECT_FALSE(s.manager->discard(discarded));
    lock.release();
    for (const auto& datatype : {std::static_pointer_cast<Datatype>(conflicted),
                                 std::static_pointer_cast<Datatype>(discarded)}) {
      EXPECT_TRUE(s.manager->contains(datatype)) << datatype->getKey();
      EXPECT_TRUE(stored(s, datatype->getKey())) << datatype->getKey();
    }
    EXPECT_EQ(conflicted->getState(), DatatypeState::KEY_CONFLICT);
  }
  // Another datatype under a registered key is not the registered one.
  auto impostor = IntCounter::newInstance("discard", nullptr);
  EXPECT_FALSE(s.manager->discard(impostor));
  EXPECT_TRUE(s.manager->getDatatypeMap().contains("discard"));

  EXPECT_TRUE(conflicted->remove());
  EXPECT_TRUE(s.manager->discard(discarded));
  for (const char* key : {"conflict", "discard"}) {
    EXPECT_FALSE(s.manager->getDatatypeMap().contains(key)) << key;
    EXPECT_FALSE(stored(s, key)) << key;
  }
  EXPECT_FALSE(s.manager->discard(discarded));  // once only
}

TEST_F(DatatypeManagerTest, RenamesOntoRegisteredKeysAreRefusedAndFailedOnesPutBack) {
  ManagerSession s("rename", "", 1, UUID(1, 1));
  ASSERT_TRUE(s.loaded);
  auto other = s.manager->get<IntCounter>("b");
  auto renamed = syncedCounter(s, "a", DatatypeState::KEY_CONFLICT);
  const UUID uuid = renamed->getImpl()->getUuid();
  const DatatypeMap& map = s.manager->getDatatypeMap();
  const auto expectUnchanged = [&] {
    EXPECT_EQ(renamed->getKey(), "a");
    EXPECT_EQ(renamed->getState(), DatatypeState::KEY_CONFLICT);
    EXPECT_EQ(map.find("a").getDatatype(), renamed);
    EXPECT_EQ(map.find("b").getDatatype(), other);
    EXPECT_EQ(map.find("", uuid).getDatatype(), renamed);
    EXPECT_EQ(map.find("", other->getImpl()->getUuid()).getDatatype(), other);
    EXPECT_TRUE(stored(s, "a"));
    EXPECT_FALSE(stored(s, "c"));
  };
  const int wakeUps = s.manager->wakeUps();

  EXPECT_FALSE(renamed->getKeyConflictResolver().rename("b"));
  expectUnchanged();
  {
    WriteLock lock(capture, "rename", s);
    EXPECT_FALSE(renamed->getKeyConflictResolver().rename("c"));
    lock.release();
    expectUnchanged();
  }
  EXPECT_EQ(s.manager->wakeUps(), wakeUps);

  EXPECT_TRUE(renamed->getKeyConflictResolver().rename("c"));
  EXPECT_EQ(map.find("c").getDatatype(), renamed);
  EXPECT_EQ(map.find("c").getKey(), "c");
  EXPECT_EQ(map.find("", uuid).getDatatype(), renamed);
  EXPECT_FALSE(map.contains("a"));
  EXPECT_TRUE(stored(s, "c"));
  EXPECT_FALSE(stored(s, "a"));
  EXPECT_EQ(s.manager->wakeUps(), wakeUps + 1);
  // The next sync sends it as a new creation under its new key.
  EXPECT_TRUE(pushPull(s, service, ++requests));
  EXPECT_EQ(renamed->getState(), DatatypeState::ATTACHED);
  EXPECT_TRUE(service.exists("c"));
}

TEST_F(DatatypeManagerTest, AServiceUuidHeldByAnotherDatatypeIsRefused) {
  ManagerSession s("uuid", "", 1, UUID(1, 1));
  ASSERT_TRUE(s.loaded);
  auto holder = syncedCounter(s, "holder");
  const UUID held = holder->getImpl()->getUuid();
  const DatatypeMap& map = s.manager->getDatatypeMap();
  const auto handler = s.handle().getPushPullUnitHandler();
  auto attaching = s.manager->get<IntCounter>("attaching");
  ASSERT_TRUE(attaching->attach());
  DatatypeImpl& impl = *attaching->getImpl();
  const UUID local = impl.getUuid();
  const auto attachUnit = [&](const UUID& serviceUuid, long long lamport) {
    return Pack(serviceUuid, "attaching", IntCounter::TYPE_NUM, impl.getOpId().getEpoch(),
                OperationQueue(), CheckPoint(lamport, kSeq0), TypeInfo(), Pack::FLAG_ATTACH);
  };

  // Taken by "holder": refused whole, nothing applied.
  EXPECT_FALSE(handler(++requests, {attachUnit(held, 0)}));
  EXPECT_EQ(attaching->getState(), DatatypeState::ATTACHING);
  EXPECT_EQ(impl.getUuid(), local);
  EXPECT_EQ(map.find("", held).getDatatype(), holder);
  EXPECT_EQ(map.find("", local).getDatatype(), attaching);

  // A unit that does not fit (five operations announced, none sent): the
  // engine keeps its UUID, and so does the map.
  const UUID refused(0x51, 0x52);
  EXPECT_FALSE(handler(++requests, {attachUnit(refused, 5)}));
  EXPECT_EQ(impl.getUuid(), local);
  EXPECT_EQ(map.find("", local).getDatatype(), attaching);
  EXPECT_FALSE(map.find("", refused));

  // A free UUID is taken, in the engine and in the map.
  const UUID service(0x61, 0x62);
  EXPECT_TRUE(handler(++requests, {attachUnit(service, 0)}));
  EXPECT_EQ(attaching->getState(), DatatypeState::ATTACHED);
  EXPECT_EQ(impl.getUuid(), service);
  EXPECT_EQ(map.find("", service).getDatatype(), attaching);
  EXPECT_FALSE(map.find("", local));
  EXPECT_EQ(map.find("", held).getDatatype(), holder);
}

TEST_F(DatatypeManagerTest, ReplyUnitsWithForeignOperationsAreRefusedWhole) {
  ManagerSession s("foreign", "", 1, UUID(1, 1));
  ASSERT_TRUE(s.loaded);
  auto counter = syncedCounter(s, "c");
  const DatatypeImpl& impl = *counter->getImpl();
  const Image before = imageOf(*counter);
  const long long lamport = impl.getCheckPoint().getLamport();
  auto put =
      std::make_shared<OperationMapPut>(Value("k"), Value(1), Timestamp(lamport + 2, kOther));
  put->setOperationId(OperationId(SHRT_MIN, lamport + 2, kOther, kSeq0 + 2));
  const OperationList foreign[] = {
      {put}, {remoteIncrement(5, lamport + 1, 1), put},  // a good one first changes nothing either
  };
  for (const OperationList& operations : foreign) {
    // Through bytes, as the network delivers it.
    const Pack unit = Pack::unpack(
        replyUnit(impl, lamport + static_cast<long long>(operations.size()), operations).pack());
    EXPECT_FALSE(s.handle().getPushPullUnitHandler()(++requests, {unit}));
    EXPECT_EQ(counter->getValue(), 0);
    EXPECT_EQ(imageOf(*counter), before);
  }
  // A fitting unit still goes through afterwards.
  EXPECT_TRUE(s.handle().getPushPullUnitHandler()(
      ++requests, {replyUnit(impl, lamport + 1, {remoteIncrement(5, lamport + 1, 1)})}));
  EXPECT_EQ(counter->getValue(), 5);
}

// ---- Replayer, wake-ups, close ---------------------------------------------------------

TEST_F(DatatypeManagerTest, ReplayerStepsThroughTheStoredHistoryInMemory) {
  ManagerSession s("replay", "", 1, UUID(1, 1));
  ASSERT_TRUE(s.loaded);
  auto counter = createdCounter(s, "c");
  for (int delta : {1, 2, 3}) counter->increase(delta);
  s.manager->get<IntCounter>("never-created");

  auto replayer = s.manager->getDatatypeReplayer("c", IntCounter::TYPE_NUM, TypeInfo());
  ASSERT_TRUE(replayer);
  std::vector<int> values;
  std::shared_ptr<Datatype> copy;
  while (replayer->hasNext()) {
    copy = replayer->next();
    values.push_back(std::static_pointer_cast<IntCounter>(copy)->getValue());
  }
  EXPECT_EQ(values, (std::vector<int>{0, 1, 3, 6}));  // the Create, then each increment
  try {
    replayer->next();
    ADD_FAILURE() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "Replayer has no more operation to apply");
  }
  // A copy in memory: not the registered datatype, no helper, nothing stored.
  EXPECT_NE(copy, counter);
  EXPECT_FALSE(copy->getImpl()->getHelper());
  EXPECT_EQ(s.manager->getDatatypeMap().find("c").getDatatype(), counter);
  EXPECT_EQ(std::static_pointer_cast<IntCounter>(copy)->increase(10), 16);
  EXPECT_EQ(s.datatypes->getAllOperations(counter->getImpl()->getDatatypeId()).size(), 4u);

  // Stored but never created: attaching, with nothing to replay.
  auto undefined =
      s.manager->getDatatypeReplayer("never-created", IntCounter::TYPE_NUM, TypeInfo());
  ASSERT_TRUE(undefined);
  EXPECT_FALSE(undefined->hasNext());
  EXPECT_THROW(undefined->next(), std::out_of_range);
  // Not stored, or stored as another type: none.
  EXPECT_FALSE(s.manager->getDatatypeReplayer("absent", IntCounter::TYPE_NUM, TypeInfo()));
  EXPECT_FALSE(s.manager->getDatatypeReplayer("c", RealCounter::TYPE_NUM, TypeInfo()));
  EXPECT_FALSE(s.manager->getDatatypeReplayer("c", IntCounter::TYPE_NUM, TypeInfo(std::int8_t{2})));
}

TEST_F(DatatypeManagerTest, WakeUpsComeFromStoredChangesNotifyAndRegisteredKeysOnly) {
  ManagerSession s("wake", "", 1, UUID(1, 1));
  ASSERT_TRUE(s.loaded);
  DatatypeManager handle = s.handle();
  auto counter = createdCounter(s, "c");
  int expected = s.manager->wakeUps();
  EXPECT_GE(expected, 1);  // the stored Create
  const std::vector<std::pair<const char*, std::function<void()>>> steps = {
      {"stored write", [&] { counter->increase(1); }},
      {"notify key", [&] { handle.notifyUpdate("c"); }},
      {"notify datatype", [&] { handle.notifyUpdate(counter); }},
  };
  for (const auto& step : steps) {
    step.second();
    EXPECT_EQ(s.manager->wakeUps(), ++expected) << step.first;
  }
  handle.notifyUpdate("absent");
  s.manager->requireSync(IntCounter::newInstance("absent", nullptr));
  s.manager->requireSync(nullptr);
  EXPECT_EQ(s.manager->wakeUps(), expected);
  handle.setAutoSync(nullptr);  // off: a wake-up finds nothing to wake
  counter->increase(1);
  EXPECT_EQ(s.manager->wakeUps(), expected + 1);
}

TEST_F(DatatypeManagerTest, CloseEmptiesTheMapAndLeavesDatatypesInMemory) {
  ManagerSession s("close", "", 1, UUID(1, 1));
  ASSERT_TRUE(s.loaded);
  DatatypeManager handle = s.handle();
  auto counter = createdCounter(s, "c");
  const UUID uuid = counter->getImpl()->getUuid();
  EXPECT_TRUE(handle.contains(counter));
  EXPECT_FALSE(handle.contains(nullptr));
  EXPECT_EQ(handle.toString("\t"), s.manager->getDatatypeMap().toString("\t"));
  const std::size_t storedOperations =
      s.datatypes->getAllOperations(counter->getImpl()->getDatatypeId()).size();

  handle.close();
  EXPECT_FALSE(handle.contains(counter));
  EXPECT_FALSE(s.manager->getDatatypeMap().find("", uuid));
  EXPECT_EQ(handle.toString(""), "Datatypes(0) : [\n]");
  EXPECT_EQ(counter->getState(), DatatypeState::MEMORY_ONLY);
  EXPECT_EQ(counter->increase(4), 4);
  EXPECT_EQ(s.datatypes->getAllOperations(counter->getImpl()->getDatatypeId()).size(),
            storedOperations);
  // Closed for good: nothing new is made or stored, not even under a new key.
  Datatype::ErrorCode code = Datatype::OK;
  EXPECT_FALSE(handle.getDatatype("late", IntCounter::TYPE_NUM, TypeInfo(), code));
  EXPECT_EQ(code, Datatype::NOT_APPLICABLE);
  int loadCode = kDbOk;
  EXPECT_FALSE(s.datatypes->loadDatatype(s.client->getId(), "late", loadCode));
}

// Renames (writing a datatype's key under its lock), walks of the map with
// leftovers, writes and a registration all at once: no data race (the walk
// reads the map's own keys) and no deadlock.
TEST_F(DatatypeManagerTest, RenamesWalksWritesAndRegistrationRunTogether) {
  ManagerSession s("together", "", ClientId::CLIENT_NUM_NOT_ASSIGNED, UUID(0, 0));
  ASSERT_TRUE(s.loaded);
  auto moving = s.manager->get<IntCounter>("m0");
  auto writing = createdCounter(s, "w");
  std::atomic<bool> stop{false};
  std::thread walker([&] {
    DatatypeMap::ElementList leftovers = s.manager->getDatatypeMap().toList({});
    // Only the map's lock: anything that took the datatype's lock here would
    // order the walk after each rename and hide a race with it.
    while (!stop.load()) leftovers = s.manager->getDatatypeMap().toList(leftovers);
  });
  std::thread writer([&] {
    while (!stop.load()) {
      Datatype::ErrorCode code = Datatype::OK;
      writing->increase(1, code);
    }
  });
  constexpr int kRenames = 60;
  for (int i = 1; i <= kRenames; ++i) {
    {
      std::lock_guard<tesslet::DatatypeImpl::Mutex> lock(moving->getImpl()->getMutex());
      moving->getImpl()->setState(ExtendedState::KEY_CONFLICT);
    }
    EXPECT_TRUE(moving->getKeyConflictResolver().rename("m" + std::to_string(i)));
    if (i == kRenames / 2) {
      s.client->setNum(5);
      s.client->setOwner(UUID(5, 5));
      EXPECT_TRUE(s.manager->updateClientId());
    }
  }
  stop = true;
  walker.join();
  writer.join();
  EXPECT_EQ(s.manager->getDatatypeMap().find("m" + std::to_string(kRenames)).getDatatype(), moving);
  EXPECT_EQ(s.manager->getDatatypeMap().size(), 2u);
  EXPECT_EQ(writing->getImpl()->getClientNum(), 5);
  EXPECT_EQ(s.manager->getUserUuid(), UUID(5, 5));
}

}  // namespace
}  // namespace tesslet
