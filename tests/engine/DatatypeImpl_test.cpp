// DatatypeImpl, local side: the write path's ordered checks (memory-only,
// permission, state, queue limit, storing), what a failed store leaves, the
// lifecycle entry points with their transitions, the property changes, the
// state mapping and the text form. An IntCounter serves as the datatype.
#include "engine/DatatypeImpl.h"

#include <gtest/gtest.h>
#include <tesslet/Config.h>
#include <tesslet/IntCounter.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "datatypes/OperationIntCounter.h"
#include "engine/OperationCreate.h"
#include "engine/OperationDelete.h"
#include "engine/OperationProperty.h"
#include "support/EngineFixture.h"

namespace tesslet {
namespace {

using tesslet_test::FakeDatatypeHelper;
using tesslet_test::makeReplica;
using tesslet_test::Replica;

// The user behind the fixture's replica. A Create by this user also makes it the owner, which the
// create test reads back from the stored property.
const UUID kUser(11, 22);

class DatatypeImplTest : public ::testing::Test {
 protected:
  // Built anew for each test, so the state starts as UNDEFINED, the queue is empty and the
  // helper's counters are zero. The 7 is the client number that later shows up on queued
  // operations.
  Replica<IntCounter> counter = makeReplica<IntCounter>("k", 7, kUser);
  IntCounter& c() { return *counter.datatype; }
  DatatypeImpl* impl() { return counter.impl(); }
  FakeDatatypeHelper& helper() { return *counter.helper; }
};

TEST_F(DatatypeImplTest, WriteInUndefinedIsRefusedAndChangesNothing) {
  const OperationId before = impl()->getOpId();
  // Starts as the opposite of the expected result, so the check below proves that the call wrote
  // the code. The other tests choose their starting codes the same way.
  Datatype::ErrorCode code = Datatype::OK;
  // A refused increase returns the value as it stands, here 0, so the return value alone can't
  // tell a refusal from a success. Callers need the code.
  EXPECT_EQ(c().increase(5, code), 0);
  EXPECT_EQ(code, Datatype::NOT_APPLICABLE);
  EXPECT_EQ(impl()->getOpId(), before);
  EXPECT_TRUE(impl()->getOperationQueue().empty());
  EXPECT_EQ(helper().storeOperationCount(), 0);
}

TEST_F(DatatypeImplTest, PermissionIsCheckedBeforeStateAndSize) {
  // The default property grants nothing to this user: the permission is
  // reported even in UNDEFINED, and before the size of a write.
  Replica<IntCounter> stranger = makeReplica<IntCounter>("s", 8, kUser, false);
  Datatype::ErrorCode code = Datatype::OK;
  stranger.datatype->increase(1, code);
  EXPECT_EQ(code, Datatype::NO_WRITE_PERMISSION);
  // ATTACHED accepts writes from a permitted user, so from here on the state can no longer be the
  // reason for the refusal.
  stranger.impl()->setState(ExtendedState::ATTACHED);
  const int saved = Config::getMaxOperationQueueSize();
  ASSERT_TRUE(Config::setMaxOperationQueueSize(1024));
  stranger.datatype->increase(1, code);
  Config::setMaxOperationQueueSize(saved);  // the suite's other tests run in this process too
  EXPECT_EQ(code, Datatype::NO_WRITE_PERMISSION);
  EXPECT_FALSE(stranger.datatype->hasWritePermission());
  EXPECT_FALSE(stranger.datatype->hasReadPermission());
}

TEST_F(DatatypeImplTest, CreateStoresTheCreateRecordAndAsksForSyncAfterUnlock) {
  ASSERT_TRUE(c().create(Permission::READ));
  EXPECT_EQ(impl()->getState(), ExtendedState::LOCALLY_STORED);
  const OperationQueue queue = impl()->getOperationQueue();
  ASSERT_EQ(queue.size(), 1u);
  auto create = std::dynamic_pointer_cast<OperationCreate>(queue.peek());
  ASSERT_TRUE(create);
  // The record carries the state the datatype moves to, not the UNDEFINED it came from.
  EXPECT_EQ(create->getDatatypeState(), ExtendedState::LOCALLY_STORED);
  EXPECT_EQ(DatatypeProperty::create(create->getProperty()).getOwner(), kUser);
  EXPECT_EQ(c().getPublicAccess(), Permission::READ);
  EXPECT_EQ(helper().requireSyncCount(), 1);

  Datatype::ErrorCode code = Datatype::DATABASE_ERROR;
  EXPECT_EQ(c().increase(5, code), 5);
  EXPECT_EQ(code, Datatype::OK);
  // One request came from the create and one from the write: each stored change asks for its own
  // sync.
  EXPECT_EQ(helper().requireSyncCount(), 2);
  const OperationQueue after = impl()->getOperationQueue();
  ASSERT_EQ(after.size(), 2u);
  // Ids advance by one for each stored operation. The Create took INT32_MIN + 1 with lamport 1, so
  // this increase has INT32_MIN + 2 with lamport 2.
  EXPECT_EQ(after.getOperations().back()->getSequenceNum(), INT32_MIN + 2);
  EXPECT_EQ(after.getOperations().back()->getLamport(), 2);
  EXPECT_EQ(after.getOperations().back()->getClientNum(), 7);
}

TEST_F(DatatypeImplTest, FailedStoreKeepsIdQueueAndReplica) {
  ASSERT_TRUE(c().create(Permission::READ_WRITE));
  c().increase(3);
  const OperationId before = impl()->getOpId();
  const std::size_t queued = impl()->getOperationQueue().size();
  // From here the helper refuses the record. The write must then undo or withhold all three
  // effects: the id, the queue entry and the value.
  helper().failStoreOperation(true);
  Datatype::ErrorCode code = Datatype::OK;
  EXPECT_EQ(c().increase(10, code), 3);
  EXPECT_EQ(code, Datatype::DATABASE_ERROR);
  EXPECT_EQ(impl()->getOpId(), before);
  EXPECT_EQ(impl()->getOperationQueue().size(), queued);
  helper().failStoreOperation(false);
  // The retry gives 3 + 10 = 13, not 23, so the failed attempt left nothing in the value. The
  // sequence number below is one past the old one, so the attempt didn't use up an id either.
  EXPECT_EQ(c().increase(10, code), 13);
  EXPECT_EQ(impl()->getOpId().getSequenceNum(), before.getSequenceNum() + 1);
}

TEST_F(DatatypeImplTest, OperationLimitAcceptsUpToTheLimitExactly) {
  // The limit is process-wide configuration, not part of the replica, so it has to be put back at
  // the end.
  const int saved = Config::getMaxOperationQueueSize();
  ASSERT_TRUE(Config::setMaxOperationQueueSize(1024));
  ASSERT_TRUE(c().create(Permission::READ_WRITE));
  // Writes until the first refusal, so the test doesn't depend on how large the Create record is.
  // The size is read before each write because the expected result follows from it.
  for (;;) {
    const std::uint64_t content = impl()->getOperationQueue().getContentSize();
    Datatype::ErrorCode code = Datatype::OK;
    c().increase(1, code);
    // An increase counts 4 towards the content size, and reaching the limit exactly is allowed.
    // With 1020 queued the sum is 1024 and the write passes; with 1021 it is 1025 and the write is
    // refused.
    if (content + 4 <= 1024) {
      ASSERT_EQ(code, Datatype::OK) << content;
    } else {
      EXPECT_EQ(code, Datatype::OPERATION_LIMIT_EXCEEDED);
      // A refused write must not add to the queue, not even in its size accounting.
      EXPECT_EQ(impl()->getOperationQueue().getContentSize(), content);
      break;
    }
  }
  Config::setMaxOperationQueueSize(saved);
}

TEST_F(DatatypeImplTest, MemoryOnlyWritesChangeOnlyTheReplica) {
  ASSERT_TRUE(c().create(Permission::READ_WRITE));
  // Both counts are taken before the close, because the Create has already used the helper. Only
  // the difference matters afterwards.
  const int syncs = helper().requireSyncCount();
  const int stores = helper().storeOperationCount();
  // Closing takes the helper away from the datatype and leaves it in MEMORY_ONLY. The fixture
  // keeps its own reference to the helper, so the counters can still be read below.
  impl()->close();
  EXPECT_EQ(c().getState(), DatatypeState::MEMORY_ONLY);
  EXPECT_FALSE(impl()->getHelper());
  Datatype::ErrorCode code = Datatype::DATABASE_ERROR;
  // The write succeeds with no helper to store it: the value changes, but no record is queued and
  // no sync is requested.
  EXPECT_EQ(c().increase(4, code), 4);
  EXPECT_EQ(code, Datatype::OK);
  EXPECT_EQ(impl()->getOperationQueue().size(), 1u);  // the Create only
  EXPECT_EQ(helper().requireSyncCount(), syncs);
  EXPECT_EQ(helper().storeOperationCount(), stores);
  EXPECT_TRUE(c().hasWritePermission());  // nothing to check against any more
}

// The sync request after a write runs once the datatype lock is free.
class LockProbeHelper : public FakeDatatypeHelper {
 public:
  using FakeDatatypeHelper::FakeDatatypeHelper;
  // Called by the write path on the writer's own thread. It tests whether that thread still holds
  // the datatype lock, then passes the call on so that the base class keeps counting.
  void requireSync(const std::shared_ptr<Datatype>& datatype) override {
    bool free = false;
    // The attempt has to come from a second thread. Trying a mutex the calling thread already owns
    // proves nothing: a recursive one would let it in, and for a plain one the behaviour is
    // undefined.
    std::thread probe([&] {
      DatatypeImpl::Mutex& mutex = datatype->getImpl()->getMutex();
      free = mutex.try_lock();
      if (free) mutex.unlock();
    });
    // The join makes the probe's write to the flag visible here, so the flag needs no lock of its
    // own.
    probe.join();
    if (!free) ++heldDuringSync;
    FakeDatatypeHelper::requireSync(datatype);
  }
  int heldDuringSync = 0;
};

TEST_F(DatatypeImplTest, SyncRequestAfterAWriteRunsWithoutTheLock) {
  auto probe = std::make_shared<LockProbeHelper>(kUser);
  // Replaces the fixture's helper inside the datatype, so the counts must be read from the probe
  // and not through helper().
  impl()->setHelper(probe);
  impl()->setState(ExtendedState::ATTACHED);
  c().increase(1);
  EXPECT_EQ(probe->requireSyncCount(), 1);
  EXPECT_EQ(probe->heldDuringSync, 0);
}

// A helper whose storeOperation waits, with the record in hand, until the
// test lets it answer: the window in which a write is being stored.
class HeldStoreHelper : public FakeDatatypeHelper {
 public:
  using FakeDatatypeHelper::FakeDatatypeHelper;
  // Announces its arrival, then blocks until a release is available and uses it up. The real
  // answer, success or failure, comes from the base class only after that.
  bool storeOperation(int datatypeId, const std::shared_ptr<Operation>& operation) override {
    std::unique_lock<std::mutex> lock(m_);
    ++entered_;
    // One condition variable serves two kinds of waiter: the test waiting for arrivals and the
    // stores waiting for a release. Notifying a single thread could wake the wrong kind and leave
    // the other asleep.
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_ > 0; });
    // Each release lets exactly one store through. Because releases are counted, one given before
    // the store starts to wait isn't lost.
    --released_;
    // The helper's own mutex is dropped before the base call, so the test can still use entered()
    // and release() while the base class works.
    lock.unlock();
    return FakeDatatypeHelper::storeOperation(datatypeId, operation);
  }
  // Waits until n stores have begun; false after a generous window.
  bool waitEntered(int n) {
    std::unique_lock<std::mutex> lock(m_);
    // The time limit turns a write that never reaches the store into a failed assertion instead of
    // a test that hangs.
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return entered_ >= n; });
  }
  int entered() {
    std::lock_guard<std::mutex> lock(m_);
    return entered_;
  }
  void release() {
    std::lock_guard<std::mutex> lock(m_);
    ++released_;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  // Runs on over the whole test and is never reset, which is why the test below waits for 1, then
  // 2, then 3.
  int entered_ = 0;
  int released_ = 0;
};

