// The test sync service itself: it refuses requests that are not a proper
// registration or push-pull frame from a registered client (damaged frames
// included, never failing otherwise), answers what its model says (appends
// with their events, duplicates dropped, units of another kind refused), and
// runs by hand as a program that prints its addresses (on a fixed push port
// when asked) and stops on SIGTERM.
#include "SyncService.h"

#include <gtest/gtest.h>
#include <tesslet/Authentication.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <tesslet/IntCounter.h>
#include <tesslet/List.h>

#include "ClientHandlers.h"
#include "client/HttpClient.h"
#include "client/Protocol.h"
#include "client/Registration.h"
#include "core/BytePacker.h"
#include "core/Packer.h"
#include "engine/DatatypeImpl.h"
#include "engine/DatatypeProperty.h"
#include "engine/OperationError.h"
#include "support/CertificateFiles.h"
#include "support/DecoderChecks.h"
#include "support/FakeDatatypeHelper.h"
#include "support/SyncServiceFixture.h"

namespace tesslet_sync_service {
namespace {

using tesslet::network::HttpClient;

// The length field comes from the body as given, so a frame built here is consistent: two shorts
// and two ints make a 12-byte header, then the body. Tests that need a wrong length damage the
// finished string afterwards, by cutting it or adding a byte.
std::string frame(int type, int clientNum, const std::vector<char>& body) {
  tesslet::BytePacker header;
  header.writeShort(1);
  header.writeShort(static_cast<std::int16_t>(type));
  header.writeInt(clientNum);
  header.writeInt(static_cast<std::int32_t>(body.size()));
  std::vector<char> bytes = header.finish();
  bytes.insert(bytes.end(), body.begin(), body.end());
  return std::string(bytes.begin(), bytes.end());
}

// The UUID goes in as raw bytes of whatever length the caller passes, unchecked, so that a test
// can send a 5-byte one and see it refused.
std::vector<char> createBody(const std::string& uuid) {
  tesslet::Packer packer;
  packer.writeData(std::vector<char>(uuid.begin(), uuid.end()));
  packer.writeByte(2);
  packer.writeString("{}");
  return packer.finish();
}

// The request unit of a datatype that was created and written locally as
// client `clientNum` (its helper is returned so that it outlives the unit's
// datatype).
template <typename Write>
tesslet::OperationQueuePack unitOf(const std::shared_ptr<tesslet::Datatype>& datatype,
                                   int clientNum, Write write,
                                   std::shared_ptr<tesslet_test::FakeDatatypeHelper>& helper) {
  // The UUID is read from 16 raw bytes, each 0x0a. The temporary string lives until the end of
  // this statement, which is long enough for the constructor.
  const tesslet::UUID user(std::string(16, '\x0a').data());
  helper = std::make_shared<tesslet_test::FakeDatatypeHelper>(user);
  tesslet::DatatypeImpl* impl = datatype->getImpl();
  // Client number, helper, id and property are all set before create(), so the operations queued
  // below are made under them.
  impl->updateClientNum(clientNum);
  impl->setHelper(helper);
  impl->setDatatypeId(1);
  impl->setProperty(tesslet::DatatypeProperty(user));
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value.
  EXPECT_TRUE(datatype->create(tesslet::Permission::READ_WRITE));
  // Runs after create(), so the queue holds the Create first and then what write() adds: one
  // increase gives two operations.
  write();
  return *impl->createOperationQueuePack();
}

class SyncServiceTest : public tesslet_test::SyncServiceFixture {
 protected:
  // Sends one POST with a new client and hands back the response whatever its status. The defaults
  // make a correct registration call, so a test changes just the part it wants refused.
  // startService() must have run, since the URL is built from service_.
  tesslet::network::HttpResponse post(
      const std::string& body,
      const std::string& path = "/v1/workspaces/ws/requests/clients/create",
      const char* contentType = "application/tesslet") {
    HttpClient client;
    client.setUrl(service_->baseUrl() + path);
    client.setContentType(contentType);
    client.addHeader("Authorization", std::string("Bearer ") + tesslet_test::kOAuthToken);
    return client.post(body);
  }
};

TEST_F(SyncServiceTest, RefusesWhatIsNotARegistrationFrame) {
  startService();
  const std::string uuid(16, '\x01');
  // Each row breaks one thing, and its reason must appear in the response body. Adding "x" makes
  // the body one byte longer than the header says; cutting to 20 bytes leaves the header and 8
  // body bytes. The rows with type 301, number 7 or a bad UUID have a correct length, so they get
  // past the length check and fail on their content.
  const struct {
    std::string body;
    const char* reason;
  } cases[] = {
      {"short", "frame shorter than its 12-byte header"},
      {frame(101, INT32_MIN, createBody(uuid)) + "x", "does not match"},
      {frame(101, INT32_MIN, createBody(uuid)).substr(0, 20), "does not match"},
      {frame(301, INT32_MIN, createBody(uuid)), "expected a ClientCreateRequest (101)"},
      {frame(101, 7, createBody(uuid)), "from client number INT32_MIN, not 7"},
      {frame(101, INT32_MIN, createBody("short")), "client UUID is not 16 bytes"},
      {frame(101, INT32_MIN, {}), "client UUID is not 16 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    const auto response = post(c.body);
    EXPECT_EQ(response.getStatusCode(), 400);
    EXPECT_NE(response.getBody().find(c.reason), std::string::npos) << response.getBody();
  }
  // The frame is a proper one here and in the "text/plain" request below, so the path or the
  // content type alone causes the refusal.
  EXPECT_EQ(post(frame(101, INT32_MIN, createBody(uuid)), "/v1/workspaces/ws/requests/clients/x")
                .getStatusCode(),
            404);
  EXPECT_EQ(post("", "/elsewhere").getStatusCode(), 404);
  EXPECT_EQ(post(frame(101, INT32_MIN, createBody(uuid)),
                 "/v1/workspaces/ws/requests/clients/create", "text/plain")
                .getStatusCode(),
            415);
  // This must come before the proper frame is sent, which does register a client.
  service_->withModel([](ServiceModel& model) {
    EXPECT_EQ(model.clientCount("ws"), 0u);
    return 0;
  });
  // The proper frame is answered with an assigned number.
  const auto response = post(frame(101, INT32_MIN, createBody(uuid)));
  EXPECT_EQ(response.getStatusCode(), 200);
  std::string why;
  const auto reply = readFrame(response.getBody(), why);
  ASSERT_TRUE(reply) << why;
  EXPECT_EQ(reply->type, kClientCreateReply);
  // The first number given out in the workspace is 1, so the refused requests above used up none.
  EXPECT_EQ(reply->clientNum, 1);
}

TEST_F(SyncServiceTest, PushPullComesOnlyFromARegisteredClientOfTheUser) {
  startService();
  const auto auth = tesslet::authentication::BaseAuthentication::from(
      tesslet::Authentication::createTalvoOAuth(tesslet_test::kOAuthToken, nullptr));
  const tesslet::RegistrationReply registered = tesslet::requestRegistration(
      tesslet::network::AuthenticatedHttp(auth), tesslet::UUID(), "ws");
  // Fatal on failure, because the rest of the test needs a number that the service really
  // assigned.
  ASSERT_EQ(registered.result, tesslet::ClientResult::OK);
  const int num = registered.clientNum;
  std::shared_ptr<tesslet_test::FakeDatatypeHelper> helper;
  auto counter = tesslet::IntCounter::newInstance("k", nullptr);
  const tesslet::OperationQueuePack unit = unitOf(
      counter, num, [&] { std::static_pointer_cast<tesslet::IntCounter>(counter)->increase(5); },
      helper);
  // Packs the same unit under any client number, so a request can claim a number other than the
  // one that made the unit. The 4 is the push-pull id, which the reply must repeat.
  const auto request = [&](int clientNum) {
    const std::vector<char> bytes = tesslet::ClientPushPullRequest(clientNum, 4, {unit}).pack();
    return std::string(bytes.begin(), bytes.end());
  };
  const std::string path = "/v1/workspaces/ws/requests/clients/pushpull";
  // With num 1 the second row claims client 2, which nobody registered. The third keeps the
  // 12-byte header and 18 body bytes, fewer than the header announces. The last has a correct
  // length but a one-byte body, so it fails only when the unit count is read.
  const struct {
    std::string body;
    int status;
    const char* reason;
  } cases[] = {
      {frame(101, num, createBody(std::string(16, '\x01'))), 400,
       "expected a ClientPushPullRequest"},
      {request(num + 1), 403, "is not registered in workspace ws"},
      {request(num).substr(0, 30), 400, "does not match"},
      {frame(301, num, {'\x04'}), 400, "unit count"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    const auto response = post(c.body, path);
    EXPECT_EQ(response.getStatusCode(), c.status);
    EXPECT_NE(response.getBody().find(c.reason), std::string::npos) << response.getBody();
  }
  {
    // The number is registered and the cookie is accepted as a user, so the 403 here comes from
    // comparing the client's owner with the requesting user.
    HttpClient other;  // user B's cookie, user A's client
    other.setUrl(service_->baseUrl() + path);
    other.setContentType("application/tesslet");
    other.addHeader("Cookie", std::string("ZUD_AUT=") + tesslet_test::kCookieAuthB);
    const auto response = other.post(request(num));
    EXPECT_EQ(response.getStatusCode(), 403);
    EXPECT_NE(response.getBody().find("belongs to another user"), std::string::npos);
  }
  service_->withModel([](ServiceModel& model) {
    EXPECT_FALSE(model.holds("ws", "k"));  // nothing refused was taken in
    return 0;
  });

  // The same bytes that were refused with user B's cookie now succeed with the registering user's
  // token.
  const auto response = post(request(num), path);
  ASSERT_EQ(response.getStatusCode(), 200);
  // The cast gives null when the frame unpacks to another kind of message, which the assertion
  // below reports.
  const auto reply =
      std::dynamic_pointer_cast<tesslet::ClientPushPullReply>(tesslet::Protocol::unpack(
          std::vector<char>(response.getBody().begin(), response.getBody().end())));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->getPushPullId(), 4);
  EXPECT_EQ(reply->getClientNum(), num);
  ASSERT_EQ(reply->getOperationQueuePacks().size(), 1u);
  // Both operations taken in; the requester's own are not sent back.
  const tesslet::OperationQueuePack& answer = reply->getOperationQueuePacks().front();
  // The first number counts what the service now holds for the key: the Create and the increase,
  // so 2. The second confirms the client's own sequence number from the unit.
  EXPECT_EQ(answer.getCheckPoint(), tesslet::CheckPoint(2, unit.getCheckPoint().getSequenceNum()));
  EXPECT_TRUE(answer.getOperationQueue().empty());
}

TEST(ServiceModelTest, DamagedPushPullFramesAreRefusedAndNeverBreakTheService) {
  ServiceModel model;
  const std::string user(16, 'u');
  const auto created = model.createClient("ws", std::string(16, 'c'), user);
  // Sized up front, because unitOf() keeps a reference to an element while it fills it; growing
  // the vector in between would move the elements.
  std::vector<std::shared_ptr<tesslet_test::FakeDatatypeHelper>> helpers(2);
  auto counter = tesslet::IntCounter::newInstance("n", nullptr);
  auto list = tesslet::List<std::string>::newInstance("l", nullptr);
  // Two kinds of datatype in one request, so the damage below also falls on counter and list
  // operations and not just on the frame around them.
  const std::vector<tesslet::OperationQueuePack> units = {
      unitOf(
          counter, created.clientNum,
          [&] { std::static_pointer_cast<tesslet::IntCounter>(counter)->increase(2); }, helpers[0]),
      unitOf(
          list, created.clientNum,
          [&] {
            tesslet::Datatype::ErrorCode code = tesslet::Datatype::OK;
            auto& base = static_cast<tesslet::BaseList&>(*list);
            for (const char* value : {"x", "y", "z"}) base.pushBack(tesslet::Value(value), code);
          },
          helpers[1]),
  };
  const std::vector<char> valid =
      tesslet::ClientPushPullRequest(created.clientNum, 1, units).pack();
  Request http;
  http.method = "POST";
  // Covers every input the two helpers derive from the valid frame: cut-off copies, then copies
  // with one byte changed. They all go to the same model, so later ones meet whatever earlier ones
  // managed to store.
  std::vector<std::vector<char>> damaged = tesslet_test::prefixesOf(valid);
  for (auto& changed : tesslet_test::singleByteChangesOf(valid))
    damaged.push_back(std::move(changed));
  int answered = 0;
  for (const auto& bytes : damaged) {
    http.body.assign(bytes.begin(), bytes.end());
    // The user is the one who registered the client, so ownership does not turn the requests away
    // before their contents are read.
    const RoutedRequest routed{http, "ws", "clients/pushpull", Credentials(), user};
    const Reply reply = handlePushPull(model, routed);
    // A changed byte may still leave a readable request, hence 200; 403 can follow when the change
    // hits the client number. An exception out of the handler would fail the test too.
    EXPECT_TRUE(reply.status == 200 || reply.status == 400 || reply.status == 403)
        << reply.status << " " << reply.body << " " << tesslet_test::hex(bytes);
    if (reply.status == 200) ++answered;
  }
  // Guards against an empty success: if each damaged frame were refused early, the loop would say
  // nothing about how the model copes with altered units.
  EXPECT_GT(answered, 0);
  // The result is not looked at; taking the events must simply still work after all that input.
  model.takeAppendEvents();
}

TEST(ServiceModelTest, PushPullAppendsOnceTellsOfItAndRefusesForeignOperations) {
  ServiceModel model;
  std::shared_ptr<tesslet_test::FakeDatatypeHelper> helper;
  auto counter = tesslet::IntCounter::newInstance("n", nullptr);
  const tesslet::OperationQueuePack unit = unitOf(
      counter, 3, [&] { std::static_pointer_cast<tesslet::IntCounter>(counter)->increase(2); },
      helper);
  ASSERT_EQ(unit.getOperationQueue().size(), 2u);  // the Create and the increase

  // Client 3 was never created in this model. pushPull() takes the number as given, so checking
  // registration is up to its caller.
  EXPECT_EQ(model.pushPull("ws", 3, unit.pack()).size(), 1u);
  const auto events = model.takeAppendEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].workspace, "ws");
  EXPECT_EQ(events[0].key, "n");
  EXPECT_EQ(events[0].uuid, unit.getUuid());
  EXPECT_EQ(events[0].clientNum, 3);
  // The event carries the position after the append: two operations stored, and the client's
  // sequence number.
  EXPECT_EQ(events[0].checkPoint, tesslet::CheckPoint(2, unit.getCheckPoint().getSequenceNum()));
  EXPECT_EQ(model.operationCount("ws", "n"), 2u);
  // The same unit again: duplicates are dropped and nobody is told.
  model.pushPull("ws", 3, unit);
  // Also shows that takeAppendEvents() empties the list, as the first event is not returned a
  // second time.
  EXPECT_TRUE(model.takeAppendEvents().empty());
  EXPECT_EQ(model.operationCount("ws", "n"), 2u);
  // A unit the service would push to client 3 stands at the same checkpoint as the event, so the
  // repeated unit did not move it.
  EXPECT_EQ(tesslet::OperationQueuePack::unpack(model.serverPushUnit("ws", "n", 3)).getCheckPoint(),
            events[0].checkPoint);

