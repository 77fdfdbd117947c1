// The push channel against the test sync service's TLS push endpoint, over
// real sockets on 127.0.0.1: the handshake headers the service checks
// against its client table, activation replies, pings and the idle limit,
// server pushes into a real datatype manager and the push callback, the
// hand-off of pushed frames off the network thread, refusals, back-off and
// reconnection, certificate verification, bounded close, frames that do not
// decode, credentials kept out of the log, and process exit with a live
// channel. Waits are shortened through the channel's timing where a test is
// about the sequence rather than the product's seconds.
#include "client/WebSocketPush.h"

#include <gtest/gtest.h>

#include <tesslet/Authentication.h>
#include <tesslet/Config.h>
#include <tesslet/IntCounter.h>
#include <tesslet/WebSocketPushOption.h>

#include "PushEndpoint.h"
#include "PushTestServer.h"
#include "client/BaseAuthentication.h"
#include "client/Protocol.h"
#include "client/WebSocketEndPoint.h"
#include "core/ExtendedConfig.h"
#include "engine/DatatypeImpl.h"
#include "storage/Client.h"
#include "support/CertificateFiles.h"
#include "support/ClientFixture.h"
#include "support/ClientSession.h"
#include "support/Eventually.h"
#include "support/ManagerSession.h"
#include "support/SyncServiceFixture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tesslet::network {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using tesslet_sync_service::PushEndpoint;
using tesslet_sync_service::PushUnit;
using tesslet_sync_service::ServiceModel;
using tesslet_sync_service::toHex;
using tesslet_test::eventually;

// Registration, the channels and the pushes have to agree on this name: the service looks a
// connecting client up by workspace, and pushToOthers() and connectionsOf() address connections by
// it too.
constexpr const char* kWorkspace = "push-workspace";

// Whole milliseconds, cut off towards zero: 1.9 ms gives 1. The result is negative when `to` lies
// before `from`.
long long millisBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<milliseconds>(to - from).count();
}

// What a channel handed on: to the activation handler, the server-push
// handler, the push callback and the authentication's failure callback.
// Shared by the handlers it hands out, which may run after a test's scope.
class Recorder : public std::enable_shared_from_this<Recorder> {
 public:
  // The handlers call shared_from_this(), which throws std::bad_weak_ptr unless a shared_ptr
  // already owns the recorder. Create recorders here and not on the stack.
  static std::shared_ptr<Recorder> make() { return std::make_shared<Recorder>(); }

  // Entries are kept in the order of the calls. connected() uses their number as the count of
  // openings, so a recorder shared by several channels counts for them together.
  WebSocketPush::ActivationHandler activationHandler() {
    return [self = shared_from_this()](const std::shared_ptr<Protocol>& message) {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->activations_.push_back(message);
      self->noteThread();
    };
  }
  // Records the message; names no datatype.
  WebSocketPush::ServerPushHandler serverPushHandler() {
    // The cast is unchecked, so this handler must be given ServerPushOnly messages and nothing
    // else. Since it returns an empty list, the push callback that follows a push is called with
    // no datatypes.
    return [self = shared_from_this()](const std::shared_ptr<Protocol>& message) {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->pushes_.push_back(std::static_pointer_cast<ServerPushOnly>(message));
      self->noteThread();
      return std::vector<std::shared_ptr<Datatype>>();
    };
  }
  WebSocketPushCallback pushCallback() {
    return [self = shared_from_this()](const WebSocketPushParam& param) {
      std::lock_guard<std::mutex> lock(self->mutex_);
      // One entry per call, even for an empty list, so the size of callbacks_ is the number of
      // calls and not of datatypes.
      self->callbacks_.push_back(param.getUpdatedDatatypes());
      self->noteThread();
    };
  }
  // Unlike the other handlers this one does not call noteThread(), so offNetworkThread() says
  // nothing about the thread on which an authentication failure is reported.
  AuthenticationFailureCallback failureCallback() {
    return [self = shared_from_this()](AuthenticationResult result) {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->failures_.push_back(result);
    };
  }

  std::vector<std::shared_ptr<Protocol>> activations() const { return copy(activations_); }
  std::vector<std::shared_ptr<ServerPushOnly>> pushes() const { return copy(pushes_); }
  std::vector<std::vector<std::shared_ptr<Datatype>>> callbacks() const { return copy(callbacks_); }
  std::vector<AuthenticationResult> failures() const { return copy(failures_); }
  bool offNetworkThread() const { return copy(offNetworkThread_); }

 private:
  // The field comes in by reference, so nothing is read before the lock is held. The returned copy
  // is made before the lock_guard is destroyed; callers can walk it while handlers go on appending
  // to the original.
  template <typename T>
  T copy(const T& field) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return field;
  }
  // Call with mutex_ held. The flag is sticky: after one call on the network thread it stays
  // false, whatever thread the later calls run on.
  void noteThread() { offNetworkThread_ = offNetworkThread_ && !WebSocketEndPoint::isNetworkThread(); }

  mutable std::mutex mutex_;  // guards everything below
  std::vector<std::shared_ptr<Protocol>> activations_;
  std::vector<std::shared_ptr<ServerPushOnly>> pushes_;
  std::vector<std::vector<std::shared_ptr<Datatype>>> callbacks_;
  std::vector<AuthenticationResult> failures_;
  bool offNetworkThread_ = true;  // no handler or callback ran on it
};

// Holds the threads that pass it until it opens; counts those that came.
struct Gate {
  // Counts the arrival before it waits, so enteredCount() == 1 tells a test that a handler is now
  // held inside its call. Once the gate is open, later threads are counted and go straight
  // through.
  void pass() {
    std::unique_lock<std::mutex> lock(mutex);
    ++entered;
    // The predicate covers spurious wake-ups and also a release() that came before this thread
    // arrived; a bare wait would then hang.
    signal.wait(lock, [&] { return open; });
  }
  // Opening is final, since nothing sets `open` back to false. A test that must hold a second
  // handler needs a new Gate.
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      open = true;
    }
    // Notified after the inner scope has given up the mutex, so a woken thread does not block on
    // it at once. More than one thread may be waiting, hence notify_all.
    signal.notify_all();
  }
  int enteredCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return entered;
  }

  std::mutex mutex;
  std::condition_variable signal;
  bool open = false;  // guarded by mutex
  int entered = 0;    // guarded by mutex
};

// The threads of this process, as the kernel counts them.
int threadCount() {
  // Reads the Linux proc file, so the count covers the whole process, including threads of the
  // test service that runs in it.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // rfind with position 0 can match at the start of the line and nowhere else, which makes it a
    // prefix test. The label is 8 characters long, and stoi skips the blanks between it and the
    // number.
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  // Reached when the file cannot be opened or has no such line. A caller that subtracts two counts
  // then gets 0, not an error.
  return -1;
}

// Back-off in short units: the sequence is the same, the waits are not.
WebSocketPush::Timing quick(int backOffUnitMs = 40) {
  // The other fields, such as the ping interval and the queue bounds, keep their defaults. With 40
  // ms units the waits of 1, 3 and 9 units become 40, 120 and 360 ms.
  WebSocketPush::Timing timing;
  timing.backOffUnitMs = backOffUnitMs;
  return timing;
}

// Runs the sync service with a TLS push endpoint for each test and owns the clients and channels a
// test makes. Channels hold on to the client records they were given, so TearDown() closes and
// drops the channels while the records and the service still exist.
class WebSocketPushTest : public tesslet_test::SyncServiceFixture {
 protected:
  void SetUp() override {
    // Has to be in place before a channel opens: with no trusted issuer the TLS handshake fails
    // and the channel goes into its retries, as the certificate test below shows with an empty
    // name.
    ASSERT_TRUE(Config::setTrustedCaFile(certificates_.caFile()));
    tesslet_sync_service::SyncServiceOptions options;
    options.pushCertFile = certificates_.serverCertFile();
    options.pushKeyFile = certificates_.serverKeyFile();
    startService(options);
    // Many tests wait for or count log lines, received() among them, so the level is set before a
    // channel can write its first line.
    Config::setLogLevel(Config::LogLevel::debug);
    // The pinger stays out of the way unless a test asks for it.
    ASSERT_TRUE(ExtendedConfig::setMaxWebSocketIdleTimeout(3600000));
  }

  void TearDown() override {
    // Channels read their records until they are closed.
    for (const auto& channel : channels_) channel->close();
    // Releases the fixture's references after the closing and before the service goes, so a
    // channel that nobody else holds is destroyed while its endpoint is still up.
    channels_.clear();
    SyncServiceFixture::TearDown();
  }

  // The service's own endpoint. The certificate test builds a second one, whose handshakes are not
  // counted here.
  PushEndpoint& endpoint() { return service_->push(); }

  // A client of the owner registered with the service; its record, Online,
  // kept until the end of the test.
  Client& registerClient(const std::string& owner = tesslet_test::kUserA) {
    // One UUID goes to the service's table and into the local record. The handshake carries it
    // along with number and owner, and the service compares them, so the two sides must be built
    // from the same values.
    const UUID uuid;
    const auto outcome = service_->withModel([&](ServiceModel& model) {
      return model.createClient(kWorkspace, uuid.getBytes(), owner);
    });
    // UUID takes the owner as raw bytes with no length, so the string must hold a whole binary
    // UUID and not its hex form.
    clients_.push_back(std::make_unique<Client>(uuid, UUID(owner.data()), outcome.clientNum,
                                                "push-client", 1, 0, 0, ClientState::Online));
    // The vector holds pointers, so this reference stays valid when later registrations make the
    // vector grow. Channels depend on that, since they are handed the record by reference.
    return *clients_.back();
  }