// While a write is being stored the datatype lock is free, readers see the
// datatype as it was before the write, and a second writer waits at the
// gate; a failed store leaves nothing behind, and the ids are taken in the
// order the writes were stored.
TEST_F(DatatypeImplTest, ReadersNeverSeeAWriteThatIsNotStoredYet) {
  auto held = std::make_shared<HeldStoreHelper>(kUser);
  impl()->setHelper(held);
  impl()->setState(ExtendedState::ATTACHED);
  const OperationId before = impl()->getOpId();
  // Checks from another thread that the lock is free and that the value, id and queue are those
  // from before the write. It is used during a store and after a failed one, since both must look
  // the same to a reader.
  const auto readerSeesTheOldState = [&] {
    bool free = false;
    // This and the other starting values differ from the expected ones, so a reader that filled in
    // nothing couldn't pass.
    int value = -1;
    OperationId opId;
    std::size_t queued = 1;
    std::thread reader([&] {
      free = impl()->getMutex().try_lock();
      if (free) impl()->getMutex().unlock();
      value = c().getValue();
      opId = impl()->getOpId();
      queued = impl()->getOperationQueue().size();
    });
    reader.join();
    EXPECT_TRUE(free);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(opId, before);
    EXPECT_EQ(queued, 0u);
  };

  held->failStoreOperation(true);
  Datatype::ErrorCode failedCode = Datatype::OK;
  std::thread failing([&] { c().increase(5, failedCode); });
  // Only after this is the write known to be inside the store. Looking earlier could show the old
  // state simply because the thread had not started.
  ASSERT_TRUE(held->waitEntered(1));
  readerSeesTheOldState();
  held->release();
  failing.join();
  EXPECT_EQ(failedCode, Datatype::DATABASE_ERROR);
  readerSeesTheOldState();

  held->failStoreOperation(false);
  Datatype::ErrorCode first = Datatype::DATABASE_ERROR;
  Datatype::ErrorCode second = Datatype::DATABASE_ERROR;
  std::thread one([&] { c().increase(2, first); });
  // The failed write was arrival 1, so the first successful writer is arrival 2.
  ASSERT_TRUE(held->waitEntered(2));
  std::thread two([&] { c().increase(3, second); });
  // Gives the second writer time to reach the gate. If it could pass while the first is being
  // stored, the arrival count would go to 3.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(held->entered(), 2);  // the second writer waits at the gate
  readerSeesTheOldState();
  // Lets only the first writer finish. The second then gets through the gate and shows up as
  // arrival 3, to be released separately.
  held->release();
  ASSERT_TRUE(held->waitEntered(3));
  held->release();
  one.join();
  two.join();
  EXPECT_EQ(first, Datatype::OK);
  EXPECT_EQ(second, Datatype::OK);
  EXPECT_EQ(c().getValue(), 5);
  const OperationQueue queue = impl()->getOperationQueue();
  ASSERT_EQ(queue.size(), 2u);
  // The failed increase of 5 used no number, so the two stored writes follow directly on the old
  // id, and the value is 2 + 3 = 5.
  EXPECT_EQ(queue.getOperations().front()->getSequenceNum(), before.getSequenceNum() + 1);
  EXPECT_EQ(queue.getOperations().back()->getSequenceNum(), before.getSequenceNum() + 2);
  EXPECT_EQ(impl()->getOpId().getSequenceNum(), before.getSequenceNum() + 2);
}