  // A list operation for the counter: refused whole, nothing taken in.
  std::shared_ptr<tesslet_test::FakeDatatypeHelper> listHelper;
  auto list = tesslet::List<std::string>::newInstance("n", nullptr);
  tesslet::OperationQueuePack foreign = unitOf(
      list, 3,
      [&] {
        tesslet::Datatype::ErrorCode code = tesslet::Datatype::OK;
        static_cast<tesslet::BaseList&>(*list).pushBack(tesslet::Value("x"), code);
      },
      listHelper);
  // Puts the list's operations into a unit that otherwise claims to be the counter: its UUID,
  // type, epoch and type info. Only the operations themselves can give the mismatch away.
  foreign = tesslet::OperationQueuePack(unit.getUuid(), "", unit.getType(), unit.getEpoch(),
                                        foreign.getOperationQueue(), foreign.getCheckPoint(),
                                        unit.getTypeInfo(), 0);
  // The refusal is not an exception or an empty answer but a packed unit with its error flag set
  // and an OperationError at the head of its queue.
  const auto refused =
      tesslet::OperationQueuePack::unpack(model.pushPull("ws", 3, foreign).front());
  ASSERT_TRUE(refused.hasError());
  EXPECT_EQ(std::dynamic_pointer_cast<tesslet::OperationError>(refused.getOperationQueue().peek())
                ->getCode(),
            INT_MIN);
  EXPECT_EQ(model.operationCount("ws", "n"), 2u);
  EXPECT_TRUE(model.takeAppendEvents().empty());
}

TEST(ServiceModelTest, NumbersOwnersAndRefusals) {
  ServiceModel model;
  const std::string a(16, 'a');
  const std::string b(16, 'b');
  const std::string owner(16, 'o');
  // Leaves exactly two numbers: a gets INT32_MAX - 1, b gets INT32_MAX, and the third client is
  // refused instead of the counter overflowing.
  model.setNextClientNumber("w", INT32_MAX - 1);
  EXPECT_EQ(model.createClient("w", a, owner).clientNum, INT32_MAX - 1);
  EXPECT_EQ(model.createClient("w", b, owner).clientNum, INT32_MAX);
  EXPECT_EQ(model.createClient("w", std::string(16, 'c'), owner).result, -1);  // out of numbers
  // A known UUID with the same owner gets its old number back, even though no new ones are left.
  // With another owner, on the next line, it is refused with -102.
  EXPECT_EQ(model.createClient("w", a, owner).clientNum, INT32_MAX - 1);
  EXPECT_EQ(model.createClient("w", a, std::string(16, 'x')).result, -102);
  EXPECT_EQ(model.createClient("other", a, std::string(16, 'x')).clientNum, 1);  // per workspace
  model.setRegistrationResult("w", -7);
  // The forced result applies to known clients as well: a would otherwise get its number again.
  EXPECT_EQ(model.createClient("w", a, owner).result, -7);
  // Just a and b count; the refused calls left no client behind.
  EXPECT_EQ(model.clientCount("w"), 2u);

  std::string user;
  model.addUser("TALVO_OAUTH", "t", owner);
  EXPECT_EQ(model.authenticate({"TALVO_OAUTH", "t", ""}, user), AuthOutcome::ACCEPTED);
  EXPECT_EQ(user, owner);
  // A token is valid only for the kind it was added under, so the same "t" as a cookie is refused.
  EXPECT_EQ(model.authenticate({"TALVO_COOKIE", "t", ""}, user), AuthOutcome::BAD_CREDENTIALS);
  // Empty credentials are accepted, but as the anonymous user, and `user` is overwritten with
  // that.
  EXPECT_EQ(model.authenticate({"", "", ""}, user), AuthOutcome::ACCEPTED);
  EXPECT_EQ(user, ServiceModel::anonymousUser());
}

// tesslet_sync_service run as a child process with the arguments, its
// standard output read up to the line that gives its HTTP address. A child
// still running at the end is stopped with SIGTERM.
class ServiceProgram {
 public:
  explicit ServiceProgram(const std::vector<std::string>& arguments) {
    int output[2];
    // On failure both members stay -1, so the destructor has nothing to stop or close.
    if (::pipe(output) != 0) return;
    child_ = ::fork();
    if (child_ == 0) {
      ::dup2(output[1], STDOUT_FILENO);
      ::close(output[0]);
      ::close(output[1]);
      // execv() wants non-const pointers and a null entry at the end. The pointers refer to the
      // strings in `arguments`, which stay alive until the call replaces the process.
      std::vector<char*> argv{const_cast<char*>(TESSLET_SYNC_SERVICE_PROGRAM)};
      for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
      argv.push_back(nullptr);
      ::execv(TESSLET_SYNC_SERVICE_PROGRAM, argv.data());
      ::_exit(127);
    }
    ::close(output[1]);
    // Stays open until the destructor, even after reading stops at the address; with the read end
    // closed, a later write by the child would raise SIGPIPE and spoil its exit status.
    output_ = output[0];
    // Reads with a deadline: a child that prints nothing must not hang the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string pending;
    while (address.empty() && std::chrono::steady_clock::now() < deadline) {
      pollfd ready{output_, POLLIN, 0};
      // Waits at most 100 ms at a time so that the loop gets back to its deadline check; a timeout
      // or an interrupted call just tries again.
      if (::poll(&ready, 1, 100) <= 0) continue;
      char buffer[256];
      const ssize_t got = ::read(output_, buffer, sizeof buffer);
      // End of file shows up only because the parent closed its own copy of the write end above;
      // otherwise the pipe would still have a writer after the child ended.
      if (got <= 0) break;  // the child ended
      pending.append(buffer, static_cast<std::size_t>(got));
      // One read may bring several lines or part of one. Complete lines are taken off the front,
      // and a rest without a newline waits in `pending` for the next read.
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        printed.push_back(line);
        const std::string marker = "listening on ";
        const std::size_t at = line.find(marker);
        if (at != std::string::npos) address = line.substr(at + marker.size());
      }
    }
  }
  ~ServiceProgram() {
    // After an earlier stop() or waitForExit() child_ is 0, so a process that was already
    // collected is not signalled again.
    if (child_ > 0) stop();
    if (output_ >= 0) ::close(output_);
  }
  // A copy would stop the same child and close the same descriptor twice.
  ServiceProgram(const ServiceProgram&) = delete;
  ServiceProgram& operator=(const ServiceProgram&) = delete;

