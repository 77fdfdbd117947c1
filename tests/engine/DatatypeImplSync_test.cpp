// DatatypeImpl, sync side, driven through real packed units: request units,
// replies for every lifecycle step and every service error code, snapshots
// with local replay, epoch rise, server pushes, replay at load, the events
// with their order and threads, and the all-or-nothing rule for replies
// that cannot be applied or stored. Replicas converge whatever the
// interleaving of their writes and syncs.
#include <gtest/gtest.h>
#include <tesslet/Array.h>
#include <tesslet/IntCounter.h>
#include <tesslet/RealCounter.h>
#include <tesslet/Variable.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "datatypes/IntCounterImpl.h"
#include "datatypes/OperationIntCounter.h"
#include "datatypes/OperationRealCounter.h"
#include "engine/CallbackManager.h"
#include "engine/DatatypeFactory.h"
#include "engine/DatatypeImpl.h"
#include "engine/DatatypeStateMapping.h"
#include "engine/OperationCreate.h"
#include "engine/OperationError.h"
#include "engine/OperationFactory.h"
#include "engine/OperationSnapshot.h"
#include "support/EngineFixture.h"
#include "support/LogCapture.h"
#include "support/LoopbackService.h"
#include "support/Seeds.h"

namespace tesslet {
namespace {

using tesslet_test::FakeDatatypeHelper;
using tesslet_test::Latch;
using tesslet_test::LoopbackService;
using tesslet_test::makeReplica;
using tesslet_test::Replica;
using Pack = OperationQueuePack;

const UUID kUserA(1, 1);
const UUID kUserB(2, 2);
const UUID kUserC(3, 3);

// Waits until no callback is pending, for 10 seconds at most. A false answer means that the events
// did not drain in that time, which the tests treat as a failure, since their event lists would
// then be incomplete.
bool idle() {
  return CallbackManager::waitUntilIdle(std::chrono::seconds(10));
}

// Records the events one counter receives, in order. The record is shared
// with the callbacks, so events that run after the recorder is gone are
// harmless.
class Events {
 public:
  // The lambdas capture the shared record and not the recorder itself, which is what lets them
  // outlive it. Installing them replaces the callbacks set on the counter before, so a test that
  // wants its own callback sets it after the recorder is built.
  explicit Events(IntCounter& counter) : record_(std::make_shared<Record>()) {
    std::shared_ptr<Record> record = record_;
    counter.setStateChangeCallback([record](std::shared_ptr<StateChangeParam<IntCounter>> param) {
      record->add("state:" + std::string(param->getStateAsString()) + ":" +
                  std::to_string(static_cast<int>(param->getResult())));
    });
    counter.setUpdateCallback([record](std::shared_ptr<UpdateParam<IntCounter>> param) {
      // The value is read when the callback runs, not when the event was raised. A write made in
      // between shows up in the text, so the tests drain the events before they write again.
      record->add("update:" + std::to_string(param->getDatatype()->getValue()));
    });
    counter.setErrorCallback([record](std::shared_ptr<ErrorParam<IntCounter>> param) {
      record->add("error:" + std::to_string(param->getErrorCode()));
    });
  }
  // Draining here keeps callbacks of one test from running on into the next. The result is
  // dropped, because a destructor has no good way to stop the test.
  ~Events() { idle(); }
  // Answers the events seen since the previous call and leaves the record empty. The wait comes
  // before the lock: a callback needs the same mutex to add its event, so waiting with the mutex
  // held would block the very callbacks waited for.
  std::vector<std::string> take() {
    EXPECT_TRUE(idle());
    std::lock_guard<std::mutex> lock(record_->mutex);
    std::vector<std::string> seen;
    seen.swap(record_->seen);
    return seen;
  }

 private:
  // Callbacks run on an event thread while the test thread reads, so both sides go through the
  // mutex.
  struct Record {
    void add(const std::string& event) {
      std::lock_guard<std::mutex> lock(mutex);
      seen.push_back(event);
    }
    std::mutex mutex;
    std::vector<std::string> seen;
  };
  std::shared_ptr<Record> record_;
};

// Builds the text that the recorder writes for a state change, so expected and seen events compare
// as plain strings. The format must stay equal to the one in the state callback of Events.
std::string state(DatatypeState s, DatatypeResult r) {
  return "state:" + std::string(getDatatypeStateAsString(s)) + ":" +
         std::to_string(static_cast<int>(r));
}

class SyncTest : public ::testing::Test {
 protected:
  // One service is shared by the three replicas, which have the same key "k" but different client
  // numbers and users. A test that lets B or C create first sets the helper's user and the
  // datatype's property, which A does not need.
  LoopbackService service;
  Replica<IntCounter> a = makeReplica<IntCounter>("k", 1, kUserA);
  Replica<IntCounter> b = makeReplica<IntCounter>("k", 2, kUserB, false);
  Replica<IntCounter> c = makeReplica<IntCounter>("k", 3, kUserC, false);