TEST_F(DatatypeImplTest, CreateRefusals) {
  // Both ways of creating start only from UNDEFINED, so a datatype that already has another state
  // is refused.
  impl()->setState(ExtendedState::ATTACHED);
  EXPECT_FALSE(c().create(Permission::READ_WRITE));
  EXPECT_FALSE(c().attachOrCreate(Permission::READ_WRITE));
  impl()->setState(ExtendedState::UNDEFINED);
  // An anonymous user can't create, even from the right state, and the refusal comes before
  // anything is stored.
  helper().setAnonymous(true);
  EXPECT_FALSE(c().create(Permission::READ_WRITE));
  EXPECT_EQ(helper().storeOperationCount(), 0);
  helper().setAnonymous(false);

  // Create writes the datatype's row and its record through one helper call, so a failure leaves
  // neither the new state nor a used id.
  helper().failUpdateDatatypeAndStoreOperation(true);
  const OperationId before = impl()->getOpId();
  EXPECT_FALSE(c().create(Permission::READ));
  EXPECT_EQ(impl()->getState(), ExtendedState::UNDEFINED);
  EXPECT_EQ(impl()->getOpId(), before);
  EXPECT_TRUE(impl()->getOperationQueue().empty());
  EXPECT_EQ(c().getPublicAccess(), Permission::READ);  // the new property stays
  helper().failUpdateDatatypeAndStoreOperation(false);
  // The retry works because the failure left the state UNDEFINED.
  EXPECT_TRUE(c().attachOrCreate(Permission::READ_WRITE));
  EXPECT_EQ(impl()->getState(), ExtendedState::ATTACHING_OR_CREATING);
  // The public state has no value of its own for ATTACHING_OR_CREATING and reports it as
  // ATTACHING.
  EXPECT_EQ(c().getState(), DatatypeState::ATTACHING);
}

