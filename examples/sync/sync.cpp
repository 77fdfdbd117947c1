// The end-to-end example: two clients of one workspace keep a shared counter,
// map and list in sync through a sync service.
//
//   tesslet_sync_example                  starts the test sync service (HTTP
//                                         and a TLS push endpoint with a
//                                         throw-away certificate authority)
//                                         in this process, beside the clients
//   tesslet_sync_example --http URL --push URL [--ca FILE] [--token TOKEN]
//                                         uses a service already running, e.g.
//     tesslet_sync_service --user TALVO_OAUTH:example-token --push-tls CERT KEY
//
// Both clients are got through TessletManager, each with its own encrypted
// database in a temporary working directory, and registered. They edit the
// datatypes on both sides and sync by hand, then turn on automatic sync and
// the push channel: a change on one side reaches the other without anybody
// calling sync, because the service pushes the news and the other side's
// automatic sync fetches it. Both replicas are printed; the exit status is 0
// only when they are equal.
//
// The client half (everything but the service) uses only <tesslet/tesslet.h>.
#include <tesslet/tesslet.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "SyncService.h"
#include "TestCertificates.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kWorkspace = "example-workspace";
constexpr std::int8_t kStringType = 5;  // value type code of std::string (see Value)

std::mutex outputMutex;  // one line at a time on standard output

struct Options {
  std::string http;   // empty: start the service here
  std::string push;
  std::string caFile;
  std::string token = "example-token";
};

bool parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    if (arg == "--http") {
      options.http = argv[++i];
    } else if (arg == "--push") {
      options.push = argv[++i];
    } else if (arg == "--ca") {
      options.caFile = argv[++i];
    } else if (arg == "--token") {
      options.token = argv[++i];
    } else {
      return false;
    }
  }
  return options.http.empty() == options.push.empty();
}

// The test sync service of this process, with its push endpoint, which
// tells the other clients of every change.
struct LocalService {
  LocalService(const std::string& dir, const std::string& token) {
    const tesslet_test::CertificateAuthority authority("tesslet example CA");
    const tesslet_test::KeyAndCertificate server = authority.issueForLocalhost();
    caFile = dir + "/ca.pem";
    authority.writeCertificate(caFile);
    tesslet_sync_service::SyncServiceOptions options;
    options.pushCertFile = write(dir + "/push.pem", server.certificatePem);
    options.pushKeyFile = write(dir + "/push-key.pem", server.privateKeyPem);
    service = std::make_unique<tesslet_sync_service::SyncService>(options);
    service->addUser("TALVO_OAUTH", token, std::string(16, '\x42'));
    service->start();  // it pushes every append to the writer's peers
  }
  ~LocalService() { service->stop(); }
  static std::string write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  std::string caFile;
  std::unique_ptr<tesslet_sync_service::SyncService> service;
};

// One client with the three shared datatypes.
struct Replica {
  explicit Replica(std::string who) : name(std::move(who)) {}

  std::string name;
  std::shared_ptr<tesslet::TessletClient> client;
  std::shared_ptr<tesslet::IntCounter> visits;
  std::shared_ptr<tesslet::BaseMap> settings;
  std::shared_ptr<tesslet::BaseList> todo;
  // Datatypes named by pushes so far; shared with the push callback, whose
  // thread may outlast the client.
  std::shared_ptr<std::atomic<int>> pushes = std::make_shared<std::atomic<int>>(0);

  std::string text() const {
    std::string out = "visits=" + std::to_string(visits->getValue()) + " settings={";
    settings->forEach([&](const tesslet::Value& key, const tesslet::Value& value) {
      out += key.toString() + ":" + value.toString() + " ";
    });
    out += "} todo=[";
    todo->forEach([&](const tesslet::Value& value) { out += value.toString() + " "; });
    return out + "]";
  }
};

bool check(bool ok, const std::string& what) {
  if (!ok) std::cerr << "failed: " << what << "\n";
  return ok;
}

// Gets and opens the client, and its three datatypes.
bool join(Replica& replica, const std::shared_ptr<tesslet::Authentication>& authentication) {
  tesslet::TessletManager::ErrorCode code = tesslet::TessletManager::OK;
  replica.client = tesslet::TessletManager::getClient(authentication, kWorkspace, replica.name,
                                                      replica.name + "'s database password", code);
  if (!check(replica.client != nullptr,
             "getClient " + replica.name + ": " + tesslet::toString(code))) {
    return false;
  }
  const tesslet::ClientResult opened = replica.client->openAndWait();
  if (!check(opened == tesslet::ClientResult::OK,
             "open " + replica.name + ": " + tesslet::getClientResultAsString(opened))) {
    return false;
  }
  tesslet::Datatype::ErrorCode error = tesslet::Datatype::OK;
  replica.visits = tesslet::IntCounter::getInstance(replica.client, "visits", error);
  replica.settings =
      tesslet::BaseMap::getInstance(replica.client, "settings", kStringType, kStringType, error);
  replica.todo = tesslet::BaseList::getInstance(replica.client, "todo", kStringType, error);
  return check(replica.visits && replica.settings && replica.todo, "getInstance");
}

bool syncByHand(Replica& replica) {
  const tesslet::SyncResult result = replica.client->syncAndWait();
  return check(result == tesslet::SyncResult::OK,
               "sync " + replica.name + ": " + tesslet::getSyncResultAsString(result));
}