  // An empty answer counts as success here, so the closing rounds of a test may sync a replica
  // that has nothing to exchange. False is left for a reply that could not be applied or stored.
  bool sync(Replica<IntCounter>& r) { return service.sync(*r.impl()).value_or(true); }
  // A creates with public write access and B (and C) attach.
  void attachAll() {
    // A failed ASSERT leaves only this helper, and the calling test goes on. The create is synced
    // before the others attach, because an attach to a key the service does not know ends
    // memory-only.
    ASSERT_TRUE(a.datatype->create(Permission::READ_WRITE));
    ASSERT_TRUE(sync(a));
    for (Replica<IntCounter>* r : {&b, &c}) {
      ASSERT_TRUE(r->datatype->attach());
      ASSERT_TRUE(sync(*r));
      ASSERT_EQ(r->datatype->getState(), DatatypeState::ATTACHED);
    }
  }
};

TEST_F(SyncTest, CreateAttachAndConcurrentWritesConverge) {
  Events eventsA(*a.datatype);
  Events eventsB(*b.datatype);
  ASSERT_TRUE(a.datatype->create(Permission::READ_WRITE));
  // The create is not confirmed yet, so this write joins it in the queue and both travel in one
  // unit. A's own write raises no update event, hence the single state event expected below.
  a.datatype->increase(10);
  ASSERT_TRUE(sync(a));
  EXPECT_EQ(a.datatype->getState(), DatatypeState::ATTACHED);
  EXPECT_EQ(
      eventsA.take(),
      (std::vector<std::string>{state(DatatypeState::ATTACHED, DatatypeResult::CREATE_SUCCEEDED)}));
  EXPECT_TRUE(a.impl()->getOperationQueue().empty());
  EXPECT_EQ(a.helper->updateSnapshotCount(), 1);  // stored whole after the create

  ASSERT_TRUE(b.datatype->attach());
  ASSERT_TRUE(sync(b));
  EXPECT_EQ(b.datatype->getState(), DatatypeState::ATTACHED);
  // B started with an identity of its own and takes over the one A created, so that later units of
  // both name the same datatype.
  EXPECT_EQ(b.impl()->getUuid(), a.impl()->getUuid());
  EXPECT_EQ(b.datatype->getValue(), 10);
  EXPECT_EQ(eventsB.take(),
            (std::vector<std::string>{
                state(DatatypeState::ATTACHED, DatatypeResult::ATTACH_SUCCEEDED), "update:10"}));

  a.datatype->increase(3);
  b.datatype->decrease(5);
  // One round is not enough. In the first, A sends +3 before B has sent -5, so A learns of -5 only
  // in the second. Both then hold 10 + 3 - 5 = 8.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(sync(a));
    ASSERT_TRUE(sync(b));
  }
  EXPECT_EQ(a.datatype->getValue(), 8);
  EXPECT_EQ(b.datatype->getValue(), 8);
  EXPECT_FALSE(a.impl()->hasUpdate());
  EXPECT_FALSE(b.impl()->hasUpdate());
}

TEST_F(SyncTest, MultiplyIsRecordedAsADeltaNotScaledElsewhere) {
  attachAll();
  a.datatype->increase(5);
  sync(a);
  sync(b);
  // A turns 5 into 10, which is recorded as +5. B makes 6 of its 5 in the meantime, and the
  // recorded +5 brings it to 11. Replaying a factor of 2 on B would give 12 and the replicas would
  // differ.
  a.datatype->multiply(2);
  b.datatype->increase(1);
  for (int round = 0; round < 2; ++round) {
    sync(a);
    sync(b);
  }
  EXPECT_EQ(a.datatype->getValue(), 11);
  EXPECT_EQ(b.datatype->getValue(), 11);
}

// Three replicas of one datatype: A creates it, B attaches, C attaches or
// creates. Then, in a random order, local writes, whole syncs, and requests
// whose replies are delivered later while more writes happen. Once every
// reply has arrived and all have synced, every replica is attached, has
// nothing left to send, and holds the same state (expectSame against A).
// write(datatype, random) makes one write and answers its result.
template <typename T>
void expectEveryInterleavingConverges(
    const std::function<std::shared_ptr<T>()>& make,
    const std::function<Datatype::ErrorCode(T&, std::mt19937&)>& write,
    const std::function<void(const T& replica, const T& first)>& expectSame) {
  const unsigned seeds = tesslet_test::seedCount(40);
  long long accepted = 0;
  // A seed fixes the whole run, so a failure can be repeated from the number in its trace. The
  // service and the replicas are built anew for each seed, and no state passes from one run to the
  // next.
  for (unsigned seed = 1; seed <= seeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    LoopbackService loop;
    std::shared_ptr<T> r[3];
    const UUID users[3] = {kUserA, kUserB, kUserC};
    // The replicas are wired by hand because make() decides how the type is constructed, for
    // example an array with its size. Client numbers start at 1 and must differ, since they tell a
    // replica's own operations from those of others.
    for (int i = 0; i < 3; ++i) {
      r[i] = make();
      auto helper = std::make_shared<FakeDatatypeHelper>(users[i]);
      DatatypeImpl* impl = r[i]->getImpl();
      impl->updateClientNum(i + 1);
      impl->setHelper(helper);
      impl->setDatatypeId(i + 1);
    }
    r[0]->getImpl()->setProperty(DatatypeProperty(kUserA));
    ASSERT_TRUE(r[0]->create(Permission::READ_WRITE));
    // Here an empty answer is a failure: the create must have reached the service before B and C
    // ask for the datatype. C therefore finds it and attaches, although it would also be allowed
    // to create.
    ASSERT_TRUE(loop.sync(*r[0]->getImpl()).value_or(false));
    ASSERT_TRUE(r[1]->attach());
    ASSERT_TRUE(r[2]->attachOrCreate(Permission::READ_WRITE));
    std::mt19937 random(seed);
    // At most one reply is held back per replica. While one is held the replica starts no other
    // exchange, so a newer reply cannot overtake the older one.
    std::optional<std::vector<char>> held[3];
    for (int step = 0; step < 60; ++step) {
      const int who = static_cast<int>(random() % 3);
      DatatypeImpl& impl = *r[who]->getImpl();
      // Two of the four values write, one syncs and one splits a sync in two. Of 60 steps about 30
      // are therefore writes.
      switch (random() % 4) {
        case 0:
        case 1: {
          const Datatype::ErrorCode code = write(*r[who], random);
          // Refusals are part of the run: B and C write before their attach is confirmed and get
          // NOT_APPLICABLE. Only codes other than these three stop the test, and only OK counts as
          // a write.
          ASSERT_TRUE(code == Datatype::OK || code == Datatype::NOT_APPLICABLE ||
                      code == Datatype::NO_WRITE_PERMISSION)
              << code;
          accepted += code == Datatype::OK;
          break;
        }
        case 2:  // a whole sync
          if (!held[who]) {
            ASSERT_TRUE(loop.sync(impl).value_or(true));
          }
          break;
        case 3:  // a request now, its reply later
          // The first visit sends a request, which the service handles at once, and keeps the
          // reply. The next visit delivers it. Between the two the replica may queue further
          // writes, which must survive a reply that knows nothing of them.
          if (held[who]) {
            ASSERT_TRUE(loop.deliver(impl, *held[who]));
            held[who].reset();
          } else if (std::optional<std::vector<char>> unit = loop.request(impl)) {
            held[who] = loop.handle(impl.getClientNum(), *unit);
          }
          break;
      }
    }
    // Replies still held must arrive before the closing rounds, or a whole sync would overtake
    // them.
    for (int who = 0; who < 3; ++who) {
      if (held[who]) {
        ASSERT_TRUE(loop.deliver(*r[who]->getImpl(), *held[who]));
      }
    }
    // A write that the last replica sends in the first round can reach the first replica in the
    // second round at the earliest, so a single round would not be enough.
    for (int round = 0; round < 3; ++round) {
      for (auto& replica : r) ASSERT_TRUE(loop.sync(*replica->getImpl()).value_or(true));
    }
    for (auto& replica : r) {
      EXPECT_EQ(replica->getState(), DatatypeState::ATTACHED);
      EXPECT_FALSE(replica->getImpl()->hasUpdate());
      EXPECT_TRUE(replica->getImpl()->getOperationQueue().empty());
      expectSame(*replica, *r[0]);
    }
    if (::testing::Test::HasFailure()) break;  // the first failing seed is enough
  }
  // With 40 seeds more than 400 writes must have been accepted, which is over 10 for each seed on
  // average. Without this check a run in which every write was refused would pass, as all replicas
  // would agree on their starting value.
  EXPECT_GT(accepted, static_cast<long long>(seeds) * 10);  // the runs did write
}

// Writes and syncs of three replicas in a random order, some replies held
// back while more local writes happen; every interleaving ends equal, at the
// sum of the writes that were accepted.
TEST_F(SyncTest, ThreeReplicasConvergeInEveryInterleaving) {
  long long total = 0;
  expectEveryInterleavingConverges<IntCounter>(
      [&] {
        // make() runs three times at the start of a seed, before any write, so resetting the sum
        // here starts it at zero for each seed.
        total = 0;
        return std::make_shared<IntCounter>("i");
      },
      [&](IntCounter& counter, std::mt19937& random) {
        // The cast to int comes before the subtraction, because random() is unsigned and a
        // negative result would wrap. The deltas run from -10 to 10, zero included.
        const int delta = static_cast<int>(random() % 21) - 10;
        Datatype::ErrorCode code = Datatype::OK;
        counter.increase(delta, code);
        // A write accepted in state UNDEFINED is not counted in the sum: such a replica belongs to
        // no shared datatype, so the others would not receive it.
        if (code == Datatype::OK && counter.getImpl()->getState() != ExtendedState::UNDEFINED) {
          total += delta;
        }
        return code;
      },
      [&](const IntCounter& replica, const IntCounter&) {
        EXPECT_EQ(replica.getValue(), static_cast<int>(total));
      });
}

// Quarter steps add up exactly in any order, so the replicas agree bit for bit.
TEST(Interleavings, RealCountersConverge) {
  expectEveryInterleavingConverges<RealCounter>(
      [] { return std::make_shared<RealCounter>("r"); },
      [](RealCounter& counter, std::mt19937& random) {
        // The remainder 0 to 16 becomes -8 to 8 and, divided by 4, -2.0 to 2.0 in steps of 0.25. A
        // step such as 0.1 has no exact binary form, and its sums could depend on the order of
        // adding.
        const double amount = static_cast<double>(static_cast<int>(random() % 17) - 8) / 4;
        Datatype::ErrorCode code = Datatype::OK;
        if (random() % 2) {
          counter.increase(amount, code);
        } else {
          counter.decrease(amount, code);
        }
        return code;
      },
      [](const RealCounter& replica, const RealCounter& first) {
        EXPECT_EQ(replica.getValue(), first.getValue());
        // Equal values are not enough: the packed replicas must match too, so a difference in the
        // state behind the value is also caught.
        EXPECT_EQ(replica.getImpl()->doPackSnapshot(), first.getImpl()->doPackSnapshot());
      });
}

TEST(Interleavings, VariablesConverge) {
  // The number keeps rising over all replicas and seeds, so no two writes carry the same text. If
  // replicas settled on different writes, their values would differ and could not match by chance.
  int n = 0;
  expectEveryInterleavingConverges<Variable<std::string>>(
      [] { return std::make_shared<Variable<std::string>>("v"); },
      [&](Variable<std::string>& variable, std::mt19937&) {
        Datatype::ErrorCode code = Datatype::OK;
        variable.set(Value("w" + std::to_string(++n)), code);
        return code;
      },
      [](const Variable<std::string>& replica, const Variable<std::string>& first) {
        EXPECT_EQ(replica.get(), first.get());
        EXPECT_EQ(replica.getImpl()->doPackSnapshot(), first.getImpl()->doPackSnapshot());
      });
}

TEST(Interleavings, ArraysConverge) {
  int n = 0;
  expectEveryInterleavingConverges<Array<std::string>>(
      [] { return std::make_shared<Array<std::string>>("a", 4); },
      [&](Array<std::string>& array, std::mt19937& random) {
        Datatype::ErrorCode code = Datatype::OK;
        // The slot is one of 0 to 3, within the size of 4 given to the constructor. With so few
        // slots, concurrent writes often hit the same one, which is the case that needs a common
        // winner.
        array.set(static_cast<int>(random() % 4), Value("w" + std::to_string(++n)), code);
        return code;
      },
      [](const Array<std::string>& replica, const Array<std::string>& first) {
        // The slots are compared one by one first, so that a failure names the slot. The packed
        // form is then compared as a whole.
        for (int slot = 0; slot < 4; ++slot) EXPECT_EQ(replica[slot], first[slot]) << slot;
        EXPECT_EQ(replica.getImpl()->doPackSnapshot(), first.getImpl()->doPackSnapshot());
      });
}

TEST(RealCounterSync, ExactlyRepresentableDeltasConvergeBitForBit) {
  LoopbackService loop;
  Replica<RealCounter> x = makeReplica<RealCounter>("r", 1, kUserA);
  Replica<RealCounter> y = makeReplica<RealCounter>("r", 2, kUserB, false);
  ASSERT_TRUE(x.datatype->create(Permission::READ_WRITE));
  ASSERT_TRUE(loop.sync(*x.impl()).value_or(false));
  ASSERT_TRUE(y.datatype->attach());
  ASSERT_TRUE(loop.sync(*y.impl()).value_or(false));
  std::mt19937 random(7);
  for (int step = 0; step < 50; ++step) {
    Replica<RealCounter>& who = random() % 2 ? x : y;
    // The amounts run from -32 / 8 = -4.0 to 31 / 8 = 3.875. Every sum stays a multiple of 1/8 and
    // small enough to be exact, so the order in which the two replicas add them cannot change a
    // bit.
    who.datatype->increase(static_cast<double>(static_cast<int>(random() % 64) - 32) / 8.0);
    // About one write in three is followed by a sync, so several writes usually gather in the
    // queue and travel together.
    if (random() % 3 == 0) loop.sync(*who.impl());
  }
  for (int round = 0; round < 2; ++round) {
    loop.sync(*x.impl());
    loop.sync(*y.impl());
  }
  EXPECT_EQ(x.datatype->getValue(), y.datatype->getValue());
}

TEST_F(SyncTest, HasUpdateFollowsQueueLifecycleAndServerPush) {
  attachAll();
  EXPECT_FALSE(a.impl()->hasUpdate());
  a.datatype->increase(1);
  EXPECT_TRUE(a.impl()->hasUpdate());
  sync(a);
  // A's write is at the service now, but B has not been told, so B sees no reason to sync yet.
  EXPECT_FALSE(b.impl()->hasUpdate());
  const Pack push = Pack::unpack(service.pushUnit("k"));
  // The push hands over only a checkpoint, no operations. It makes B report an update, and the
  // value changes only with the sync that follows.
  b.impl()->applyServerPushOnly(push.getCheckPoint());
  EXPECT_TRUE(b.impl()->hasUpdate());
  sync(b);
  EXPECT_EQ(b.datatype->getValue(), 1);
  EXPECT_FALSE(b.impl()->hasUpdate());
  b.impl()->applyServerPushOnly(push.getCheckPoint());  // not newer: nothing
  EXPECT_FALSE(b.impl()->hasUpdate());
}

TEST_F(SyncTest, StatesThatBuildNoUnitReportNoUpdate) {
  ASSERT_TRUE(a.datatype->create(Permission::READ_WRITE));  // a Create is queued
  for (ExtendedState s :
       {ExtendedState::UNDEFINED, ExtendedState::KEY_CONFLICT, ExtendedState::MEMORY_ONLY}) {
    // The state is set directly and the queued Create stays, so it is the state and not an empty
    // queue that makes both answers negative.
    a.impl()->setState(s);
    EXPECT_FALSE(a.impl()->hasUpdate()) << static_cast<int>(s);
    EXPECT_FALSE(a.impl()->createOperationQueuePack()) << static_cast<int>(s);
  }
}

TEST_F(SyncTest, RequestUnitOfALocallyStoredDatatype) {
  ASSERT_TRUE(a.datatype->create(Permission::READ_WRITE));
  a.datatype->increase(2);
  const CheckPoint before = a.impl()->getCheckPoint();
  // A request without a unit would make value() throw and so fail the test. Packing and unpacking
  // checks what the service would read, not just the object in memory.
  const Pack unit = Pack::unpack(service.request(*a.impl()).value());
  EXPECT_EQ(unit.getFlags(), Pack::FLAG_CREATE);
  EXPECT_EQ(unit.getOperationQueue().size(), 2u);
  // The unit's checkpoint already counts the operations it carries: one create and one increase
  // move the sequence number on by 2. The replica's own queue is untouched, so a unit that gets
  // lost can be built again.
  EXPECT_EQ(unit.getCheckPoint().getSequenceNum(), before.getSequenceNum() + 2);
  EXPECT_EQ(unit.getKey(), "k");
  EXPECT_EQ(unit.getType(), 1);
  EXPECT_EQ(a.impl()->getOperationQueue().size(), 2u);  // kept until the reply
}

TEST_F(SyncTest, OperationsComeFromStorageWhenTheQueueDoesNotReachBack) {
  ASSERT_TRUE(a.datatype->create(Permission::READ_WRITE));
  a.datatype->increase(2);
  a.datatype->increase(3);
  // A reloaded datatype: its queue is empty, storage has the operations.
  const OperationList stored = a.helper->storedOperations();
  // The new object takes over identity, operation id, checkpoint, replica and access data from A,
  // but not the queue. Sharing A's helper gives it the storage in which the three operations still
  // lie.
  auto reloaded =
      std::static_pointer_cast<IntCounter>(DatatypeFactory::getInstance().createDatatype(
          1, 1, "k", a.impl()->getUuid(), 1, TypeInfo(), ExtendedState::LOCALLY_STORED,
          a.impl()->getOpId(), a.impl()->getCheckPoint(), a.impl()->doPackSnapshot(),
          a.impl()->getAcl().pack()));
  reloaded->getImpl()->setHelper(a.helper);
  const Pack unit = Pack::unpack(service.request(*reloaded->getImpl()).value());
  EXPECT_EQ(a.helper->loadOperationsCount(), 1);
  // Nothing has been confirmed by the service yet, so loading starts from the lowest sequence
  // number, and the create at INT_MIN + 1 is included.
  EXPECT_EQ(a.helper->lastLoadSequenceNum(), INT_MIN);
  ASSERT_EQ(unit.getOperationQueue().size(), 3u);
  EXPECT_EQ(unit.getOperationQueue().peek()->getTypeNum(), OperationCreate::TYPE_NUM);

  // A write after the reload queues only itself; the unit must still carry the
  // older unsent operations ahead of it, with no gap in the sequence.
  reloaded->increase(4);
  ASSERT_EQ(reloaded->getImpl()->getOperationQueue().size(), 1u);
  const Pack next = Pack::unpack(service.request(*reloaded->getImpl()).value());
  ASSERT_EQ(next.getOperationQueue().size(), 4u);
  // The create and the two stored increases have INT_MIN + 1 to INT_MIN + 3, and the new write has
  // INT_MIN + 4. A unit built from the queue alone would start at INT_MIN + 4 and leave a gap of
  // three.
  int expected = INT_MIN + 1;
  for (const auto& operation : next.getOperationQueue()) {
    EXPECT_EQ(operation->getSequenceNum(), expected++);
  }
}

TEST_F(SyncTest, AttachOrCreateCreatesOrAttaches) {
  Events eventsA(*a.datatype);
  Events eventsB(*b.datatype);
  ASSERT_TRUE(a.datatype->attachOrCreate(Permission::READ_WRITE));
  a.datatype->increase(4);  // refused: not applicable while attaching
  EXPECT_EQ(a.datatype->getValue(), 0);
  ASSERT_TRUE(sync(a));
  EXPECT_EQ(
      eventsA.take(),
      (std::vector<std::string>{state(DatatypeState::ATTACHED, DatatypeResult::CREATE_SUCCEEDED)}));
  a.datatype->increase(4);
  sync(a);
  // This replica might have to create, so it needs a user and a property naming that user. The key
  // exists by now, so the same call ends in an attach.
  b.helper->setUser(kUserB);
  b.impl()->setProperty(DatatypeProperty(kUserB));
  ASSERT_TRUE(b.datatype->attachOrCreate(Permission::READ_WRITE));
  ASSERT_TRUE(sync(b));
  EXPECT_EQ(b.datatype->getValue(), 4);
  EXPECT_EQ(eventsB.take(),
            (std::vector<std::string>{
                state(DatatypeState::ATTACHED, DatatypeResult::ATTACH_SUCCEEDED), "update:4"}));
}

TEST_F(SyncTest, AttachBySnapshotStoresTheDatatypeWhole) {
  ASSERT_TRUE(a.datatype->create(Permission::READ_WRITE));
  a.datatype->increase(6);
  sync(a);
  // From here on the service answers with a snapshot in place of single operations, so B gets the
  // value 6 whole.
  service.setSnapshotReplies(true);
  ASSERT_TRUE(b.datatype->attach());
  ASSERT_TRUE(sync(b));
  EXPECT_EQ(b.datatype->getState(), DatatypeState::ATTACHED);
  EXPECT_EQ(b.datatype->getValue(), 6);
  EXPECT_EQ(b.helper->updateSnapshotCount(), 1);
  // The checkpoint comes with the snapshot: A's create and its one increase put it at 2. B applied
  // no single operation to get there.
  EXPECT_EQ(b.impl()->getCheckPoint().getLamport(), 2);
  EXPECT_EQ(b.datatype->getPublicAccess(), Permission::READ_WRITE);  // the snapshot's property
  b.datatype->increase(1);
  sync(b);
  sync(a);
  EXPECT_EQ(a.datatype->getValue(), 7);
}

struct LifecycleReply {
  const char* name;
  int entry;  // 0 remove, 1 detach
  // True when the entry call comes before the service has confirmed the create, so that the create
  // is still queued when the datatype is removed.
  bool beforeCreateConfirmed;
  DatatypeResult result;
};

// GoogleTest finds this through the argument's namespace and prints the name in place of the raw
// bytes of the struct.
void PrintTo(const LifecycleReply& c, std::ostream* out) {
  *out << c.name;
}

class LifecycleReplyTest : public SyncTest, public ::testing::WithParamInterface<LifecycleReply> {};

TEST_P(LifecycleReplyTest, EndsMemoryOnlyWithItsResult) {
  const LifecycleReply& t = GetParam();
  Events events(*a.datatype);
  ASSERT_TRUE(a.datatype->create(Permission::READ_WRITE));
  if (!t.beforeCreateConfirmed) {
    ASSERT_TRUE(sync(a));
  }
  // Throws away the event of the create, if there was one, so that the list checked at the end
  // starts with this step.
  events.take();
  a.datatype->increase(2);
  ASSERT_TRUE(t.entry == 0 ? a.datatype->remove() : a.datatype->detach());
  // Only the removal of an attached datatype stays visible as ATTACHED until the service confirms
  // it. A detach, or a removal before the create is confirmed, shows MEMORY_ONLY at once, although
  // a unit still has to be sent.
  EXPECT_EQ(a.datatype->getState(), t.entry == 0 && !t.beforeCreateConfirmed
                                        ? DatatypeState::ATTACHED
                                        : DatatypeState::MEMORY_ONLY);
  const int updates = a.helper->updateDatatypeCount();
  ASSERT_TRUE(sync(a));
  EXPECT_EQ(a.impl()->getState(), ExtendedState::MEMORY_ONLY);
  EXPECT_EQ(a.helper->updateDatatypeCount(), updates + 1);  // the manager deletes the row
  std::vector<std::string> seen = events.take();
  ASSERT_FALSE(seen.empty());
  // Only the last event is compared, because other events may come before the final result.
  EXPECT_EQ(seen.back(), state(DatatypeState::MEMORY_ONLY, t.result));
  // A removal takes the datatype away at the service, whereas a detach ends only this replica's
  // part in it and leaves it for the others.
  EXPECT_EQ(service.exists("k"), t.entry != 0);
}

// The names become part of the test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Steps, LifecycleReplyTest,
    ::testing::Values(LifecycleReply{"RemoveAttached", 0, false, DatatypeResult::DELETE_SUCCEEDED},
                      LifecycleReply{"RemoveLocallyStored", 0, true,
                                     DatatypeResult::DELETE_SUCCEEDED},
                      LifecycleReply{"Detach", 1, false, DatatypeResult::DETACH_SUCCEEDED}),
    [](const ::testing::TestParamInfo<LifecycleReply>& info) { return info.param.name; });