// One row of the transition table. For a refused call, the from and to states are the same and
// both flags are false.
struct TransitionCase {
  const char* name;
  ExtendedState from;
  int entry;  // 0 attach, 1 detach, 2 remove
  bool result;
  ExtendedState to;
  bool storesRecord;  // a Delete record with the row
  bool asksSync;
};

// Found by googletest through argument-dependent lookup, so it must stay in the namespace of
// TransitionCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const TransitionCase& t, std::ostream* out) {
  *out << t.name;
}

class LifecycleTest : public DatatypeImplTest,
                      public ::testing::WithParamInterface<TransitionCase> {};

TEST_P(LifecycleTest, Transition) {
  const TransitionCase& t = GetParam();
  // Sets the starting state directly, without going through the entry points, so no earlier record
  // or sync request disturbs the counts below.
  impl()->setState(t.from);
  const bool result = t.entry == 0 ? c().attach() : t.entry == 1 ? c().detach() : c().remove();
  EXPECT_EQ(result, t.result);
  EXPECT_EQ(impl()->getState(), t.to);
  EXPECT_EQ(helper().requireSyncCount(), t.asksSync ? 1 : 0);
  const OperationQueue queue = impl()->getOperationQueue();
  EXPECT_EQ(queue.size(), t.storesRecord ? 1u : 0u);
  if (t.storesRecord) {
    EXPECT_TRUE(std::dynamic_pointer_cast<OperationDelete>(queue.peek()));
    // The Delete record carries the new state, for example DELETING when the datatype was
    // ATTACHED.
    EXPECT_EQ(queue.peek()->getDatatypeState(), t.to);
  }
}

