// DatatypeStorage: rows, snapshots and operations written and read back
// unchanged; the snapshot rewrite that keeps unconfirmed operations; push-pull
// replies; renumbering at registration; renames that match no row; damaged
// datatypes refused while the others load, and operation reads that stop at
// damage; failed statements that change nothing; and, with real counters and
// maps through the datatype manager, reloads after a restart, after a page of
// the file is damaged, and after a writer process is killed at random
// moments.
#include "storage/DatatypeStorage.h"

#include <gtest/gtest.h>
#include <tesslet/Config.h>
#include <tesslet/IntCounter.h>
#include <tesslet/Map.h>
#include <tesslet/RealCounter.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/ExtendedConfig.h"
#include "core/Logger.h"
#include "datatypes/OperationIntCounter.h"
#include "datatypes/OperationRealCounter.h"
#include "engine/CallbackManager.h"
#include "engine/DatatypeImpl.h"
#include "engine/OperationQueuePack.h"
#include "storage/ClientStorage.h"
#include "storage/DatabaseQueue.h"
#include "storage/Sqlite.h"
#include "storage/StorageManager.h"
#include "support/LogCapture.h"
#include "support/LoopbackService.h"
#include "support/ManagerSession.h"
#include "support/TempDir.h"

namespace tesslet {
namespace {

namespace fs = std::filesystem;
using tesslet_test::LogCapture;
using tesslet_test::LoopbackService;

constexpr int kClient = 1;  // client row id
constexpr int kNum = 5;     // client number of the stored datatypes
constexpr int kSeq0 = INT_MIN;

std::shared_ptr<Operation> intOp(int delta, const OperationId& id, long long localLamport) {
  auto operation = std::make_shared<OperationIntCounter>(delta);
  operation->setOperationId(id);
  operation->setLocalLamport(localLamport);
  operation->setDatatypeState(ExtendedState::ATTACHED);
  return operation;
}

// An own operation: client kNum, sequence kSeq0 + seq, Lamport = local Lamport.
std::shared_ptr<Operation> ownOp(int delta, int seq, long long lamport) {
  return intOp(delta, OperationId(3, lamport, kNum, kSeq0 + seq), lamport);
}

// Deltas of a list of counter operations.
std::vector<int> deltas(const OperationList& operations) {
  std::vector<int> out;
  for (const auto& operation : operations) {
    auto counter = std::dynamic_pointer_cast<OperationIntCounter>(operation);
    out.push_back(counter ? counter->getDelta() : -999);
  }
  return out;
}

// An IntCounter in memory (no helper) with the given value and engine fields;
// by default every own operation is confirmed, so none need be stored.
std::shared_ptr<IntCounter> makeCounter(const std::string& key, int value,
                                        ExtendedState state = ExtendedState::ATTACHED,
                                        const OperationId& opId = OperationId(3, 40, kNum,
                                                                              kSeq0 + 4),
                                        const CheckPoint& checkPoint = CheckPoint(30, kSeq0 + 4)) {
  auto counter = std::static_pointer_cast<IntCounter>(IntCounter::newInstance(key, nullptr));
  counter->increase(value);
  DatatypeImpl* impl = counter->getImpl();
  impl->setUuid(UUID());
  impl->setOpId(opId);
  impl->setCheckPoint(checkPoint);
  impl->setState(state);
  DatatypeProperty property(UUID(7, 8));
  property.setPublicAccess(Permission::READ, Timestamp::minTimestamp());
  impl->setProperty(property);
  return counter;
}

// What storage holds of a datatype, for comparisons.
struct Image {
  std::string key;
  UUID uuid;
  int type;
  TypeInfo typeInfo;
  ExtendedState state;
  OperationId opId;
  CheckPoint checkPoint;
  DatatypeProperty property;
  std::vector<char> snapshot;
  int rowId;

  explicit Image(const Datatype& datatype) {
    const DatatypeImpl* impl = datatype.getImpl();
    key = impl->getKey();
    uuid = impl->getUuid();
    type = impl->getTypeNum();
    typeInfo = impl->getTypeInfo();
    state = impl->getState();
    opId = impl->getOpId();
    checkPoint = impl->getCheckPoint();
    property = impl->getAcl();
    snapshot = impl->doPackSnapshot();
    rowId = impl->getDatatypeId();
  }
  bool operator==(const Image& o) const {
    return key == o.key && uuid == o.uuid && type == o.type && typeInfo == o.typeInfo &&
           state == o.state && opId == o.opId && checkPoint == o.checkPoint &&
           property == o.property && snapshot == o.snapshot && rowId == o.rowId;
  }
};

std::ostream& operator<<(std::ostream& out, const Image& image) {
  return out << image.key << " " << image.type << " state " << static_cast<int>(image.state) << " "
             << image.opId.toString() << " " << image.checkPoint.toString() << " row "
             << image.rowId;
}

class DatatypeStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    queue = std::make_shared<DatabaseQueue>("datatypes.db");
    ASSERT_EQ(queue->open(""), StorageErrorCode{});
    storage = std::make_shared<DatatypeStorage>(queue);
    storage->createTable();
  }

  // Inserts and gives the datatype its row id.
  int insert(const std::shared_ptr<Datatype>& datatype, int clientId = kClient) {
    int code = kDbOk;
    const int id = storage->insertDatatype(clientId, datatype, code);
    EXPECT_EQ(code, kDbDone);
    datatype->getImpl()->setDatatypeId(id);
    return id;
  }

  void exec(const std::string& sql) {
    queue->inDatabase([&](Database& db) { ASSERT_FALSE(hasDbError(db.execute(sql))) << sql; });
  }

  int count(const std::string& sql) {
    int n = -1;
    queue->inDatabase([&](Database& db) {
      ResultSet rows = db.executeQuery(sql);
      if (rows.next()) n = rows.getInt(0);
    });
    return n;
  }

  // Every row of the three tables as text.
  std::string dump() {
    std::string text;
    queue->inDatabase([&](Database& db) {
      for (const char* table : {"datatype", "snapshot", "operation"}) {
        ResultSet rows = db.executeQuery(std::string("SELECT * FROM ") + table + " ORDER BY rowid");
        while (rows.next()) {
          for (int i = 0; i < rows.columnCount(); ++i) {
            const std::vector<char> bytes = rows.getBlob(i);
            text.append(bytes.begin(), bytes.end()).append("|");
          }
          text += "\n";
        }
        text += "--\n";
      }
    });
    return text;
  }