// One row holds the state the replica is in, the error the service answers with, and the state and
// event expected afterwards. The result is compared only if event is true; in a row without an
// event its value has no effect.
struct ErrorCase {
  const char* name;
  int code;
  ExtendedState from;
  std::uint8_t flags;
  bool withSnapshot;
  ExtendedState to;
  bool event;
  DatatypeResult result;
};

void PrintTo(const ErrorCase& c, std::ostream* out) {
  *out << c.name;
}

class ErrorCodeTest : public SyncTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ErrorCodeTest, ProducesItsStateAndResult) {
  const ErrorCase& t = GetParam();
  // The service holds the datatype with value 9 (for the snapshot cases).
  ASSERT_TRUE(a.datatype->create(Permission::READ_WRITE));
  a.datatype->increase(9);
  ASSERT_TRUE(sync(a));
  Events events(*b.datatype);
  // State and identity are forced rather than reached through real steps, so any error code can be
  // combined with any starting state. The identity must be A's, since that is the datatype the
  // service holds under "k".
  b.impl()->setState(t.from);
  b.impl()->setUuid(a.impl()->getUuid());
  service.injectError("k", t.code, t.flags, t.withSnapshot);
  // A hand-built request: a replica in ATTACHED after a server push.
  const std::vector<char> request =
      Pack(b.impl()->getUuid(), "k", 1, b.impl()->getOpId().getEpoch(), OperationQueue(),
           b.impl()->getCheckPoint(), TypeInfo(), 0)
          .pack();
  // The reply counts as applied although it carries an error: a service error is a normal outcome
  // that moves the state, unlike a reply that cannot be applied.
  ASSERT_TRUE(service.deliver(*b.impl(), service.handle(2, request)));
  EXPECT_EQ(b.impl()->getState(), t.to);
  const std::vector<std::string> seen = events.take();
  if (t.event) {
    EXPECT_EQ(seen, (std::vector<std::string>{state(toDatatypeState(t.to), t.result)}));
  } else {
    EXPECT_TRUE(seen.empty());
  }
  // The snapshot that comes with -32 replaces B's value by the service's 9, also in the row that
  // ends memory-only.
  if (t.withSnapshot && t.code == -32) {
    EXPECT_EQ(b.datatype->getValue(), 9);
  }
  // For -31 the property is what counts: B takes over the public access that A created with.
  if (t.code == -31) {
    EXPECT_EQ(b.datatype->getPublicAccess(), Permission::READ_WRITE);
  }
}

