// The authenticated exchange and registration against the local test sync
// service over real sockets: what each kind puts on the wire, the refreshed
// cookie, the registration results, refusals with the failure callback, every
// failed exchange, the masked failure lines, credentials kept out of the log
// at trace level, workspaces kept apart under one shared authentication, and
// an independent decoder's reading of a registration request.
#include "client/AuthenticatedHttp.h"

#include <gtest/gtest.h>
#include <tesslet/Authentication.h>
#include <tesslet/Config.h>
#include <tesslet/JsonElement.h>

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "client/Registration.h"
#include "core/ExtendedConfig.h"
#include "core/SystemInfo.h"
#include "support/SyncServiceFixture.h"
#include "support/CertificateFiles.h"

namespace tesslet {
namespace {

using authentication::BaseAuthentication;
using network::AuthenticatedHttp;
using tesslet_sync_service::Delivery;
using tesslet_sync_service::Fault;
using tesslet_sync_service::SyncServiceOptions;
using tesslet_test::hasLine;
using tesslet_test::kUserA;
using tesslet_test::kUserB;

// Runs the authenticated exchange end to end and checks each outcome from several sides: the
// result returned to the caller, the request the service recorded, the lines in the log and the
// calls of the failure callback. A test normally starts the service, sets its model or a fault,
// builds an authentication through the fixture, and sends with send() or registerClient(). The
// service or server URL must be set up before the first send, and a fault stays in force for later
// requests until another is set. Credentials, including refreshed cookies, live in the
// authentication object, while the HTTP object is made anew for each call.
constexpr const char* kWorkspace = "ws-main";

// Counts the failure callback's calls and keeps the last result.
struct FailureLog {
  // Atomic, so the callback may run on a different thread from the one that reads the counters.
  std::atomic<int> calls{0};
  // Stays -1 until the first call, so a callback that never ran is not mistaken for a stored
  // result.
  std::atomic<int> last{-1};
  // The returned lambda holds a plain pointer to this object, so the log must outlive every
  // authentication that was given the callback. The atomic members also rule out copying the log,
  // which would leave the lambda counting in the old object.
  AuthenticationFailureCallback callback() {
    return [this](AuthenticationResult result) {
      // The result is stored before the count goes up, so a reader who sees the new count also
      // sees the result that belongs to it.
      last = static_cast<int>(result);
      ++calls;
    };
  }
};

// Supplies authentications whose default credentials the service accepts; a test passes an
// argument only for the credential it wants to be wrong or different. The tests keep these
// authentications as locals, so they are gone before failures_, which their callbacks point to, is
// destroyed.
class AuthenticatedHttpTest : public tesslet_test::SyncServiceFixture {
 protected:
  // The token comes first here although createPamux() takes it last before the callback, so a test
  // with one argument changes only the token, and one with two can keep the good token and spoil
  // the service key.
  std::shared_ptr<BaseAuthentication> pamux(
      const std::string& token = tesslet_test::kPamuxToken,
      const std::string& key = tesslet_test::kPamuxServiceKey) {
    return BaseAuthentication::from(Authentication::createPamux(tesslet_test::kPamuxServiceId, key,
                                                                tesslet_test::kPamuxConsumerKey,
                                                                token, failures_.callback()));
  }
  // Only the ZUD_AUT half can be varied; the session half is the same for every cookie made here.
  std::shared_ptr<BaseAuthentication> cookie(const std::string& auth = tesslet_test::kCookieAuth) {
    return BaseAuthentication::from(Authentication::createTalvoCookie(
        auth, tesslet_test::kCookieSession, failures_.callback()));
  }
  std::shared_ptr<BaseAuthentication> oauth(const std::string& token = tesslet_test::kOAuthToken) {
    return BaseAuthentication::from(Authentication::createTalvoOAuth(token, failures_.callback()));
  }
  // Takes no callback and so needs no fixture state: a refusal of an anonymous request cannot show
  // up in failures_.
  static std::shared_ptr<BaseAuthentication> anonymous() {
    return BaseAuthentication::from(Authentication::createAnonymousTalvoOAuth());
  }

