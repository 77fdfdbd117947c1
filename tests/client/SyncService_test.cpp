// The test sync service itself: it refuses requests that are not a proper
// registration frame, answers what its model says, and runs by hand as a
// program that prints its address and stops on SIGTERM.
#include "SyncService.h"

#include <gtest/gtest.h>
#include <tesslet/Authentication.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "client/HttpClient.h"
#include "client/Registration.h"
#include "core/BytePacker.h"
#include "core/Packer.h"
#include "support/SyncServiceFixture.h"

namespace tesslet_sync_service {
namespace {

using tesslet::network::HttpClient;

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

std::vector<char> createBody(const std::string& uuid) {
  tesslet::Packer packer;
  packer.writeData(std::vector<char>(uuid.begin(), uuid.end()));
  packer.writeByte(2);
  packer.writeString("{}");
  return packer.finish();
}

class SyncServiceTest : public tesslet_test::SyncServiceFixture {
 protected:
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
  EXPECT_EQ(post(frame(101, INT32_MIN, createBody(uuid)), "/v1/workspaces/ws/requests/clients/x")
                .getStatusCode(),
            404);
  EXPECT_EQ(post("", "/elsewhere").getStatusCode(), 404);
  EXPECT_EQ(post(frame(101, INT32_MIN, createBody(uuid)),
                 "/v1/workspaces/ws/requests/clients/create", "text/plain")
                .getStatusCode(),
            415);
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
  EXPECT_EQ(reply->clientNum, 1);
}

TEST(ServiceModelTest, NumbersOwnersAndRefusals) {
  ServiceModel model;
  const std::string a(16, 'a');
  const std::string b(16, 'b');
  const std::string owner(16, 'o');
  model.setNextClientNumber("w", INT32_MAX - 1);
  EXPECT_EQ(model.createClient("w", a, owner).clientNum, INT32_MAX - 1);
  EXPECT_EQ(model.createClient("w", b, owner).clientNum, INT32_MAX);
  EXPECT_EQ(model.createClient("w", std::string(16, 'c'), owner).result, -1);  // out of numbers
  EXPECT_EQ(model.createClient("w", a, owner).clientNum, INT32_MAX - 1);
  EXPECT_EQ(model.createClient("w", a, std::string(16, 'x')).result, -102);
  EXPECT_EQ(model.createClient("other", a, std::string(16, 'x')).clientNum, 1);  // per workspace
  model.setRegistrationResult("w", -7);
  EXPECT_EQ(model.createClient("w", a, owner).result, -7);
  EXPECT_EQ(model.clientCount("w"), 2u);

  std::string user;
  model.addUser("TALVO_OAUTH", "t", owner);
  EXPECT_EQ(model.authenticate({"TALVO_OAUTH", "t", ""}, user), AuthOutcome::ACCEPTED);
  EXPECT_EQ(user, owner);
  EXPECT_EQ(model.authenticate({"TALVO_COOKIE", "t", ""}, user), AuthOutcome::BAD_CREDENTIALS);
  EXPECT_EQ(model.authenticate({"", "", ""}, user), AuthOutcome::ACCEPTED);
  EXPECT_EQ(user, ServiceModel::anonymousUser());
}

TEST(SyncServiceProgramTest, RunsByHandPrintsItsAddressAndStopsOnSigterm) {
  int output[2];
  ASSERT_EQ(::pipe(output), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(output[1], STDOUT_FILENO);
    ::close(output[0]);
    ::close(output[1]);
    ::execl(TESSLET_SYNC_SERVICE_PROGRAM, TESSLET_SYNC_SERVICE_PROGRAM, "--port", "0", "--user",
            "TALVO_OAUTH:by-hand-token:0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a", "--first-client-number",
            "ws:0x1000000", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(output[1]);
  FILE* lines = ::fdopen(output[0], "r");
  ASSERT_NE(lines, nullptr);
  std::string address;
  char buffer[256];
  while (address.empty() && std::fgets(buffer, sizeof buffer, lines) != nullptr) {
    const std::string line = buffer;
    const std::string marker = "listening on ";
    const std::size_t at = line.find(marker);
    if (at != std::string::npos)
      address = line.substr(at + marker.size(), line.size() - at - marker.size() - 1);
  }
  ASSERT_EQ(address.rfind("http://127.0.0.1:", 0), 0u) << address;

  {
    tesslet_test::LogCapture capture;
    tesslet::Config::setServerUrl(address, "wss://127.0.0.1:1");
    const auto auth = tesslet::authentication::BaseAuthentication::from(
        tesslet::Authentication::createTalvoOAuth("by-hand-token", nullptr));
    const tesslet::RegistrationReply reply = tesslet::requestRegistration(
        tesslet::network::AuthenticatedHttp(auth), tesslet::UUID(5, 5), "ws");
    EXPECT_EQ(reply.result, tesslet::ClientResult::OK);
    EXPECT_EQ(reply.clientNum, 0x1000000);
    EXPECT_EQ(reply.userUuid, tesslet::UUID(std::string(16, '\x0a').data()));
  }

  ASSERT_EQ(::kill(child, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::fclose(lines);
}

}  // namespace
}  // namespace tesslet_sync_service
