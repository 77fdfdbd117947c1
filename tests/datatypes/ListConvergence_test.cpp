// List convergence: three replicas make every kind of write at random and
// exchange them as packed operation records, either in one service order
// (each replica catching up on the log now and then) or each in a random
// order of its own that only keeps every insertion after its anchor and
// every removal or set after its target. At the end every replica holds the
// same chain (same snapshot bytes), equal to an oracle replica that applies
// all operations in timestamp order. A failing seed prints its trace.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "datatypes/OperationListAdd.h"
#include "datatypes/OperationListAdds.h"
#include "datatypes/OperationListRemove.h"
#include "datatypes/OperationListRemoves.h"
#include "datatypes/OperationListSet.h"
#include "support/ListFixture.h"
#include "support/Seeds.h"

namespace tesslet {
namespace {

using tesslet_test::ListReplica;
using tesslet_test::makeListReplica;
using tesslet_test::textOf;
using Time = std::pair<long long, int>;  // epochLamport, clientNum

Time timeOf(const Timestamp& t) {
  return {t.getEpochLamport(), t.getClientNum()};
}

// One operation as it travels: the packed record, its body timestamp, and
// the timestamps of the elements it needs (anchor, targets).
struct Sent {
  std::vector<char> record;
  int client;
  Timestamp timestamp = Timestamp::nullTimestamp();
  std::vector<Time> needs;
  std::string text;
};

Sent describe(const Operation& op, int client) {
  Sent sent;
  sent.record = op.pack();
  sent.client = client;
  std::vector<HashKey> keys;
  std::ostringstream text;
  text << "c" << client << " " << op.getName();
  if (auto add = dynamic_cast<const OperationListAdd*>(&op)) {
    sent.timestamp = add->getTimestamp();
    keys.push_back(add->getKey());
    text << " " << add->getValue().toString();
  } else if (auto adds = dynamic_cast<const OperationListAdds*>(&op)) {
    sent.timestamp = adds->getTimestamp();
    keys.push_back(adds->getKey());
    for (const Value& v : adds->getValues()) text << " " << v.toString();
  } else if (auto remove = dynamic_cast<const OperationListRemove*>(&op)) {
    sent.timestamp = remove->getTimestamp();
    keys.push_back(remove->getKey());
  } else if (auto removes = dynamic_cast<const OperationListRemoves*>(&op)) {
    sent.timestamp = removes->getTimestamp();
    keys.insert(keys.end(), removes->getKeys().begin(), removes->getKeys().end());
  } else if (auto set = dynamic_cast<const OperationListSet*>(&op)) {
    sent.timestamp = set->getTimestamp();
    keys.push_back(set->getKey());
    text << " " << set->getValue().toString();
  }
  for (const HashKey& key : keys) {
    if (key != HashKey()) sent.needs.push_back(timeOf(key.getTimestamp()));
    text << " " << key.toString();
  }
  text << " @" << HashKey(sent.timestamp).toString();
  sent.text = text.str();
  return sent;
}

enum class Delivery { SERVICE_ORDER, OWN_ORDER };

class Simulation {
 public:
  Simulation(unsigned seed, Delivery delivery) : random_(seed), delivery_(delivery) {
    for (int client = 1; client <= 3; ++client) {
      replicas_.push_back(makeListReplica(client));
      taken_.push_back(0);
      cursor_.push_back(0);
      pending_.emplace_back();
      applied_.emplace_back();
    }
  }

  void run(int steps) {
    for (int step = 0; step < steps; ++step) {
      const std::size_t r = random_() % replicas_.size();
      if (random_() % 5 < 3) {
        write(r);
      } else {
        receive(r, false);
      }
    }
    for (std::size_t r = 0; r < replicas_.size(); ++r) receive(r, true);
  }

  void expectConverged() {
    ListReplica oracle = makeListReplica(99);
    std::vector<const Sent*> byTime;
    for (const Sent& sent : log_) byTime.push_back(&sent);
    std::sort(byTime.begin(), byTime.end(), [](const Sent* a, const Sent* b) {
      return a->timestamp.compareTo(b->timestamp) < 0;
    });
    for (const Sent* sent : byTime) {
      oracle.impl()->execute(Operation::createOperation(sent->record), nullptr);
    }
    const std::vector<char> expected = oracle.impl()->doPackSnapshot();
    for (const ListReplica& replica : replicas_) {
      EXPECT_EQ(textOf(*replica.impl()), textOf(*oracle.impl()))
          << "client " << replica.impl()->getClientNum() << "\n"
          << trace_;
      EXPECT_EQ(replica.impl()->doPackSnapshot(), expected)
          << "client " << replica.impl()->getClientNum();
      EXPECT_TRUE(replica.impl()->checkIntegrity());
      ListReplica copy = makeListReplica(50);
      copy.impl()->setSnapshot(replica.impl()->doPackSnapshot(), nullptr, true);
      EXPECT_EQ(copy.impl()->doPackSnapshot(), expected);
    }
    EXPECT_TRUE(oracle.impl()->checkIntegrity());
  }

  std::size_t operationCount() const { return log_.size(); }

 private:
  Value randomValue() { return Value(static_cast<int>(random_() % 10)); }