// Some codes depend on more than the number. Code -1 means a failed attach while attaching but a
// deletion while attached, and -32 keeps the replica attached unless the delete flag is set. An
// unknown code leaves the state as it is and still raises an event.
INSTANTIATE_TEST_SUITE_P(
    Codes, ErrorCodeTest,
    ::testing::Values(
        ErrorCase{"ProtocolViolation", INT_MIN, ExtendedState::ATTACHED, 0, false,
                  ExtendedState::MEMORY_ONLY, true, DatatypeResult::REFUSED_UNCERTAIN},
        ErrorCase{"Anonymous", -33, ExtendedState::LOCALLY_STORED, 0, false,
                  ExtendedState::MEMORY_ONLY, true, DatatypeResult::NO_PERMISSION_ANONYMOUS},
        ErrorCase{"RefusedWithSnapshot", -32, ExtendedState::ATTACHED, 0, true,
                  ExtendedState::ATTACHED, true, DatatypeResult::REFUSED_WITH_SNAPSHOT},
        ErrorCase{"RefusedWithSnapshotDelete", -32, ExtendedState::DELETING, Pack::FLAG_DELETE,
                  true, ExtendedState::MEMORY_ONLY, true, DatatypeResult::REFUSED_WITH_SNAPSHOT},
        ErrorCase{"RefusedWithProperty", -31, ExtendedState::ATTACHED, 0, true,
                  ExtendedState::MEMORY_ONLY, true, DatatypeResult::REFUSED_WITH_PROPERTY},
        ErrorCase{"AttachFailed23", -23, ExtendedState::ATTACHING, 0, false,
                  ExtendedState::MEMORY_ONLY, true, DatatypeResult::ATTACH_FAILED},
        ErrorCase{"SilentMemoryOnly", -12, ExtendedState::ATTACHED, 0, false,
                  ExtendedState::MEMORY_ONLY, false, DatatypeResult::REFUSED_UNCERTAIN},
        ErrorCase{"KeyInUse", -11, ExtendedState::LOCALLY_STORED, 0, false,
                  ExtendedState::KEY_CONFLICT, true, DatatypeResult::KEY_IN_USE},
        ErrorCase{"AccessNotPermitted", -4, ExtendedState::ATTACHING, 0, false,
                  ExtendedState::MEMORY_ONLY, true, DatatypeResult::ACCESS_NOT_PERMITTED},
        ErrorCase{"NotAttachedAtService", -3, ExtendedState::ATTACHED, 0, false,
                  ExtendedState::MEMORY_ONLY, true, DatatypeResult::ATTACH_FAILED},
        ErrorCase{"NotFoundWhileAttaching", -1, ExtendedState::ATTACHING, 0, false,
                  ExtendedState::MEMORY_ONLY, true, DatatypeResult::ATTACH_FAILED},
        ErrorCase{"NotFoundWhileAttached", -1, ExtendedState::ATTACHED, 0, false,
                  ExtendedState::MEMORY_ONLY, true, DatatypeResult::DELETED_UNTRACEABLY},
        ErrorCase{"UnknownCode", -77, ExtendedState::ATTACHED, 0, false, ExtendedState::ATTACHED,
                  true, DatatypeResult::REFUSED_UNCERTAIN}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return info.param.name; });