  LogCapture capture;  // also the working directory
  std::shared_ptr<DatabaseQueue> queue;
  std::shared_ptr<DatatypeStorage> storage;
};

TEST_F(DatatypeStorageTest, InsertedDatatypesLoadBackUnchanged) {
  auto real = std::static_pointer_cast<RealCounter>(RealCounter::newInstance("real", nullptr));
  real->increase(2.5);
  real->getImpl()->setOpId(OperationId(-7, 1LL << 40, kNum, 12));
  real->getImpl()->setCheckPoint(CheckPoint(1LL << 40, 12));
  std::vector<std::shared_ptr<Datatype>> datatypes = {
      makeCounter("plain", 42),
      makeCounter(std::string("k\0ey\xe2\x82\xac", 7), -3, ExtendedState::LOCALLY_STORED),
      real,
  };
  for (const auto& datatype : datatypes) {
    insert(datatype);
    int code = kDbOk;
    std::shared_ptr<Datatype> loaded = storage->loadDatatype(kClient, datatype->getKey(), code);
    EXPECT_EQ(code, kDbRow);
    ASSERT_TRUE(loaded) << datatype->getKey();
    EXPECT_EQ(Image(*loaded), Image(*datatype));
    EXPECT_EQ(loaded->getImpl()->getClientNum(), kNum);
    EXPECT_TRUE(loaded->getImpl()->getOperationQueue().empty());

    EXPECT_FALSE(storage->loadDatatype(kClient + 1, datatype->getKey(), code));
    EXPECT_EQ(code, kDbDone);
  }
  int code = kDbOk;
  EXPECT_EQ(std::static_pointer_cast<RealCounter>(storage->loadDatatype(kClient, "real", code))
                ->getValue(),
            2.5);
  const auto all = storage->loadAllDatatypes(kClient, code);
  EXPECT_EQ(code, kDbDone);
  ASSERT_EQ(all.size(), datatypes.size());
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(Image(*all[i]), Image(*datatypes[i]));
  EXPECT_TRUE(storage->loadAllDatatypes(kClient + 1, code).empty());
  EXPECT_EQ(code, kDbDone);
}

TEST_F(DatatypeStorageTest, RowAndOperationAreStoredTogetherAndReadBackInOrder) {
  auto counter = makeCounter("c", 1);
  const int id = insert(counter);
  auto other = makeCounter("other", 0);
  const int otherId = insert(other);

  DatatypeImpl* impl = counter->getImpl();
  const auto first = ownOp(10, 5, 45);
  const auto second = ownOp(20, 6, 46);
  for (const auto& op : {first, second}) {
    impl->setOpId(op->getOperationId());
    counter->increase(std::static_pointer_cast<OperationIntCounter>(op)->getDelta());
    int code = kDbOk;
    storage->updateDatatypeAndStoreOperation(counter, op, code);
    EXPECT_EQ(code, kDbDone);
  }
  int code = kDbOk;
  storage->insertOperation(otherId, ownOp(99, 7, 47), code);
  EXPECT_EQ(code, kDbDone);
  storage->insertOperation(id, intOp(30, OperationId(3, 47, kNum + 1, kSeq0 + 1), 47), code);
  EXPECT_EQ(code, kDbDone);

  EXPECT_EQ(Image(*storage->loadDatatype(kClient, "c", code)), Image(*counter));
  EXPECT_EQ(deltas(storage->getOperationsAfterLamport(id, 0, code)),
            (std::vector<int>{10, 20, 30}));
  EXPECT_EQ(code, kDbDone);
  EXPECT_EQ(deltas(storage->getOperationsAfterLamport(id, 45)), (std::vector<int>{20, 30}));
  EXPECT_EQ(deltas(storage->getOperationsAfterSequenceNumber(id, kNum, kSeq0 + 5)),
            (std::vector<int>{20}));
  EXPECT_EQ(deltas(storage->getAllOperations(id)), (std::vector<int>{10, 20, 30}));

  // Records come back whole: id, local Lamport (= the id's Lamport), state.
  const OperationList back = storage->getOperationsAfterSequenceNumber(id, kNum, kSeq0, code);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back.front()->getOperationId(), first->getOperationId());
  EXPECT_EQ(back.front()->getLocalLamport(), 45);
  EXPECT_EQ(back.front()->getDatatypeState(), ExtendedState::ATTACHED);
  EXPECT_EQ(back.front()->pack(), first->pack());
}

TEST_F(DatatypeStorageTest, SnapshotRewriteKeepsOperationsTheServiceHasNotConfirmed) {
  // Check point at own sequence 2, datatype at own sequence 4.
  auto counter = makeCounter("c", 100, ExtendedState::ATTACHED, OperationId(3, 60, kNum, kSeq0 + 4),
                             CheckPoint(50, kSeq0 + 2));
  const int id = insert(counter);
  const auto store = [&](const std::shared_ptr<Operation>& op) {
    int code = kDbOk;
    storage->insertOperation(id, op, code);
    ASSERT_EQ(code, kDbDone);
  };
  store(ownOp(1, 1, 41));                                        // confirmed
  store(ownOp(2, 2, 42));                                        // confirmed
  store(intOp(7, OperationId(3, 43, kNum + 1, kSeq0 + 9), 43));  // another client's
  store(ownOp(3, 3, 44));                                        // unconfirmed
  store(ownOp(4, 4, 45));  // unconfirmed, replayed below with a new local Lamport
  store(ownOp(5, 5, 46));  // beyond the datatype's sequence number: abandoned

  counter->increase(1);
  int code = kDbOk;
  storage->updateSnapshot(counter, {ownOp(4, 4, 61)}, code);
  EXPECT_EQ(code, kDbDone);

  const OperationList kept = storage->getAllOperations(id);
  EXPECT_EQ(deltas(kept), (std::vector<int>{3, 4}));
  EXPECT_EQ(kept.back()->getLocalLamport(), 61);
  EXPECT_EQ(deltas(storage->getOperationsAfterSequenceNumber(id, kNum, kSeq0 + 2)),
            (std::vector<int>{3, 4}));
  EXPECT_EQ(Image(*storage->loadDatatype(kClient, "c", code)), Image(*counter));

  // Once everything is confirmed, an empty list leaves no operation at all.
  counter->getImpl()->setCheckPoint(CheckPoint(60, kSeq0 + 4));
  storage->updateSnapshot(counter, {}, code);
  EXPECT_EQ(code, kDbDone);
  EXPECT_TRUE(storage->getAllOperations(id).empty());
  EXPECT_EQ(
      std::static_pointer_cast<IntCounter>(storage->loadDatatype(kClient, "c", code))->getValue(),
      101);
}