  // Builds a new AuthenticatedHttp for each call, so anything that carries over from one
  // registration to the next does so through `auth` or the service. Failures of the exchange
  // arrive here as ClientResult::NETWORK_ERROR; use send() to tell them apart.
  RegistrationReply registerClient(const std::shared_ptr<BaseAuthentication>& auth,
                                   const UUID& client, const std::string& workspace = kWorkspace,
                                   int timeoutMs = AuthenticatedHttp::DEFAULT_TIMEOUT_MS) {
    return requestRegistration(AuthenticatedHttp(auth, timeoutMs), client, workspace);
  }
  // Gives the bare exchange result, which keeps UNAUTHORIZED, TIMEOUT and SYNC_FAILED distinct.
  // The client UUID and workspace are fixed, so repeated sends register the same client again and
  // do not use up new client numbers.
  RequestResult send(const std::shared_ptr<BaseAuthentication>& auth,
                     int timeoutMs = AuthenticatedHttp::DEFAULT_TIMEOUT_MS) {
    return AuthenticatedHttp(auth, timeoutMs)
        .sendRequest(makeRegistrationRequest(UUID(1, 2)), kWorkspace);
  }
  // Needs at least one request already recorded, because back() on an empty list is undefined. It
  // shows what was sent, so cookies set by the reply to that request appear only after the next
  // one.
  std::vector<std::string> lastHeadLines() const { return service_->requests().back().headLines; }