// ---- Replies that cannot be applied or stored change nothing ------------------

struct Snapshot {
  // Copies what a reply may change, so that one taken before and one taken after a refused reply
  // can be compared. The copies do not follow later changes of the datatype.
  explicit Snapshot(DatatypeImpl& impl)
      : opId(impl.getOpId()),
        checkPoint(impl.getCheckPoint()),
        state(impl.getState()),
        queued(impl.getOperationQueue().size()),
        replica(impl.doPackSnapshot()),
        property(impl.getAcl().pack()) {}
  bool operator==(const Snapshot& o) const {
    // Of the queue only the length is compared, not the operations in it. The replica and the
    // property are compared in their packed form.
    return opId == o.opId && checkPoint == o.checkPoint && state == o.state && queued == o.queued &&
           replica == o.replica && property == o.property;
  }
  OperationId opId;
  CheckPoint checkPoint;
  ExtendedState state;
  std::size_t queued;
  std::vector<char> replica;
  std::vector<char> property;
};

// A unit for an attached replica, built by hand.
Pack unitFor(DatatypeImpl& impl, OperationQueue queue, CheckPoint checkPoint,
             std::uint8_t flags = 0, short epoch = SHRT_MIN) {
  // Identity and key are taken from the replica so that the unit is addressed to it. The default
  // epoch is the lowest there is, so a unit raises the epoch only when a test passes a higher one.
  return Pack(impl.getUuid(), impl.getKey(), 1, epoch, queue, checkPoint, TypeInfo(), flags);
}

std::shared_ptr<Operation> remoteIncrease(int delta, int clientNum, long long lamport) {
  auto operation = std::make_shared<OperationIntCounter>(delta);
  // The sequence number is the same on every call, so two operations made here for one client look
  // like a repeat of the same operation. The restore tests build on that; a test that needs a
  // second number sets it itself.
  operation->setOperationId(OperationId(SHRT_MIN, lamport, clientNum, INT_MIN + 1));
  return operation;
}

// Raises from its apply: an operation that passes decoding but cannot apply.
class OperationThrowing
    : public BaseOperation<OperationThrowing, DatatypeImpl, BaseUpdateParam, Operation::NORMAL> {
 public:
  static constexpr int TYPE_NUM = 120;
  static constexpr const char* NAME = "Throwing";
  // The operation has no content, so it packs to nothing and create() ignores the bytes it is
  // given.
  std::vector<char> doPack() const override { return {}; }
  std::uint64_t doSize() const override { return 0; }
  static std::shared_ptr<OperationThrowing> create(const std::vector<char>&) {
    return std::make_shared<OperationThrowing>();
  }
  bool applyTo(DatatypeImpl*, BaseUpdateParam*) { throw std::runtime_error("cannot apply"); }
};
// Registering at program start lets unpacking turn type number 120 back into this class. Without
// it the unit would already fail while being decoded and the failure during apply would not be
// reached.
const OperationRegisterer<OperationThrowing> throwingRegisterer;

TEST_F(SyncTest, DamagedSnapshotInAReplyChangesNothing) {
  attachAll();
  a.datatype->increase(5);
  sync(a);
  sync(b);
  Events events(*b.datatype);
  const Snapshot before(*b.impl());
  // A reply may be stored in either of two ways, so both counts are added up and neither may rise.
  const int stores = b.helper->updateSnapshotCount() + b.helper->storePushPullCount();
  // The first pass damages the replica bytes and keeps a good property. The empty entry merely
  // selects the second pass, which sends 0x07 as the replica and damages the property, so each
  // half must be checked before either takes effect.
  for (const std::vector<char>& snapshotBytes :
       {std::vector<char>{static_cast<char>(0xc1)}, std::vector<char>{}}) {
    OperationQueue queue;
    auto snapshot = std::make_shared<OperationSnapshot>(
        snapshotBytes.empty() ? std::vector<char>{static_cast<char>(0x07)} : snapshotBytes, 100,
        snapshotBytes.empty() ? std::vector<char>{static_cast<char>(0xc1)}  // damaged property
                              : a.impl()->getAcl().pack());
    snapshot->setOperationId(OperationId(SHRT_MIN, 90, 0, INT_MIN));
    queue.put(snapshot);
    Pack unit = Pack::unpack(
        unitFor(*b.impl(), queue, CheckPoint(100, INT_MIN + 1), Pack::FLAG_SNAPSHOT).pack());
    EXPECT_FALSE(b.impl()->applyPushPullReply(unit));
    EXPECT_TRUE(Snapshot(*b.impl()) == before);
  }
  EXPECT_EQ(b.helper->updateSnapshotCount() + b.helper->storePushPullCount(), stores);
  // The reply is turned down before anything has been changed, so there is nothing to roll back.
  EXPECT_EQ(b.helper->rollbackCount(), 0);
  EXPECT_TRUE(events.take().empty());
}