// Removal depends on the starting state: ATTACHED and LOCALLY_STORED pass through a deleting state
// with a record and a sync request, while KEY_CONFLICT goes straight to MEMORY_ONLY with neither.
// The names become part of the test names, so they must be unique and without spaces.
INSTANTIATE_TEST_SUITE_P(
    Entries, LifecycleTest,
    ::testing::Values(TransitionCase{"AttachFromUndefined", ExtendedState::UNDEFINED, 0, true,
                                     ExtendedState::ATTACHING, false, true},
                      TransitionCase{"AttachFromAttached", ExtendedState::ATTACHED, 0, false,
                                     ExtendedState::ATTACHED, false, false},
                      TransitionCase{"DetachFromAttached", ExtendedState::ATTACHED, 1, true,
                                     ExtendedState::DETACHING, false, true},
                      TransitionCase{"DetachFromAttaching", ExtendedState::ATTACHING, 1, false,
                                     ExtendedState::ATTACHING, false, false},
                      TransitionCase{"RemoveAttached", ExtendedState::ATTACHED, 2, true,
                                     ExtendedState::DELETING, true, true},
                      TransitionCase{"RemoveLocallyStored", ExtendedState::LOCALLY_STORED, 2, true,
                                     ExtendedState::LOCAL_DELETING, true, true},
                      TransitionCase{"RemoveKeyConflict", ExtendedState::KEY_CONFLICT, 2, true,
                                     ExtendedState::MEMORY_ONLY, false, false},
                      TransitionCase{"RemoveUndefined", ExtendedState::UNDEFINED, 2, false,
                                     ExtendedState::UNDEFINED, false, false},
                      TransitionCase{"RemoveDeleting", ExtendedState::DELETING, 2, false,
                                     ExtendedState::DELETING, false, false}),
    [](const ::testing::TestParamInfo<TransitionCase>& info) { return info.param.name; });

TEST_F(DatatypeImplTest, FailedLifecycleStoresLeaveTheState) {
  impl()->setState(ExtendedState::UNDEFINED);
  // Attach stores only the row, while remove stores the row together with a record, so each needs
  // its own failure switch.
  helper().failUpdateDatatype(true);
  EXPECT_FALSE(c().attach());
  EXPECT_EQ(impl()->getState(), ExtendedState::UNDEFINED);
  impl()->setState(ExtendedState::ATTACHED);
  helper().failUpdateDatatypeAndStoreOperation(true);
  const OperationId before = impl()->getOpId();
  EXPECT_FALSE(c().remove());
  EXPECT_EQ(impl()->getState(), ExtendedState::ATTACHED);
  EXPECT_EQ(impl()->getOpId(), before);
  // Covers both failed calls: a sync is requested only once the store has succeeded.
  EXPECT_EQ(helper().requireSyncCount(), 0);
}