  static std::shared_ptr<Authentication> oauth(
      const std::shared_ptr<Recorder>& recorder,
      const std::string& token = tesslet_test::kOAuthToken) {
    // Wires refusals to the recorder, so failures() counts what the service said about this token.
    // The default token is one the service accepts.
    return Authentication::createTalvoOAuth(token, recorder->failureCallback());
  }

  // A channel with the recorder's handlers and callback, closed at the end.
  std::shared_ptr<WebSocketPush> channel(const Client& client,
                                         const std::shared_ptr<Authentication>& authentication,
                                         const std::shared_ptr<Recorder>& recorder,
                                         WebSocketPush::Timing timing = quick(),
                                         WebSocketPush::ServerPushHandler serverPush = nullptr,
                                         WebSocketPush::ActivationHandler activation = nullptr) {
    // An empty handler argument means the recorder's own. A test that passes its own handler must
    // forward to the recorder's if it wants activations() or pushes() to fill, as the gated tests
    // do.
    auto push = std::make_shared<WebSocketPush>(
        client, authentication::BaseAuthentication::from(authentication), kWorkspace,
        activation ? std::move(activation) : recorder->activationHandler(),
        serverPush ? std::move(serverPush) : recorder->serverPushHandler(), std::move(timing));
    // Set before the caller can open the channel, so no push can arrive while there is no
    // callback. A later setWebSocketPushOption() takes its place.
    push->setWebSocketPushCallback(recorder->pushCallback());
    // The fixture keeps a reference, so the channel is still closed by TearDown() when a failed
    // ASSERT leaves the test early.
    channels_.push_back(push);
    return push;
  }

  // Waits for the channel's connection: the service answers every opening
  // with an activation reply.
  static bool connected(const std::shared_ptr<Recorder>& recorder, std::size_t count = 1) {
    // The count is a total over the recorder's life, not per connection. After a reconnection, or
    // with several channels on one recorder, ask for the running number: 2 for the second opening.
    return eventually([&] { return recorder->activations().size() >= count; });
  }

  // Counts handshakes that reached the endpoint, accepted or refused with a status. An attempt
  // that fails in TLS leaves no record and is not counted.
  std::size_t handshakeCount() const { return service_->push().handshakes().size(); }

  // The open connection of a client's channel, at the service.
  int connectionOf(const Client& client) {
    // at(0) throws when the client has no connection at the service, so call this after
    // connected() or once the first activation has arrived.
    return endpoint().connectionsOf(kWorkspace, client.getNum()).at(0);
  }
  // Whether the channel of the client has taken in this many pushes off the
  // network thread (they may still wait for the handler).
  bool received(const Client& client, int pushes) {
    // The bracketed number keeps the channels apart in the shared log. The count runs from the
    // start of the test, so a caller must include earlier pushes, such as a probe sent first.
    const std::string line =
        "[" + std::to_string(client.getNum()) + "] received ServerPushOnly message from server";
    return eventually([&] { return logCount(line) >= pushes; });
  }
  // A frame for PushEndpoint's server to send straight to one connection, past pushToOthers(). An
  // empty unit list still makes a valid push, which the activation test uses as an end marker.
  std::string pushFrame(const Client& client, const std::vector<PushUnit>& units) {
    return tesslet_sync_service::writeFrame(ServerPushOnly::TYPE, client.getNum(),
                                            tesslet_sync_service::writeServerPushOnly(units));
  }

  tesslet_test::CertificateFiles certificates_;
  std::vector<std::unique_ptr<Client>> clients_;  // outlive the channels
  // Declared after clients_ and therefore destroyed before it, which keeps the records alive for
  // the channels even without the clear() in TearDown().
  std::vector<std::shared_ptr<WebSocketPush>> channels_;
};

// Opens four channels in turn, one per kind of credentials, and compares what the service recorded
// with what each should have sent. One recorder serves them all, so the failure and thread checks
// after the loop cover the four together.
TEST_F(WebSocketPushTest, TheHandshakeCarriesTheCredentialsAndTheFiveHeaders) {
  service_->withModel([](ServiceModel& model) {
    model.setNextClientNumber(kWorkspace, 0x1000001);  // decimal and hex differ
    return 0;
  });
  // Headers that belong to the WebSocket handshake itself. They are filtered out below and the
  // rest is compared in full, so an unexpected header of the channel's fails the test just as a
  // missing one does.
  const std::set<std::string> protocolHeaders = {
      "Connection", "Host", "Sec-WebSocket-Key", "Sec-WebSocket-Version", "Upgrade", "User-Agent"};
  struct Case {
    const char* kind;
    std::shared_ptr<Authentication> authentication;
    std::string owner;
    std::vector<std::pair<std::string, std::string>> credentials;
  };
  auto recorder = Recorder::make();
  const Case cases[] = {
      {"PAMUX",
       Authentication::createPamux(tesslet_test::kPamuxServiceId, tesslet_test::kPamuxServiceKey,
                                   tesslet_test::kPamuxConsumerKey, tesslet_test::kPamuxToken,
                                   recorder->failureCallback()),
       tesslet_test::kUserA,
       {{"X-PAMUX-access-token", tesslet_test::kPamuxToken},
        {"X-PAMUX-consumer-key", tesslet_test::kPamuxConsumerKey},
        {"X-PAMUX-service-id", tesslet_test::kPamuxServiceId},
        {"X-PAMUX-service-key", tesslet_test::kPamuxServiceKey}}},
      {"TALVO_COOKIE",
       Authentication::createTalvoCookie(tesslet_test::kCookieAuth, tesslet_test::kCookieSession,
                                         recorder->failureCallback()),
       tesslet_test::kUserA,
       {{"Cookie", std::string("ZUD_AUT=") + tesslet_test::kCookieAuth +
                       "; ZUD_SES=" + tesslet_test::kCookieSession}}},
      {"TALVO_OAUTH", oauth(recorder), tesslet_test::kUserA,
       {{"Authorization", std::string("Bearer ") + tesslet_test::kOAuthToken}}},
      {"TALVO_OAUTH", Authentication::createAnonymousTalvoOAuth(), ServiceModel::anonymousUser(),
       {}},
  };
  // Running number of openings: the shared recorder still holds the activations of the earlier
  // cases, so the third channel is connected when there are three.
  std::size_t opened = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + std::string(c.credentials.empty() ? " anonymous" : ""));
    Client* const client = &registerClient(c.owner);
    ASSERT_GE(client->getNum(), 0x1000001);
    auto push = channel(*client, c.authentication, recorder);
    push->open();
    ASSERT_TRUE(connected(recorder, ++opened));

    // The cases run strictly one after the other, so the last record is the one of this channel.
    // Status 0 stands for an accepted handshake.
    const auto record = endpoint().handshakes().back();
    EXPECT_EQ(record.status, 0) << "the service accepted the channel as its client";
    EXPECT_EQ(record.clientNum, client->getNum());
    const auto handshake = endpoint().server().handshakes().back();
    EXPECT_EQ(handshake.path, std::string("/v1/workspaces/") + kWorkspace + "/connection");
    std::vector<std::pair<std::string, std::string>> ours;
    for (const auto& header : handshake.headers) {
      if (protocolHeaders.count(header.first) == 0) ours.push_back(header);
    }
    // Vectors compare element by element, so the order of these lines matters. The credential
    // names sort before X-TESSLET-, and the five common ones follow in name order.
    auto expected = c.credentials;
    expected.emplace_back("X-TESSLET-apigw-partner", Config::getApiGwPartner());
    expected.emplace_back("X-TESSLET-auth-type", c.kind);
    // The number must go out in decimal: for the first client 0x1000001 is sent as 16777217. A
    // channel that wrote hex would send 1000001 and fail here.
    expected.emplace_back("X-TESSLET-client-num", std::to_string(client->getNum()));
    expected.emplace_back("X-TESSLET-client-owner", toHex(c.owner));
    expected.emplace_back("X-TESSLET-cuid", toHex(client->getUuid().getBytes()));
    EXPECT_EQ(ours, expected) << "exactly these, in name order";

    const auto activation =
        std::static_pointer_cast<ClientActivateReply>(recorder->activations().back());
    EXPECT_EQ(activation->getType(), ClientActivateReply::TYPE);
    EXPECT_EQ(activation->getClientNum(), client->getNum());
    EXPECT_EQ(activation->getResult(), ClientResult::OK);
    push->close();

    // Counted after close() has returned, so the closing line must be in the log by then. Each
    // line is expected exactly once, which also rules out a hidden reconnection.
    const std::string prefix = "[" + std::to_string(client->getNum()) + "] ";
    EXPECT_EQ(logCount(prefix + "is reserved to connect WebSocket server in 0 sec"), 1);
    EXPECT_EQ(logCount(prefix + "connection has been established"), 1);
    EXPECT_EQ(logCount(prefix + "received ClientActiveReply message from server"), 1);
    EXPECT_EQ(logCount(prefix + "closed"), 1);
  }
  EXPECT_TRUE(recorder->failures().empty());
  EXPECT_TRUE(recorder->offNetworkThread());
  ASSERT_TRUE(endpoint().waitFor(
      [&] { return endpoint().server().closes().size() == std::size(cases); }, milliseconds(10000)));
  // The close frames reach the service some time after close() returned, hence the wait above for
  // one per case. Code 1000 is the normal closure of the WebSocket protocol.
  for (const auto& close : endpoint().server().closes()) {
    EXPECT_EQ(close.code, 1000);
    EXPECT_EQ(close.reason, "This connection is closing.");
  }
}