TEST_F(DatatypeStorageTest, PushPullStoresOperationsEpochAndCheckPointOrNothing) {
  auto counter = makeCounter("c", 0);
  const int id = insert(counter);
  const OperationList reply = {intOp(1, OperationId(4, 70, 9, kSeq0 + 1), 71),
                               intOp(2, OperationId(4, 72, 9, kSeq0 + 2), 73)};
  int code = kDbOk;
  storage->insertPushPull(id, 4, CheckPoint(72, kSeq0 + 4), reply, code);
  EXPECT_EQ(code, kDbDone);
  auto loaded = storage->loadDatatype(kClient, "c", code);
  EXPECT_EQ(loaded->getImpl()->getOpId().getEpoch(), 4);
  EXPECT_EQ(loaded->getImpl()->getCheckPoint(), CheckPoint(72, kSeq0 + 4));
  EXPECT_EQ(deltas(storage->getOperationsAfterLamport(id, 0)), (std::vector<int>{1, 2}));

  // A (datatype, local Lamport) pair already stored: nothing of the call stays.
  const std::string before = dump();
  storage->insertPushPull(id, 5, CheckPoint(90, kSeq0 + 4),
                          {intOp(3, OperationId(5, 80, 9, kSeq0 + 3), 80),
                           intOp(4, OperationId(5, 81, 9, kSeq0 + 4), 73)},
                          code);
  EXPECT_EQ(code, SQLITE_CONSTRAINT);
  EXPECT_EQ(dump(), before);
}

TEST_F(DatatypeStorageTest, RegistrationRenumbersTheRowAndItsOwnOperations) {
  constexpr int kUnassigned = INT_MIN;
  auto counter = makeCounter("c", 0, ExtendedState::LOCALLY_STORED,
                             OperationId(3, 40, kUnassigned, kSeq0 + 2), CheckPoint());
  auto other = makeCounter("other", 0, ExtendedState::LOCALLY_STORED,
                           OperationId(3, 40, kUnassigned, kSeq0 + 1), CheckPoint());
  const int id = insert(counter);
  const int otherId = insert(other);
  int code = kDbOk;
  for (int seq : {1, 2}) {
    storage->insertOperation(
        id, intOp(seq, OperationId(3, 40 + seq, kUnassigned, kSeq0 + seq), 40 + seq), code);
  }
  storage->insertOperation(id, intOp(9, OperationId(3, 50, 9, kSeq0 + 1), 50), code);  // remote
  storage->insertOperation(otherId, intOp(5, OperationId(3, 41, kUnassigned, kSeq0 + 1), 41), code);

  storage->updateClientNum(id, 7, code);
  EXPECT_EQ(code, kDbDone);
  EXPECT_EQ(count("SELECT count(*) FROM operation WHERE client_num = 7"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM operation WHERE client_num = 9"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM operation WHERE datatype_id = " + std::to_string(otherId) +
                  " AND client_num = " + std::to_string(kUnassigned)),
            1);

  // Reloaded, the datatype and its operations carry the new number.
  auto loaded = storage->loadDatatype(kClient, "c", code);
  EXPECT_EQ(loaded->getImpl()->getClientNum(), 7);
  const OperationList own = storage->getOperationsAfterSequenceNumber(id, 7, kSeq0, code);
  EXPECT_EQ(deltas(own), (std::vector<int>{1, 2}));
  for (const auto& op : own) EXPECT_EQ(op->getClientNum(), 7);
  EXPECT_EQ(storage->loadDatatype(kClient, "other", code)->getImpl()->getClientNum(), kUnassigned);

  // updateClientId also stores the new owner with the row.
  const UUID owner(5, 6);
  other->getImpl()->updateClientNumAndOwner(8, owner);
  storage->updateClientId(other, code);
  EXPECT_EQ(code, kDbDone);
  loaded = storage->loadDatatype(kClient, "other", code);
  EXPECT_EQ(loaded->getImpl()->getClientNum(), 8);
  EXPECT_EQ(loaded->getImpl()->getAcl().getOwner(), owner);
  EXPECT_EQ(storage->getOperationsAfterSequenceNumber(otherId, 8, kSeq0).size(), 1u);
}

