// Received operations, as a sync reply delivers them: another client's
// counter deltas, map puts and list appends, packed into reply units of 100
// operations, each unit decoded and applied through applyPushPullReply (with
// a helper that accepts every store). The baseline, run beside it, inserts
// the same keys and values into a std::map<std::string, std::string>.
// Also: heap allocations per operation (decoding alone, and decode + apply),
// the cost of a one-operation reply with 0 and with 100,000 local
// operations queued, and how the per-operation cost grows from 10,000 to
// 1,000,000 received list appends and map puts.
//
// Prints one line per goal; the exit status is 0 when every goal held.
#include <tesslet/Config.h>
#include <tesslet/IntCounter.h>
#include <tesslet/List.h>
#include <tesslet/Map.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "GoalSupport.h"
#include "datatypes/OperationIntCounter.h"
#include "datatypes/OperationListAdd.h"
#include "datatypes/OperationMapPut.h"
#include "engine/DatatypeImpl.h"
#include "engine/OperationQueuePack.h"

namespace {

using namespace tesslet;
using tesslet_bench::AcceptingHelper;
using tesslet_bench::GoalBoard;

constexpr int kUnit = 100;  // operations per reply unit

std::string keyOf(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "key-%07d", i);
  return text;
}

std::string valueOf(int i) {
  return "v" + std::to_string(i);
}

const std::shared_ptr<AcceptingHelper>& helper() {
  static const auto accepting = std::make_shared<AcceptingHelper>(UUID(5, 6));
  return accepting;
}

// A datatype of the kind that newInstance makes, attached as clientNum.
template <typename Kind>
std::shared_ptr<Kind> attached(int clientNum) {
  auto datatype = std::static_pointer_cast<Kind>(Kind::newInstance("bench", nullptr));
  tesslet_bench::attachForWrites(*datatype->getImpl(), helper(), clientNum);
  return datatype;
}

// The local operations a writer made, in order.
// Reply units carrying `operations` (another client's) to `target`, kUnit
// operations each, packed as the service sends them. The check point of
// each unit moves the Lamport counter by the number of operations it holds.
std::vector<std::vector<char>> replyUnits(const OperationList& operations, DatatypeImpl& target) {
  std::vector<std::vector<char>> units;
  const CheckPoint start = target.getCheckPoint();
  long long lamport = start.getLamport();
  OperationList chunk;
  const auto flush = [&] {
    if (chunk.empty()) return;
    lamport += static_cast<long long>(chunk.size());
    OperationQueuePack unit(target.getUuid(), target.getKey(),
                            static_cast<std::int8_t>(target.getTypeNum()),
                            target.getOpId().getEpoch(), OperationQueue(chunk),
                            CheckPoint(lamport, start.getSequenceNum()), target.getTypeInfo(), 0);
    units.push_back(unit.pack());
    chunk.clear();
  };
  for (const auto& operation : operations) {
    chunk.push_back(operation);
    if (chunk.size() == kUnit) flush();
  }
  flush();
  return units;
}

// A unit read as the exchange reads one: in place, holding a share of the
// reply's bytes (here a share that owns nothing: the units outlive it).
OperationQueuePack readUnit(const std::vector<char>& bytes) {
  static const std::shared_ptr<const void> kReplyBody(&kUnit, [](const void*) {});
  return OperationQueuePack::unpack(bytes.data(), bytes.size(), kReplyBody);
}

void applyAll(DatatypeImpl& target, const std::vector<std::vector<char>>& units) {
  for (const auto& bytes : units) {
    OperationQueuePack unit = readUnit(bytes);
    if (!target.applyPushPullReply(unit)) {
      std::fprintf(stderr, "a reply unit was not applied\n");
      std::exit(2);
    }
  }
}

// What one kind's received operations cost. makeTarget gives a fresh
// attached replica; the operations come from `operations`.
struct ReceivedRun {
  double seconds = 0;
  double decodeSeconds = 0;           // decoding the units alone
  double allocationsPerOp = 0;        // decode + apply
  double decodeAllocationsPerOp = 0;  // decoding the units alone
};