// A negative activation result is not a refused handshake: the connection opens, the reply
// arrives, and the channel passes the mapped result to its handler.
TEST_F(WebSocketPushTest, ActivationResultsReachTheActivationHandler) {
  const std::pair<int, ClientResult> cases[] = {
      {-1, ClientResult::INVALID_SYNC_AGENT},
      {-2, ClientResult::INVALID_CLIENT_UUID},
      {-3, ClientResult::CLIENT_NUMBER_AND_UUID_DO_NOT_MATCH},
      {-4, ClientResult::OWNER_NOT_MATCHED},
  };
  for (const auto& [result, expected] : cases) {
    SCOPED_TRACE(result);
    // Set before open(), because the service sends the activation reply on its own as soon as the
    // connection opens.
    endpoint().setActivateResult(static_cast<std::int8_t>(result));
    auto recorder = Recorder::make();
    Client* const client = &registerClient();
    auto push = channel(*client, oauth(recorder), recorder);
    push->open();
    ASSERT_TRUE(connected(recorder));
    const auto reply = std::static_pointer_cast<ClientActivateReply>(recorder->activations()[0]);
    EXPECT_EQ(reply->getResult(), expected);
    push->close();
  }
}

TEST_F(WebSocketPushTest, PingsFollowTheIntervalAndStopAtTheIdleLimit) {
  // Each tick counts as 25 s of idle time: with a limit of 60 s the ticks at
  // "25 s" and "50 s" ping, the later ones do not.
  ASSERT_TRUE(ExtendedConfig::setMaxWebSocketIdleTimeout(60000));
  // Real time between two ticks, in milliseconds. It shortens the wait but not the idle time a
  // tick stands for, so the third tick counts as 75 s, past the 60 s limit, after less than a
  // second.
  constexpr int kInterval = 300;
  WebSocketPush::Timing timing = quick();
  timing.pingIntervalMs = kInterval;
  auto recorder = Recorder::make();
  Client* const client = &registerClient();
  auto push = channel(*client, oauth(recorder), recorder, timing);
  push->open();
  ASSERT_TRUE(connected(recorder));
  const auto openedAt = Clock::now();
  auto& server = endpoint().server();
  ASSERT_TRUE(server.waitFor([&] { return server.pings().size() >= 2; }, milliseconds(10000)));
  // 1800 ms is time for about six more ticks. A ping that ignored the limit would have arrived by
  // now and made the count below wrong.
  std::this_thread::sleep_for(milliseconds(6 * kInterval));

  const auto pings = server.pings();
  ASSERT_EQ(pings.size(), 2u) << "no ping past the idle limit";
  EXPECT_EQ(pings[0].payload, "ping1");
  EXPECT_EQ(pings[1].payload, "ping2");
  // openedAt is taken when the activation reply has been seen, later than the real opening, so the
  // measured gap can be shorter than the interval. Half of it, 150 ms, still rules out a ping sent
  // at the opening.
  EXPECT_GE(millisBetween(openedAt, pings[0].arrivedAt), kInterval / 2);
  const long long gap = millisBetween(pings[0].arrivedAt, pings[1].arrivedAt);
  // The bounds are wide, 100 to 3000 ms, to put up with a busy machine. They separate a repeated
  // interval from two pings sent together.
  EXPECT_GT(gap, kInterval / 3);
  EXPECT_LT(gap, 10 * kInterval);
  EXPECT_EQ(server.openConnections().size(), 1u) << "the connection stays open";
}

// Uses the default Timing on purpose and so takes about 25 seconds. It is the check on the real
// interval, which the shortened tests cannot give.
TEST_F(WebSocketPushTest, TheFirstPingComesAfterTheProductInterval) {
  // The limit equals the idle time of one tick. The first ping must still go out, so a tick that
  // lies exactly on the limit counts as within it.
  ASSERT_TRUE(ExtendedConfig::setMaxWebSocketIdleTimeout(25000));
  auto recorder = Recorder::make();
  Client* const client = &registerClient();
  auto push = channel(*client, oauth(recorder), recorder, WebSocketPush::Timing());
  push->open();
  ASSERT_TRUE(connected(recorder));
  const auto openedAt = Clock::now();
  auto& server = endpoint().server();
  ASSERT_TRUE(server.waitFor([&] { return !server.pings().empty(); }, milliseconds(45000)));
  const auto ping = server.pings()[0];
  EXPECT_EQ(ping.payload, "ping1");
  // One second of slack, because the clock here starts at the activation reply and the channel's
  // interval starts earlier.
  EXPECT_GE(millisBetween(openedAt, ping.arrivedAt), 24000);
}

TEST_F(WebSocketPushTest, AnotherClientsWriteReachesTheManagerAndThePushCallback) {
  // The reader keeps a real datatype manager with a counter the service
  // knows at check point 3.
  service_->withModel([](ServiceModel& model) {
    // Makes the service give out the number the session's record already has. If the two differed,
    // the service would not recognise the channel as this client.
    model.setNextClientNumber(kWorkspace, 500);
    return 0;
  });
  tesslet_test::ManagerSession session("push-reader", "", 500, UUID(tesslet_test::kUserA.data()));
  ASSERT_TRUE(session.loaded);
  // A channel retries a failed connection while its client is Online, so the record is put in that
  // state before the channel uses it.
  session.client->setState(ClientState::Online);
  // Registers the session's existing UUID and does not make a new one, since the record and the
  // service's table must name the same client.
  ASSERT_EQ(service_->withModel([&](ServiceModel& model) {
    return model.createClient(kWorkspace, session.client->getUuid().getBytes(),
                              tesslet_test::kUserA);
  }).clientNum, 500);
  const auto counter = session.manager->get<IntCounter>("shared-counter");
  ASSERT_TRUE(counter);
  counter->getImpl()->applyServerPushOnly(CheckPoint(3, 0));  // no effect: not behind
  const UUID counterUuid = counter->getImpl()->getUuid();
  // Read from the datatype and not assumed to be 3. The two pushes below are built around it:
  // current + 5 leaves the reader behind, current does not.
  const long long current = counter->getImpl()->getCheckPoint().getLamport();

  const DatatypeManager manager = session.handle();
  // Calls the handler directly with a message it is not meant for. It has to check the kind itself
  // and return an empty list.
  EXPECT_TRUE(manager.getServerPushHandler()(std::make_shared<ClientActivateReply>(500, 0)).empty())
      << "a message of another kind names no datatype";

  auto readerRecorder = Recorder::make();
  auto writerRecorder = Recorder::make();
  Client* const writer = &registerClient();
  auto writerChannel = channel(*writer, oauth(writerRecorder), writerRecorder);
  auto readerChannel = channel(*session.client, oauth(readerRecorder), readerRecorder, quick(),
                               manager.getServerPushHandler());
  writerChannel->open();
  readerChannel->open();
  ASSERT_TRUE(connected(writerRecorder));
  ASSERT_TRUE(connected(readerRecorder));

  // The writer's push-pull appended operations: the others hear of it.
  PushUnit unit;
  unit.uuid = counterUuid.getBytes();
  unit.type = IntCounter::TYPE_NUM;
  unit.lamport = current + 5;
  // The result is the number of connections the push went to. Two are open and the writer's own is
  // left out, which gives 1.
  EXPECT_EQ(endpoint().pushToOthers(kWorkspace, writer->getNum(), {unit}), 1);
  ASSERT_TRUE(eventually([&] { return readerRecorder->callbacks().size() == 1; }));
  const auto updated = readerRecorder->callbacks()[0];
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0], std::static_pointer_cast<Datatype>(counter));
  EXPECT_EQ(logCount("[500] received ServerPushOnly message from server"), 1);

  // A push the reader is already up to date with: the callback, with no datatype.
  unit.lamport = current;
  EXPECT_EQ(endpoint().pushToOthers(kWorkspace, writer->getNum(), {unit}), 1);
  ASSERT_TRUE(eventually([&] { return readerRecorder->callbacks().size() == 2; }));
  EXPECT_TRUE(readerRecorder->callbacks()[1].empty());

  // There is no event to wait for when something must not happen, so the test allows 100 ms for a
  // wrong delivery to show up.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_TRUE(writerRecorder->callbacks().empty()) << "the writer is not told of its own write";
  EXPECT_TRUE(readerRecorder->offNetworkThread());
  readerChannel->close();  // before the session's record goes
}