TEST_F(DatatypeStorageTest, RenameAndDeleteTouchOnlyTheirRow) {
  auto counter = makeCounter("old", 1);
  const int id = insert(counter);
  auto kept = makeCounter("kept", 2);
  const int keptId = insert(kept);
  int code = kDbOk;
  storage->insertOperation(id, ownOp(1, 1, 41), code);
  storage->insertOperation(keptId, ownOp(1, 1, 41), code);

  storage->updateKey(id, "old", "new", ExtendedState::LOCALLY_STORED, code);
  EXPECT_EQ(code, kDbDone);
  auto renamed = storage->loadDatatype(kClient, "new", code);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->getImpl()->getState(), ExtendedState::LOCALLY_STORED);
  EXPECT_FALSE(storage->loadDatatype(kClient, "old", code));

  // A row that no longer holds the old key is not reported renamed.
  const std::string before = dump();
  for (const auto& args :
       {std::make_pair(id, std::string("old")), std::make_pair(id + 100, std::string("new"))}) {
    storage->updateKey(args.first, args.second, "other", ExtendedState::ATTACHED, code);
    EXPECT_EQ(code, kDbNotFound);
    EXPECT_TRUE(hasDbError(code));
  }
  EXPECT_EQ(dump(), before);

  storage->deleteDatatype(id, code);
  EXPECT_EQ(code, kDbDone);
  const auto all = storage->loadAllDatatypes(kClient, code);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]->getKey(), "kept");
  EXPECT_EQ(count("SELECT count(*) FROM snapshot"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM operation"), 1);
  EXPECT_TRUE(storage->getAllOperations(id).empty());
}

// Damage inside rows, which the file's structure check cannot see: the
// datatype is refused with 11 and left as it is, the others still load.
TEST_F(DatatypeStorageTest, DamagedDatatypesAreRefusedAndTheOthersLoad) {
  insert(makeCounter("good", 1));
  // Check point at own sequence 2, row at 4; the unconfirmed 3 and 4 and two
  // later local writes (5, 6) stored, and another client's operation.
  const auto storeBad = [&] {
    auto bad = makeCounter("bad", 2, ExtendedState::ATTACHED, OperationId(3, 50, kNum, kSeq0 + 4),
                           CheckPoint(30, kSeq0 + 2));
    const int id = insert(bad);
    int code = kDbOk;
    for (int seq = 3; seq <= 6; ++seq)
      storage->insertOperation(id, ownOp(seq, seq, 40 + seq), code);
    storage->insertOperation(id, intOp(9, OperationId(3, 47, kNum + 1, kSeq0 + 1), 47), code);
    EXPECT_EQ(code, kDbDone);
    return id;
  };
  const auto seq = [](int n) { return std::to_string(static_cast<long long>(kSeq0) + n); };
  const std::string bad = "key = CAST('bad' AS BLOB)";
  const std::pair<std::string, const char*> damages[] = {
      {"UPDATE datatype SET type = 99 WHERE " + bad, "cannot be rebuilt"},
      {"UPDATE snapshot SET snapshot = x'c1' WHERE datatype_id = 2", "cannot be rebuilt"},
      {"UPDATE datatype SET uuid = x'0102' WHERE " + bad, "cannot be rebuilt"},
      {"UPDATE datatype SET type_spec = x'0501' WHERE " + bad, "cannot be rebuilt"},
      {"UPDATE datatype SET acl = x'c1' WHERE " + bad, "cannot be rebuilt"},
      // Before, these four loaded as if nothing were missing.
      {"DELETE FROM snapshot WHERE datatype_id = 2", "no snapshot row"},
      {"DELETE FROM operation WHERE sequence_num = " + seq(4), "only 3 of its 4 own operations"},
      {"UPDATE datatype SET sequence_num = " + seq(8) + " WHERE " + bad,
       "only 4 of its 6 own operations"},
      {"UPDATE datatype SET check_point_sequence_num = " + seq(9) + " WHERE " + bad,
       "claims more operations than it has"},
      {"UPDATE operation SET sequence_num = " + seq(5) + " WHERE sequence_num = " + seq(6),
       "stored twice"},
  };
  for (const auto& [damage, reason] : damages) {
    SCOPED_TRACE(damage);
    int code = kDbOk;
    storage->deleteDatatype(2, code);
    ASSERT_EQ(storeBad(), 2);
    {
      std::vector<DamagedDatatype> damaged;
      const auto sound = storage->loadAllDatatypes(kClient, code, damaged);
      ASSERT_EQ(code, kDbDone) << "sound before the damage";
      ASSERT_EQ(sound.size(), 2u);
    }
    exec(damage);
    const std::string before = dump();

    std::vector<DamagedDatatype> damaged;
    const auto sound = storage->loadAllDatatypes(kClient, code, damaged);
    EXPECT_EQ(code, kDbCorrupt);
    ASSERT_EQ(sound.size(), 1u);
    EXPECT_EQ(sound[0]->getKey(), "good");
    ASSERT_EQ(damaged.size(), 1u);
    EXPECT_EQ(damaged[0].id, 2);
    EXPECT_EQ(damaged[0].key, "bad");
    EXPECT_NE(damaged[0].reason.find(reason), std::string::npos) << damaged[0].reason;

    EXPECT_FALSE(storage->loadDatatype(kClient, "bad", code));
    EXPECT_EQ(code, kDbCorrupt);
    EXPECT_TRUE(storage->loadDatatype(kClient, "good", code));
    EXPECT_EQ(code, kDbRow);
    EXPECT_EQ(dump(), before);  // the refused rows stay as they are
  }
  // Losing the newest local write leaves nothing in the rows to notice: that
  // is what the file's structure check is for (see the damaged-page fixture).
  int code = kDbOk;
  storage->deleteDatatype(2, code);
  ASSERT_EQ(storeBad(), 2);
  exec("DELETE FROM operation WHERE sequence_num = " + seq(6));
  EXPECT_EQ(storage->loadAllDatatypes(kClient, code).size(), 2u);
  EXPECT_EQ(code, kDbDone);
}

TEST_F(DatatypeStorageTest, OperationReadersStopAtDamage) {
  const int id = insert(makeCounter("c", 1, ExtendedState::ATTACHED,
                                    OperationId(3, 40, kNum, kSeq0), CheckPoint(30, kSeq0)));
  int code = kDbOk;
  for (int seq = 1; seq <= 4; ++seq) storage->insertOperation(id, ownOp(seq, seq, 40 + seq), code);
  const auto seq = [](int n) { return std::to_string(static_cast<long long>(kSeq0) + n); };
  const std::string rowOf2 = " WHERE local_lamport = 42";
  const std::pair<std::string, std::string> damages[] = {
      {"unreadable record", "UPDATE operation SET snapshot = x'0b'" + rowOf2},
      {"record and columns disagree", "UPDATE operation SET lamport = 99" + rowOf2},
      {"record and columns disagree", "UPDATE operation SET epoch = 4" + rowOf2},
  };
  for (const auto& [what, damage] : damages) {
    SCOPED_TRACE(what + ": " + damage);
    exec("DELETE FROM operation WHERE local_lamport = 42");
    storage->insertOperation(id, ownOp(2, 2, 42), code);
    exec(damage);
    EXPECT_EQ(deltas(storage->getOperationsAfterLamport(id, 0, code)), (std::vector<int>{1}));
    EXPECT_EQ(code, kDbCorrupt);
    EXPECT_EQ(deltas(storage->getAllOperations(id, code)), (std::vector<int>{1}));
    EXPECT_EQ(code, kDbCorrupt);
    EXPECT_EQ(deltas(storage->getOperationsAfterSequenceNumber(id, kNum, kSeq0, code)),
              (std::vector<int>{1}));
    EXPECT_EQ(code, kDbCorrupt);
  }
  // A missing own operation: nothing past it is handed out to be sent.
  exec("DELETE FROM operation WHERE local_lamport = 42");
  EXPECT_EQ(deltas(storage->getOperationsAfterSequenceNumber(id, kNum, kSeq0, code)),
            (std::vector<int>{1}));
  EXPECT_EQ(code, kDbCorrupt);
  EXPECT_EQ(deltas(storage->getOperationsAfterSequenceNumber(id, kNum, kSeq0 + 2, code)),
            (std::vector<int>{3, 4}));
  EXPECT_EQ(code, kDbDone);
  (void)seq;
}

TEST_F(DatatypeStorageTest, FailedStatementsReportTheCodeAndChangeNothing) {
  auto counter = makeCounter("c", 1);
  const int id = insert(counter);
  int code = kDbOk;
  storage->insertOperation(id, ownOp(1, 3, 41), code);
  counter->increase(5);
  counter->getImpl()->setCheckPoint(CheckPoint(41, kSeq0 + 4));

  const std::vector<std::pair<const char*, std::function<void(int&)>>> writes = {
      {"insertDatatype", [&](int& c) { storage->insertDatatype(kClient, makeCounter("n", 0), c); }},
      {"updateDatatype", [&](int& c) { storage->updateDatatype(counter, c); }},
      {"updateDatatypeAndStoreOperation",
       [&](int& c) { storage->updateDatatypeAndStoreOperation(counter, ownOp(2, 5, 51), c); }},
      {"updateKey", [&](int& c) { storage->updateKey(id, "c", "d", ExtendedState::ATTACHED, c); }},
      {"deleteDatatype", [&](int& c) { storage->deleteDatatype(id, c); }},
      {"insertPushPull",
       [&](int& c) { storage->insertPushPull(id, 9, CheckPoint(99, 0), {ownOp(2, 6, 52)}, c); }},
      {"updateSnapshot", [&](int& c) { storage->updateSnapshot(counter, {ownOp(2, 5, 50)}, c); }},
      {"updateClientNum", [&](int& c) { storage->updateClientNum(id, 7, c); }},
      {"updateClientId", [&](int& c) { storage->updateClientId(counter, c); }},
      {"insertOperation", [&](int& c) { storage->insertOperation(id, ownOp(2, 7, 53), c); }},
  };

  // Another connection holds the write lock: every write answers BUSY.
  queue->inDatabase([](Database& db) { db.setBusyTimeout(20); });
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(capture.dir().file("datatypes.db").c_str(), &other,
                            SQLITE_OPEN_READWRITE, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  const std::string before = dump();
  for (const auto& write : writes) {
    int c = kDbOk;
    write.second(c);
    EXPECT_EQ(c, SQLITE_BUSY) << write.first;
  }
  EXPECT_EQ(dump(), before);
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close_v2(other);

  // Null handles are refused before anything runs.
  storage->insertDatatype(kClient, nullptr, code);
  EXPECT_EQ(code, kDbMisuse);
  storage->updateSnapshot(counter, {nullptr}, code);
  EXPECT_EQ(code, kDbMisuse);
  EXPECT_EQ(dump(), before);

  // With the lock gone each of them goes through.
  for (const auto& write : writes) {
    int c = kDbOk;
    write.second(c);
    EXPECT_FALSE(hasDbError(c)) << write.first << " " << c;
  }
}

TEST_F(DatatypeStorageTest, AStatementFailingMidwayRollsTheWholeCallBack) {
  auto counter = makeCounter("c", 1);
  const int id = insert(counter);
  int code = kDbOk;
  storage->insertOperation(id, ownOp(1, 3, 41), code);
  counter->increase(5);
  counter->getImpl()->setState(ExtendedState::DELETING);

  const std::vector<std::pair<const char*, std::function<void(int&)>>> cases = {
      // The snapshot row of the next datatype id is already there.
      {"insertDatatype",
       [&](int& c) {
         exec("INSERT INTO snapshot VALUES(" + std::to_string(id + 1) + ", x'00')");
         EXPECT_EQ(storage->insertDatatype(kClient, makeCounter("n", 0), c), -1);
         exec("DELETE FROM snapshot WHERE datatype_id = " + std::to_string(id + 1));
       }},
      // The operation's local Lamport counter is taken: the row update goes too.
      {"updateDatatypeAndStoreOperation",
       [&](int& c) { storage->updateDatatypeAndStoreOperation(counter, ownOp(2, 4, 41), c); }},
      {"updateSnapshot",
       [&](int& c) {
         storage->updateSnapshot(counter, {ownOp(2, 4, 50), ownOp(3, 5, 50)}, c);
       }},
  };
  for (const auto& c : cases) {
    const std::string before = dump();
    int result = kDbOk;
    c.second(result);
    EXPECT_EQ(result, SQLITE_CONSTRAINT) << c.first;
    EXPECT_EQ(dump(), before) << c.first;
  }

  // A row id beyond 32 bits throws inside the task: rolled back, code 4.
  exec("INSERT INTO datatype VALUES(2147483647, 1, 1, 'x', x'00', 1, x'', 0, 0, 0, 0, 0, 0, x'')");
  exec("INSERT INTO snapshot VALUES(2147483647, x'')");
  const std::string before = dump();
  EXPECT_EQ(storage->insertDatatype(kClient, makeCounter("big", 0), code), -1);
  EXPECT_EQ(code, kDbAbort);
  EXPECT_EQ(dump(), before);
}

TEST_F(DatatypeStorageTest, ConcurrentWritersAndReadersShareOneQueue) {
  constexpr int kThreads = 4;
  constexpr int kOps = 50;
  std::vector<int> ids;
  for (int t = 0; t < kThreads; ++t) ids.push_back(insert(makeCounter("c" + std::to_string(t), 0)));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 1; i <= kOps; ++i) {
        int code = kDbOk;
        storage->insertOperation(ids[t], ownOp(i, i, 100 + i), code);
        EXPECT_EQ(code, kDbDone);
        if (i % 10 == 0) {
          EXPECT_EQ(storage->loadAllDatatypes(kClient, code).size(), std::size_t{kThreads});
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int id : ids) EXPECT_EQ(storage->getOperationsAfterLamport(id, 0).size(), std::size_t{kOps});
}

// ---- Through real counters and restarts -----------------------------------------

// A client's file with its record and a datatype manager that loaded it.
// sound: whether the load must succeed (otherwise see `loaded`).
struct Session : tesslet_test::ManagerSession {
  Session(const std::string& name, const std::string& password,
          int num = ClientId::CLIENT_NUM_NOT_ASSIGNED, const UUID& owner = UUID(0, 0),
          bool sound = true)
      : ManagerSession(name, password, num, owner) {
    if (sound) {
      EXPECT_TRUE(loaded) << (manager ? manager->getLastCode() : -1);
      EXPECT_TRUE(manager && manager->getDamagedKeys().empty());
    }
  }
};

// Applies a reply unit with the given check point and remote operations,
// sent through its bytes as the service would.
bool deliver(DatatypeImpl& impl, const CheckPoint& checkPoint, const OperationList& remote = {}) {
  const OperationQueuePack unit(
      impl.getUuid(), impl.getKey(), static_cast<std::int8_t>(impl.getTypeNum()),
      impl.getOpId().getEpoch(), OperationQueue(remote), checkPoint, impl.getTypeInfo(), 0);
  OperationQueuePack received = OperationQueuePack::unpack(unit.pack());
  const bool applied = impl.applyPushPullReply(received);
  EXPECT_TRUE(CallbackManager::waitUntilIdle(std::chrono::seconds(10)));
  return applied;
}

std::vector<std::vector<char>> records(const OperationList& operations) {
  std::vector<std::vector<char>> out;
  for (const auto& operation : operations) out.push_back(operation->pack());
  return out;
}

class RestartTest : public ::testing::Test {
 protected:
  LogCapture capture;
};

TEST_F(RestartTest, DatatypesComeBackWithStateCheckPointsAndUnsentOperations) {
  const TypeInfo mapType = Map<std::string, int>("prototype").getImpl()->getTypeInfo();
  std::optional<Image> liveCounter;
  std::optional<Image> liveReal;
  std::optional<Image> liveMap;
  std::vector<std::vector<char>> unsent;
  std::vector<std::vector<char>> unsentMap;
  int value = 0;
  {
    Session s("restart", "secret");
    auto counter = s.manager->get<IntCounter>("counter");
    auto real = s.manager->get<RealCounter>("real");
    Datatype::ErrorCode code = Datatype::OK;
    auto map = std::static_pointer_cast<BaseMap>(
        s.manager->getDatatype("map", BaseMap::TYPE_NUM, mapType, code));
    ASSERT_TRUE(counter && real && map);
    ASSERT_TRUE(counter->create(Permission::READ_WRITE));
    ASSERT_TRUE(real->create(Permission::READ));
    ASSERT_TRUE(map->create(Permission::READ_WRITE));
    ASSERT_EQ(map->put(Value("a"), Value(1)), Datatype::OK);
    ASSERT_EQ(map->put(Value("b"), Value(2)), Datatype::OK);
    ASSERT_EQ(map->remove(Value("a")), Datatype::OK);
    for (int delta : {1, 2, 3}) value = counter->increase(delta);
    ASSERT_EQ(value, 6);
    real->increase(0.5);

    // The service confirms the creation only: the counter becomes attached
    // and rewrites its snapshot; the three increments are still to be sent.
    DatatypeImpl* impl = counter->getImpl();
    ASSERT_TRUE(deliver(*impl, CheckPoint(1, kSeq0 + 1)));
    ASSERT_EQ(counter->getState(), DatatypeState::ATTACHED);
    // Then another client's operation arrives, and one more local write.
    auto remote = intOp(100, OperationId(impl->getOpId().getEpoch(), 2, 42, kSeq0 + 1), 2);
    ASSERT_TRUE(deliver(*impl, CheckPoint(2, kSeq0 + 1), {remote}));
    value = counter->increase(4);
    EXPECT_EQ(value, 110);
    // The map's creation is confirmed too; its later writes stay unsent.
    ASSERT_TRUE(deliver(*map->getImpl(), CheckPoint(1, kSeq0 + 1)));
    ASSERT_EQ(map->put(Value("c"), Value(3)), Datatype::OK);
    unsentMap = records(map->getImpl()->getOperationQueue().getOperations());
    ASSERT_EQ(unsentMap.size(), 4u);
    liveMap.emplace(*map);

    unsent = records(impl->getOperationQueue().getOperations());
    ASSERT_EQ(unsent.size(), 4u);
    liveCounter.emplace(*counter);
    liveReal.emplace(*real);
  }
  // Every handle is gone and the file closed; a new session reloads it.
  Session s("restart", "secret");
  ASSERT_EQ(s.manager->getDatatypeMap().size(), 3u);
  auto counter = s.manager->find<IntCounter>("counter");
  auto real = s.manager->find<RealCounter>("real");
  ASSERT_TRUE(counter && real);
  EXPECT_EQ(counter->getValue(), value);
  EXPECT_EQ(real->getValue(), 0.5);
  EXPECT_EQ(Image(*counter), *liveCounter);
  EXPECT_EQ(Image(*real), *liveReal);
  EXPECT_EQ(counter->getState(), DatatypeState::ATTACHED);
  auto map = s.manager->find<BaseMap>("map");
  ASSERT_TRUE(map);
  EXPECT_EQ(Image(*map), *liveMap);
  std::vector<std::pair<std::string, std::string>> entries;
  map->forEach(
      [&](const Value& k, const Value& v) { entries.emplace_back(k.toString(), v.toString()); });
  EXPECT_EQ(entries, (std::vector<std::pair<std::string, std::string>>{{"b", "2"}, {"c", "3"}}));
  EXPECT_EQ(
      records(s.manager->loadOperations(map, map->getImpl()->getCheckPoint().getSequenceNum())),
      unsentMap);

  // The unsent operations are found again and make the next request; a new
  // write continues with the next sequence number.
  DatatypeImpl* impl = counter->getImpl();
  EXPECT_EQ(records(s.manager->loadOperations(counter, impl->getCheckPoint().getSequenceNum())),
            unsent);
  auto request = impl->createOperationQueuePack();
  ASSERT_TRUE(request);
  EXPECT_EQ(records(request->getOperationQueue().getOperations()), unsent);
  EXPECT_EQ(counter->increase(5), value + 5);
  EXPECT_EQ(impl->getOpId().getSequenceNum() - kSeq0, 6);
}

// Two clients with files of their own sync through a loopback service; one
// receives a snapshot while it has unsent writes, restarts, and both still
// end in the same state.
TEST_F(RestartTest, ReplicasConvergeAcrossASnapshotAndARestart) {
  LoopbackService service;
  const auto sync = [&](const std::shared_ptr<IntCounter>& counter) {
    EXPECT_TRUE(service.sync(*counter->getImpl()).value_or(true));
    EXPECT_TRUE(CallbackManager::waitUntilIdle(std::chrono::seconds(10)));
  };
  Session a("replica-a", "", 1, UUID(1, 1));
  auto counterA = a.manager->get<IntCounter>("k");
  ASSERT_TRUE(counterA->create(Permission::READ_WRITE));
  counterA->increase(5);
  sync(counterA);
  {
    Session b("replica-b", "", 2, UUID(2, 2));
    auto counterB = b.manager->get<IntCounter>("k");
    ASSERT_TRUE(counterB->attach());
    sync(counterB);
    ASSERT_EQ(counterB->getValue(), 5);

    ASSERT_EQ(counterB->increase(3), 8);  // not sent yet
    counterA->increase(10);
    sync(counterA);
    // The service answers B with its snapshot (15); B replays its own +3.
    ASSERT_TRUE(service.deliver(*counterB->getImpl(), service.snapshotReply(2, "k")));
    ASSERT_TRUE(CallbackManager::waitUntilIdle(std::chrono::seconds(10)));
    ASSERT_EQ(counterB->getValue(), 18);
  }
  Session b("replica-b", "", 2, UUID(2, 2));
  auto counterB = b.manager->find<IntCounter>("k");
  ASSERT_TRUE(counterB);
  EXPECT_EQ(counterB->getValue(), 18);
  sync(counterB);
  sync(counterA);
  EXPECT_EQ(counterA->getValue(), 18);
  EXPECT_EQ(counterB->getValue(), 18);
  EXPECT_EQ(service.operationCount("k"), 4u);  // create, +5, +10, +3
}

TEST_F(RestartTest, RegisteredNumberAndOwnerReachStorage) {
  // Renumbered before the restart, or only stored for the client (as after a
  // crash between the two updates): either way the datatype comes back
  // with the registered number and its operations are found and sent.
  for (const bool renumbered : {true, false}) {
    SCOPED_TRACE(renumbered);
    const std::string name = renumbered ? "registered" : "interrupted";
    const UUID owner(0x1234, 0x5678);
    {
      Session s(name, "");
      auto counter = s.manager->get<IntCounter>("counter");
      ASSERT_TRUE(counter->create(Permission::READ_WRITE));
      counter->increase(1);
      counter->increase(2);
      s.client->setNum(77);
      s.client->setOwner(owner);
      int code = kDbOk;
      s.clients->updateClient(*s.client, code);
      ASSERT_EQ(code, kDbDone);
      if (renumbered) {
        ASSERT_TRUE(s.manager->updateClientId());
      }
    }
    Session s(name, "");
    auto counter = s.manager->find<IntCounter>("counter");
    ASSERT_TRUE(counter);
    DatatypeImpl* impl = counter->getImpl();
    EXPECT_EQ(impl->getClientNum(), 77);
    EXPECT_EQ(impl->getAcl().getOwner(), owner);
    EXPECT_EQ(counter->getValue(), 3);
    EXPECT_EQ(counter->getState(), DatatypeState::LOCALLY_STORED);
    auto request = impl->createOperationQueuePack();
    ASSERT_TRUE(request);
    std::vector<int> seqs;
    for (const auto& op : request->getOperationQueue()) {
      EXPECT_EQ(op->getClientNum(), 77);
      seqs.push_back(op->getSequenceNum() - kSeq0);
    }
    EXPECT_EQ(seqs, (std::vector<int>{1, 2, 3}));  // Create and the two increments
    // The registered owner may write.
    Datatype::ErrorCode code = Datatype::OK;
    EXPECT_EQ(counter->increase(4, code), 7);
    EXPECT_EQ(code, Datatype::OK);
    EXPECT_EQ(impl->getOpId().getSequenceNum() - kSeq0, 4);
  }
}

// A plain file with one damaged page: the cell count of the operation index's
// root page is lowered, which hides the newest increments from every read
// without an error (before, the counter loaded older and its next write took
// a sequence number already stored). The load answers the damage code, no
// datatype is registered, none can be made again under its key, and the
// file stays exactly as it was. A keyed file fails the cipher's page check
// instead, with the same outcome.
TEST_F(RestartTest, DamagedPageIsReportedAndNothingIsRenumbered) {
  for (const std::string password : {"", "key"}) {
    SCOPED_TRACE(password.empty() ? "plain" : "keyed");
    const std::string name = password.empty() ? "damaged-plain" : "damaged-keyed";
    const std::string path = capture.dir().file(name + ".db");
    {
      Session s(name, password);
      auto counter = s.manager->get<IntCounter>("counter");
      auto other = s.manager->get<IntCounter>("other");
      ASSERT_TRUE(counter && other);
      ASSERT_TRUE(counter->create(Permission::READ_WRITE));
      ASSERT_TRUE(other->create(Permission::READ_WRITE));
      for (int i = 0; i < 300; ++i) ASSERT_EQ(counter->increase(1), i + 1);
      other->increase(5);
    }
    ASSERT_FALSE(fs::exists(path + "-wal"));  // everything is in the file itself

    int pageSize = 0;
    int indexRoot = 0;
    {
      StorageErrorCode error;
      auto queue = storage::getOrCreateDatabaseQueue(name, password, error);
      ASSERT_TRUE(queue);
      queue->inDatabase([&](Database& db) {
        ResultSet size = db.executeQuery("PRAGMA page_size");
        if (size.next()) pageSize = size.getInt(0);
        size.close();
        ResultSet root = db.executeQuery(
            "SELECT rootpage FROM sqlite_master WHERE name = 'sqlite_autoindex_operation_1'");
        if (root.next()) indexRoot = root.getInt(0);
      });
    }
    ASSERT_GT(pageSize, 0);
    ASSERT_GT(indexRoot, 1);
    {
      std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
      // A b-tree page header holds its cell count at bytes 3 and 4.
      file.seekp(static_cast<std::streamoff>(indexRoot - 1) * pageSize + 3);
      const char fewer[2] = {0, 20};
      file.write(fewer, 2);
    }
    if (password.empty()) {
      // The damage is the silent kind: an indexed read just finds fewer rows.
      sqlite3* raw = nullptr;
      ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
      sqlite3_stmt* count = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(raw,
                                   "SELECT count(*) FROM operation WHERE datatype_id = 1 "
                                   "AND local_lamport > 0",
                                   -1, &count, nullptr),
                SQLITE_OK);
      ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
      EXPECT_LT(sqlite3_column_int(count, 0), 301);
      sqlite3_finalize(count);
      sqlite3_close_v2(raw);
    }
    const std::string damaged = tesslet_test::readFile(path);

    {
      // The client stays loadable; only the damaged datatypes are held back.
      Session s(name, password, ClientId::CLIENT_NUM_NOT_ASSIGNED, UUID(0, 0), false);
      EXPECT_TRUE(s.loaded);
      EXPECT_EQ(s.manager->getLastCode(), kDbCorrupt);
      EXPECT_EQ(s.manager->getDatatypeMap().size(), 0u);
      EXPECT_EQ(s.manager->getDamagedKeys(), (std::set<std::string>{"counter", "other"}));
      Datatype::ErrorCode code = Datatype::OK;
      EXPECT_FALSE(s.manager->getDatatype("counter", IntCounter::TYPE_NUM, TypeInfo(), code));
      EXPECT_EQ(code, Datatype::DATABASE_ERROR);
      EXPECT_FALSE(s.manager->getDatatypeReplayer("counter", IntCounter::TYPE_NUM, TypeInfo()));
    }
    EXPECT_EQ(tesslet_test::readFile(path), damaged);
  }
  logger::close();
  const auto lines = capture.logLines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("The database file is damaged") != std::string::npos;
  }));
}