TEST_F(DatatypeImplTest, KeyChangeOnlyInKeyConflict) {
  EXPECT_FALSE(impl()->updateKey("other"));  // UNDEFINED
  impl()->setState(ExtendedState::KEY_CONFLICT);
  // An empty key and the current key are refused before the helper is asked, as the rename count
  // of 0 confirms.
  EXPECT_FALSE(impl()->updateKey(""));
  EXPECT_FALSE(impl()->updateKey("k"));
  EXPECT_EQ(impl()->getState(), ExtendedState::KEY_CONFLICT);
  EXPECT_EQ(helper().renameCount(), 0);

  helper().failRename(true);
  // The key and the state change only after the helper has accepted the rename. On failure the
  // conflict stays open and can be resolved again.
  EXPECT_FALSE(c().getKeyConflictResolver().rename("other"));
  EXPECT_EQ(c().getKey(), "k");
  EXPECT_EQ(impl()->getState(), ExtendedState::KEY_CONFLICT);
  helper().failRename(false);
  EXPECT_TRUE(c().getKeyConflictResolver().rename("other"));
  EXPECT_EQ(c().getKey(), "other");
  // A successful rename ends the conflict and puts the datatype back among those that are stored
  // locally.
  EXPECT_EQ(impl()->getState(), ExtendedState::LOCALLY_STORED);
}

TEST_F(DatatypeImplTest, KeyConflictResolverOfAGoneDatatypeAnswersFalse) {
  impl()->setState(ExtendedState::KEY_CONFLICT);
  KeyConflictResolver resolver = c().getKeyConflictResolver();
  // Discarding leads to the same state as remove() does from KEY_CONFLICT.
  EXPECT_TRUE(resolver.discard());
  EXPECT_EQ(impl()->getState(), ExtendedState::MEMORY_ONLY);
  // Destroys the datatype while the resolver lives on; the resolver doesn't keep it alive. After
  // this line c() and impl() must not be used.
  counter.datatype.reset();
  EXPECT_FALSE(resolver.rename("x"));
  EXPECT_FALSE(resolver.discard());
  // An object that no shared_ptr owns can't hand out shared or weak references to itself, so these
  // calls throw instead of returning something unusable.
  IntCounter onStack("plain");
  EXPECT_THROW(onStack.getKeyConflictResolver(), std::bad_weak_ptr);
  EXPECT_THROW(onStack.getSharedPtr(), std::bad_weak_ptr);
}

TEST_F(DatatypeImplTest, MaxHistorySize) {
  impl()->setState(ExtendedState::ATTACHED);
  // The accepted range is 10 to 50000 with both ends included. The values 9 and 50001 lie just
  // outside and are refused before anything is stored.
  EXPECT_FALSE(c().setMaxHistorySize(9));
  EXPECT_FALSE(c().setMaxHistorySize(50001));
  EXPECT_EQ(helper().storeOperationCount(), 0);
  EXPECT_TRUE(c().setMaxHistorySize(10));
  EXPECT_EQ(c().getMaxHistorySize(), 10);
  auto stored = std::dynamic_pointer_cast<OperationProperty>(impl()->getOperationQueue().peek());
  ASSERT_TRUE(stored);
  // The lookup returns a null pointer for a missing entry, so this has to stop the test before the
  // pointer is used. The number is stored as text.
  ASSERT_NE(stored->getProperty().getConfig().find("maxHisSize"), nullptr);
  EXPECT_EQ(stored->getProperty().getConfig().find("maxHisSize")->first, "10");
  EXPECT_TRUE(c().setMaxHistorySize(50000));
  EXPECT_EQ(c().getMaxHistorySize(), 50000);
}

TEST_F(DatatypeImplTest, ReceivedHistorySizesThatAreNotNumbersReadZero) {
  // Trailing letters, no digits, a value beyond the range of int and a negative number. None may
  // throw or give a partial result, such as 12 for the first.
  for (const char* text : {"12a", "", "99999999999", "-5"}) {
    DatatypeProperty delta;
    // The very late stamp makes this entry win over whatever the property already holds for the
    // same name.
    delta.updateConfig("maxHisSize", text, Timestamp(0x7fff000000000000LL, 1));
    DatatypeProperty property(kUser);
    property.apply(delta);
    // Sets the property directly, as the setter's range check would refuse such values.
    impl()->setProperty(property);
    EXPECT_EQ(c().getMaxHistorySize(), 0) << text;
  }
}