// The service itself tells the others: a writer's real push-pull over HTTP
// reaches the other attached client's channel and marks its datatype.
TEST_F(WebSocketPushTest, AWritersPushPullReachesTheOtherAttachedClients) {
  // Gives each session an authentication object of its own, so the two clients share the user but
  // no state.
  const auto token = [] {
    return authentication::BaseAuthentication::from(
        Authentication::createTalvoOAuth(tesslet_test::kOAuthToken, nullptr));
  };
  // The sessions are declared before the channel, and the order of the steps matters: the counter
  // must exist at the service before the reader can attach to it.
  tesslet_test::ClientSession writer("push-writer", "", token(), kWorkspace);
  tesslet_test::ClientSession reader("push-reader", "", token(), kWorkspace);
  ASSERT_EQ(writer.registerClient(), ClientResult::OK);
  ASSERT_EQ(reader.registerClient(), ClientResult::OK);
  const auto written = writer.get<IntCounter>("pushed");
  ASSERT_TRUE(written && written->create(Permission::READ_WRITE));
  ASSERT_EQ(writer.syncAndWait(), SyncResult::OK);
  const auto read = reader.get<IntCounter>("pushed");
  ASSERT_TRUE(read && read->attach());
  ASSERT_EQ(reader.syncAndWait(), SyncResult::OK);
  // Guards the check after the push: with no update pending here, a later true can be put down to
  // the writer's change.
  ASSERT_FALSE(read->getImpl()->hasUpdate());

  auto recorder = Recorder::make();
  reader.session->client->setState(ClientState::Online);
  auto readerChannel = channel(*reader.session->client, oauth(recorder), recorder, quick(),
                               reader.session->handle().getServerPushHandler());
  readerChannel->open();
  // The push goes to connections that are open at the moment of the write. If the writer synced
  // before this point, the reader might never hear of it.
  ASSERT_TRUE(connected(recorder));

  written->increase(5);
  ASSERT_EQ(writer.syncAndWait(), SyncResult::OK);
  ASSERT_TRUE(eventually([&] { return !recorder->callbacks().empty(); }));
  ASSERT_EQ(recorder->callbacks()[0].size(), 1u);
  EXPECT_EQ(recorder->callbacks()[0][0], std::static_pointer_cast<Datatype>(read));
  EXPECT_TRUE(read->getImpl()->hasUpdate()) << "the push marks the datatype for a sync";
  // The push marks the datatype, and the value is checked after the reader's own push-pull has
  // run. The 5 is therefore the writer's increase as fetched from the service.
  ASSERT_EQ(reader.syncAndWait(), SyncResult::OK);
  EXPECT_EQ(read->getValue(), 5);
  readerChannel->close();  // before the session's record goes
}

// Two channels share one network thread. The handler of one is blocked while pushes go to both,
// which shows that handlers run elsewhere and that one channel's queue does not delay the other's.
TEST_F(WebSocketPushTest, AStalledServerPushHandlerHoldsUpOnlyItsOwnChannel) {
  const auto gate = std::make_shared<Gate>();
  auto stalledRecorder = Recorder::make();
  const auto handler = stalledRecorder->serverPushHandler();
  // Waits at the gate before it records, so pushes() of this recorder stays empty for as long as
  // the gate is shut.
  auto stalling = [gate, handler](const std::shared_ptr<Protocol>& message) {
    gate->pass();
    return handler(message);
  };
  Client* const stalledClient = &registerClient();
  Client* const otherClient = &registerClient();
  auto otherRecorder = Recorder::make();
  auto stalled = channel(*stalledClient, oauth(stalledRecorder), stalledRecorder, quick(), stalling);
  auto other = channel(*otherClient, oauth(otherRecorder), otherRecorder);
  stalled->open();
  other->open();
  ASSERT_TRUE(connected(stalledRecorder));
  ASSERT_TRUE(connected(otherRecorder));

  // Twenty pushes for one datatype wait behind the stalled handler ...
  constexpr int kPushes = 20;
  PushUnit unit;
  // One UUID for the twenty pushes: waiting units merge per datatype, so with different ones
  // nothing would collapse.
  unit.uuid = UUID().getBytes();
  for (int i = 1; i <= kPushes; ++i) {
    unit.lamport = i;
    ASSERT_EQ(endpoint().pushToOthers(kWorkspace, otherClient->getNum(), {unit}), 1);
  }
  // Release must not come earlier. Once the log shows twenty pushes taken in, those not yet with
  // the handler are waiting and can be merged.
  ASSERT_TRUE(received(*stalledClient, kPushes));
  // ... while the network thread still serves the other channel.
  unit.lamport = 100;
  ASSERT_EQ(endpoint().pushToOthers(kWorkspace, stalledClient->getNum(), {unit}), 1);
  ASSERT_TRUE(eventually([&] { return otherRecorder->pushes().size() == 1; }));
  EXPECT_TRUE(stalledRecorder->pushes().empty());

  // Those that waited come as one, with the newest check point.
  gate->release();
  ASSERT_TRUE(eventually([&] {
    const auto pushes = stalledRecorder->pushes();
    return !pushes.empty() &&
           pushes.back()->getOperationQueuePacks().at(0).getCheckPoint().getLamport() == kPushes;
  }));
  // Usually two: the first push, already held in the handler, and one for the other nineteen. It
  // is one if the handler started only after several had been merged.
  EXPECT_LE(stalledRecorder->pushes().size(), 2u);
  for (const auto& push : stalledRecorder->pushes()) {
    EXPECT_EQ(push->getOperationQueuePacks().size(), 1u);
  }
  EXPECT_TRUE(stalledRecorder->offNetworkThread());
}