  // Sends SIGTERM; the exit status, or -1 when it did not exit normally.
  int stop() {
    // The guard matters because kill() gives 0 and -1 special meanings: 0 signals the caller's
    // whole process group and -1 every process it may signal.
    if (child_ <= 0) return -1;
    ::kill(child_, SIGTERM);
    return waitForExit();
  }
  // Waits up to 10 s for the child to end by itself (it is killed then);
  // the exit status, or -1.
  int waitForExit() {
    int status = 0;
    // 1000 rounds of 10 ms make the 10 seconds. WNOHANG makes waitpid() return 0 at once while the
    // child is still running.
    for (int waited = 0; waited < 1000; ++waited) {
      if (::waitpid(child_, &status, WNOHANG) == child_) {
        // The child is collected now and the system may reuse its id, so it must not be kept for a
        // later kill().
        child_ = 0;
        // A child ended by a signal has no exit status and gives -1, so a test expecting 0 also
        // proves that SIGTERM was handled.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      ::usleep(10000);
    }
    ::kill(child_, SIGKILL);
    ::waitpid(child_, &status, 0);
    child_ = 0;
    return -1;
  }

  std::vector<std::string> printed;  // the lines read, up to the address
  std::string address;               // "http://127.0.0.1:<port>"; empty when none came

 private:
  // Positive while the child runs, 0 once it has been collected, -1 when none was started.
  pid_t child_ = -1;
  int output_ = -1;  // the read end of the child's standard output
};

TEST(SyncServiceProgramTest, RunsByHandPrintsItsAddressAndStopsOnSigterm) {
  // Port 0 lets the system choose a free one, so the address has to be read from the output. The
  // user argument is kind, token and UUID, the last as 32 hex digits for the 16 bytes of 0x0a
  // checked below.
  ServiceProgram program({"--port", "0", "--user",
                          "TALVO_OAUTH:by-hand-token:0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a",
                          "--first-client-number", "ws:0x1000000"});
  // rfind() with position 0 matches only at the very start, so this tests for a prefix; an empty
  // address fails it.
  ASSERT_EQ(program.address.rfind("http://127.0.0.1:", 0), 0u) << program.address;

  {
    tesslet_test::LogCapture capture;
    tesslet::Config::setServerUrl(program.address, "wss://127.0.0.1:1");
    const auto auth = tesslet::authentication::BaseAuthentication::from(
        tesslet::Authentication::createTalvoOAuth("by-hand-token", nullptr));
    const tesslet::RegistrationReply reply = tesslet::requestRegistration(
        tesslet::network::AuthenticatedHttp(auth), tesslet::UUID(5, 5), "ws");
    EXPECT_EQ(reply.result, tesslet::ClientResult::OK);
    EXPECT_EQ(reply.clientNum, 0x1000000);
    EXPECT_EQ(reply.userUuid, tesslet::UUID(std::string(16, '\x0a').data()));
  }

  EXPECT_EQ(program.stop(), 0);
}

// --push-port fixes the push endpoint's port, which the program prints, and
// a client reaches it there.
TEST(SyncServiceProgramTest, PushPortFixesThePushEndpointsPort) {
  const tesslet_test::CertificateFiles certificates;
  const std::string port = std::to_string(closedPort());
  // Declared after the certificates and so destroyed first: the program is stopped before the
  // object that provides its files goes away.
  ServiceProgram program({"--push-tls", certificates.serverCertFile(), certificates.serverKeyFile(),
                          "--push-port", port});
  ASSERT_FALSE(program.address.empty());
  const std::string pushLine = "push endpoint on wss://127.0.0.1:" + port;
  // `printed` ends with the read that brought the address, so this relies on the program printing
  // the push line before its HTTP address.
  EXPECT_TRUE(tesslet_test::hasLine(program.printed, pushLine)) << pushLine;

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
  // A completed TCP connection is enough to show that something listens on the port; no TLS
  // handshake is attempted.
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  EXPECT_EQ(program.stop(), 0);
}

// A port that is not one, or a push port without a push endpoint, is a
// usage error (status 2) before anything listens.
TEST(SyncServiceProgramTest, RefusesPortsThatAreNotPorts) {
  const tesslet_test::CertificateFiles certificates;
  // 65536 is one above the highest port, "80x" has a valid number in front, and "" has no digits.
  // 8443 is a good port but comes without --push-tls, while the last row has the certificates and
  // a negative port.
  const std::vector<std::vector<std::string>> cases = {
      {"--port", "65536"},
      {"--port", "80x"},
      {"--port", ""},
      {"--push-port", "8443"},
      {"--push-tls", certificates.serverCertFile(), certificates.serverKeyFile(), "--push-port",
       "-1"},
  };
  for (const auto& arguments : cases) {
    // Returns soon despite the 10-second deadline, because the child's exit ends its output and
    // with it the reading.
    ServiceProgram program(arguments);
    EXPECT_TRUE(program.address.empty()) << arguments.front() << " " << arguments.back();
    // Waits without sending SIGTERM, so the status is the program's own choice. A program that
    // could not be executed would give 127 instead.
    EXPECT_EQ(program.waitForExit(), 2) << arguments.front() << " " << arguments.back();
  }
}

}  // namespace
}  // namespace tesslet_sync_service
