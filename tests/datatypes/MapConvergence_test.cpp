// Map convergence: three replicas write hot keys concurrently (puts,
// removals, put-all, remove-all, clear) and exchange their operations as
// packed records through one service order. Every run must end with
// identical replicas that agree with an oracle (per key, the write with the
// highest timestamp wins) and that survive a snapshot round trip. A failing
// seed prints its trace.
#include <tesslet/Map.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "datatypes/MapImpl.h"
#include "datatypes/OperationMapPut.h"
#include "datatypes/OperationMapPuts.h"
#include "datatypes/OperationMapRemove.h"
#include "datatypes/OperationMapRemoves.h"
#include "support/MapFixture.h"
#include "support/ReplicaScript.h"
#include "support/Seeds.h"

namespace tesslet {
namespace {

using tesslet_test::AnyMap;
using tesslet_test::contentsOf;
using tesslet_test::makeAttachedMap;
using tesslet_test::mapImplOf;
using Contents = std::map<Value, Value>;

// Replicas A, B, C (client numbers 1, 2, 3) and the service's log of packed
// operation records in service order.
class Cluster {
 public:
  explicit Cluster(int count) {
    for (int i = 0; i < count; ++i) {
      replicas_.push_back(makeAttachedMap(i + 1));
      pushed_.push_back(0);
      seen_.push_back(0);
    }
  }

  int size() const { return static_cast<int>(replicas_.size()); }
  BaseMap& operator[](int i) { return *replicas_[static_cast<std::size_t>(i)].datatype; }
  std::ostringstream& trace() { return trace_; }

  // One push-pull of replica i: its new operations join the log, then it
  // applies every operation of the others it has not seen, in log order.
  void sync(int i) {
    const auto index = static_cast<std::size_t>(i);
    const OperationList stored = replicas_[index].helper->storedOperations();
    auto it = stored.begin();
    std::advance(it, static_cast<long>(pushed_[index]));
    for (; it != stored.end(); ++it) log_.push_back(Record{i, (*it)->pack()});
    pushed_[index] = stored.size();
    for (; seen_[index] < log_.size(); ++seen_[index]) {
      const Record& record = log_[seen_[index]];
      if (record.from == i) continue;
      replicas_[index].impl()->execute(Operation::createOperation(record.bytes), nullptr);
    }
    trace_ << static_cast<char>('a' + i) << ' ';
  }

  void settle() {
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < size(); ++i) sync(i);
    }
  }

  // Per key the newest write in the log, and the contents it implies.
  struct Winner {
    Timestamp timestamp;
    Value value;  // void: a removal won
  };
  std::map<Value, Winner, Value::Comparator> oracle() const {
    std::map<Value, Winner, Value::Comparator> winners;
    auto offer = [&](const Value& key, const Timestamp& t, const Value& value) {
      auto it = winners.find(key);
      if (it == winners.end()) {
        winners.emplace(key, Winner{t, value});
      } else if (t.compareTo(it->second.timestamp) > 0) {
        it->second = Winner{t, value};
      }
    };
    for (const Record& record : log_) {
      const std::shared_ptr<Operation> op = Operation::createOperation(record.bytes);
      if (auto put = std::dynamic_pointer_cast<OperationMapPut>(op)) {
        offer(put->getKey(), put->getTimestamp(), put->getValue());
      } else if (auto puts = std::dynamic_pointer_cast<OperationMapPuts>(op)) {
        for (const auto& [key, value] : puts->getEntries()) offer(key, puts->getTimestamp(), value);
      } else if (auto remove = std::dynamic_pointer_cast<OperationMapRemove>(op)) {
        offer(remove->getKey(), remove->getTimestamp(), Value());
      } else if (auto removes = std::dynamic_pointer_cast<OperationMapRemoves>(op)) {
        for (const Value& key : removes->getKeys()) offer(key, removes->getTimestamp(), Value());
      }
    }
    return winners;
  }

 private:
  struct Record {
    int from;
    std::vector<char> bytes;
  };