// ---- A writer killed at random moments ---------------------------------------------

constexpr const char* kChildVariable = "TESSLET_CRASH_CHILD";

// The child: opens the file, reports each increment the library
// acknowledged as (sequence offset, value after it) on the pipe, and writes
// until it is killed.
[[noreturn]] void runCrashChild(const std::string& setting) {
  const auto comma = setting.find(',');
  const int fd = std::atoi(setting.substr(0, comma).c_str());
  Config::setWorkingDir(setting.substr(comma + 1));
  Config::enableConsoleLog(false);
  Session s("crash", "key");
  auto counter = s.manager->get<IntCounter>("counter");
  if (!counter) std::_Exit(2);
  if (counter->getState() == DatatypeState::UNDEFINED) counter->create(Permission::READ_WRITE);
  for (int i = 0; i < 100000; ++i) {
    Datatype::ErrorCode code = Datatype::OK;
    const int value = counter->increase(i % 7 + 1, code);
    if (code != Datatype::OK) std::_Exit(3);
    const int ack[2] = {counter->getImpl()->getOpId().getSequenceNum() - kSeq0, value};
    if (::write(fd, ack, sizeof ack) != sizeof ack) std::_Exit(4);
  }
  std::_Exit(0);
}

TEST(DatatypeStorageCrash, EveryAcknowledgedWriteSurvivesAKill) {
  if (const char* setting = std::getenv(kChildVariable)) runCrashChild(setting);
  LogCapture capture;
  const std::string dir = capture.dir().path();
  std::random_device device;
  const unsigned seed = device();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));

  std::vector<std::pair<int, int>> acks;  // every acknowledgement of every round
  for (int round = 0; round < 4; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string variable =
        std::string(kChildVariable) + "=" + std::to_string(fds[1]) + "," + dir;
    const std::string filter =
        "--gtest_filter=" +
        std::string(::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name()) +
        "." + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::vector<char*> argv = {const_cast<char*>("/proc/self/exe"),
                               const_cast<char*>(filter.c_str()), nullptr};
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);
    const int devnull = ::open("/dev/null", O_WRONLY);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      ::dup2(devnull, 1);
      ::execve("/proc/self/exe", argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(devnull);
    ::close(fds[1]);
    // Kill after a random number of acknowledgements, while it keeps writing.
    const int killAfter = std::uniform_int_distribution<int>(1, 150)(random);
    int ack[2];
    int received = 0;
    while (received < killAfter && ::read(fds[0], ack, sizeof ack) == sizeof ack) {
      acks.emplace_back(ack[0], ack[1]);
      ++received;
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own, status " << status;
    // Acknowledgements already in the pipe were acknowledged too.
    while (::read(fds[0], ack, sizeof ack) == sizeof ack) acks.emplace_back(ack[0], ack[1]);
    ::close(fds[0]);
    ASSERT_GE(received, killAfter);

    // Reopened: the stored increments hold every acknowledged one, at most
    // one more, and the counter is rebuilt from them.
    Session s("crash", "key");
    auto counter = s.manager->find<IntCounter>("counter");
    ASSERT_TRUE(counter);
    const OperationList stored = s.datatypes->getOperationsAfterSequenceNumber(
        counter->getImpl()->getDatatypeId(), counter->getImpl()->getClientNum(), kSeq0 + 1);
    std::map<int, int> valueAt;  // sequence offset -> value after it
    int sum = 0;
    int expectedSeq = 2;  // 1 is the Create operation
    for (const auto& op : stored) {
      EXPECT_EQ(op->getSequenceNum() - kSeq0, expectedSeq++);
      sum += std::static_pointer_cast<OperationIntCounter>(op)->getDelta();
      valueAt[op->getSequenceNum() - kSeq0] = sum;
    }
    for (const auto& a : acks) {
      ASSERT_EQ(valueAt.count(a.first), 1u) << "acknowledged write " << a.first << " is lost";
      EXPECT_EQ(valueAt[a.first], a.second);
    }
    // Each killed writer may have stored one write it could not report.
    EXPECT_LE(stored.size(), acks.size() + round + 1);
    EXPECT_EQ(counter->getValue(), sum);
  }
}

}  // namespace
}  // namespace tesslet