TEST_F(WebSocketPushTest, PushFloodsWaitMergedPerDatatypeWithinTheirBounds) {
  // Sent first to occupy the handler. From then on the frames of the flood have to wait, and the
  // number of merged pushes is predictable.
  PushUnit probe;
  probe.uuid = UUID().getBytes();
  // The cost of one waiting unit is measured with the channel's own function, so the bounds below
  // can be given in units and stay right when the size of a unit changes.
  const std::size_t unitBytes =
      WebSocketPush::queuedBytesOf(OperationQueuePack(UUID(), "", 0, 0, OperationQueue(),
                                                      CheckPoint(), TypeInfo(), 0));
  struct Case {
    const char* name;
    int frames;
    int unitsPerFrame;
    bool freshDatatypes;          // every frame names others
    std::size_t boundUnits;       // maxQueuedPushBytes in units
    std::size_t expectedWaiting;  // units of the merged push
  };
  // The first case sends 200 x 300 = 60000 units for 300 datatypes and must keep 300, far below
  // its bound. The second sends 50 x 20 = 1000 units, each for another datatype, and must keep the
  // 100 that fit.
  const Case cases[] = {
      {"the same datatypes again and again", 200, 300, false, 100000, 300},
      {"ever other datatypes past the bound", 50, 20, true, 100, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto gate = std::make_shared<Gate>();
    auto recorder = Recorder::make();
    const auto handler = recorder->serverPushHandler();
    WebSocketPush::Timing timing = quick();
    timing.maxQueuedPushBytes = c.boundUnits * unitBytes;
    Client* const client = &registerClient();
    auto push = channel(*client, oauth(recorder), recorder, timing,
                        [gate, handler](const std::shared_ptr<Protocol>& message) {
                          gate->pass();
                          return handler(message);
                        });
    push->open();
    ASSERT_TRUE(connected(recorder));
    const int connection = connectionOf(*client);
    auto& server = endpoint().server();
    ASSERT_TRUE(server.send(connection, pushFrame(*client, {probe})));
    // The flood may start only when the handler is inside the gate. Otherwise the probe could
    // still be in the queue and be merged with the flood, and there would be one push and not two.
    ASSERT_TRUE(eventually([&] { return gate->enteredCount() == 1; }));

    std::vector<PushUnit> units(c.unitsPerFrame);
    for (PushUnit& unit : units) unit.uuid = UUID().getBytes();
    for (int frame = 1; frame <= c.frames; ++frame) {
      for (PushUnit& unit : units) {
        if (c.freshDatatypes) unit.uuid = UUID().getBytes();
        // The check point is the frame's number, so in the first case the surviving units must
        // show 200, the last frame sent.
        unit.lamport = frame;
      }
      ASSERT_TRUE(server.send(connection, pushFrame(*client, units)));
    }
    // The probe counts too, hence the extra one: 201 pushes for the first case. Opening the gate
    // before they are in would split the flood over several handler calls.
    ASSERT_TRUE(received(*client, 1 + c.frames));
    gate->release();
    ASSERT_TRUE(eventually([&] { return recorder->pushes().size() == 2; }))
        << "the probe, then everything that waited at once";
    std::this_thread::sleep_for(milliseconds(100));
    const auto pushes = recorder->pushes();
    ASSERT_EQ(pushes.size(), 2u);
    const auto& waiting = pushes[1]->getOperationQueuePacks();
    EXPECT_EQ(waiting.size(), c.expectedWaiting) << "a unit per datatype, within the bound";
    // A set as large as the list proves that no datatype occurs twice in the merged push.
    std::set<std::string> uuids;
    for (const auto& unit : waiting) {
      uuids.insert(unit.getUuid().getBytes());
      EXPECT_TRUE(unit.getOperationQueue().empty());
      if (!c.freshDatatypes) {
        EXPECT_EQ(unit.getCheckPoint().getLamport(), c.frames) << "the newest";
      }
    }
    EXPECT_EQ(uuids.size(), waiting.size());
    // A line about dropped units must appear when the bound was exceeded and must be absent when
    // merging alone kept the queue small.
    EXPECT_EQ(logCount("[" + std::to_string(client->getNum()) + "] dropped ") > 0,
              c.freshDatatypes);
    push->close();
  }
}

// Replies cannot be merged as pushes are, so the queue keeps the newest ones in order and drops
// the oldest. The test overfills it while the handler is held.
TEST_F(WebSocketPushTest, ActivationRepliesWaitInOrderWithinTheFrameBound) {
  constexpr std::size_t kBound = 8;
  constexpr int kReplies = 100;
  const auto gate = std::make_shared<Gate>();
  auto recorder = Recorder::make();
  const auto handler = recorder->activationHandler();
  WebSocketPush::Timing timing = quick();
  timing.maxQueuedFrames = kBound;
  Client* const client = &registerClient();
  auto push = channel(*client, oauth(recorder), recorder, timing, nullptr,
                      [gate, handler](const std::shared_ptr<Protocol>& message) {
                        gate->pass();  // the reply to the opening stalls
                        handler(message);
                      });
  push->open();
  // The reply to the opening is now in the handler and no longer waiting, so it does not take up
  // one of the eight places. It accounts for the extra one in the total below.
  ASSERT_TRUE(eventually([&] { return gate->enteredCount() == 1; }));
  const int connection = connectionOf(*client);
  for (int i = 1; i <= kReplies; ++i) {
    // The frame's client number tells the replies apart.
    ASSERT_TRUE(endpoint().server().send(
        connection, tesslet_sync_service::writeFrame(ClientActivateReply::TYPE, i,
                                                     tesslet_sync_service::writeActivateReply(0))));
  }
  // A push after them: once it is in, so are they.
  ASSERT_TRUE(endpoint().server().send(connection, pushFrame(*client, {})));
  // Frames of one connection arrive in order. When this push has been logged, the hundred replies
  // before it have been taken in or dropped, and the gate may open.
  ASSERT_TRUE(received(*client, 1));
  gate->release();
  ASSERT_TRUE(eventually([&] { return recorder->pushes().size() == 1; }));
  const auto activations = recorder->activations();
  // The reply held in the handler plus the eight that were waiting, nine in all. The push that
  // also waited must not cost a reply its place.
  ASSERT_EQ(activations.size(), 1 + kBound);
  for (std::size_t i = 1; i < activations.size(); ++i) {
    // Numbers 1 to 92 are gone. For i = 1 the expected number is 100 - 8 + 1 = 93, and for i = 8
    // it is 100.
    EXPECT_EQ(activations[i]->getClientNum(), static_cast<int>(kReplies - kBound + i))
        << "the newest, in order";
  }
  // Each reply that is pushed out logs a line of its own, so 100 sent and 8 kept give 92 lines.
  EXPECT_EQ(logCount("dropped 1 ClientActivateReply message(s) waiting for the handler"),
            kReplies - int{kBound});
}

TEST_F(WebSocketPushTest, PushCallbacksRunOneAtATimeAndThoseThatWaitMerge) {
  const auto odd = std::make_shared<IntCounter>("odd");
  const auto even = std::make_shared<IntCounter>("even");
  // Written by the server-push handler and polled by the test thread, hence atomic. It shows how
  // far the handler has come while the callback is still held.
  std::atomic<long long> newest{0};
  // Names the odd or the even counter for each unit's check point.
  auto serverPush = [odd, even, &newest](const std::shared_ptr<Protocol>& message) {
    std::vector<std::shared_ptr<Datatype>> named;
    for (const auto& unit :
         std::static_pointer_cast<ServerPushOnly>(message)->getOperationQueuePacks()) {
      const long long lamport = unit.getCheckPoint().getLamport();
      // Parity stands in for a lookup of datatypes: many units with different UUIDs map to two
      // counters, so merged callback lists contain duplicates that must be removed.
      named.push_back(lamport % 2 ? std::static_pointer_cast<Datatype>(odd) : even);
      newest = std::max(newest.load(), lamport);
    }
    return named;
  };
  // What the callback leaves behind for the test. Two calls at the same time would raise `running`
  // to 2, and mostAtOnce would keep that value after both had ended.
  struct Calls {
    std::mutex mutex;
    std::vector<std::vector<std::shared_ptr<Datatype>>> lists;  // guarded by mutex
    std::atomic<int> running{0};
    std::atomic<int> mostAtOnce{0};
  };
  const auto calls = std::make_shared<Calls>();
  const auto gate = std::make_shared<Gate>();
  WebSocketPushOption option(true);
  option.setWebSocketPushCallback([calls, gate](const WebSocketPushParam& param) {
    const int now = ++calls->running;
    calls->mostAtOnce = std::max(calls->mostAtOnce.load(), now);
    gate->pass();  // the first call holds all later ones up
    {
      std::lock_guard<std::mutex> lock(calls->mutex);
      calls->lists.push_back(param.getUpdatedDatatypes());
    }
    --calls->running;
  });
  auto recorder = Recorder::make();
  Client* const client = &registerClient();
  auto push = channel(*client, oauth(recorder), recorder, quick(), serverPush);
  // Replaces the callback that channel() installed, so this test looks at `calls` and not at the
  // recorder's callbacks.
  push->setWebSocketPushOption(option);
  push->open();
  ASSERT_TRUE(connected(recorder));
  const int connection = connectionOf(*client);
  PushUnit unit;
  unit.uuid = UUID().getBytes();
  unit.lamport = 1;
  ASSERT_TRUE(endpoint().server().send(connection, pushFrame(*client, {unit})));
  // The first callback, for check point 1, is now stuck in the gate. What follows has to queue
  // behind it, and the thread count taken next already includes the thread it runs on.
  ASSERT_TRUE(eventually([&] { return gate->enteredCount() == 1; }));

  // Every push used to start a thread of its own for its callback.
  constexpr int kPushes = 300;
  const int threadsBefore = threadCount();
  for (int i = 2; i <= 1 + kPushes; ++i) {
    unit.uuid = UUID().getBytes();  // so that merged pushes keep every unit
    unit.lamport = i;
    ASSERT_TRUE(endpoint().server().send(connection, pushFrame(*client, {unit})));
  }
  // The handler has seen check point 301, so it runs on while a callback is blocked. Waiting for
  // the last push also makes sure that no callback is still to be queued from an unhandled push.
  ASSERT_TRUE(eventually([&] { return newest == 1 + kPushes; })) << "all went to the handler";
  std::this_thread::sleep_for(milliseconds(50));
  // A thread per waiting callback would add about 300. The margin of two is for threads that come
  // and go elsewhere in the process.
  EXPECT_LE(threadCount() - threadsBefore, 2);
  gate->release();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(calls->mutex);
    return calls->lists.size() == 2;
  }));
  std::this_thread::sleep_for(milliseconds(100));
  std::lock_guard<std::mutex> lock(calls->mutex);
  ASSERT_EQ(calls->lists.size(), 2u) << "the first call, then one for all that waited";
  EXPECT_EQ(calls->lists[0], std::vector<std::shared_ptr<Datatype>>{odd});
  // Check point 2 names the even counter first and 3 the odd one. The other 298 units name the
  // same two again and add nothing, so the list is {even, odd}.
  EXPECT_EQ(calls->lists[1], (std::vector<std::shared_ptr<Datatype>>{even, odd}))
      << "each datatype once, in the order first named";
  EXPECT_EQ(calls->mostAtOnce.load(), 1);
}

TEST_F(WebSocketPushTest, TheCallbackIsReadFromTheOptionAtEachPush) {
  auto recorder = Recorder::make();
  Client* const client = &registerClient();
  auto push = channel(*client, oauth(recorder), recorder);
  WebSocketPushOption option(true);  // no callback yet
  push->setWebSocketPushOption(option);
  push->open();
  ASSERT_TRUE(connected(recorder));
  PushUnit unit;
  unit.uuid = UUID().getBytes();
  // No client has the number -1, so nobody is left out and the push goes to the one open channel.
  ASSERT_EQ(endpoint().pushToOthers(kWorkspace, -1, {unit}), 1);
  // The first push must be through before the callback is set. It reaches the handler and calls
  // nothing, which is why the recorder's count below starts at one.
  ASSERT_TRUE(eventually([&] { return recorder->pushes().size() == 1; }));

  // Set later, on a copy: the next push calls it.
  WebSocketPushOption copy = option;
  copy.setWebSocketPushCallback(recorder->pushCallback());
  ASSERT_EQ(endpoint().pushToOthers(kWorkspace, -1, {unit}), 1);
  ASSERT_TRUE(eventually([&] { return recorder->callbacks().size() == 1; }));
  std::atomic<int> replaced{0};
  // Set on the original after the copy was used. Both refer to one shared state, so the last
  // setting wins and the recorder's callback is no longer called.
  option.setWebSocketPushCallback([&](const WebSocketPushParam&) { ++replaced; });
  ASSERT_EQ(endpoint().pushToOthers(kWorkspace, -1, {unit}), 1);
  ASSERT_TRUE(eventually([&] { return replaced == 1; }));
  EXPECT_EQ(recorder->callbacks().size(), 1u);
  // The callback holds a reference to the local counter `replaced`, so the channel is closed
  // before that counter goes out of scope.
  push->close();
}

// A refusal of the credentials is final, unlike other failures: it is reported once and no retry
// follows. Neither the back-off nor clientOnline() starts a new attempt; an explicit open() does.
TEST_F(WebSocketPushTest, RefusedCredentialsReachTheFailureCallbackOnceAndEndTheRetries) {
  struct Case {
    const char* name;
    AuthenticationResult expected;
    int status;
  };
  const Case cases[] = {
      {"unknown token", AuthenticationResult::INVALID_ACCESS_TOKEN, 401},
      {"wrong service key", AuthenticationResult::INVALID_SERVICE_ID_OR_KEY, 499},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto recorder = Recorder::make();
    // Each case spoils a single credential and leaves the rest valid, so the status and the result
    // can be put down to that one.
    const auto authentication =
        c.status == 401 ? oauth(recorder, "not-a-known-token")
                        : Authentication::createPamux(
                              tesslet_test::kPamuxServiceId, "a wrong service key",
                              tesslet_test::kPamuxConsumerKey, tesslet_test::kPamuxToken,
                              recorder->failureCallback());
    Client* const client = &registerClient();
    // The endpoint's list goes on from case to case, so attempts are counted from here.
    const std::size_t before = handshakeCount();
    auto push = channel(*client, authentication, recorder, quick(20));
    push->open();
    ASSERT_TRUE(eventually([&] { return recorder->failures().size() == 1; }));
    EXPECT_EQ(recorder->failures()[0], c.expected);
    EXPECT_EQ(endpoint().handshakes().back().status, c.status);
    // In the back-off tests this call brings an idle channel back. Here it must have no effect.
    push->clientOnline();  // refused credentials stay refused
    // With 20 ms units the retries after 1, 3 and 9 units would have come within 260 ms, so a
    // wrongly scheduled one would show up in this time.
    std::this_thread::sleep_for(milliseconds(800));  // twenty back-off units and more
    EXPECT_EQ(recorder->failures().size(), 1u);
    EXPECT_EQ(handshakeCount(), before + 1) << "no attempt after a refusal";

    // Opened again, the idle channel tries again.
    push->open();
    // The channel is not closed by a refusal, just idle. A new open() makes one new attempt and,
    // as the credentials are still wrong, one new report.
    ASSERT_TRUE(eventually([&] { return recorder->failures().size() == 2; }));
    EXPECT_EQ(handshakeCount(), before + 2);
    push->close();
  }
}