template <typename Make>
ReceivedRun receive(const OperationList& operations, Make makeTarget, int runs) {
  ReceivedRun run;
  auto probe = makeTarget();
  const std::vector<std::vector<char>> units = replyUnits(operations, *probe->getImpl());
  const auto n = static_cast<double>(operations.size());
  run.seconds = tesslet_bench::bestOf(
      runs, [&] { return makeTarget(); }, [&](auto& target) { applyAll(*target->getImpl(), units); });
  run.decodeSeconds = tesslet_bench::bestOf(
      runs, [] { return 0; },
      [&](int&) {
        for (const auto& bytes : units) {
          OperationQueuePack unit = readUnit(bytes);
          unit.getOperationQueue();  // a unit's operations are read when first asked for
        }
      });
  {
    auto target = makeTarget();
    const long long before = tesslet_bench::allocations();
    applyAll(*target->getImpl(), units);
    run.allocationsPerOp = static_cast<double>(tesslet_bench::allocations() - before) / n;
  }
  {
    const long long before = tesslet_bench::allocations();
    for (const auto& bytes : units) {
      OperationQueuePack unit = readUnit(bytes);
      unit.getOperationQueue();
    }
    run.decodeAllocationsPerOp = static_cast<double>(tesslet_bench::allocations() - before) / n;
  }
  return run;
}

double stdMapBaseline(int n, int runs) {
  std::vector<std::string> keys;
  std::vector<std::string> values;
  for (int i = 0; i < n; ++i) {
    keys.push_back(keyOf(i));
    values.push_back(valueOf(i));
  }
  return tesslet_bench::bestOf(
      runs, [] { return std::map<std::string, std::string>(); },
      [&](std::map<std::string, std::string>& map) {
        for (int i = 0; i < n; ++i) map.emplace(keys[i], values[i]);
        if (map.size() != static_cast<std::size_t>(n)) std::exit(2);
      });
}

// Another client's operations as its write path would stamp them (client
// 2, ids from the default one on), made directly: a local source replica
// would stop at the operation queue's limit long before 1,000,000.
template <typename Make>
OperationList stamped(int n, Make make) {
  OperationList operations;
  OperationId id;
  id.setClientNum(2);
  for (int i = 0; i < n; ++i) {
    ++id;
    std::shared_ptr<Operation> operation = make(i, id.toTimestamp());
    operation->setOperationId(id);
    operation->setDatatypeState(ExtendedState::ATTACHED);
    operations.push_back(std::move(operation));
  }
  return operations;
}

OperationList counterDeltas(int n) {
  return stamped(n, [](int, const Timestamp&) { return std::make_shared<OperationIntCounter>(1); });
}

OperationList mapPuts(int n) {
  return stamped(n, [](int i, const Timestamp& t) {
    return std::make_shared<OperationMapPut>(Value(keyOf(i)), Value(valueOf(i)), t);
  });
}

OperationList listAppends(int n) {
  HashKey last;  // the head first, then each append's own element
  return stamped(n, [&last](int i, const Timestamp& t) {
    auto operation = std::make_shared<OperationListAdd>(last, Value(i), t);
    last = HashKey(t);
    return operation;
  });
}

std::shared_ptr<Datatype> counterTarget() {
  return attached<IntCounter>(1);
}
std::shared_ptr<Datatype> mapTarget() {
  auto map = std::make_shared<Map<std::string, std::string>>("bench");
  tesslet_bench::attachForWrites(*map->getImpl(), helper(), 1);
  return map;
}
std::shared_ptr<Datatype> listTarget() {
  auto list = std::make_shared<List<int>>("bench");
  tesslet_bench::attachForWrites(*list->getImpl(), helper(), 1);
  return list;
}

