// Two clients of the library in one process, each with its own encrypted
// database file, datatype manager and PushPull over real HTTP to the test
// sync service: every datatype kind converges under writes on both sides
// synced in different orders, also after one client restarts with unsent
// operations. The service's append observer stands in for the push channel:
// it hands the other client a ServerPushOnly through its manager's
// server-push handler, as the push channel will.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/Protocol.h"
#include "engine/DatatypeImpl.h"
#include "support/DatatypeKinds.h"
#include "support/SyncSessionFixture.h"

namespace tesslet {
namespace {

using tesslet_sync_service::AppendEvent;
using tesslet_sync_service::ServiceModel;
using tesslet_sync_service::SyncService;
using tesslet_test::ClientSession;
using tesslet_test::Kind;
using tesslet_test::kinds;

// Tells every other client of the workspace of a datatype's news.
class PushRelay {
 public:
  explicit PushRelay(SyncService& service) : service_(service) {
    service_.setAppendObserver([this](const AppendEvent& event) { relay(event); });
  }
  ~PushRelay() { service_.setAppendObserver(nullptr); }
  PushRelay(const PushRelay&) = delete;
  PushRelay& operator=(const PushRelay&) = delete;

  void join(ClientSession& session) {
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_[session.clientNum()] = &session;
  }
  void leave(ClientSession& session) {
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_.erase(session.clientNum());
  }

 private:
  void relay(const AppendEvent& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [num, session] : sessions_) {
      if (num == event.clientNum) continue;
      const std::vector<char> unit = service_.withModel([&](ServiceModel& model) {
        return model.serverPushUnit(event.workspace, event.key, num);
      });
      const auto push = std::make_shared<ServerPushOnly>(
          0, std::vector<OperationQueuePack>{OperationQueuePack::unpack(unit)});
      session->session->handle().getServerPushHandler()(push);
    }
  }

  SyncService& service_;
  std::mutex mutex_;  // guards sessions_
  std::map<int, ClientSession*> sessions_;
};

class TwoClientsTest : public tesslet_test::SyncSessionFixture {
 protected:
  void SetUp() override { startService(); }

  static std::shared_ptr<Datatype> get(ClientSession& c, const Kind& kind) {
    Datatype::ErrorCode code = Datatype::OK;
    std::shared_ptr<Datatype> datatype =
        c.manager().getDatatype(kind.key, kind.type, kind.typeInfo, code);
    EXPECT_TRUE(datatype) << kind.key << " " << code;
    return datatype;
  }
  static std::shared_ptr<Datatype> find(ClientSession& c, const Kind& kind) {
    return c.manager().getDatatypeMap().find(kind.key).getDatatype();
  }
  // Syncs the two in turn until neither has anything to exchange.
  static void settle(ClientSession& a, ClientSession& b) {
    for (int round = 0; round < 4 && (a.pushPull->hasUpdate() || b.pushPull->hasUpdate());
         ++round) {
      ASSERT_EQ(a.syncAndWait(), SyncResult::OK);
      ASSERT_EQ(b.syncAndWait(), SyncResult::OK);
    }
    EXPECT_FALSE(a.pushPull->hasUpdate());
    EXPECT_FALSE(b.pushPull->hasUpdate());
  }
  static void expectConverged(ClientSession& a, ClientSession& b) {
    for (const Kind& kind : kinds()) {
      const std::shared_ptr<Datatype> left = find(a, kind);
      const std::shared_ptr<Datatype> right = find(b, kind);
      ASSERT_TRUE(left && right) << kind.key;
      EXPECT_EQ(left->getState(), DatatypeState::ATTACHED) << kind.key;
      EXPECT_EQ(right->getState(), DatatypeState::ATTACHED) << kind.key;
      EXPECT_EQ(kind.text(*left), kind.text(*right)) << kind.key;
    }
  }
};

TEST_F(TwoClientsTest, EveryKindConvergesAlsoAfterARestartWithUnsentOperations) {
  PushRelay relay(*service_);
  auto a = client("alice");
  auto b = client("bob");
  ASSERT_NE(a->clientNum(), b->clientNum());
  relay.join(*a);
  relay.join(*b);

  for (const Kind& kind : kinds()) ASSERT_TRUE(get(*a, kind)->create(Permission::READ_WRITE));
  ASSERT_EQ(a->syncAndWait(), SyncResult::OK);
  for (const Kind& kind : kinds()) ASSERT_TRUE(get(*b, kind)->attach());
  ASSERT_EQ(b->syncAndWait(), SyncResult::OK);
  expectConverged(*a, *b);

  // Writes on both sides, then syncs in three different orders.
  int n = 0;
  const std::vector<std::string> orders = {"ab", "ba", "aab"};
  for (const std::string& order : orders) {
    SCOPED_TRACE(order);
    for (const Kind& kind : kinds()) {
      kind.write(*find(*a, kind), ++n);
      kind.write(*find(*b, kind), ++n);
    }
    for (char who : order) ASSERT_EQ((who == 'a' ? *a : *b).syncAndWait(), SyncResult::OK);
    settle(*a, *b);
    expectConverged(*a, *b);
  }

  // Alice writes and goes away before sending; Bob writes meanwhile.
  for (const Kind& kind : kinds()) kind.write(*find(*a, kind), ++n);
  relay.leave(*a);
  a.reset();
  for (const Kind& kind : kinds()) kind.write(*find(*b, kind), ++n);
  ASSERT_EQ(b->syncAndWait(), SyncResult::OK);

  a = std::make_unique<ClientSession>("alice", "password-alice", userA(), kWorkspace);
  ASSERT_EQ(a->registerClient(), ClientResult::OK);  // registered before: nothing is sent
  relay.join(*a);
  EXPECT_TRUE(a->pushPull->hasUpdate());
  ASSERT_EQ(a->syncAndWait(), SyncResult::OK);
  settle(*a, *b);
  expectConverged(*a, *b);
  service_->withModel([](ServiceModel& model) {
    // Created (or attached) once, three rounds of two writes, the restart's two.
    for (const Kind& kind : kinds()) EXPECT_EQ(model.operationCount(kWorkspace, kind.key), 9u);
    return 0;
  });
  relay.leave(*a);
  relay.leave(*b);
}

}  // namespace
}  // namespace tesslet