TEST_F(WebSocketPushTest, OtherFailuresBackOffThreefoldUpToTheCeilingWhileOnline) {
  constexpr int kUnit = 100;
  // The ceiling of the wait, in back-off units. Tripling gives 1, 3, 9 and then 27, which is cut
  // to 10.
  ASSERT_TRUE(Config::setMaxBackOffDelay(10));
  endpoint().refuseWith(500);
  auto recorder = Recorder::make();
  Client* const client = &registerClient();
  auto push = channel(*client, oauth(recorder), recorder, quick(kUnit));
  push->open();
  const int waits[] = {1, 3, 9, 10, 10};  // units before attempts 2 to 6
  // Six handshakes are needed to measure the five waits between them.
  ASSERT_TRUE(endpoint().waitFor([&] { return handshakeCount() >= 6; }, milliseconds(20000)));
  const auto handshakes = endpoint().handshakes();
  for (std::size_t i = 0; i < std::size(waits); ++i) {
    SCOPED_TRACE(i);
    const long long gap = millisBetween(handshakes[i].arrivedAt, handshakes[i + 1].arrivedAt);
    // The lower bound allows a tenth for jitter, since arrival times are compared and not the
    // moments of sending. The wait of 9 units, 900 ms, must measure at least 810 ms and less than
    // 2900 ms.
    EXPECT_GE(gap, waits[i] * kUnit * 9 / 10);
    EXPECT_LT(gap, waits[i] * kUnit + 2000);
    EXPECT_EQ(handshakes[i].status, 500);
  }
  const std::string prefix = "[" + std::to_string(client->getNum()) + "] ";
  // The log speaks of seconds whatever the unit is. The text after the number keeps the wait of 1
  // from matching that of 10, and 10 itself is left out because it occurs more than once.
  for (int wait : {0, 1, 3, 9}) {
    EXPECT_EQ(logCount(prefix + "is reserved to connect WebSocket server in " +
                       std::to_string(wait) + " sec"),
              1);
  }
  EXPECT_GE(logCount(prefix + "Failed to connect to server. status code : 500"), 5);
  EXPECT_GE(logCount(prefix + "re-establishing WebSocket connection"), 5);
  EXPECT_TRUE(recorder->failures().empty()) << "no authentication failure";

  // Offline: the next failure (perhaps the one under way) ends the retries ...
  client->setState(ClientState::Offline);
  const std::size_t offlineAt = handshakeCount();
  ASSERT_TRUE(eventually([&] {
    return logCount(prefix + "client is not online; WebSocket connection is not re-established") ==
           1;
  }));
  const std::size_t settled = handshakeCount();
  // One attempt may have been waiting or on its way when the state changed, so a single further
  // handshake is accepted.
  EXPECT_LE(settled, offlineAt + 1);
  // 1700 ms, longer than the ceiling of 1000 ms, so a retry still scheduled would have come by the
  // end of it.
  std::this_thread::sleep_for(milliseconds(12 * kUnit + 500));
  EXPECT_EQ(handshakeCount(), settled);

  // ... until the client is Online again: at once, and this time through.
  endpoint().refuseWith(0);
  // The state has to be Online before clientOnline() is called, and the refusal has to be lifted
  // before both; otherwise the first attempt would fail again.
  client->setState(ClientState::Online);
  const auto online = Clock::now();
  push->clientOnline();
  ASSERT_TRUE(connected(recorder));
  EXPECT_LT(millisBetween(online, endpoint().handshakes().back().arrivedAt), 5 * kUnit + 2000);
  // The first was the original open(). A second wait of 0 shows that the back-off starts over and
  // does not go on from its ceiling.
  EXPECT_EQ(logCount(prefix + "is reserved to connect WebSocket server in 0 sec"), 2);
}

TEST_F(WebSocketPushTest, ClosedConnectionsReconnectAtOnceOrAfterASecond) {
  auto& server = endpoint().server();
  // The service closes a connection this many milliseconds after it opened. The test uses the
  // default Timing, because it measures the product's real one-second wait.
  server.closeAfter(2000);
  auto recorder = Recorder::make();
  Client* const client = &registerClient();
  client->setState(ClientState::Offline);  // closes reconnect whatever the state
  auto push = channel(*client, oauth(recorder), recorder, WebSocketPush::Timing());
  push->open();
  // Waits until the second connection is open and only then changes the limit, so the first two
  // live 2000 ms and the later ones 500 ms.
  ASSERT_TRUE(server.waitFor([&] { return server.openedCount() == 2; }, milliseconds(15000)));
  server.closeAfter(500);  // for the third connection on
  ASSERT_TRUE(endpoint().waitFor([&] { return handshakeCount() >= 5; }, milliseconds(20000)));
  const auto handshakes = endpoint().handshakes();
  // Time from one handshake to the next: the life of connection i plus the wait after it. Taking
  // off the known life leaves the wait, which the checks below compare with one second.
  const auto gap = [&](std::size_t i) {
    return millisBetween(handshakes[i].arrivedAt, handshakes[i + 1].arrivedAt);
  };
  // Lived 2 s: reconnected at once.
  EXPECT_LT(gap(0) - 2000, 900);
  EXPECT_LT(gap(1) - 2000, 900);
  // Lived 500 ms: a second's wait every time.
  for (std::size_t i : {2u, 3u}) {
    SCOPED_TRACE(i);
    // A total gap of at least 1400 ms. The tests for i = 2 and i = 3 together show that the wait
    // stays at a second and does not grow as it does after failed attempts.
    EXPECT_GE(gap(i) - 500, 900);
    EXPECT_LT(gap(i) - 500, 3000);
  }
  for (const auto& handshake : handshakes) EXPECT_EQ(handshake.status, 0);
}