  // Shared by the pamux, cookie and oauth objects of a test, so its count is the sum over all of
  // them.
  FailureLog failures_;
};

TEST_F(AuthenticatedHttpTest, EachKindSendsItsHeadersOnTheWire) {
  startService(tesslet_test::rawCapture());
  // Asks the libcurl that is loaded at run time for its version. The version macro in the curl
  // header could differ from it and make the User-Agent check fail.
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  const struct {
    std::shared_ptr<BaseAuthentication> auth;
    std::vector<std::string> lines;
  } cases[] = {
      {pamux(),
       {"X-PAMUX-service-id: pamux-sid", "X-PAMUX-service-key: pamux-service-key-1",
        "X-PAMUX-consumer-key: pamux-consumer-key-1",
        "X-PAMUX-access-token: pamux-access-token-1"}},
      {cookie(), {"Cookie: ZUD_AUT=cookie-auth-1; ZUD_SES=cookie-session-1"}},
      {oauth(), {"Authorization: Bearer oauth-token-1"}},
      {anonymous(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.auth->getAuthType());
    EXPECT_EQ(registerClient(c.auth, UUID()).result, ClientResult::OK);
    const auto lines = lastHeadLines();
    // Finding each line would not reveal an extra one, so the size check below closes the list: 4
    // + 6 = 10 lines for PAMUX, 1 + 6 = 7 for cookie and OAuth, and 0 + 6 = 6 for the anonymous
    // kind.
    for (const std::string& line : c.lines) EXPECT_TRUE(hasLine(lines, line)) << line;
    EXPECT_TRUE(hasLine(lines, "Content-Type: application/tesslet"));
    // The header is expected with no value. Left to itself, libcurl may send "Expect:
    // 100-continue" with larger posts and wait for the server's go-ahead before the body.
    EXPECT_TRUE(hasLine(lines, "Expect:"));
    EXPECT_TRUE(hasLine(lines, std::string("User-Agent: curl/") + info->version));
    // Head lines besides the kind's own: host, agent, accept, type, length, expect.
    EXPECT_EQ(lines.size(), c.lines.size() + 6) << ::testing::PrintToString(lines);
    EXPECT_EQ(service_->requests().back().target,
              std::string("/v1/workspaces/") + kWorkspace + "/requests/clients/create");
  }
}

TEST_F(AuthenticatedHttpTest, EmptyPamuxValuesAndAdditionalHeadersStayInTheirPlace) {
  auto& service = startService(tesslet_test::rawCapture());
  service.setFault(Fault::UNAUTHORIZED);
  // Three of these names collide with headers the library sets itself, written in lower case so
  // that a case-sensitive comparison would let them through. Only X-Trace is new and is expected
  // on the wire.
  ExtendedConfig::setAdditionalHeaders({{"content-type", "text/plain"},
                                        {"expect", "100-continue"},
                                        {"x-pamux-access-token", "replaced"},
                                        {"X-Trace", "t-1"}});
  const auto empty = BaseAuthentication::from(Authentication::createPamux("", "", "", "", nullptr));
  // The fault fixes the answer as a refusal; the point of the exchange is the request head that
  // the service has recorded by then.
  EXPECT_EQ(send(empty).result, SyncResult::UNAUTHORIZED);
  const auto lines = lastHeadLines();
  for (const char* line :
       {"X-PAMUX-service-id:", "X-PAMUX-service-key:", "X-PAMUX-consumer-key:",
        "X-PAMUX-access-token:", "Content-Type: application/tesslet", "Expect:", "X-Trace: t-1"}) {
    EXPECT_TRUE(hasLine(lines, line)) << line;
  }
  // The first loop proves that the library's own lines are present, but a second line with the
  // configured value could still stand beside them. This loop rules that out by searching every
  // line for the three configured values.
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("replaced"), std::string::npos) << line;
    EXPECT_EQ(line.find("text/plain"), std::string::npos) << line;
    EXPECT_EQ(line.find("100-continue"), std::string::npos) << line;
  }
}

TEST_F(AuthenticatedHttpTest, RefreshedCookieTravelsWithTheNextRequest) {
  auto& service = startService(tesslet_test::rawCapture());
  // Makes the refreshed cookie a valid credential for user A. Otherwise the service would not know
  // "fresh-auth", and the later requests that expect OK would be refused.
  service.addUser("TALVO_COOKIE", "fresh-auth", kUserA);
  const auto auth = cookie();
  // The two cookies arrive in separate Set-Cookie headers of one reply, and both must be taken:
  // the request after this one carries fresh-auth and fresh-session together.
  service.setExtraReplyHeaders({{"Set-Cookie", "ZUD_AUT=fresh-auth; Path=/"},
                                {"Set-Cookie", "ZUD_SES=fresh-session; Path=/"}});
  EXPECT_EQ(send(auth).result, SyncResult::OK);
  EXPECT_TRUE(hasLine(lastHeadLines(), "Cookie: ZUD_AUT=cookie-auth-1; ZUD_SES=cookie-session-1"));

  // An empty 200 refreshes nothing; a 200 that does not decode still does.
  service.setExtraReplyHeaders({{"Set-Cookie", "ZUD_SES=from-empty; Path=/"}});
  service.setFault(Fault::EMPTY_OK);
  EXPECT_EQ(send(auth).result, SyncResult::SYNC_FAILED);
  // This head belongs to the request that got the empty reply, so it shows the cookies taken from
  // the reply before it.
  EXPECT_TRUE(hasLine(lastHeadLines(), "Cookie: ZUD_AUT=fresh-auth; ZUD_SES=fresh-session"));
  service.setExtraReplyHeaders({{"set-cookie", "ZUD_SES=lower-case; Path=/"}});
  service.setFault(Fault::NONE);
  EXPECT_EQ(send(auth).result, SyncResult::OK);
  service.setExtraReplyHeaders({{"Set-Cookie", "ZUD_SES=from-garbage; Path=/"}});
  service.setFault(Fault::GARBAGE);
  EXPECT_EQ(send(auth).result, SyncResult::SYNC_FAILED);
  service.setFault(Fault::NONE);
  // Without extra headers the last reply changes no cookie, and the final request depends only on
  // what the garbage reply left behind.
  service.setExtraReplyHeaders({});
  EXPECT_EQ(send(auth).result, SyncResult::OK);
  // ZUD_SES comes from the reply whose body could not be decoded, so cookies are taken even when
  // the exchange ends as SYNC_FAILED. ZUD_AUT is still fresh-auth because the later replies set
  // only ZUD_SES.
  EXPECT_TRUE(hasLine(lastHeadLines(), "Cookie: ZUD_AUT=fresh-auth; ZUD_SES=from-garbage"));
}

TEST_F(AuthenticatedHttpTest, RegistrationGivesNumbersOwnersAndRefusals) {
  auto& service = startService();
  service.withModel([](auto& model) {
    // Fixes the first number to be handed out, so the test can compare exact values: the first
    // client gets 0x1000000 and the second 0x1000001.
    model.setNextClientNumber(kWorkspace, 0x1000000);
    return 0;
  });
  const UUID first(11, 1);
  const UUID second(11, 2);
  const RegistrationReply a = registerClient(oauth(), first);
  EXPECT_EQ(a.result, ClientResult::OK);
  EXPECT_EQ(a.clientNum, 0x1000000);
  // The owner is the user behind the OAuth token. The cookie used further down belongs to the same
  // user, which is why that registration of the same client is allowed.
  EXPECT_EQ(a.userUuid, UUID(kUserA.data()));
  EXPECT_EQ(registerClient(pamux(), second).clientNum, 0x1000001);
  // The same client again, by the same user through another kind: its number.
  const RegistrationReply again = registerClient(cookie(), first);
  EXPECT_EQ(again.result, ClientResult::OK);
  // A client is recognised by its UUID, so registering it again returns the number it already has
  // instead of 0x1000002.
  EXPECT_EQ(again.clientNum, 0x1000000);
  // Another user's client.
  EXPECT_EQ(registerClient(cookie(tesslet_test::kCookieAuthB), first).result,
            ClientResult::OWNER_NOT_MATCHED);
  // A workspace that refuses sync agents.
  service.withModel([](auto& model) {
    model.setRegistrationResult("ws-closed", 0);
    return 0;
  });
  EXPECT_EQ(registerClient(oauth(), UUID(11, 3), "ws-closed").result,
            ClientResult::INVALID_SYNC_AGENT);
  // OWNER_NOT_MATCHED and INVALID_SYNC_AGENT are answers to the registration, given after the
  // credentials were accepted, so they must not reach the authentication callback.
  EXPECT_EQ(failures_.calls, 0);
  EXPECT_EQ(logText().find("AuthenticatedHttp"), std::string::npos);  // success logs nothing
  const auto created = service.lastCreateRequest();
  // Stops the test here when no request was recorded, since the next lines dereference it.
  ASSERT_TRUE(created);
  EXPECT_EQ(created->syncType, 2);
  EXPECT_EQ(created->systemInfo, system_info::getSystemInfoAsJsonString());
}

TEST_F(AuthenticatedHttpTest, NegativeClientNumberIsAFailedRegistration) {
  auto& service = startService();
  service.withModel([](auto& model) {
    model.setNextClientNumber(kWorkspace, -5);
    return 0;
  });
  const RegistrationReply reply = registerClient(oauth(), UUID(12, 1));
  EXPECT_EQ(reply.result, ClientResult::NETWORK_ERROR);
  // A failed registration must not hand out the rejected -5 or an owner: the reply keeps the
  // unregistered number and the empty UUID.
  EXPECT_EQ(reply.clientNum, Protocol::UNREGISTERED_CLIENT_NUM);
  EXPECT_EQ(reply.userUuid, UUID::createEmptyUuid());
  EXPECT_EQ(logCount("registration answered with the negative client number -5"), 1);
  // Read without the network, an INT32_MIN number is refused the same way.
  RequestResult exchange;
  exchange.result = SyncResult::OK;
  exchange.reply = std::make_shared<ClientCreateReply>(INT32_MIN, 1, 0, UUID(1, 1));
  EXPECT_EQ(readRegistrationReply(exchange).result, ClientResult::NETWORK_ERROR);
  // Zero is the lower bound of the accepted numbers: 0 registers, while -5 and INT32_MIN are
  // refused.
  exchange.reply = std::make_shared<ClientCreateReply>(0, 1, 0, UUID(1, 1));
  EXPECT_EQ(readRegistrationReply(exchange).result, ClientResult::OK);
}

TEST_F(AuthenticatedHttpTest, RefusedCredentialsReachTheFailureCallbackOnce) {
  auto& service = startService();
  // Each case spoils one credential. For PAMUX the results differ by what was wrong: an unknown
  // token gives INVALID_ACCESS_TOKEN, a wrong service key INVALID_SERVICE_ID_OR_KEY.
  const struct {
    std::shared_ptr<BaseAuthentication> auth;
    AuthenticationResult result;
  } cases[] = {
      {pamux("unknown-token"), AuthenticationResult::INVALID_ACCESS_TOKEN},
      {pamux(tesslet_test::kPamuxToken, "wrong-key"),
       AuthenticationResult::INVALID_SERVICE_ID_OR_KEY},
      {cookie("unknown-cookie"), AuthenticationResult::INVALID_ACCESS_TOKEN},
      {oauth("unknown-token"), AuthenticationResult::INVALID_ACCESS_TOKEN},
  };
  int expectedCalls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.auth->getAuthType());
    const RegistrationReply reply = registerClient(c.auth, UUID());
    // The callback has run by the time the caller sees the result.
    EXPECT_EQ(failures_.calls, ++expectedCalls);
    EXPECT_EQ(failures_.last, static_cast<int>(c.result));
    EXPECT_EQ(reply.result, ClientResult::NETWORK_ERROR);
  }
  EXPECT_EQ(send(oauth("unknown-token")).result, SyncResult::UNAUTHORIZED);
  // Four refusals in the loop and the one just above make five lines.
  EXPECT_EQ(logCount("HTTP request has failed due to authention error. status code : 401."), 5);
  // Anonymous refusals read as unknown; its callback is silent.
  service.setFault(Fault::UNAUTHORIZED);
  EXPECT_EQ(send(anonymous()).result, SyncResult::UNAUTHORIZED);
  // Still the five calls from before: the anonymous refusal added none, although the caller was
  // told UNAUTHORIZED.
  EXPECT_EQ(failures_.calls, 5);
}