TEST_F(SyncTest, ReplyThatDoesNotFitTheCheckPointChangesNothingAndAsksAgain) {
  attachAll();
  const Snapshot before(*b.impl());
  const int syncs = b.helper->requireSyncCount();
  OperationQueue queue;
  // One operation comes with a checkpoint that lies 5 ahead, so the numbers do not add up.
  // Accepting it would move the checkpoint past operations that B never got, and they would not be
  // asked for again.
  queue.put(remoteIncrease(4, 1, 50));
  const CheckPoint current = b.impl()->getCheckPoint();
  Pack unit = Pack::unpack(
      unitFor(*b.impl(), queue, CheckPoint(current.getLamport() + 5, current.getSequenceNum()))
          .pack());
  EXPECT_FALSE(b.impl()->applyPushPullReply(unit));
  EXPECT_TRUE(Snapshot(*b.impl()) == before);
  // The replica asks for a new sync itself, so that the refused content is fetched again.
  EXPECT_EQ(b.helper->requireSyncCount(), syncs + 1);
  EXPECT_EQ(b.helper->storePushPullCount(), 0);
}

TEST_F(SyncTest, ApplyFailureRollsBackAndKeepsTheLockUsable) {
  attachAll();
  Events events(*b.datatype);
  b.datatype->increase(2);
  const Snapshot before(*b.impl());
  // What storage holds: the replica as it was.
  const std::vector<char> stored = b.impl()->doPackSnapshot();
  // The fake helper has no real storage to read from, so the test supplies what a rollback puts
  // back: the replica with B's own +2 in it.
  b.helper->setRollbackAction([stored](std::shared_ptr<Datatype>& datatype) {
    datatype->getImpl()->setSnapshot(stored, nullptr, false);
  });
  // A remote increase, then an operation whose apply throws.
  const auto throwingUnit = [&] {
    OperationQueue queue;
    // The first operation applies and the second throws, so the reply fails half way with +4
    // already added. The checkpoint moves by 2 for two operations, so the unit passes the check
    // for gaps and does reach the apply.
    queue.put(remoteIncrease(4, 1, 50));
    auto throwing = std::make_shared<OperationThrowing>();
    throwing->setOperationId(OperationId(SHRT_MIN, 51, 1, INT_MIN + 2));
    queue.put(throwing);
    const CheckPoint current = b.impl()->getCheckPoint();
    return Pack::unpack(
        unitFor(*b.impl(), queue, CheckPoint(current.getLamport() + 2, current.getSequenceNum()))
            .pack());
  };
  Pack unit = throwingUnit();
  EXPECT_FALSE(b.impl()->applyPushPullReply(unit));
  EXPECT_EQ(b.helper->rollbackCount(), 1);
  EXPECT_TRUE(Snapshot(*b.impl()) == before);
  EXPECT_EQ(b.helper->storePushPullCount(), 0);
  EXPECT_TRUE(events.take().empty());  // set back: nothing to tell
  // The lock was released and the datatype still works.
  std::thread writer([&] { b.datatype->increase(1); });
  writer.join();
  // B's own 2 and the new 1 remain. With the remote +4 left in, it would be 7.
  EXPECT_EQ(b.datatype->getValue(), 3);

  // A rollback that fails too leaves the datatype in memory only, and the
  // application hears of it: its writes are no longer stored.
  b.helper->failRollback(true);
  // The unit is built again because it must fit the replica's checkpoint at this moment; it would
  // otherwise be refused earlier, without a rollback.
  Pack again = throwingUnit();
  EXPECT_FALSE(b.impl()->applyPushPullReply(again));
  EXPECT_EQ(b.impl()->getState(), ExtendedState::MEMORY_ONLY);
  EXPECT_EQ(events.take(), (std::vector<std::string>{"error:1000"}));
}

TEST_F(SyncTest, FailedStoreOfAReplyRollsBackAndReportsDatabaseError) {
  Events events(*a.datatype);
  ASSERT_TRUE(a.datatype->create(Permission::READ_WRITE));
  a.datatype->increase(1);
  // The reply to a create is stored whole, so failing the snapshot store is what makes this sync
  // fail.
  a.helper->failUpdateSnapshot(true);
  const Snapshot before(*a.impl());
  EXPECT_FALSE(sync(a));
  EXPECT_TRUE(Snapshot(*a.impl()) == before);
  EXPECT_EQ(a.impl()->getState(), ExtendedState::LOCALLY_STORED);
  EXPECT_EQ(a.helper->rollbackCount(), 1);
  EXPECT_EQ(events.take(), (std::vector<std::string>{"error:1000"}));
  a.helper->failUpdateSnapshot(false);
  // The service took the operations with the first request and only the reply was lost on A's
  // side. The second request sends them again, and the service still counts 2 operations, the
  // create and the increase, not 4.
  EXPECT_TRUE(sync(a));  // the service already holds the operations: nothing is lost
  EXPECT_EQ(a.datatype->getState(), DatatypeState::ATTACHED);
  EXPECT_EQ(service.operationCount("k"), 2u);
  events.take();

  // What storage holds is put back by the helper's rollback.
  const std::vector<char> stored = a.impl()->doPackSnapshot();
  a.helper->setRollbackAction([stored](std::shared_ptr<Datatype>& datatype) {
    datatype->getImpl()->setSnapshot(stored, nullptr, false);
  });
  ASSERT_TRUE(b.datatype->attach());
  ASSERT_TRUE(sync(b));
  b.datatype->increase(3);
  sync(b);
  // An attached replica stores ordinary operations by the push-pull way, so this is the store to
  // fail now.
  a.helper->failStorePushPull(true);
  EXPECT_FALSE(sync(a));
  // B's +3 was applied and taken back again: A shows 1 and not 4.
  EXPECT_EQ(a.datatype->getValue(), 1);
  EXPECT_EQ(events.take(), (std::vector<std::string>{"error:1000"}));
}

// ---- Snapshots and local replay ----------------------------------------------------

TEST_F(SyncTest, SnapshotReplaysLocalOperationsAndNeverLowersTheClock) {
  attachAll();
  // With the create these 30 increases bring the service's clock to 31, while A, which has not
  // synced, is still far below that.
  for (int i = 0; i < 30; ++i) b.datatype->increase(1);
  sync(b);
  a.datatype->increase(100);
  a.datatype->increase(200);
  const OperationId local = a.impl()->getOpId();
  const int syncs = a.helper->requireSyncCount();
  // The snapshot holds B's 30 and knows nothing of A's two queued increases. They are applied
  // again on top of it, which gives 30 + 100 + 200 = 330.
  ASSERT_TRUE(service.deliver(*a.impl(), service.snapshotReply(1, "k")));
  EXPECT_EQ(a.datatype->getValue(), 30 + 300);
  EXPECT_GE(a.impl()->getOpId().getLamport(), 31);  // the snapshot's clock, not the replayed one
  EXPECT_GT(a.impl()->getOpId().getLamport(), local.getLamport());
  // The replayed operations keep their sequence numbers, because they are still to be sent under
  // them. That is also why a sync is asked for.
  EXPECT_EQ(a.impl()->getOpId().getSequenceNum(), local.getSequenceNum());
  EXPECT_EQ(a.helper->requireSyncCount(), syncs + 1);
  EXPECT_EQ(a.helper->updateSnapshotCount(), 2);  // the create, then this snapshot
  a.datatype->increase(1);
  // A write after the snapshot must be stamped later than all the snapshot contains. Had the clock
  // fallen back to that of the replayed operations, the new write would look older than values A
  // has already seen.
  EXPECT_GT(a.helper->storedOperations().back()->getLamport(), 31);

  // The same snapshot again is old: ignored, and the reply still goes on.
  ASSERT_TRUE(service.deliver(*a.impl(), service.snapshotReply(1, "k")));
  EXPECT_EQ(a.datatype->getValue(), 331);

  for (int round = 0; round < 2; ++round) {
    sync(a);
    sync(b);
  }
  EXPECT_EQ(a.datatype->getValue(), 331);
  EXPECT_EQ(b.datatype->getValue(), 331);
}