TEST_F(WebSocketPushTest, UntrustedAndOtherHostCertificatesAreRefusedAndRetried) {
  // A second endpoint on the same service model, with a certificate issued by the trusted
  // authority but for another host. If the channel wrongly accepted it, the handshake would go
  // through and be recorded there.
  PushEndpoint otherHost(
      [this](const std::function<void(ServiceModel&)>& use) {
        service_->withModel([&](ServiceModel& model) {
          use(model);
          return 0;
        });
      },
      tesslet_test::readFile(certificates_.otherHostCertFile()),
      tesslet_test::readFile(certificates_.otherHostKeyFile()));
  struct Case {
    const char* name;
    std::string pushUrl;
    std::string trustedCa;
    const char* why;
  };
  const Case cases[] = {
      {"issuer not trusted", service_->pushBaseUrl(), "", "certificate verify failed"},
      {"another host", otherHost.baseUrl(), certificates_.caFile(), "certificate verify failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Config::setTrustedCaFile(c.trustedCa));
    // Set before the channel is made, since the address comes from the global Config and not from
    // an argument.
    Config::setServerUrl(service_->baseUrl(), c.pushUrl);
    auto recorder = Recorder::make();
    Client* const client = &registerClient();
    auto push = channel(*client, oauth(recorder), recorder, quick(20));
    const std::string prefix = "[" + std::to_string(client->getNum()) + "] ";
    push->open();
    // Three retries show that a certificate failure is treated as a passing one and not as a
    // refusal of the credentials.
    ASSERT_TRUE(eventually([&] {
      return logCount(prefix + "re-establishing WebSocket connection") >= 3;
    })) << "the retry path";
    push->close();
    // Status 0 means that there was no HTTP answer at all: the connection ended in TLS, before the
    // request was sent.
    EXPECT_GE(logCount(prefix + "Failed to connect to server. status code : 0, msg : "), 3);
    EXPECT_TRUE(recorder->activations().empty());
    EXPECT_TRUE(recorder->failures().empty());
  }
  // This also proves that the credentials in the handshake headers were not sent to either
  // endpoint.
  EXPECT_EQ(handshakeCount(), 0u) << "no handshake got past TLS";
  EXPECT_TRUE(otherHost.handshakes().empty());
}

TEST_F(WebSocketPushTest, AnAddressThatGivesNoConnectionTakesTheRetryPath) {
  // No socket reports on such an address, so the channel must not wait for
  // one: it fails and retries like after any other failure.
  Config::setServerUrl(service_->baseUrl(), "https://127.0.0.1:1");
  auto recorder = Recorder::make();
  Client* const client = &registerClient();
  auto push = channel(*client, oauth(recorder), recorder, quick(20));
  push->open();
  const std::string prefix = "[" + std::to_string(client->getNum()) + "] ";
  // A second retry is required, because one alone would not show that the retry itself survives a
  // failure reported without a socket.
  ASSERT_TRUE(eventually(
      [&] { return logCount(prefix + "re-establishing WebSocket connection") >= 2; }));
  EXPECT_GE(logCount(prefix + "Failed to connect to server. status code : 0, msg : The URL is "
                              "not a valid wss URL"),
            2);
  // Offline, the next failure ends the retries, as for every other failure.
  client->setState(ClientState::Offline);
  ASSERT_TRUE(eventually([&] {
    return logCount(prefix + "client is not online; WebSocket connection is not re-established") ==
           1;
  }));
  push->close();
}

TEST_F(WebSocketPushTest, AnOpenThatAnswersAtOnceWithNoEventLeavesTheChannelAbleToReconnect) {
  // No TLS context to be had: the socket answers false at once and reports
  // nothing. The channel must not wait for a report that never comes.
  struct NoTls {
    // Swaps the global source of TLS contexts for one that yields none. The destructor restores
    // the default, also when an ASSERT leaves the block, so that later tests can connect.
    NoTls() { WebSocketEndPoint::setTlsContextMaker([] { return nullptr; }); }
    ~NoTls() { WebSocketEndPoint::setTlsContextMaker(nullptr); }
  };
  // The idle channel has two ways back, and both must work after this kind of failure.
  for (const bool byOpen : {true, false}) {
    SCOPED_TRACE(byOpen ? "opened again" : "Online again");
    auto recorder = Recorder::make();
    Client* const client = &registerClient();
    auto push = channel(*client, oauth(recorder), recorder, quick(20));
    const std::string prefix = "[" + std::to_string(client->getNum()) + "] ";
    const std::size_t before = handshakeCount();
    {
      NoTls noTls;
      push->open();
      ASSERT_TRUE(eventually([&] {
        return logCount(prefix + "re-establishing WebSocket connection") >= 2;
      })) << "retried like any failure while Online";
      // Done while TLS is still unavailable. The retries end here and the channel is idle when the
      // block closes, so the connection that follows comes from the explicit call and not from a
      // leftover retry.
      client->setState(ClientState::Offline);
      ASSERT_TRUE(eventually([&] {
        return logCount(prefix +
                        "client is not online; WebSocket connection is not re-established") == 1;
      }));
    }
    // The attempts never reached the endpoint, since they failed before a socket was connected.
    EXPECT_EQ(handshakeCount(), before);
    client->setState(ClientState::Online);
    if (byOpen) {
      push->open();
    } else {
      push->clientOnline();
    }
    ASSERT_TRUE(connected(recorder));
    push->close();
  }
}

// Three states in which close() may find the channel: waiting for a retry, in the middle of a TLS
// handshake, and connected. In each it must return soon, and nothing may connect afterwards.
TEST_F(WebSocketPushTest, CloseIsBoundedAndFinal) {
  // During a back-off wait: closed at once, and no attempt follows.
  {
    endpoint().refuseWith(500);
    auto recorder = Recorder::make();
    Client* const client = &registerClient();
    // With units of 5000 ms the first wait lasts five seconds. A close() that sat it out would
    // exceed the limit of two seconds checked below.
    auto push = channel(*client, oauth(recorder), recorder, quick(5000));
    push->open();
    ASSERT_TRUE(endpoint().waitFor([&] { return handshakeCount() == 1; }, milliseconds(10000)));
    // The log line shows that the wait has been scheduled, so close() is called during it and not
    // while the failed attempt is still being handled.
    ASSERT_TRUE(eventually([&] {
      return logCount("is reserved to connect WebSocket server in 1 sec") == 1;
    }));
    const auto start = Clock::now();
    push->close();
    EXPECT_LT(millisBetween(start, Clock::now()), 2000);
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(handshakeCount(), 1u);
    endpoint().refuseWith(0);
  }
  // During a TLS handshake that never completes: well inside its time-out.
  {
    // Accepts the TCP connection and does not answer the TLS handshake, so the channel is stuck in
    // its connection attempt.
    tesslet_test::StallingListener stalling;
    Config::setServerUrl(service_->baseUrl(),
                         "wss://127.0.0.1:" + std::to_string(stalling.port()));
    auto recorder = Recorder::make();
    Client* const client = &registerClient();
    auto push = channel(*client, oauth(recorder), recorder);
    push->open();
    // The accepted connection proves that the attempt has got as far as the handshake before
    // close() is called.
    ASSERT_TRUE(eventually([&] { return stalling.acceptedCount() == 1; }));
    const auto start = Clock::now();
    push->close();
    EXPECT_LT(millisBetween(start, Clock::now()), 2500);
    Config::setServerUrl(service_->baseUrl(), service_->pushBaseUrl());
  }
  // Connected: the close frame; a later open() connects nothing.
  {
    auto recorder = Recorder::make();
    Client* const client = &registerClient();
    auto push = channel(*client, oauth(recorder), recorder);
    push->open();
    ASSERT_TRUE(connected(recorder));
    push->close();
    auto& server = endpoint().server();
    ASSERT_TRUE(server.waitFor([&] { return server.closes().size() == 1; }, milliseconds(10000)));
    EXPECT_EQ(server.closes()[0].code, 1000);
    // Closing is final: neither call may start a new attempt, unlike on a channel that is merely
    // idle after a refusal or while offline.
    push->open();
    push->clientOnline();
    std::this_thread::sleep_for(milliseconds(300));
    // The first two parts of this test opened no connection, so the single one counted is the one
    // from this part.
    EXPECT_EQ(server.openedCount(), 1);
    EXPECT_EQ(recorder->activations().size(), 1u);
  }
}

TEST_F(WebSocketPushTest, PushedFramesThatDoNotDecodeAreDroppedAndTheChannelLives) {
  auto recorder = Recorder::make();
  Client* const client = &registerClient();
  auto push = channel(*client, oauth(recorder), recorder);
  push->open();
  ASSERT_TRUE(connected(recorder));
  auto& server = endpoint().server();
  const int connection = endpoint().connectionsOf(kWorkspace, client->getNum()).at(0);

  using tesslet_sync_service::writeFrame;
  PushUnit unit;
  unit.uuid = UUID().getBytes();
  unit.lamport = 7;
  const std::string good = writeFrame(401, client->getNum(),
                                      tesslet_sync_service::writeServerPushOnly({unit}));
  const std::string frames[] = {
      "this is not a frame",
      good.substr(0, good.size() - 3),                       // truncated body
      writeFrame(401, client->getNum(), "\x01\xc4\x02zz"),  // a unit that is no unit
      writeFrame(401, client->getNum(), "\x7f"),            // more units than bytes
      writeFrame(1301, client->getNum(), "\x01\x00"),       // a reply of another kind
      writeFrame(9999, client->getNum(), ""),               // no kind at all
      writeFrame(1102, client->getNum(), ""),               // an activation without its result
  };
  // The bad frames go first, on the same connection as the good one. Frames are handled in order,
  // so when the good push has come through, the channel has dealt with those before it.
  for (const std::string& frame : frames) ASSERT_TRUE(server.send(connection, frame));
  ASSERT_TRUE(server.send(connection, good));
  ASSERT_TRUE(eventually([&] { return recorder->callbacks().size() == 1; }));
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(recorder->pushes().size(), 1u) << "only the good push reached the handler";
  // The one activation is the reply to the opening; the replies among the bad frames must not add
  // to it.
  EXPECT_EQ(recorder->activations().size(), 1u);
  EXPECT_EQ(server.openedCount(), 1) << "the connection stayed up";
  EXPECT_GE(logCount("dropped a pushed message that does not decode"), 4);

  // Bytes that are not even a WebSocket frame end that connection; the
  // channel reconnects and its pushes arrive again.
  ASSERT_TRUE(server.sendRaw(connection, std::string("\xff\x7f\x00\x01garbage", 11)));
  // The second activation on the same recorder is the sign that the channel has reconnected after
  // the protocol error.
  ASSERT_TRUE(connected(recorder, 2));
  // The endpoint may hear of the old connection's end after the new one opened.
  ASSERT_TRUE(eventually(
      [&] { return endpoint().connectionsOf(kWorkspace, client->getNum()).size() == 1; }));
  // This is why the old connection had to be gone first: while the service still listed both, the
  // push would have gone to two.
  ASSERT_EQ(endpoint().pushToOthers(kWorkspace, -1, {unit}), 1);
  ASSERT_TRUE(eventually([&] { return recorder->callbacks().size() == 2; }));
}

// Runs one channel that is accepted and one that is refused, with logging turned up, and then
// searches the captured lines for the credentials. The two paths write different lines, so both
// are needed.
TEST_F(WebSocketPushTest, NoCredentialReachesAnyLogLine) {
  Config::setLogLevel(Config::LogLevel::trace);
  Config::enableNetworkLog(true);
  // Makes the PAMUX credentials of the first part known to the service. The cookie of the second
  // part is not registered, and that leads it into the refusal.
  service_->addUser("PAMUX", "pamux-t0ken-secret", tesslet_test::kUserA);
  service_->withModel([](ServiceModel& model) {
    model.setPamuxServiceKey("pamux-key-secret");
    return 0;
  });
  const std::string secrets[] = {"pamux-t0ken-secret", "pamux-key-secret", "pamux-consumer-secret",
                                 "c00kie-auth-secret", "c00kie-session-secret"};
  {
    auto recorder = Recorder::make();
    Client* const client = &registerClient();
    auto push = channel(*client,
                        Authentication::createPamux("pamux-id", "pamux-key-secret",
                                                    "pamux-consumer-secret", "pamux-t0ken-secret",
                                                    recorder->failureCallback()),
                        recorder);
    push->open();
    ASSERT_TRUE(connected(recorder));
    PushUnit unit;
    unit.uuid = UUID().getBytes();
    ASSERT_EQ(endpoint().pushToOthers(kWorkspace, -1, {unit}), 1);
    ASSERT_TRUE(eventually([&] { return recorder->callbacks().size() == 1; }));
    push->close();
  }
  {
    auto recorder = Recorder::make();
    Client* const client = &registerClient();
    auto push = channel(*client,
                        Authentication::createTalvoCookie("c00kie-auth-secret",
                                                          "c00kie-session-secret",
                                                          recorder->failureCallback()),
                        recorder);
    push->open();
    // The failure is awaited before closing, so the lines about the refusal are part of what is
    // searched.
    ASSERT_TRUE(eventually([&] { return recorder->failures().size() == 1; }));
    push->close();
  }
  std::this_thread::sleep_for(milliseconds(200));  // the closing lines
  const auto lines = capture_.logLines();
  // Without these two checks the search below would also pass on an empty log, for instance when
  // the level was not applied.
  EXPECT_GT(logCount("[WebSocketPush]"), 5);
  EXPECT_GT(logCount("[WebSocket]"), 5);
  for (const std::string& line : lines) {
    for (const std::string& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

TEST(WebSocketPushOptionTest, CopiesShareTheRecordAndTheList) {
  WebSocketPushOption option(true);
  // Copied before a callback is set, so the checks below can tell shared state from a copy of the
  // values.
  const WebSocketPushOption copy = option;
  EXPECT_TRUE(copy.isEnalbed());
  EXPECT_FALSE(WebSocketPushOption(false).isEnalbed());
  EXPECT_FALSE(copy.getWebSocketPushCallback());
  int calls = 0;
  option.setWebSocketPushCallback([&](const WebSocketPushParam&) { ++calls; });
  ASSERT_TRUE(copy.getWebSocketPushCallback()) << "set on one copy, seen by the other";
  // The call is made directly on this thread with no channel involved, so a plain int is enough as
  // the counter.
  copy.getWebSocketPushCallback()(WebSocketPushParam({}));
  EXPECT_EQ(calls, 1);

  auto counter = std::make_shared<IntCounter>("c");
  const WebSocketPushParam param({counter});
  const WebSocketPushParam sharing = param;
  auto list = sharing.getUpdatedDatatypes();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], counter);
  // Empties the list that the getter returned. The parameter still has its one datatype, so a
  // callback that changes its list does not affect other holders of the parameter.
  list.clear();
  EXPECT_EQ(param.getUpdatedDatatypes().size(), 1u) << "the getter hands out a copy";
}

// Through a whole client: the option's callback, set after the option was
// handed to the client, is the one a push calls.
class WebSocketPushClientTest : public tesslet_test::ClientFixture {};

TEST_F(WebSocketPushClientTest, ACallbackSetOnTheOptionAfterTheClientTookItIsCalled) {
  auto client = openClient("late-callback");
  WebSocketPushOption option(true);
  // The option has no callback yet. The client opens its channel from this call, and the
  // connection at the service is the sign that it is up.
  ASSERT_TRUE(client->setWebSocketPushService(option));
  const int num = client->getImpl().getClientRecord().getNum();
  ASSERT_TRUE(eventually([&] { return service_->push().connectionsOf(kWorkspace, num).size() == 1; }));
  std::atomic<int> pushes{0};
  option.setWebSocketPushCallback([&](const WebSocketPushParam&) { ++pushes; });
  // The push names a datatype this client does not have. The callback is still called, as it is
  // for a push that updates nothing.
  PushUnit unit;
  unit.uuid = UUID().getBytes();
  ASSERT_EQ(service_->push().pushToOthers(kWorkspace, -1, {unit}), 1);
  EXPECT_TRUE(eventually([&] { return pushes == 1; }));
  // Handing the client the option again changes nothing.
  ASSERT_TRUE(client->setWebSocketPushService(option));
  // Still one connection, so handing in the option again opened no second channel, and the counter
  // goes from 1 to 2.
  ASSERT_EQ(service_->push().pushToOthers(kWorkspace, -1, {unit}), 1);
  EXPECT_TRUE(eventually([&] { return pushes == 2; }));
  // The callback refers to the local counter `pushes`, so the client is closed before the test
  // returns.
  client->close();
}

// Process exit while a channel is open, pings run and pushes keep arriving:
// the threads of the channel must be out of the way of the process's
// teardown. The child is this binary run again (the threadsafe style); it
// finds the parent's service and its registered client in the environment.
constexpr const char* kExitPushUrl = "TESSLET_TEST_EXIT_CHANNEL_URL";
// Set by the parent and read by the child. kExitPushUrl has a second use: its presence tells the
// test body that it runs in the child.
constexpr const char* kExitCa = "TESSLET_TEST_EXIT_CHANNEL_CA";
constexpr const char* kExitClient = "TESSLET_TEST_EXIT_CHANNEL_CLIENT";
constexpr const char* kExitNum = "TESSLET_TEST_EXIT_CHANNEL_NUM";

// The body of the child process. It ends with code 0 after enough pushes have arrived and with 3
// if they do not, so the parent can tell a failed set-up from a crash during exit.
[[noreturn]] void openChannelThenExit() {
  Config::setTrustedCaFile(std::getenv(kExitCa));
  // The first address is a placeholder, since this process makes no push-pull requests. The
  // channel uses the second one.
  Config::setServerUrl("http://127.0.0.1:1", std::getenv(kExitPushUrl));
  const std::string clientUuid = *tesslet_sync_service::fromHex(std::getenv(kExitClient));
  // Allocated and never freed, so the record stays valid for the channel's threads right through
  // the exit. Number and UUID are those the parent registered, otherwise the service would refuse
  // the handshake.
  auto* client = new Client(UUID(clientUuid.data()), UUID(tesslet_test::kUserA.data()),
                            std::atoi(std::getenv(kExitNum)), "exit", 1, 0, 0,
                            ClientState::Online);  // live at exit
  auto recorder = Recorder::make();
  WebSocketPush::Timing timing;
  // A ping every 20 ms makes it likely that the timer is at work while the process goes down.
  timing.pingIntervalMs = 20;
  // The shared_ptr itself lives on the heap and is not deleted. The channel is therefore neither
  // closed nor destroyed before the exit, which is the situation under test.
  auto* push = new std::shared_ptr<WebSocketPush>(std::make_shared<WebSocketPush>(
      *client,
      authentication::BaseAuthentication::from(
          Authentication::createTalvoOAuth(tesslet_test::kOAuthToken, nullptr)),
      kWorkspace, recorder->activationHandler(), recorder->serverPushHandler(), timing));
  (*push)->setWebSocketPushCallback(recorder->pushCallback());
  (*push)->open();
  // Thirty callbacks show that the channel is connected and its threads are busy before the exit
  // begins.
  if (!eventually([&] { return recorder->callbacks().size() >= 30; })) std::exit(3);
  // std::exit runs the exit handlers and destroys static objects while the channel's threads are
  // still running. A thread that touched such an object too late would crash and change the exit
  // code.
  std::exit(0);
}

TEST(WebSocketPushExitTest, ProcessExitWithALiveChannelIsClean) {
  // In this style the child starts the test binary afresh and runs this test body again up to
  // EXPECT_EXIT. What stands before that line runs in both processes, so the set-up has to ask
  // which one it is in.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const bool child = std::getenv(kExitPushUrl) != nullptr;
  std::unique_ptr<tesslet_test::CertificateFiles> certificates;
  std::unique_ptr<tesslet_sync_service::SyncService> service;
  std::atomic<bool> streaming{true};
  std::thread sender;
  // The parent alone runs the service and the sender. The child must use the parent's, and a
  // second service would have other certificates and no such client.
  if (!child) {
    certificates = std::make_unique<tesslet_test::CertificateFiles>();
    tesslet_sync_service::SyncServiceOptions options;
    options.pushCertFile = certificates->serverCertFile();
    options.pushKeyFile = certificates->serverKeyFile();
    service = std::make_unique<tesslet_sync_service::SyncService>(options);
    service->addUser("TALVO_OAUTH", tesslet_test::kOAuthToken, tesslet_test::kUserA);
    service->start();
    const UUID uuid;
    const auto outcome = service->withModel([&](ServiceModel& model) {
      return model.createClient(kWorkspace, uuid.getBytes(), tesslet_test::kUserA);
    });
    // Keeps pushing every 2 ms, also before the child has connected and while it exits. The pushes
    // sent before the connection go to nobody, which does no harm.
    sender = std::thread([&] {
      PushUnit unit;
      unit.uuid = UUID().getBytes();
      while (streaming) {
        service->push().pushToOthers(kWorkspace, -1, {unit});
        std::this_thread::sleep_for(milliseconds(2));
      }
    });
    ::setenv(kExitPushUrl, service->pushBaseUrl().c_str(), 1);
    ::setenv(kExitCa, certificates->caFile().c_str(), 1);
    ::setenv(kExitClient, toHex(uuid.getBytes()).c_str(), 1);
    ::setenv(kExitNum, std::to_string(outcome.clientNum).c_str(), 1);
  }
  EXPECT_EXIT(openChannelThenExit(), ::testing::ExitedWithCode(0), "");
  // Removed again so that a repeated run of this test in the same process does not take itself for
  // the child.
  for (const char* name : {kExitPushUrl, kExitCa, kExitClient, kExitNum}) ::unsetenv(name);
  // The sender uses the service and this flag by reference, so it must be stopped and joined
  // before they are destroyed. Destroying a thread that is still joinable would also end the
  // process.
  streaming = false;
  if (sender.joinable()) sender.join();
}

}  // namespace
}  // namespace tesslet::network