  void write(std::size_t r) {
    BaseList& list = replicas_[r].list();
    ListImpl& impl = *replicas_[r].impl();
    Datatype::ErrorCode code = Datatype::OK;
    const std::uint64_t size = list.size();
    switch (random_() % 12) {
      case 0:
      case 1:
        list.insert(static_cast<int>(random_() % (size + 1)), randomValue(), code);
        break;
      case 2:
        list.pushFront(randomValue(), code);
        break;
      case 3:
      case 4:
        list.pushBack(randomValue(), code);
        break;
      case 5: {
        std::list<Value> values;
        for (unsigned n = random_() % 4; n > 0; --n) values.push_back(randomValue());
        list.pushAll(values, code);
        break;
      }
      case 6:
        list.popFront(code);
        break;
      case 7:
        list.popBack(code);
        break;
      case 8:
        list.popAll({randomValue(), randomValue()}, code);
        break;
      case 9:
        if (random_() % 6 == 0) list.clear(code);
        break;
      default:
        setRandomElement(impl);
        break;
    }
    EXPECT_EQ(code, Datatype::OK);
    const OperationList stored = replicas_[r].replica.helper->storedOperations();
    auto it = stored.begin();
    std::advance(it, static_cast<long>(taken_[r]));
    for (; it != stored.end(); ++it) {
      Sent sent = describe(**it, static_cast<int>(r) + 1);
      trace_ += sent.text + "\n";
      applied_[r].insert(timeOf(sent.timestamp));
      for (std::size_t other = 0; other < replicas_.size(); ++other) {
        if (other != r) pending_[other].push_back(log_.size());
      }
      log_.push_back(std::move(sent));
      ++taken_[r];
    }
  }

  // No local write makes a set; one is made here through the write path as
  // another client of the service would.
  void setRandomElement(ListImpl& impl) {
    std::vector<HashKey> live;
    for (const HashKey& key : impl.getKeys()) {
      Timestamp mtime = Timestamp::nullTimestamp();
      bool alive = false;
      if (impl.inspect(key, mtime, alive) && alive) live.push_back(key);
    }
    if (live.empty()) return;
    const HashKey target = live[random_() % live.size()];
    const Value value(static_cast<int>(100 + random_() % 10));
    DatatypeImpl::TaskLock lock(impl);
    const Timestamp timestamp = impl.getNextTimestamp();
    ASSERT_EQ(impl.store<OperationListSet>(lock, target, value, timestamp), Datatype::OK);
    ASSERT_TRUE(impl.setRemote(target, timestamp, value));
  }

  bool ready(std::size_t r, const Sent& sent) const {
    for (const Time& need : sent.needs) {
      if (!applied_[r].count(need)) return false;
    }
    return true;
  }

  void apply(std::size_t r, std::size_t entry) {
    const Sent& sent = log_[entry];
    trace_ += "  c" + std::to_string(r + 1) + " <- " + sent.text + "\n";
    ASSERT_TRUE(replicas_[r].impl()->execute(Operation::createOperation(sent.record), nullptr));
    applied_[r].insert(timeOf(sent.timestamp));
  }

  // Service order: catch up on the log. Own order: one ready operation at
  // random (all of them, in random ready order, when draining).
  void receive(std::size_t r, bool drain) {
    if (delivery_ == Delivery::SERVICE_ORDER) {
      for (; cursor_[r] < log_.size(); ++cursor_[r]) {
        if (log_[cursor_[r]].client != static_cast<int>(r) + 1) apply(r, cursor_[r]);
      }
      return;
    }
    std::vector<std::size_t>& pending = pending_[r];
    do {
      std::vector<std::size_t> candidates;
      for (std::size_t i = 0; i < pending.size(); ++i) {
        if (ready(r, log_[pending[i]])) candidates.push_back(i);
      }
      if (candidates.empty()) {
        ASSERT_TRUE(pending.empty()) << "an operation never became ready\n" << trace_;
        return;
      }
      const std::size_t pick = candidates[random_() % candidates.size()];
      apply(r, pending[pick]);
      pending.erase(pending.begin() + static_cast<long>(pick));
    } while (drain);
  }

  std::mt19937 random_;
  Delivery delivery_;
  std::vector<ListReplica> replicas_;
  std::vector<std::size_t> taken_;                 // stored operations already sent, per replica
  std::vector<std::size_t> cursor_;                // service order: log entries seen, per replica
  std::vector<std::vector<std::size_t>> pending_;  // own order: log entries not yet received
  std::vector<std::set<Time>> applied_;            // timestamps present, per replica
  std::vector<Sent> log_;
  std::string trace_;
};

struct ModeCase {
  const char* name;
  Delivery delivery;
};

void PrintTo(const ModeCase& c, std::ostream* out) {
  *out << c.name;
}

class ListConvergence : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ListConvergence, RandomWritesEndInOneState) {
  std::size_t operations = 0;
  const unsigned seeds = tesslet_test::seedCount(40);
  for (unsigned seed = 1; seed <= seeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Simulation simulation(seed, GetParam().delivery);
    simulation.run(250);
    simulation.expectConverged();
    operations += simulation.operationCount();
    if (HasFailure()) break;
  }
  EXPECT_GT(operations, seeds * std::size_t{100});  // the runs did write
}

INSTANTIATE_TEST_SUITE_P(Modes, ListConvergence,
                         ::testing::Values(ModeCase{"ServiceOrder", Delivery::SERVICE_ORDER},
                                           ModeCase{"OwnOrder", Delivery::OWN_ORDER}),
                         [](const ::testing::TestParamInfo<ModeCase>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace tesslet