  std::vector<tesslet_test::Replica<AnyMap>> replicas_;
  std::vector<std::size_t> pushed_;
  std::vector<std::size_t> seen_;
  std::vector<Record> log_;
  std::ostringstream trace_;
};

// After settle(): every replica holds the oracle's contents and entry
// timestamps, and restores from its own snapshot unchanged.
void expectConverged(Cluster& cluster, const std::string& name) {
  const auto winners = cluster.oracle();
  Contents expected;
  for (const auto& [key, winner] : winners) {
    if (!winner.value.isNull()) expected.emplace(key, winner.value);
  }
  for (int i = 0; i < cluster.size(); ++i) {
    const BaseMap& map = cluster[i];
    const MapImpl& impl = tesslet_test::mapImplOf(map);
    const MapImpl::Entries entries = impl.getEntries();
    bool same = contentsOf(map) == expected && entries.size() == winners.size();
    for (const auto& [key, winner] : winners) {
      auto entry = entries.find(key);
      same = same && entry != entries.end() && entry->second.timestamp == winner.timestamp;
    }
    auto restored = std::make_shared<AnyMap>("m");
    mapImplOf(*restored)->setSnapshot(impl.doPackSnapshot(), nullptr, false);
    same = same && contentsOf(*restored) == contentsOf(map) &&
           restored->getContentSize() == map.getContentSize() &&
           mapImplOf(*restored)->doPackSnapshot() == impl.doPackSnapshot();
    if (!same) {
      // key=value@time (a tombstone shows no value), then the oracle's view.
      std::ostringstream shown;
      for (const auto& [key, entry] : entries) {
        auto value = map.get(key);
        shown << key << '=' << (value ? value->toString() : "") << '@'
              << (entry.timestamp.getEpochLamport() & 0xffffffffffffLL) << '/'
              << entry.timestamp.getClientNum() << ' ';
      }
      shown << "| expected ";
      for (const auto& [key, winner] : winners) {
        shown << key << '=' << (winner.value.isNull() ? "" : winner.value.toString()) << '@'
              << (winner.timestamp.getEpochLamport() & 0xffffffffffffLL) << '/'
              << winner.timestamp.getClientNum() << ' ';
      }
      ADD_FAILURE() << name << ": replica " << static_cast<char>('A' + i)
                    << " differs: " << shown.str() << "\ntrace: " << cluster.trace().str();
      return;
    }
  }
}

// put@t1; removal@t2 by A; removal@t3 by B; a concurrent put@t2.5 by C, in
// that service order. The newest write is B's removal: nobody keeps the key.
TEST(MapConvergence, ANewerRemovalOfATombstoneBeatsAnOlderConcurrentPut) {
  Cluster cluster(3);
  ASSERT_EQ(cluster[0].put("k", 1), Datatype::OK);  // (1, A)
  cluster.sync(0);
  cluster.sync(1);
  cluster.sync(2);
  ASSERT_EQ(cluster[0].remove("k"), Datatype::OK);      // (2, A)
  ASSERT_EQ(cluster[1].put("other", 1), Datatype::OK);  // (2, B)
  ASSERT_EQ(cluster[1].remove("k"), Datatype::OK);      // (3, B)
  ASSERT_EQ(cluster[2].put("k", 2), Datatype::OK);      // (2, C): after t2, before t3
  cluster.sync(0);
  cluster.sync(1);
  cluster.sync(2);
  cluster.settle();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(cluster[i].containsKey("k")) << i;
  expectConverged(cluster, "scenario");
}

