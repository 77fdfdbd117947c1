// Operations written on one client converging on a second through the local
// test sync service over real HTTP: client A stores 100,000 writes (counter
// increases, then map puts) in its encrypted file; then A pushes them in
// push-pull requests, the service tells B (a server push through B's
// manager, as the push channel will) and B pulls them, until B's replica
// equals A's. Reported: the time of that sync against the time A took to
// store the same writes, measured beside it in the same run.
//
// Prints one line per kind; the exit status is 0 when every goal held.
#include <tesslet/Config.h>
#include <tesslet/IntCounter.h>
#include <tesslet/Map.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "BenchSupport.h"
#include "GoalSupport.h"
#include "SyncService.h"
#include "client/Protocol.h"
#include "support/ClientSession.h"

namespace {

using namespace tesslet;
using Clock = std::chrono::steady_clock;
using tesslet_test::ClientSession;

constexpr int kWrites = 100000;
constexpr const char* kWorkspace = "bench";
constexpr const char* kToken = "bench-token";

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Kind {
  const char* key;
  int type;
  TypeInfo typeInfo;
  std::function<void(Datatype&, int n)> write;
  std::function<std::string(const Datatype&)> text;  // compared between the replicas
};

std::shared_ptr<Datatype> get(ClientSession& c, const Kind& kind) {
  Datatype::ErrorCode code = Datatype::OK;
  return c.manager().getDatatype(kind.key, kind.type, kind.typeInfo, code);
}

// Tells B of the news at the service for the key.
void push(tesslet_sync_service::SyncService& service, ClientSession& to, const std::string& key) {
  const std::vector<char> unit = service.withModel([&](tesslet_sync_service::ServiceModel& model) {
    return model.serverPushUnit(kWorkspace, key, to.clientNum());
  });
  to.session->handle().getServerPushHandler()(std::make_shared<ServerPushOnly>(
      0, std::vector<OperationQueuePack>{OperationQueuePack::unpack(unit)}));
}

}  // namespace

int main() {
  Config::enableConsoleLog(false);
  Config::setLogLevel(Config::LogLevel::error);
  Config::setMaxOperationQueueSize(1 << 30);
  tesslet_bench::BenchDir dir;
  tesslet_sync_service::SyncService service;
  service.addUser("TALVO_OAUTH", kToken, std::string(16, '\x0b'));
  service.start();
  Config::setServerUrl(service.baseUrl(), "wss://127.0.0.1:1");
  const auto user = [] {
    return authentication::BaseAuthentication::from(
        Authentication::createTalvoOAuth(kToken, nullptr));
  };
  ClientSession a("writer", "bench-password-a", user(), kWorkspace);
  ClientSession b("reader", "bench-password-b", user(), kWorkspace);
  if (a.registerClient() != ClientResult::OK || b.registerClient() != ClientResult::OK) return 2;

  const Kind kinds[] = {
      {"counter", IntCounter::TYPE_NUM, TypeInfo(),
       [](Datatype& d, int) { static_cast<IntCounter&>(d).increase(1); },
       [](const Datatype& d) {
         return std::to_string(static_cast<const IntCounter&>(d).getValue());
       }},
      {"map", BaseMap::TYPE_NUM, Map<std::string, int>("prototype").getImpl()->getTypeInfo(),
       [](Datatype& d, int n) {
         static_cast<BaseMap&>(d).put(Value("key-" + std::to_string(n % 1000)), Value(n));
       },
       [](const Datatype& d) {
         std::string text;
         static_cast<const BaseMap&>(d).forEach(
             [&](const Value& k, const Value& v) { text += k.toString() + v.toString(); });
         return text;
       }},
  };

  tesslet_bench::GoalBoard board;
  std::printf("%d stored writes on one client, synced to a second over HTTP\n", kWrites);
  for (const Kind& kind : kinds) {
    std::shared_ptr<Datatype> writer = get(a, kind);
    if (!writer || !writer->create(Permission::READ_WRITE) || a.syncAndWait() != SyncResult::OK) {
      return 2;
    }
    std::shared_ptr<Datatype> reader = get(b, kind);
    if (!reader || !reader->attach() || b.syncAndWait() != SyncResult::OK) return 2;

    const auto storing = Clock::now();
    for (int n = 0; n < kWrites; ++n) kind.write(*writer, n);
    const double stored = since(storing);

    const auto syncing = Clock::now();
    int requests = 0;
    while (a.pushPull->hasUpdate() && requests < 1000) {
      if (a.syncAndWait() != SyncResult::OK) return 3;
      ++requests;
    }
    push(service, b, kind.key);
    while (b.pushPull->hasUpdate() && requests < 2000) {
      if (b.syncAndWait() != SyncResult::OK) return 3;
      ++requests;
    }
    const double synced = since(syncing);
    if (kind.text(*reader) != kind.text(*writer)) {
      std::printf("  %s: the replicas differ after %d requests\n", kind.key, requests);
      return 4;
    }
    tesslet_bench::GoalBoard::note(std::string(kind.key) + ": store / sync seconds, requests",
                                   tesslet_bench::GoalBoard::format(stored) + " / " +
                                       tesslet_bench::GoalBoard::format(synced) + ", " +
                                       std::to_string(requests));
    board.atMost(std::string(kind.key) + ": converged on the second client", synced / stored, 1.0,
                 "storing them on the first");
  }
  service.stop();
  return board.exitCode();
}