// Seconds per one-operation reply on a map with `queued` local operations
// waiting for the service.
double oneOperationReply(int queued) {
  auto target = std::static_pointer_cast<Map<std::string, std::string>>(mapTarget());
  Datatype::ErrorCode code = Datatype::OK;
  for (int i = 0; i < queued; ++i) {
    target->put(Value(keyOf(i)), Value("local"), code);
    tesslet_bench::require(code == Datatype::OK, "a local put was refused");
  }
  constexpr int kReplies = 2000;
  const OperationList remote = mapPuts(kReplies);
  DatatypeImpl& impl = *target->getImpl();
  std::vector<std::vector<char>> units;
  long long lamport = impl.getCheckPoint().getLamport();
  for (const auto& operation : remote) {
    OperationQueuePack unit(impl.getUuid(), impl.getKey(), static_cast<std::int8_t>(impl.getTypeNum()),
                            impl.getOpId().getEpoch(), OperationQueue(OperationList{operation}),
                            CheckPoint(++lamport, impl.getCheckPoint().getSequenceNum()),
                            impl.getTypeInfo(), 0);
    units.push_back(unit.pack());
  }
  const auto start = std::chrono::steady_clock::now();
  applyAll(impl, units);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (impl.getOperationQueue().size() != static_cast<std::size_t>(queued)) std::exit(2);
  return took.count() / kReplies;
}

}  // namespace

// With an argument, only the kinds whose name contains it are run.
int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  Config::enableConsoleLog(false);
  tesslet_bench::raiseLimits();
  GoalBoard board;
  constexpr int kOps = 100000;
  constexpr int kRuns = 7;

  std::printf("Received operations, %d per run, units of %d (decode + apply)\n", kOps, kUnit);
  struct Kind {
    const char* name;
    OperationList (*make)(int);
    std::shared_ptr<Datatype> (*target)();
    double goal;
  };
  const Kind kinds[] = {{"counter delta", counterDeltas, counterTarget, 1.5},
                        {"map put", mapPuts, mapTarget, 3.0},
                        {"list append", listAppends, listTarget, 1.5}};
  for (const Kind& kind : kinds) {
    if (std::string(kind.name).find(only) == std::string::npos) continue;
    const OperationList operations = kind.make(kOps);
    // The baseline and the kind take turns, each keeping its best: the
    // machine is shared, and its load changes from one moment to the next.
    double baseline = 1e300;
    ReceivedRun run;
    for (int turn = 0; turn < kRuns; ++turn) {
      baseline = std::min(baseline, stdMapBaseline(kOps, 1));
      const ReceivedRun one = receive(operations, kind.target, 1);
      if (turn == 0 || one.seconds < run.seconds) run.seconds = one.seconds;
      if (turn == 0 || one.decodeSeconds < run.decodeSeconds) run.decodeSeconds = one.decodeSeconds;
      run.allocationsPerOp = one.allocationsPerOp;
      run.decodeAllocationsPerOp = one.decodeAllocationsPerOp;
    }
    GoalBoard::note(std::string("  baseline beside ") + kind.name + ": std::map insert ns/op",
                    GoalBoard::format(baseline / kOps * 1e9));
    board.atMost(std::string("received ") + kind.name, run.seconds / baseline, kind.goal,
                 "std::map<string,string> insert of the same keys");
    GoalBoard::note(std::string("  ") + kind.name + ": ns/op, of which decoding",
                    GoalBoard::format(run.seconds / kOps * 1e9) + ", " +
                        GoalBoard::format(run.decodeSeconds / kOps * 1e9));
    GoalBoard::note(std::string("  ") + kind.name + ": allocations/op decoding, decode+apply",
                    GoalBoard::format(run.decodeAllocationsPerOp) + ", " +
                        GoalBoard::format(run.allocationsPerOp));
  }

  if (!only.empty()) return board.exitCode();
  std::printf("One-operation reply, local operations queued\n");
  const double empty = oneOperationReply(0);
  const double full = oneOperationReply(100000);
  GoalBoard::note("reply with 0 / 100,000 queued: us",
                  GoalBoard::format(empty * 1e6) + " / " + GoalBoard::format(full * 1e6));
  board.atMost("reply cost, 100,000 queued vs 0 queued", full / empty, 2.0,
               "the same reply with an empty queue");

  std::printf("Scale: per-operation cost, 10,000 -> 1,000,000 received operations\n");
  for (const Kind& kind : {kinds[2], kinds[1]}) {
    const ReceivedRun small = receive(kind.make(10000), kind.target, kRuns);
    const ReceivedRun large = receive(kind.make(1000000), kind.target, 2);
    board.atMost(std::string("received ") + kind.name + " per op, 1M vs 10k",
                 (large.seconds / 1000000) / (small.seconds / 10000), 1.5,
                 "the same at 10,000 operations");
  }
  return board.exitCode();
}