// The same scenario and more through real request and reply units: A
// creates the map, B and C attach, and every exchange is a packed unit of
// the loopback service. "+k" puts k (the value is the write's number), "-k"
// removes it, "*" clears the map; a lowercase letter syncs that replica.
TEST(MapConvergence, ThroughSyncUnitsReplicasEndIdentical) {
  tesslet_test::ReplicaScript<AnyMap> script(3, [] { return std::make_shared<AnyMap>("m"); });
  script.attachAll();
  const auto write = [](AnyMap& map, int, const std::string& argument, int n) {
    const Value key(argument.substr(1));
    Datatype::ErrorCode code = Datatype::OK;
    if (argument[0] == '+') map.put(key, n, code);
    if (argument[0] == '-') map.remove(key, code);
    if (argument[0] == '*') map.clear(code);
    EXPECT_EQ(code, Datatype::OK) << argument;
  };
  script.run("A+k a b c A-k B+other B-k C+k a b c", write);
  script.run("A+x B+x C+x C+y b A* c B-y a C+z A+y", write);
  script.settle();
  // Statuses tell each replica's own history; the times must agree.
  const auto timesOf = [](const BaseMap& map) {
    std::vector<std::tuple<Value, long long, int>> times;
    for (const auto& row : tesslet_test::entriesOf(map)) {
      times.emplace_back(std::get<0>(row), std::get<1>(row), std::get<2>(row));
    }
    return times;
  };

  const Contents expected = contentsOf(script[0]);
  EXPECT_FALSE(script[0].containsKey("k"));
  for (int i = 0; i < script.size(); ++i) {
    EXPECT_EQ(contentsOf(script[i]), expected) << i;
    EXPECT_EQ(timesOf(script[i]), timesOf(script[0])) << i;
    EXPECT_EQ(script[i].getImpl()->getOperationQueue().size(), 0u) << i;
  }
}

Value randomKey(std::mt19937& rng) {
  static const std::vector<Value> keys = {"k0", "k1", "k2", "k3", 1, 2.5};
  return keys[std::uniform_int_distribution<std::size_t>(0, keys.size() - 1)(rng)];
}

Value randomValue(std::mt19937& rng) {
  const int n = std::uniform_int_distribution<int>(0, 99)(rng);
  return n % 2 == 0 ? Value(n) : Value("v" + std::to_string(n));
}

// One random run; returns false (after reporting) when it did not converge.
bool runSeed(unsigned seed) {
  std::mt19937 rng(seed);
  Cluster cluster(3);
  cluster.trace() << "seed " << seed << ": ";
  for (int step = 0; step < 60; ++step) {
    const int who = std::uniform_int_distribution<int>(0, 2)(rng);
    const int what = std::uniform_int_distribution<int>(0, 99)(rng);
    BaseMap& map = cluster[who];
    std::ostringstream& trace = cluster.trace();
    trace << static_cast<char>('A' + who);
    Datatype::ErrorCode code = Datatype::OK;
    if (what < 30) {
      trace.seekp(-1, std::ios_base::cur);
      cluster.sync(who);
      continue;
    } else if (what < 58) {
      const Value key = randomKey(rng);
      const Value value = randomValue(rng);
      trace << " put " << key << '=' << value;
      map.put(key, value, code);
    } else if (what < 75) {
      const Value key = randomKey(rng);
      trace << " remove " << key;
      map.remove(key, code);
    } else if (what < 85) {
      std::map<Value, Value> entries;
      for (int n = std::uniform_int_distribution<int>(1, 3)(rng); n > 0; --n) {
        entries[randomKey(rng)] = randomValue(rng);
      }
      trace << " putAll";
      for (const auto& [key, value] : entries) trace << ' ' << key << '=' << value;
      map.putAll(entries, code);
    } else if (what < 95) {
      std::vector<Value> keys;
      for (int n = std::uniform_int_distribution<int>(1, 3)(rng); n > 0; --n) {
        keys.push_back(randomKey(rng));
      }
      trace << " removeAll";
      for (const Value& key : keys) trace << ' ' << key;
      map.removeAll(keys, code);
    } else {
      trace << " clear";
      map.clear(code);
    }
    trace << " @" << map.getVersion() << "; ";
    EXPECT_EQ(code, Datatype::OK) << cluster.trace().str();
  }
  cluster.settle();
  expectConverged(cluster, "seed " + std::to_string(seed));
  return !::testing::Test::HasFailure();
}

TEST(MapConvergence, RandomInterleavingsOfThreeReplicasAgreeWithTheOracle) {
  const unsigned seeds = tesslet_test::seedCount(300);
  for (unsigned seed = 1; seed <= seeds; ++seed) {
    if (!runSeed(seed)) break;  // the first failing seed is enough
  }
}

}  // namespace
}  // namespace tesslet