TEST_F(DatatypeImplTest, PublicAccessChangeIsJudgedByThePropertyBeforeIt) {
  // A reader must not grant himself write access.
  DatatypeProperty property(UUID(99, 99));
  // The earliest possible stamp means that any later change would win on age, so the refusal below
  // can come only from the missing permission.
  property.setPublicAccess(Permission::READ, Timestamp::minTimestamp());
  impl()->setProperty(property);
  impl()->setState(ExtendedState::ATTACHED);
  EXPECT_TRUE(c().hasReadPermission());
  EXPECT_FALSE(c().setPublicAccess(Permission::READ_WRITE));
  EXPECT_EQ(c().getPublicAccess(), Permission::READ);
  EXPECT_FALSE(c().hasWritePermission());
  EXPECT_EQ(helper().storeOperationCount(), 0);

  // A writer that is not the owner may lower the public access.
  property.setPublicAccess(Permission::READ_WRITE, Timestamp(INT64_MIN, 5));
  impl()->setProperty(property);
  EXPECT_TRUE(c().setPublicAccess(Permission::READ));
  EXPECT_EQ(c().getPublicAccess(), Permission::READ);
  // Counts over the whole test: the refused change stored nothing and the accepted one stored a
  // single record.
  EXPECT_EQ(helper().storeOperationCount(), 1);
}

TEST_F(DatatypeImplTest, PropertyChangeThatChangesNothingStoresNothing) {
  impl()->setState(ExtendedState::ATTACHED);
  // updateProperty takes the lock as an argument, so the caller must already hold it.
  DatatypeImpl::TaskLock lock(*impl());
  DatatypeProperty newer;
  newer.setPublicAccess(Permission::READ, Timestamp(0x0000000000000100LL, 1));
  ASSERT_TRUE(impl()->updateProperty(lock, newer));
  DatatypeProperty older;
  // The stamp decides, not the size of the grant: 0x50 is older than 0x100, so READ_WRITE loses to
  // READ. As nothing changes, no second record is stored.
  older.setPublicAccess(Permission::READ_WRITE, Timestamp(0x0000000000000050LL, 1));
  EXPECT_FALSE(impl()->updateProperty(lock, older));
  EXPECT_EQ(impl()->getPublicAccess(), Permission::READ);
  EXPECT_EQ(helper().storeOperationCount(), 1);
}

TEST_F(DatatypeImplTest, FailedPropertyStoreRestoresTheProperty) {
  impl()->setState(ExtendedState::ATTACHED);
  helper().failStoreOperation(true);
  EXPECT_FALSE(c().setPublicAccess(Permission::READ));
  // Back to NONE, the value before the call. A failed create behaves differently and keeps its new
  // property.
  EXPECT_EQ(c().getPublicAccess(), Permission::NONE);
}

TEST_F(DatatypeImplTest, UpdatePublicAccessStampsWithTheNextId) {
  impl()->setState(ExtendedState::ATTACHED);
  // Asking for the next id doesn't use it up, so the change below gets this same id.
  const OperationId next = impl()->getNextOperationId();
  ASSERT_TRUE(c().setPublicAccess(Permission::READ));
  // One id serves both as the stamp of the new access value and as the id of the stored operation,
  // so the two can't drift apart.
  EXPECT_EQ(impl()->getAcl().getPublicAccess().getTimestamp(), next.toTimestamp());
  EXPECT_EQ(impl()->getOpId(), next);
}

TEST_F(DatatypeImplTest, ClientNumberReachesQueuedOperations) {
  ASSERT_TRUE(c().create(Permission::READ_WRITE));
  c().increase(1);
  // Both queued records, the Create and the increase, were made with client number 7. They must be
  // rewritten too, not just the number used for later operations.
  impl()->updateClientNumAndOwner(42, UUID(5, 5));
  EXPECT_EQ(impl()->getClientNum(), 42);
  EXPECT_EQ(impl()->getAcl().getOwner(), UUID(5, 5));
  for (const auto& operation : impl()->getOperationQueue()) {
    EXPECT_EQ(operation->getClientNum(), 42);
  }
}