TEST_F(AuthenticatedHttpTest, FailedExchangesAreSyncFailedWithTheirLines) {
  auto& service = startService();
  const struct {
    Fault fault;
    const char* line;  // nullptr: no line at all
  } cases[] = {
      {Fault::REDIRECT, "Http request failed. status code : 302. "},
      {Fault::INTERNAL_ERROR,
       "Internal Server error occured in Authentication Server. status code : 500. "},
      {Fault::UNAVAILABLE, "Http request failed. status code : 503. "},
      {Fault::EMPTY_OK, nullptr},
      {Fault::GARBAGE, "Failed to parse response from server. "},
  };
  // The expected line for this case reports status 302 itself. Had the redirect been followed, the
  // exchange would have ended with the outcome at the new location instead.
  service.setRedirectLocation("http://127.0.0.1:1/elsewhere");
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    // A new capture for each case keeps the lines of earlier faults out of the checks, above all
    // the one that expects no line at all.
    tesslet_test::LogCapture capture;
    service.setFault(c.fault);
    const RequestResult result = send(oauth());
    EXPECT_EQ(result.result, SyncResult::SYNC_FAILED);
    EXPECT_FALSE(result.reply);
    const auto lines = capture.logLines();
    if (c.line == nullptr) {
      EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
      continue;
    }
    // The message contains line breaks of its own, so it is searched in the text of the whole file
    // and not line by line.
    const std::string text = tesslet_test::readFile(capture.logFile());
    EXPECT_NE(text.find(std::string("[-2147483648] ") + c.line + "url : "), std::string::npos)
        << text;
    // The header name is logged but its value is masked, which keeps the OAuth token out of the
    // failure report.
    EXPECT_NE(text.find("path : clients/create\r\nheaders\r\n\tAuthorization : ********\r\n"
                        "response code : "),
              std::string::npos)
        << text;
    // For a reply that cannot be decoded the line says "N/A" in place of the body; the other
    // faults need only the "body : " label.
    EXPECT_NE(text.find(c.fault == Fault::GARBAGE ? "body : N/A" : "body : "), std::string::npos);
  }
  // A well-formed reply of another kind fails the exchange, and so the registration.
  service.setFault(Fault::WRONG_KIND);
  const RequestResult wrongKind = send(oauth());
  EXPECT_EQ(wrongKind.result, SyncResult::SYNC_FAILED);
  EXPECT_FALSE(wrongKind.reply);
  EXPECT_EQ(registerClient(oauth(), UUID()).result, ClientResult::NETWORK_ERROR);
  // One line for send() and one for registerClient(), since both exchanges ran under the same
  // fault.
  EXPECT_EQ(logCount("Unexpected reply ClientActivateReply to ClientCreateRequest. url : "), 2);
  // Read without the network, the registration refuses another kind itself.
  RequestResult exchange;
  exchange.result = SyncResult::OK;
  // Marks the exchange as OK but gives it a reply of another type, a combination the HTTP layer
  // refuses above. It shows that readRegistrationReply() checks the type itself before reading a
  // client number from it.
  exchange.reply = std::make_shared<ClientActivateReply>(1, 1);
  EXPECT_EQ(readRegistrationReply(exchange).result, ClientResult::NETWORK_ERROR);
  EXPECT_EQ(logCount("registration answered with ClientActivateReply instead of ClientCreateReply"),
            1);
}