bool waitFor(const std::function<bool()>& condition, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

void show(const char* step, const Replica& a, const Replica& b) {
  std::lock_guard<std::mutex> hold(outputMutex);
  std::cout << "\n" << step << "\n  " << a.name << ": " << a.text() << "\n  " << b.name << ": "
            << b.text() << "\n";
}

int run(const Options& given, const std::string& workDir) {
  Options options = given;
  std::unique_ptr<LocalService> local;
  if (options.http.empty()) {
    local = std::make_unique<LocalService>(workDir, options.token);
    options.http = local->service->baseUrl();
    options.push = local->service->pushBaseUrl();
    options.caFile = local->caFile;
    std::cout << "started the test sync service at " << options.http << " (push "
              << options.push << ")\n";
  }

  // The library's settings: where its files go, the service, whom to trust.
  tesslet::Config::setWorkingDir(workDir);
  tesslet::Config::enableConsoleLog(false);
  tesslet::Config::setServerUrl(options.http, options.push);
  if (!options.caFile.empty() && !check(tesslet::Config::setTrustedCaFile(options.caFile), "--ca")) {
    return 2;
  }
  const auto authentication = tesslet::Authentication::createTalvoOAuth(
      options.token, [](tesslet::AuthenticationResult result) {
        std::cerr << "the service refused the token: "
                  << tesslet::getAuthenticationResultAsString(result) << "\n";
      });

  Replica alice("alice");
  Replica bob("bob");
  if (!join(alice, authentication) || !join(bob, authentication)) return 1;
  std::cout << "alice and bob are registered, each with an encrypted database in " << workDir
            << "\n";

  // alice creates the datatypes at the service, bob attaches to them.
  alice.visits->create(tesslet::Permission::READ_WRITE);
  alice.settings->create(tesslet::Permission::READ_WRITE);
  alice.todo->create(tesslet::Permission::READ_WRITE);
  if (!syncByHand(alice)) return 1;
  bob.visits->attach();
  bob.settings->attach();
  bob.todo->attach();
  if (!syncByHand(bob)) return 1;

  // The push channel: the service tells each client which datatypes hold
  // news from the other. A sync sends a client's own changes and fetches the
  // news it has heard of.
  for (Replica* replica : {&alice, &bob}) {
    tesslet::WebSocketPushOption push(true);
    push.setWebSocketPushCallback([name = replica->name, pushes = replica->pushes](
                                      const tesslet::WebSocketPushParam& param) {
      // Push callbacks run on library threads, several at once.
      std::lock_guard<std::mutex> hold(outputMutex);
      for (const auto& datatype : param.getUpdatedDatatypes()) {
        std::cout << "  " << name << " heard a push: " << datatype->getKey()
                  << " changed at the service\n";
        ++*pushes;
      }
    });
    replica->client->setWebSocketPushService(push);
  }
  // A push reaches a channel only once the service has attached it.
  if (local) {
    waitFor([&] { return local->service->push().server().openConnections().size() == 2; }, 10s);
  } else {
    std::this_thread::sleep_for(1s);
  }

  // Both edit at once, then sync by hand, each once it has heard the other.
  tesslet::Datatype::ErrorCode error = tesslet::Datatype::OK;
  alice.visits->increase(3);
  alice.settings->put("theme", "dark");
  alice.todo->pushBack("write the docs", error);
  bob.visits->increase(4);
  bob.settings->put("language", "en");
  bob.todo->pushBack("review the docs", error);
  show("edited on both sides, not synced yet:", alice, bob);
  {
    std::lock_guard<std::mutex> hold(outputMutex);
    std::cout << "\nsyncing by hand:\n";
  }
  if (!syncByHand(alice)) return 1;
  waitFor([&] { return *bob.pushes == 3; }, 10s);  // one per datatype alice sent
  if (!syncByHand(bob)) return 1;
  waitFor([&] { return *alice.pushes == 3; }, 10s);
  if (!syncByHand(alice)) return 1;
  show("after syncing by hand:", alice, bob);

  // Automatic sync: nobody calls sync from here on. A local change starts a
  // request; a push starts one that fetches the news.
  for (Replica* replica : {&alice, &bob}) {
    replica->client->setAutoSync(tesslet::AutoSyncOption(true));
  }

  {
    std::lock_guard<std::mutex> hold(outputMutex);
    std::cout << "\nalice edits with automatic sync on:\n";
  }
  alice.visits->increase(10);
  alice.settings->put("theme", "light");
  alice.todo->pushBack("ship it", error);
  waitFor([&] { return bob.text() == alice.text(); }, 20s);
  {
    std::lock_guard<std::mutex> hold(outputMutex);
    std::cout << "bob edits with automatic sync on:\n";
  }
  bob.todo->pushFront("celebrate", error);
  bob.visits->decrease(1);
  waitFor([&] { return bob.text() == alice.text(); }, 20s);
  show("after automatic sync and pushes:", alice, bob);

  const bool equal = alice.text() == bob.text();
  std::cout << "\n" << (equal ? "the replicas are equal" : "the replicas DIFFER") << "\n";
  alice.client->close();
  bob.client->close();
  return equal ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    std::cerr << "usage: " << argv[0] << " [--http URL --push URL [--ca FILE]] [--token TOKEN]\n";
    return 2;
  }
  char dirTemplate[] = "/tmp/tesslet-example-XXXXXX";
  const char* dir = ::mkdtemp(dirTemplate);
  if (!dir) {
    std::perror("mkdtemp");
    return 2;
  }
  int status = 1;
  try {
    status = run(options, dir);
  } catch (const std::exception& e) {
    std::cerr << "failed: " << e.what() << "\n";
  }
  tesslet::TessletManager::dropAllClients();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return status;
}
