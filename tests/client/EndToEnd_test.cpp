// Three clients of one workspace, each with its own encrypted database, got
// through TessletManager and talking to the test sync service over real
// HTTP and TLS WebSocket: every datatype kind is created on one and attached
// on the others, all three write at once, sync by hand, then sync
// automatically with the service pushing every append to the other two; one
// of them restarts in the middle with changes it never sent. Every replica
// ends equal, holding every write.
#include <gtest/gtest.h>

#include <tesslet/TessletClient.h>
#include <tesslet/TessletManager.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/DatatypeImpl.h"
#include "support/ClientFixture.h"
#include "support/DatatypeKinds.h"
#include "support/Eventually.h"

namespace tesslet {
namespace {

using tesslet_test::eventually;
using tesslet_test::Kind;
using tesslet_test::kinds;

class EndToEndTest : public tesslet_test::ClientFixture {
 protected:
  struct Member {
    explicit Member(std::string n) : name(std::move(n)) {}
    std::string name;
    std::shared_ptr<TessletClient> client;
    std::shared_ptr<std::atomic<int>> pushes = std::make_shared<std::atomic<int>>(0);
  };

  static std::shared_ptr<Datatype> get(TessletClient& c, const Kind& kind) {
    Datatype::ErrorCode code = Datatype::OK;
    std::shared_ptr<Datatype> datatype = c.getDatatype(kind.key, kind.type, kind.typeInfo, code);
    EXPECT_TRUE(datatype) << c.getName() << " " << kind.key << " " << code;
    return datatype;
  }

  // Opens the member's client with its push channel, counting the pushes
  // it hears, and waits until the service has attached the channel: what
  // the others send before then the member learns of at its next sync only.
  void join(Member& member) {
    member.client = openClient(member.name);
    WebSocketPushOption push(true);
    push.setWebSocketPushCallback(
        [pushes = member.pushes](const WebSocketPushParam&) { ++*pushes; });
    ASSERT_TRUE(member.client->setWebSocketPushService(push));
    ASSERT_TRUE(eventually([&] { return attached(member) == 1; })) << member.name;
  }
  std::size_t attached(const Member& member) {
    return service_->push()
        .connectionsOf(kWorkspace, member.client->getImpl().getClientRecord().getNum())
        .size();
  }

  // Each member writes the kinds `rounds` times on a thread of its own.
  void writeConcurrently(std::vector<Member*> writers, int rounds) {
    std::vector<std::thread> threads;
    for (Member* member : writers) {
      threads.emplace_back([this, member, rounds] {
        for (int round = 0; round < rounds; ++round) {
          for (const Kind& kind : kinds()) {
            const int n = ++writes_;
            if (&kind == &kinds().front()) counted_ += n;  // the integer counter
            kind.write(*get(*member->client, kind), n);
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
  }

  // Whether every member holds the same state of every kind, attached.
  bool converged(const std::vector<Member*>& members) {
    for (const Kind& kind : kinds()) {
      std::string first;
      for (Member* member : members) {
        const auto datatype = get(*member->client, kind);
        if (datatype->getState() != DatatypeState::ATTACHED) return false;
        const std::string text = kind.text(*datatype);
        if (member == members.front()) {
          first = text;
        } else if (text != first) {
          return false;
        }
      }
    }
    return true;
  }
  void expectConverged(const std::vector<Member*>& members) {
    for (const Kind& kind : kinds()) {
      for (Member* member : members) {
        EXPECT_EQ(kind.text(*get(*member->client, kind)),
                  kind.text(*get(*members.front()->client, kind)))
            << member->name << " " << kind.key;
      }
    }
    // The counter holds every write of every member.
    EXPECT_EQ(static_cast<IntCounter&>(*get(*members.front()->client, kinds()[0])).getValue(),
              counted_.load());
  }

  std::atomic<int> writes_{0};   // numbers every write
  std::atomic<int> counted_{0};  // the sum of the integer counter's writes
};

TEST_F(EndToEndTest, ThreeClientsConvergeBySyncingByHandAndAutomaticallyAcrossARestart) {
  Member a("e2e-a"), b("e2e-b"), c("e2e-c");
  const std::vector<Member*> all = {&a, &b, &c};
  for (Member* member : all) join(*member);

  for (const Kind& kind : kinds()) ASSERT_TRUE(get(*a.client, kind)->create(Permission::READ_WRITE));
  ASSERT_EQ(a.client->syncAndWait(), SyncResult::OK);
  for (Member* member : {&b, &c}) {
    for (const Kind& kind : kinds()) ASSERT_TRUE(get(*member->client, kind)->attach());
    ASSERT_EQ(member->client->syncAndWait(), SyncResult::OK);
  }

  // By hand: all write at once, then each syncs twice round the table.
  writeConcurrently(all, 5);
  for (int round = 0; round < 2; ++round) {
    for (Member* member : all) ASSERT_EQ(member->client->syncAndWait(), SyncResult::OK);
  }
  EXPECT_TRUE(converged(all));
  expectConverged(all);
  for (Member* member : all) {
    EXPECT_FALSE(member->client->hasUpdate()) << member->name;
    EXPECT_TRUE(eventually([&] { return member->pushes->load() > 0; }))
        << member->name << " heard no push";
  }

  // c writes and goes away before sending anything.
  writeConcurrently({&c}, 2);
  ASSERT_TRUE(c.client->hasUpdate());
  c.client->close();
  ASSERT_TRUE(eventually([&] { return attached(c) == 0; }));
  forget(c.client);
  c.client.reset();

  // Automatically: a and b sync on their own while they write; the service's
  // pushes tell each of the other's news.
  for (Member* member : {&a, &b}) ASSERT_TRUE(member->client->setAutoSync(AutoSyncOption(true)));
  writeConcurrently({&a, &b}, 5);

  // c comes back from its file, with its unsent changes, and joins in.
  join(c);
  EXPECT_EQ(logCount("Found client 'e2e-c' on Disk"), 1);
  ASSERT_TRUE(c.client->setAutoSync(AutoSyncOption(true)));
  writeConcurrently(all, 3);

  EXPECT_TRUE(eventually([&] { return converged(all); }, std::chrono::seconds(30)));
  expectConverged(all);
  EXPECT_TRUE(eventually([&] {
    return !a.client->hasUpdate() && !b.client->hasUpdate() && !c.client->hasUpdate();
  }));
  for (Member* member : all) member->client.reset();
}

}  // namespace
}  // namespace tesslet