TEST_F(SyncTest, LocalOperationsTooOldForTheSnapshotAreGivenUp) {
  attachAll();
  b.datatype->increase(1);
  sync(b);
  a.datatype->increase(7);
  const OperationList queued = a.impl()->getOperationQueue().getOperations();
  ASSERT_EQ(queued.size(), 1u);
  const int syncs = a.helper->requireSyncCount();
  // The service moves four epochs ahead while A's +7 still carries the lowest epoch, which is too
  // old to be applied on top of the snapshot.
  service.setEpoch("k", SHRT_MIN + 4);
  ASSERT_TRUE(service.deliver(*a.impl(), service.snapshotReply(1, "k")));
  EXPECT_EQ(a.datatype->getValue(), 1);
  // The sequence number falls back to the one before the dropped write, so the next write uses it
  // again and no gap is left. The value is B's 1 alone, not 8, and with nothing left to send no
  // sync is asked for.
  EXPECT_EQ(a.impl()->getOpId().getSequenceNum(), queued.front()->getSequenceNum() - 1);
  EXPECT_EQ(a.impl()->getOpId().getEpoch(), SHRT_MIN + 4);
  EXPECT_EQ(a.helper->requireSyncCount(), syncs);
  EXPECT_TRUE(a.impl()->getOperationQueue().empty());
}

class CompactionProbe : public IntCounterImpl {
 public:
  using IntCounterImpl::IntCounterImpl;
  // Records the epoch in place of compacting, so the test sees when compaction is asked for and
  // with which limit.
  void performCompaction(short epoch, BaseUpdateParam*) override { epochs.push_back(epoch); }
  std::vector<short> epochs;
};

class ProbeCounter : public Datatype {
 public:
  ProbeCounter() : Datatype(new CompactionProbe("p", this, 0)) {}
  ~ProbeCounter() override = default;
  // The cast holds because the constructor creates the implementation as a CompactionProbe and
  // nothing else.
  CompactionProbe& probe() { return *static_cast<CompactionProbe*>(getImpl()); }
};

TEST(EpochRise, RaisesTheEpochAndCompactsFromTheFourthEpoch) {
  auto counter = std::make_shared<ProbeCounter>();
  auto helper = std::make_shared<FakeDatatypeHelper>(kUserA);
  CompactionProbe& impl = counter->probe();
  impl.setHelper(helper);
  impl.updateClientNum(1);
  // No service takes part in this test, so the state is set by hand; the units below are applied
  // as an attached replica would apply them.
  impl.setState(ExtendedState::ATTACHED);
  Pack first = unitFor(impl, OperationQueue(), impl.getCheckPoint(), 0, SHRT_MIN + 2);
  ASSERT_TRUE(impl.applyPushPullReply(first));
  EXPECT_EQ(impl.getOpId().getEpoch(), SHRT_MIN + 2);
  EXPECT_TRUE(impl.epochs.empty());
  EXPECT_EQ(helper->updateSnapshotCount(), 1);  // stored whole
  // A lower epoch is not an error. The unit is applied, the epoch stays where it was, and the
  // reply is stored the ordinary way instead of whole.
  Pack lower = unitFor(impl, OperationQueue(), impl.getCheckPoint(), 0, SHRT_MIN + 1);
  ASSERT_TRUE(impl.applyPushPullReply(lower));
  EXPECT_EQ(impl.getOpId().getEpoch(), SHRT_MIN + 2);
  EXPECT_EQ(helper->storePushPullCount(), 1);
  Pack second = unitFor(impl, OperationQueue(), impl.getCheckPoint(), 0, SHRT_MIN + 4);
  ASSERT_TRUE(impl.applyPushPullReply(second));
  EXPECT_EQ(impl.getOpId().getEpoch(), SHRT_MIN + 4);
  // Only the rise to SHRT_MIN + 4 asks for compaction, with SHRT_MIN, the epoch four below the new
  // one. The rise to SHRT_MIN + 2 did not, as four below it would lie under the lowest short.
  EXPECT_EQ(impl.epochs, (std::vector<short>{SHRT_MIN}));
}

// ---- Service errors produced by the service's own rules ---------------------------

TEST_F(SyncTest, KeyInUseThenRenameCreatesUnderTheNewKey) {
  ASSERT_TRUE(a.datatype->create(Permission::READ_WRITE));
  ASSERT_TRUE(sync(a));
  Events events(*c.datatype);
  // C creates a datatype of its own under a key that A already holds, so it needs its own user and
  // property first.
  c.helper->setUser(kUserC);
  c.impl()->setProperty(DatatypeProperty(kUserC));
  ASSERT_TRUE(c.datatype->create(Permission::READ_WRITE));
  ASSERT_TRUE(sync(c));
  EXPECT_EQ(c.datatype->getState(), DatatypeState::KEY_CONFLICT);
  // The create is still unsent, but sending it again under the same key would meet the same
  // conflict. The replica stays quiet until the rename gives it another key.
  EXPECT_FALSE(c.impl()->hasUpdate());
  EXPECT_EQ(
      events.take(),
      (std::vector<std::string>{state(DatatypeState::KEY_CONFLICT, DatatypeResult::KEY_IN_USE)}));
  ASSERT_TRUE(c.datatype->getKeyConflictResolver().rename("k2"));
  ASSERT_TRUE(sync(c));
  EXPECT_EQ(c.datatype->getState(), DatatypeState::ATTACHED);
  EXPECT_TRUE(service.exists("k2"));
  EXPECT_EQ(
      events.take(),
      (std::vector<std::string>{state(DatatypeState::ATTACHED, DatatypeResult::CREATE_SUCCEEDED)}));
}

TEST_F(SyncTest, UnknownOrDeletedDatatypesAreReportedAsTheServiceSeesThem) {
  Events eventsB(*b.datatype);
  ASSERT_TRUE(b.datatype->attach());
  ASSERT_TRUE(sync(b));
  EXPECT_EQ(b.impl()->getState(), ExtendedState::MEMORY_ONLY);
  EXPECT_EQ(
      eventsB.take(),
      (std::vector<std::string>{state(DatatypeState::MEMORY_ONLY, DatatypeResult::ATTACH_FAILED)}));
  Events eventsA(*a.datatype);
  ASSERT_TRUE(a.datatype->create(Permission::READ_WRITE));
  ASSERT_TRUE(sync(a));
  eventsA.take();
  // A still believes it is attached and learns of the deletion only through its next sync. The
  // same answer from the service that meant a failed attach for B above is reported here as a
  // deletion.
  service.deleteAtService("k");
  a.datatype->increase(1);
  ASSERT_TRUE(sync(a));
  EXPECT_EQ(a.impl()->getState(), ExtendedState::MEMORY_ONLY);
  EXPECT_EQ(eventsA.take(), (std::vector<std::string>{state(DatatypeState::MEMORY_ONLY,
                                                            DatatypeResult::DELETED_UNTRACEABLY)}));
}

TEST_F(SyncTest, ErrorUnitWithoutErrorOperationEndsMemoryOnly) {
  attachAll();
  Events events(*b.datatype);
  // The error flag is set but the queue is empty, so there is no code to go by. The replica ends
  // as for an uncertain refusal.
  Pack unit = Pack::unpack(
      unitFor(*b.impl(), OperationQueue(), b.impl()->getCheckPoint(), Pack::FLAG_ERROR).pack());
  ASSERT_TRUE(b.impl()->applyPushPullReply(unit));
  EXPECT_EQ(b.impl()->getState(), ExtendedState::MEMORY_ONLY);
  EXPECT_EQ(events.take(), (std::vector<std::string>{state(DatatypeState::MEMORY_ONLY,
                                                           DatatypeResult::REFUSED_UNCERTAIN)}));
  EXPECT_FALSE(b.impl()->applyPushPullReply(unit));  // memory-only: nothing more
}

// ---- Events ----------------------------------------------------------------------------