TEST_F(AuthenticatedHttpTest, ACutOffOrOversizedReplyIsNoReplyEvenWhenItsFrameIsWhole) {
  auto& service = startService(tesslet_test::rawCapture());
  constexpr std::size_t kLimit = 1 << 20;
  ASSERT_TRUE(Config::setMaxReplySize(static_cast<int>(kLimit)));
  // A whole registration reply; bytes after a frame's body are ignored, so
  // padding makes a reply of any size around it.
  const std::vector<char> frame = ClientCreateReply(7, 1, 0, UUID(kUserA.data())).pack();
  const std::string reply(frame.begin(), frame.end());
  const auto padded = [&](std::size_t size) { return reply + std::string(size - reply.size(), 0); };
  const struct {
    const char* name;
    std::string body;
    Delivery delivery;
    SyncResult result;
  } cases[] = {
      {"whole", reply, Delivery::WHOLE, SyncResult::OK},
      {"chunked", reply, Delivery::CHUNKED, SyncResult::OK},
      {"closed before its declared length", reply, Delivery::SHORT_BODY, SyncResult::SYNC_FAILED},
      {"reset after the frame", reply, Delivery::RESET, SyncResult::SYNC_FAILED},
      {"as long as the limit", padded(kLimit), Delivery::WHOLE, SyncResult::OK},
      {"a byte past the limit", padded(kLimit + 1), Delivery::WHOLE, SyncResult::SYNC_FAILED},
      {"a byte past the limit, chunked", padded(kLimit + 1), Delivery::CHUNKED,
       SyncResult::SYNC_FAILED},
      {"endless", reply, Delivery::ENDLESS, SyncResult::SYNC_FAILED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.setCannedReply(c.body);
    service.setDelivery(c.delivery);
    const int failedBefore = logCount("[-2147483648] Http request failed. status code : 0. url : ");
    const RequestResult result = send(oauth());
    EXPECT_EQ(result.result, c.result);
    EXPECT_EQ(static_cast<bool>(result.reply), c.result == SyncResult::OK);
    EXPECT_EQ(logCount("[-2147483648] Http request failed. status code : 0. url : ") - failedBefore,
              c.result == SyncResult::OK ? 0 : 1);
  }
}

TEST_F(AuthenticatedHttpTest, ClosedPortIsSyncFailedWithStatusZero) {
  Config::setServerUrl("http://127.0.0.1:" + std::to_string(tesslet_sync_service::closedPort()),
                       "wss://127.0.0.1:1");
  EXPECT_EQ(send(oauth()).result, SyncResult::SYNC_FAILED);
  EXPECT_EQ(logCount("Failed to send http request"), 1);
  // Status 0 means that no HTTP reply arrived. The failure gives two lines: one for the send that
  // failed and this one for the result.
  EXPECT_EQ(logCount("[-2147483648] Http request failed. status code : 0. url : "), 1);
}

TEST_F(AuthenticatedHttpTest, SilentServiceTimesOut) {
  auto& service = startService();
  service.setFault(Fault::NO_ANSWER);
  // The steady clock is unaffected by changes to the system time, which could otherwise distort
  // the measured wait.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(send(oauth(), 1500).result, SyncResult::TIMEOUT);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The request asks for 1500 ms. The lower bound allows 100 ms of timer tolerance and proves that
  // the exchange really waited; the loose upper bound leaves room for a slow machine.
  EXPECT_GE(elapsed, std::chrono::milliseconds(1400));
  EXPECT_LT(elapsed, std::chrono::seconds(10));
  EXPECT_EQ(logCount("[-2147483648] HTTP request timed out"), 1);
  EXPECT_EQ(logCount("Failed to send http request"), 1);
}

TEST_F(AuthenticatedHttpTest, NoCredentialReachesTheLogEvenAtTrace) {
  auto& service = startService();
  Config::setLogLevel(Config::LogLevel::trace);
  const std::vector<std::shared_ptr<BaseAuthentication>> auths = {pamux(), cookie(), oauth()};
  // Runs every kind through success, refusal, server failures and an undecodable reply, because
  // each path logs different lines: 5 faults times 3 kinds make 15 exchanges.
  for (Fault fault : {Fault::NONE, Fault::UNAUTHORIZED, Fault::INTERNAL_ERROR, Fault::UNAVAILABLE,
                      Fault::GARBAGE}) {
    service.setFault(fault);
    for (const auto& auth : auths) send(auth);
  }
  service.setFault(Fault::NONE);
  send(pamux("unknown-pamux-token"));
  send(cookie("unknown-cookie-value"));
  // Searches both files of the capture, as a credential in either one would be a leak.
  const std::string text = logText() + tesslet_test::readFile(capture_.veskFile());
  // These two checks come first for a reason: on an empty log, or one without trace lines, the
  // search for secrets below would succeed without proving anything.
  EXPECT_NE(text.find("********"), std::string::npos);
  EXPECT_NE(text.find("encoded ClientCreateRequest"), std::string::npos);  // trace lines were on
  for (const char* secret :
       {tesslet_test::kPamuxServiceKey, tesslet_test::kPamuxConsumerKey, tesslet_test::kPamuxToken,
        tesslet_test::kCookieAuth, tesslet_test::kCookieSession, tesslet_test::kOAuthToken,
        "unknown-pamux-token", "unknown-cookie-value"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

TEST_F(AuthenticatedHttpTest, CredentialWithALineBreakIsNeverSent) {
  startService(tesslet_test::rawCapture());
  // Covers a carriage return with line feed, a lone line feed and a NUL byte. The explicit length
  // 17 is 3 for "tok", 1 for the NUL and 13 for the rest; without it the string would end at the
  // NUL.
  const struct {
    std::shared_ptr<BaseAuthentication> auth;
  } cases[] = {
      {oauth("tok\r\nX-Injected: 1")},
      {cookie("aut\nX-Injected: 1")},
      {pamux(std::string("tok\0X-Injected: 1", 17))},
  };
  for (const auto& c : cases) EXPECT_EQ(send(c.auth).result, SyncResult::SYNC_FAILED);
  // The refusal must come before anything is sent, so the service has not seen even a partial
  // request.
  EXPECT_EQ(service_->requestCount(), 0u);
  EXPECT_EQ(logCount("Refused the request header"), 3);
  // The log may say that a header was refused, but must not repeat the refused value.
  EXPECT_EQ(logText().find("X-Injected"), std::string::npos);
}

TEST_F(AuthenticatedHttpTest, OneAuthenticationServesTwoWorkspacesApart) {
  auto& service = startService();
  const auto shared = oauth();
  shared->setWorkspaceKey("ws-other");  // not what the requests use
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Even threads use ws-a and odd ones ws-b: two threads of five registrations each give 10
      // clients per workspace and 20 successes in all.
      const std::string workspace = t % 2 == 0 ? "ws-a" : "ws-b";
      for (int i = 0; i < 5; ++i) {
        // UUID(t, i) differs for every thread and step, so no two registrations merge into one
        // client and the counts stay exact.
        if (registerClient(shared, UUID(t, i), workspace).result == ClientResult::OK) ++ok;
      }
    });
  }
  // The threads hold references to locals of this test, so they must all be joined before `ok` is
  // read and before the locals go out of scope.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(ok, 20);
  service.withModel([](auto& model) {
    EXPECT_EQ(model.clientCount("ws-a"), 10u);
    EXPECT_EQ(model.clientCount("ws-b"), 10u);
    EXPECT_EQ(model.clientCount("ws-other"), 0u);
    // UUID(0, 4) was registered by thread 0, hence in ws-a; finding it in ws-b as well would mean
    // that requests had mixed up their workspaces.
    EXPECT_TRUE(model.findClient("ws-a", UUID(0, 4).getBytes()));
    EXPECT_FALSE(model.findClient("ws-b", UUID(0, 4).getBytes()));
    return 0;
  });
}

TEST_F(AuthenticatedHttpTest, RegistrationWorksOverTlsWithTheTrustedCa) {
  tesslet_test::CertificateFiles pki;
  SyncServiceOptions options;
  options.tlsCertFile = pki.serverCertFile();
  options.tlsKeyFile = pki.serverKeyFile();
  startService(options);
  // The server certificate comes from the test's own CA, so the client has to be told about that
  // CA before it can connect.
  ASSERT_TRUE(Config::setTrustedCaFile(pki.caFile()));
  EXPECT_EQ(registerClient(oauth(), UUID(13, 1)).result, ClientResult::OK);
  ASSERT_TRUE(Config::setTrustedCaFile(""));
  // Same server and same credentials as before; only the CA setting has changed. The certificate
  // is now expected to be rejected, which the registration reports as NETWORK_ERROR.
  EXPECT_EQ(registerClient(oauth(), UUID(13, 2)).result, ClientResult::NETWORK_ERROR);
}

TEST_F(AuthenticatedHttpTest, IndependentDecoderReadsTheRegistrationRequest) {
  ASSERT_STRNE(TESSLET_SYSTEM_PYTHON, "") << "python3 with msgpack (python3-msgpack) is needed";
  startService();
  // All sixteen bytes differ, so a swapped half or a wrong byte order would show in the decoded
  // UUID.
  const UUID client(0x0102030405060708LL, 0x1112131415161718LL);
  ASSERT_EQ(registerClient(oauth(), client).result, ClientResult::OK);
  const std::string frameFile = capture_.dir().file("request.bin");
  const std::string scriptFile = capture_.dir().file("decode.py");
  {
    // Both streams are temporaries that close at the end of their statement, so the files are
    // completely written before the script opens them. Binary mode keeps the frame's bytes
    // unchanged.
    std::ofstream(frameFile, std::ios::binary) << service_->requests().back().body;
    // The script reads a big-endian header of two 16-bit and two 32-bit integers, 2 + 2 + 4 + 4 =
    // 12 bytes, then unpacks the MessagePack objects from the `length` bytes behind it. raw=True
    // leaves strings as bytes, so the UUID can be printed as hex.
    std::ofstream(scriptFile) << R"(import json, struct, sys
import msgpack
data = open(sys.argv[1], 'rb').read()
version, kind, number, length = struct.unpack('>hhii', data[:12])
objects = list(msgpack.Unpacker(__import__('io').BytesIO(data[12:12 + length]), raw=True))
print(json.dumps({'version': version, 'type': kind, 'clientNum': number, 'length': length,
                  'size': len(data), 'objects': len(objects), 'uuid': objects[0].hex(),
                  'syncType': objects[1], 'systemInfo': objects[2].decode('utf-8')}))
)";
  }
  // The error output is merged into the pipe, so a Python traceback appears in the message when
  // the exit status check fails.
  const std::string command =
      std::string(TESSLET_SYSTEM_PYTHON) + " " + scriptFile + " " + frameFile + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  // pclose() waits for the script to end and returns its status; the output is parsed only if that
  // is 0.
  ASSERT_EQ(::pclose(pipe), 0) << output;

  const JsonObject decoded = JsonParser::parseObject(output);
  EXPECT_EQ(decoded.getInt("version"), 1);
  EXPECT_EQ(decoded.getInt("type"), 101);
  EXPECT_EQ(decoded.getInt("clientNum"), INT32_MIN);
  // The header's length counts only the body, so adding the 12 header bytes must give the whole
  // frame, with nothing left over.
  EXPECT_EQ(decoded.getInt("length") + 12, decoded.getInt("size"));
  EXPECT_EQ(decoded.getInt("objects"), 3);
  EXPECT_EQ(decoded.getString("uuid"), client.toString());
  EXPECT_EQ(decoded.getInt("syncType"), 2);
  EXPECT_EQ(decoded.getString("systemInfo"), system_info::getSystemInfoAsJsonString());
  // The system information is itself JSON text carried as one string, so it needs a second parse.
  const JsonObject info = JsonParser::parseObject(decoded.getString("systemInfo"));
  for (const char* member :
       {"os_name", "os_version", "os_arch", "user_country", "user_language", "tesslet_library",
        "tesslet_library_version", "tesslet_protocol_version"}) {
    EXPECT_TRUE(info.hasElement(member)) << member;
  }
}

}  // namespace
}  // namespace tesslet