TEST(DatatypeState, MappingFromEveryEngineState) {
  struct Case {
    // A plain int, so that the table can also hold values that name no engine state.
    int state;
    DatatypeState expected;
    const char* text;
  };
  // Several engine states share one public state. The last two rows, 22 and -2, lie outside the
  // range of the others: the state falls back to ATTACHING while the text says Unknown, so the
  // text is not derived from the public state.
  const Case cases[] = {
      {-1, DatatypeState::UNDEFINED, "UNDEFINED"},
      {0, DatatypeState::ATTACHING, "ATTACHING"},
      {1, DatatypeState::LOCALLY_STORED, "LOCALLY_STORED"},
      {2, DatatypeState::MEMORY_ONLY, "MEMORY_ONLY"},
      {3, DatatypeState::KEY_CONFLICT, "KEY_CONFLICT"},
      {4, DatatypeState::ATTACHING, "ATTACHING"},
      {7, DatatypeState::ATTACHING, "ATTACHING"},
      {11, DatatypeState::ATTACHED, "ATTACHED"},
      {12, DatatypeState::MEMORY_ONLY, "MEMORY_ONLY"},
      {13, DatatypeState::ATTACHED, "ATTACHED"},
      {21, DatatypeState::MEMORY_ONLY, "MEMORY_ONLY"},
      {22, DatatypeState::ATTACHING, "Unknown"},
      {-2, DatatypeState::ATTACHING, "Unknown"},
  };
  IntCounter counter("m");
  for (const Case& c : cases) {
    counter.getImpl()->setState(static_cast<ExtendedState>(c.state));
    EXPECT_EQ(counter.getState(), c.expected) << c.state;
    EXPECT_STREQ(counter.getStateAsString(), c.text) << c.state;
  }
  counter.getImpl()->setState(ExtendedState::DETACHING);
  EXPECT_TRUE(counter.isDetaching());
  EXPECT_FALSE(counter.isRemoving());
  counter.getImpl()->setState(ExtendedState::LOCAL_DELETING);
  EXPECT_TRUE(counter.isRemoving());
}

TEST(DatatypeState, ResultTexts) {
  // Even a named result can lack a text, so Unknown doesn't mean that the value is invalid.
  EXPECT_STREQ(getDatatypeResultAsString(DatatypeResult::REFUSED_WITH_SNAPSHOT), "Unknown");
  EXPECT_STREQ(getDatatypeResultAsString(DatatypeResult::REFUSED_WITH_PROPERTY), "Unknown");
  EXPECT_STREQ(getDatatypeResultAsString(static_cast<DatatypeResult>(5)), "Unknown");
  EXPECT_STREQ(getDatatypeResultAsString(DatatypeResult::KEY_IN_USE),
               "Fail to create Datatype. The key is being used by another Datatype");
  // Tries both sides of each boundary: 10 and 13 count as success, 9 and 14 don't.
  EXPECT_TRUE(isSuccessfulResult(static_cast<DatatypeResult>(13)));
  EXPECT_TRUE(isSuccessfulResult(static_cast<DatatypeResult>(10)));
  EXPECT_FALSE(isSuccessfulResult(static_cast<DatatypeResult>(14)));
  EXPECT_FALSE(isSuccessfulResult(static_cast<DatatypeResult>(9)));
}

TEST(DatatypeParams, CopyingAStateChangeParamTransfersItsContents) {
  auto counter = std::static_pointer_cast<IntCounter>(IntCounter::newInstance("p", nullptr));
  BaseStateChangeParam source(counter, DatatypeState::ATTACHED, DatatypeResult::CREATE_SUCCEEDED);
  // This copy behaves like a move: it takes the datatype out of the source, which then holds null
  // and no longer reports success. Code that copies such a parameter must go on with the copy.
  BaseStateChangeParam copy(source);
  EXPECT_EQ(copy.getDatatype(), counter);
  EXPECT_EQ(copy.getState(), DatatypeState::ATTACHED);
  EXPECT_TRUE(copy.isSuccessful());
  EXPECT_STREQ(copy.getResultAsString(), "Datatype has been successfully created");
  EXPECT_EQ(source.getDatatype(), nullptr);
  EXPECT_FALSE(source.isSuccessful());
  BaseStateChangeParam moved(std::move(copy));
  EXPECT_EQ(moved.getDatatype(), counter);
  EXPECT_EQ(copy.getDatatype(), nullptr);  // NOLINT: the moved-from state is specified
  BaseErrorParam error(counter, Datatype::DATABASE_ERROR);
  // Unlike the state change parameter, an error parameter is really copied, and the source keeps
  // its datatype.
  BaseErrorParam errorCopy(error);
  EXPECT_EQ(errorCopy.getErrorCode(), 1000);
  EXPECT_EQ(error.getDatatype(), counter);
}

TEST(DatatypeText, StartsWithKeyAndType) {
  IntCounter counter("key1", 3);
  const std::string text = counter.toString();
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix check.
  EXPECT_EQ(text.rfind("key1 [\n\tType : IntCounter\n", 0), 0u) << text;
  // The closing bracket is part of the search text, so the value must be the last entry.
  EXPECT_NE(text.find("\tValue : 3\n]"), std::string::npos) << text;
  EXPECT_NE(text.find("\tState : UNDEFINED\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace tesslet