TEST_F(SyncTest, ThrowingCallbacksAreContainedAndLaterEventsStillRun) {
  ASSERT_TRUE(a.datatype->create(Permission::READ_WRITE));
  a.datatype->increase(4);
  ASSERT_TRUE(sync(a));
  Latch updated(1);
  // Written on the event thread and read on this one; the latch between the two makes the write
  // visible before the read.
  std::thread::id eventThread;
  b.datatype->setStateChangeCallback(
      [](std::shared_ptr<StateChangeParam<IntCounter>>) { throw std::runtime_error("app bug"); });
  b.datatype->setUpdateCallback([&](std::shared_ptr<UpdateParam<IntCounter>> param) {
    eventThread = std::this_thread::get_id();
    EXPECT_EQ(param->getDatatype()->getValue(), 4);
    updated.countDown();
  });
  // The attach raises the state event first, whose callback throws, and then the update event. The
  // second must still arrive on the same queue.
  ASSERT_TRUE(b.datatype->attach());
  ASSERT_TRUE(sync(b));
  ASSERT_TRUE(updated.wait());
  // The latch opens inside the callback, which may still be running then. Waiting for idle keeps
  // the captured locals alive until it has returned.
  EXPECT_TRUE(idle());
  EXPECT_NE(eventThread, std::this_thread::get_id());
}

TEST_F(SyncTest, ClearedUpdateCallbackProducesNoUpdateEvent) {
  ASSERT_TRUE(a.datatype->create(Permission::READ_WRITE));
  a.datatype->increase(4);
  ASSERT_TRUE(sync(a));
  Events events(*b.datatype);
  // An empty function takes away the recorder's update callback and leaves its state callback, so
  // the attach still brings the value 4 but is reported by its state event alone.
  b.datatype->setUpdateCallback(std::function<void(std::shared_ptr<UpdateParam<IntCounter>>)>());
  ASSERT_TRUE(b.datatype->attach());
  ASSERT_TRUE(sync(b));
  EXPECT_EQ(
      events.take(),
      (std::vector<std::string>{state(DatatypeState::ATTACHED, DatatypeResult::ATTACH_SUCCEEDED)}));
}

TEST_F(SyncTest, EventsOfConcurrentUnitsRunWhileWritesGoOn) {
  attachAll();
  Latch updates(20);
  b.datatype->setUpdateCallback([&](std::shared_ptr<UpdateParam<IntCounter>> param) {
    // If events ran while the syncing thread held that lock and waited for them, this call would
    // deadlock.
    param->getDatatype()->getValue();  // takes the datatype lock on the event thread
    updates.countDown();
  });
  // One thread drives A and the other B; they meet only at the service. The units therefore carry
  // varying numbers of remote writes, and 20 writes need not give 20 update events.
  std::thread writer([&] {
    for (int i = 0; i < 20; ++i) {
      a.datatype->increase(1);
      sync(a);
    }
  });
  std::thread reader([&] {
    for (int i = 0; i < 20; ++i) {
      b.datatype->increase(1);
      sync(b);
    }
  });
  writer.join();
  reader.join();
  while (updates.count() > 0 && b.impl()->hasUpdate()) sync(b);
  // Both threads synced after their last write, so the service has all 40 increases by now. One
  // more sync for each replica is enough to collect what the other wrote.
  sync(a);
  sync(b);
  EXPECT_TRUE(idle());
  EXPECT_EQ(a.datatype->getValue(), 40);
  EXPECT_EQ(b.datatype->getValue(), 40);
}

// ---- Replay at load ---------------------------------------------------------------------

TEST(Replay, MovesStatesAndSkipsWhatIsAlreadyApplied) {
  struct Case {
    ExtendedState from;
    int clientNum;
    ExtendedState recorded;
    ExtendedState to;
  };
  // The replica is client 1, so client 9 stands for somebody else. An operation of another client
  // shows that the attach had succeeded, and it moves a waiting state on, a local deletion to
  // DELETING. An own operation brings the state recorded with it, but does not take ATTACHED back
  // to ATTACHING or leave MEMORY_ONLY.
  const Case cases[] = {
      {ExtendedState::ATTACHING, 9, ExtendedState::ATTACHED, ExtendedState::ATTACHED},
      {ExtendedState::LOCALLY_STORED, 9, ExtendedState::ATTACHED, ExtendedState::ATTACHED},
      {ExtendedState::ATTACHING_OR_CREATING, 9, ExtendedState::ATTACHED, ExtendedState::ATTACHED},
      {ExtendedState::LOCAL_DELETING, 9, ExtendedState::ATTACHED, ExtendedState::DELETING},
      {ExtendedState::DETACHING, 9, ExtendedState::ATTACHED, ExtendedState::DETACHING},
      {ExtendedState::UNDEFINED, 1, ExtendedState::LOCALLY_STORED, ExtendedState::LOCALLY_STORED},
      {ExtendedState::ATTACHED, 1, ExtendedState::ATTACHING, ExtendedState::ATTACHED},
      {ExtendedState::MEMORY_ONLY, 1, ExtendedState::ATTACHED, ExtendedState::MEMORY_ONLY},
  };
  for (const Case& t : cases) {
    // Each case needs a new replica, since every one of them expects the value 5 and the clock 12
    // from a single operation.
    Replica<IntCounter> r = makeReplica<IntCounter>("p", 1, kUserA);
    r.impl()->setState(t.from);
    auto operation = remoteIncrease(5, t.clientNum, 12);
    operation->setDatatypeState(t.recorded);
    EXPECT_TRUE(r.impl()->replay(operation));
    EXPECT_EQ(r.impl()->getState(), t.to) << static_cast<int>(t.from) << "/" << t.clientNum;
    // The operation itself is applied in each of these cases, whether or not the state moves.
    EXPECT_EQ(r.datatype->getValue(), 5);
    EXPECT_EQ(r.impl()->getOpId().getLamport(), 12);
  }
}

TEST(Replay, RestoreReappliesStoredOperationsAndAsksForSync) {
  Replica<IntCounter> r = makeReplica<IntCounter>("p", 1, kUserA);
  r.impl()->setState(ExtendedState::ATTACHED);
  auto own = remoteIncrease(3, 1, 4);  // own operation, sequence INT_MIN + 1
  auto other = remoteIncrease(10, 2, 9);
  // Both operations are applied in order, 3 + 10 = 13, and the clock ends at the later of the two,
  // 9. The sync asked for afterwards brings the replica up to date with the service.
  EXPECT_TRUE(r.impl()->restore({own, other}));
  EXPECT_EQ(r.datatype->getValue(), 13);
  EXPECT_EQ(r.impl()->getOpId().getSequenceNum(), INT_MIN + 1);
  EXPECT_EQ(r.impl()->getOpId().getLamport(), 9);
  EXPECT_EQ(r.helper->requireSyncCount(), 1);
  // This one repeats the own sequence number INT_MIN + 1 that was restored above. Executing it
  // answers false and leaves the clock at 9.
  auto again = remoteIncrease(3, 1, 5);
  EXPECT_FALSE(r.impl()->execute(again, nullptr));
  EXPECT_EQ(r.impl()->getOpId().getLamport(), 9);  // a skipped operation moves no clock
}

// Stored operations newer than the row never repeat an own sequence number
// the row holds: one that does means the rows disagree, and restore says so
// instead of carrying on (and asks for no sync).
TEST(Replay, RestoreRefusesOperationsThatDisagreeWithTheStoredState) {
  Replica<IntCounter> r = makeReplica<IntCounter>("p", 1, kUserA);
  r.impl()->setState(ExtendedState::ATTACHED);
  auto own = remoteIncrease(3, 1, 4);
  auto again = remoteIncrease(3, 1, 5);  // the same own sequence number again
  auto later = remoteIncrease(10, 2, 9);
  {
    tesslet_test::LogCapture capture;
    // The first operation applies, the second repeats its sequence number and stops the restore,
    // so the third is not reached. The value stays 3; carrying on would have made it 13.
    EXPECT_FALSE(r.impl()->restore({own, again, later}));
    logger::close();
    const auto lines = capture.logLines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("cannot replay stored operation") != std::string::npos;
    }));
  }
  EXPECT_EQ(r.datatype->getValue(), 3);  // nothing after the refused one
  EXPECT_EQ(r.helper->requireSyncCount(), 0);
  // A null entry is refused with false as well, instead of being followed.
  EXPECT_FALSE(r.impl()->restore({nullptr}));
}

}  // namespace
}  // namespace tesslet
