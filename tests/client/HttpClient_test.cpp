// HttpClient over real sockets: the request headers exactly as they leave
// (raw capture), the reply's status, body and headers, refused header
// values, redirects that are not followed, time-outs, a closed port,
// transfers cut off after their status, the maximum reply size, and TLS
// (verification against a throw-away CA, host names against the alternative
// names only, and no version below 1.2 even under a permissive OpenSSL
// policy).
#include "client/HttpClient.h"

#include <gtest/gtest.h>
#include <tesslet/Config.h>
#include <tesslet/TessletException.h>

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/ExtendedConfig.h"
#include "TestCertificates.h"
#include "support/CertificateFiles.h"
#include "support/SyncServiceFixture.h"

// The tests point an HttpClient at a service running in the same process, steer it through its
// faults and delivery modes, and judge the outcome from three sides: the status the client
// returns, the requests the service recorded and the lines logged. Status 0 stands for a transfer
// that gave no usable reply and -1 for a time-out. The TLS tests read 404 as success, because only
// a finished handshake lets the service answer at all. The last test runs itself again in a child
// process, which is why the environment is needed here.
extern char** environ;

namespace tesslet::network {
namespace {

using tesslet_sync_service::Delivery;
using tesslet_sync_service::Fault;
using tesslet_sync_service::SyncService;
using tesslet_sync_service::SyncServiceOptions;
using tesslet_test::hasLine;

// postTo() reads the address from service_, so a test has to call startService() before it; tests
// without a service set their own address.
class HttpClientTest : public tesslet_test::SyncServiceFixture {
 protected:
  // A POST of body to the service's create path with the given client.
  HttpResponse postTo(HttpClient& client, const std::string& body = "frame") {
    // The address is set on each call because the service has one only once started. The default
    // body "frame" is five bytes long, which is where "size : 5" in the expected log lines comes
    // from.
    client.setUrl(service_->baseUrl() + "/v1/workspaces/ws/requests/clients/create");
    return client.post(body);
  }
};

TEST(HttpClientSettingsTest, DefaultsAndAddressChecks) {
  HttpClient client;
  EXPECT_EQ(client.getTimeout(), 10000);
  client.setTimeout(250);
  EXPECT_EQ(client.getTimeout(), 250);
  // Turns the exception into its text, so one comparison checks both that the call threw and what
  // it said. An exception of another type passes through and fails the test.
  const auto message = [](auto call) {
    try {
      call();
    } catch (const IllegalArgumentException& error) {
      return std::string(error.what());
    }
    return std::string("no exception");
  };
  // setUrl() has one overload for std::string and one for a C string, told apart by their
  // messages. The cast and the bare literal below both pick the pointer overload, the only one
  // that can meet a null.
  EXPECT_EQ(message([&] { client.setUrl(std::string()); }), "Url cannot be empty");
  EXPECT_EQ(message([&] { client.setUrl(static_cast<const char*>(nullptr)); }),
            "Url cannot be null or empty");
  EXPECT_EQ(message([&] { client.setUrl(""); }), "Url cannot be null or empty");
}

TEST_F(HttpClientTest, HeadersLeaveAsTheRulesSay) {
  startService(tesslet_test::rawCapture());
  // Two of these configured headers compete with ones the client sends itself, one of them spelled
  // in another case; only X-Extra, which has no rival, may reach the wire.
  ExtendedConfig::setAdditionalHeaders(
      {{"content-type", "text/evil"}, {"Expect", "100-continue"}, {"X-Extra", "extra"}});
  HttpClient client;
  client.setContentType("application/tesslet");
  client.addHeader("X-One", "first");
  client.addHeader("x-one", "second");  // the first value of a name stays
  client.addHeader(std::string("X-Empty"), std::string());
  // X-ONE differs from the earlier X-One in case only, so it counts as the same name and its value
  // is dropped, while X-Two from the same call goes out.
  client.addHeaders(Headers{{"X-Two", "2"}, {"X-ONE", "third"}});
  const HttpResponse response = postTo(client);
  ASSERT_EQ(response.getStatusCode(), 400) << response.getBody();  // "frame" is no frame

  const auto requests = service_->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& lines = requests[0].headLines;
  // Asks the libcurl loaded at run time for its version, so the expected User-Agent holds even
  // when the headers compiled against are of another version.
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  EXPECT_TRUE(hasLine(lines, "Content-Type: application/tesslet"));
  EXPECT_TRUE(hasLine(lines, "Expect:"));
  EXPECT_TRUE(hasLine(lines, "X-One: first"));
  // libcurl takes "Name:" with nothing after it as an order to leave the header out; an empty
  // value is sent only when handed over as "Name;". This line fails if that form is lost.
  EXPECT_TRUE(hasLine(lines, "X-Empty:"));
  EXPECT_TRUE(hasLine(lines, "X-Two: 2"));
  EXPECT_TRUE(hasLine(lines, "X-Extra: extra"));
  EXPECT_TRUE(hasLine(lines, std::string("User-Agent: curl/") + info->version));
  EXPECT_TRUE(hasLine(lines, "Content-Length: 5"));
  // Looks for the losing values rather than their names, so a duplicate is caught under whatever
  // spelling of the name it was sent.
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("second"), std::string::npos) << line;
    EXPECT_EQ(line.find("third"), std::string::npos) << line;
    EXPECT_EQ(line.find("text/evil"), std::string::npos) << line;
    EXPECT_EQ(line.find("100-continue"), std::string::npos) << line;
  }
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, "frame");
}

TEST_F(HttpClientTest, ReplyCarriesStatusBodyAndHeadersWithEveryLineInOrder) {
  auto& service = startService(tesslet_test::rawCapture());
  // This fault answers 200 with text that is no frame. The client must hand it over untouched,
  // since it carries bodies without decoding them.
  service.setFault(Fault::GARBAGE);
  service.setExtraReplyHeaders({{"Set-Cookie", "ZUD_AUT=n1; Path=/"},
                                {"Set-Cookie", "ZUD_SES=n2; Path=/"},
                                {"X-Reply", "r1"},
                                {"X-Reply", "r2"}});
  HttpClient client;
  // The length is given because the body starts with a NUL: 1 + 1 + 6 = 8 bytes. Without it the
  // string would end at once and the test would send an empty body.
  const HttpResponse response = postTo(client, std::string("\0\1binary", 8));
  EXPECT_EQ(response.getStatusCode(), 200);
  EXPECT_EQ(response.getBody(), "this is not a frame");
  // One value per name, the last line winning; every line in order besides.
  EXPECT_EQ(response.getHeader("Set-Cookie"), "ZUD_SES=n2; Path=/");
  EXPECT_EQ(response.getHeader("X-Reply"), "r2");
  EXPECT_EQ(response.getHeader("set-cookie"), "");  // names are compared exactly
  EXPECT_EQ(response.getHeader("X-Absent"), "");
  // The map behind getHeader() keeps one value per name, so the first cookie survives only in the
  // header lines. They are filtered by name because the service's other headers are among them.
  HeaderLines cookies;
  for (const auto& line : response.getHeaderLines()) {
    if (line.first == "Set-Cookie") cookies.push_back(line);
  }
  EXPECT_EQ(cookies, (HeaderLines{{"Set-Cookie", "ZUD_AUT=n1; Path=/"},
                                  {"Set-Cookie", "ZUD_SES=n2; Path=/"}}));
  EXPECT_EQ(service.requests().at(0).body, std::string("\0\1binary", 8));
}

TEST_F(HttpClientTest, ATransferCutOffAfterItsStatusIsNoReply) {
  auto& service = startService(tesslet_test::rawCapture());
  service.setCannedReply("a reply body that is complete in itself");
  // The first two rows are the control: the same body arrives complete both ways. In the last two
  // a status line does arrive, yet the expected status is 0, as a reply whose end is in doubt must
  // not pass for a whole one.
  const struct {
    const char* name;
    Delivery delivery;
    int status;
  } cases[] = {
      {"whole", Delivery::WHOLE, 200},
      {"chunked", Delivery::CHUNKED, 200},
      {"closed before its declared length", Delivery::SHORT_BODY, 0},
      {"reset after the body", Delivery::RESET, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.setDelivery(c.delivery);
    // The log is not emptied between the rows, so each row compares the count before and after its
    // own request.
    const int failedBefore = logCount("Failed to send http request(size : 5).");
    HttpClient client;
    const HttpResponse response = postTo(client);
    EXPECT_EQ(response.getStatusCode(), c.status);
    EXPECT_EQ(response.getBody(), c.status == 200 ? "a reply body that is complete in itself" : "");
    // A failed transfer leaves no headers behind either, although some had been received by then;
    // callers never see half a reply.
    EXPECT_EQ(response.getHeaders().empty(), c.status == 0);
    EXPECT_EQ(logCount("Failed to send http request(size : 5).") - failedBefore,
              c.status == 0 ? 1 : 0);
  }
}

TEST_F(HttpClientTest, RepliesBeyondTheMaximumSizeEndWhereTheyPassIt) {
  auto& service = startService(tesslet_test::rawCapture());
  // 1 << 20 is 1048576, the number the expected log line spells out; change both together.
  constexpr int kLimit = 1 << 20;
  ASSERT_TRUE(Config::setMaxReplySize(kLimit));
  const std::string atLimit(kLimit, 'x');
  // The limit is inclusive: 1048576 bytes pass and 1048577 do not. Both deliveries are tried
  // because a declared length can be judged before the body arrives, while a chunked body has to
  // be counted as it comes.
  const struct {
    const char* name;
    std::string body;
    Delivery delivery;
    int status;
  } cases[] = {
      {"at the limit", atLimit, Delivery::WHOLE, 200},
      {"at the limit, chunked", atLimit, Delivery::CHUNKED, 200},
      {"one byte more: its length alone ends it", atLimit + "x", Delivery::WHOLE, 0},
      {"one byte more, chunked", atLimit + "x", Delivery::CHUNKED, 0},
      // Without the limit this would run into the time-out (status -1).
      {"endless", std::string(4096, 'x'), Delivery::ENDLESS, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.setCannedReply(c.body);
    service.setDelivery(c.delivery);
    const int endedBefore = logCount(
        "Http reply is larger than the maximum reply size (1048576 bytes); the transfer was ended");
    HttpClient client;
    const HttpResponse response = postTo(client);
    EXPECT_EQ(response.getStatusCode(), c.status);
    // An oversized reply yields an empty body, not its first 1048576 bytes.
    EXPECT_EQ(response.getBody().size(), c.status == 200 ? c.body.size() : 0u);
    EXPECT_EQ(logCount("Http reply is larger than the maximum reply size (1048576 bytes); the "
                       "transfer was ended") -
                  endedBefore,
              c.status == 0 ? 1 : 0);
  }
}

TEST_F(HttpClientTest, HeaderValuesWithLineBreaksOrNulAreRefusedAndNothingIsSent) {
  startService(tesslet_test::rawCapture());
  // The third value gets its length, 1 + 1 + 16 = 18, so that the NUL and the text behind it are
  // really part of it. The last row puts the line break into the name instead of the value.
  const struct {
    std::string name;
    std::string value;
  } cases[] = {
      {"X-Bad", "a\r\nX-Evil: injected"},
      {"X-Bad", "a\nX-Evil: injected"},
      {"X-Bad", std::string("a\0X-Evil: injected", 18)},
      {"X-Evil: injected\r\nX-Bad", "a"},
  };
  for (const auto& c : cases) {
    HttpClient client;
    client.addHeader(c.name, c.value);
    EXPECT_EQ(postTo(client).getStatusCode(), 0);
  }
  // Configured additional headers go through the same check.
  ExtendedConfig::setAdditionalHeaders({{"X-Bad", "b\r\nX-Evil: injected"}});
  HttpClient client;
  EXPECT_EQ(postTo(client).getStatusCode(), 0);

  // Status 0 alone could also come from a transfer that failed on its way; the empty request
  // record shows that nothing left the client.
  EXPECT_EQ(service_->requestCount(), 0u);
  // Four refusals: three rows with a bad value and the configured header. The row with a bad name
  // is logged without that name, which would otherwise carry its line break into the log.
  EXPECT_EQ(logCount("Refused the request header X-Bad: its value holds CR, LF or NUL"), 4);
  EXPECT_EQ(logCount("Refused a request header whose name holds CR, LF or NUL"), 1);
  EXPECT_EQ(logText().find("injected"), std::string::npos);
}

TEST_F(HttpClientTest, RedirectsAreNotFollowed) {
  // A second service stands in as the redirect's target, so its own request count tells whether
  // the client went there.
  SyncService target(tesslet_test::rawCapture());
  target.start();
  auto& service = startService();
  service.setFault(Fault::REDIRECT);
  service.setRedirectLocation(target.baseUrl() + "/v1/workspaces/ws/requests/clients/create");
  HttpClient client;
  // libcurl sends custom headers along when it follows a redirect, to another host too, so
  // following this one would hand the token to the target.
  client.addHeader("X-PAMUX-access-token", "secret-token");
  const HttpResponse response = postTo(client);
  EXPECT_EQ(response.getStatusCode(), 302);
  // rfind() with position 0 can match only at the start, so this checks that Location begins with
  // the target's address.
  EXPECT_EQ(response.getHeader("Location").rfind(target.baseUrl(), 0), 0u);
  EXPECT_EQ(target.requestCount(), 0u);
  target.stop();
}

TEST_F(HttpClientTest, SilentServiceTimesOutWithinTheLimit) {
  auto& service = startService(tesslet_test::rawCapture());
  service.setFault(Fault::NO_ANSWER);
  HttpClient client;
  // One second is far below the default of ten. The upper bound of 8 seconds below therefore fails
  // if the setting is ignored, and the lower bound of 900 ms leaves a little room for timer
  // rounding.
  client.setTimeout(1000);
  const auto start = std::chrono::steady_clock::now();
  const HttpResponse response = postTo(client);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // A time-out is told apart from other failures, which give 0 as in the closed port test.
  EXPECT_EQ(response.getStatusCode(), -1);
  EXPECT_GE(elapsed, std::chrono::milliseconds(900));
  EXPECT_LT(elapsed, std::chrono::seconds(8));
  EXPECT_EQ(logCount("Failed to send http request(size : 5)."), 1);
}

TEST_F(HttpClientTest, ClosedPortGivesStatusZero) {
  const int port = tesslet_sync_service::closedPort();
  HttpClient client;
  client.setUrl("http://127.0.0.1:" + std::to_string(port) + "/v1/workspaces/ws/requests/x");
  EXPECT_EQ(client.post(std::string("frame")).getStatusCode(), 0);
  EXPECT_EQ(logCount("Failed to send http request(size : 5)."), 1);
  EXPECT_EQ(logCount("status code : 0, msg : "), 1);
}

// TLS against a local server whose certificate a throw-away CA signed.
class HttpClientTlsTest : public HttpClientTest {
 protected:
  // Gives 404 when the handshake succeeded and the service answered, and 0 when the connection was
  // refused, so one number tells whether the certificate was accepted for this host.
  int statusOf(const std::string& host) {
    HttpClient client;
    client.setUrl("https://" + host + ":" + std::to_string(service_->port()) + "/");
    return client.post(std::string("x")).getStatusCode();
  }

  void startTls(const std::string& cert, const std::string& key, int maxVersion = 0) {
    SyncServiceOptions options;
    options.tlsCertFile = cert;
    options.tlsKeyFile = key;
    options.tlsMaxVersion = maxVersion;
    startService(options);
  }

  // Starts an HTTPS service with a certificate of the test's own CA.
  void startTls(const tesslet_test::KeyAndCertificate& issued) {
    // Each call overwrites the same two files. The unnamed streams close at the end of their
    // statements, so both files are complete before the service loads them.
    const std::string cert = capture_.dir().file("issued.pem");
    const std::string key = capture_.dir().file("issued-key.pem");
    std::ofstream(cert, std::ios::trunc) << issued.certificatePem;
    std::ofstream(key, std::ios::trunc) << issued.privateKeyPem;
    startTls(cert, key);
  }

  tesslet_test::CertificateFiles pki_;
};

TEST_F(HttpClientTlsTest, TrustedCaFileIsTrustedBesidesTheSystemStore) {
  startTls(pki_.serverCertFile(), pki_.serverKeyFile());
  ASSERT_TRUE(Config::setTrustedCaFile(pki_.caFile()));
  EXPECT_EQ(statusOf("127.0.0.1"), 404);  // reached the service: no such address
  EXPECT_EQ(statusOf("localhost"), 404);
  EXPECT_EQ(service_->requestCount(), 2u);
}

TEST_F(HttpClientTlsTest, UnknownCaIsRefused) {
  startTls(pki_.serverCertFile(), pki_.serverKeyFile());
  ASSERT_TRUE(Config::setTrustedCaFile(""));
  EXPECT_EQ(statusOf("127.0.0.1"), 0);
  // A file without certificates trusts nothing more either.
  const std::string empty = capture_.dir().file("empty.pem");
  { std::ofstream(empty) << "no certificates here\n"; }
  // The setter accepts a file that holds no certificate; the refusal shows only when a connection
  // is made.
  ASSERT_TRUE(Config::setTrustedCaFile(empty));
  EXPECT_EQ(statusOf("127.0.0.1"), 0);
  // Verification fails during the handshake, before any HTTP data is sent, so the service records
  // no request.
  EXPECT_EQ(service_->requestCount(), 0u);
  EXPECT_EQ(logCount("Failed to send http request"), 2);
}

TEST_F(HttpClientTlsTest, CertificateForAnotherHostIsRefused) {
  startTls(pki_.otherHostCertFile(), pki_.otherHostKeyFile());
  // The issuing CA is trusted here, which leaves the host name as the only reason for refusal.
  ASSERT_TRUE(Config::setTrustedCaFile(pki_.caFile()));
  EXPECT_EQ(statusOf("127.0.0.1"), 0);
  EXPECT_EQ(statusOf("localhost"), 0);
  EXPECT_EQ(service_->requestCount(), 0u);
}

TEST_F(HttpClientTlsTest, HostNamesAreCheckedAgainstTheAlternativeNamesOnly) {
  const tesslet_test::CertificateAuthority ca;
  const std::string caFile = capture_.dir().file("own-ca.pem");
  ca.writeCertificate(caFile);
  ASSERT_TRUE(Config::setTrustedCaFile(caFile));
  // Host name checks commonly fall back on the common name when a certificate has no alternative
  // names. The first two rows fail if that fallback is active; the last two show that a foreign
  // common name does no harm once an alternative name matches.
  const struct {
    const char* name;
    tesslet_test::KeyAndCertificate certificate;
    const char* host;
    int status;
  } cases[] = {
      {"a DNS name only in the common name", ca.issue("localhost", {}), "localhost", 0},
      {"an address only in the common name", ca.issue("127.0.0.1", {}), "127.0.0.1", 0},
      {"the name among the alternative names, another common name",
       ca.issue("other.invalid", {"DNS:localhost"}), "localhost", 404},
      {"the address among the alternative names, another common name",
       ca.issue("other.invalid", {"IP:127.0.0.1"}), "127.0.0.1", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startTls(c.certificate);
    EXPECT_EQ(statusOf(c.host), c.status);
    // The count belongs to the service just started, so it is 1 in both accepted rows and does not
    // add up to 2.
    EXPECT_EQ(service_->requestCount(), c.status == 0 ? 0u : 1u);
  }
}

// Set in the child process that runs the test below under a permissive
// OpenSSL policy.
constexpr const char* kPermissivePolicyChild = "TESSLET_TEST_PERMISSIVE_TLS_POLICY";

// Runs the current test again in a child process with the extra environment
// entries; true when it passed there. A child that outlives the deadline is
// killed and fails.
bool passesInChild(const std::vector<std::string>& extraEnvironment) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter =
      std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  // execve() wants pointers to non-const characters, hence the casts. The array only borrows the
  // text of filter, which must live until the call.
  std::vector<char*> argv = {const_cast<char*>("/proc/self/exe"), const_cast<char*>(filter.c_str()),
                             nullptr};
  // Both arrays are built before the fork. In a process with several threads the child may make
  // only async-signal-safe calls until it execs, and allocating memory is not one of them.
  std::vector<char*> envp;
  for (char** entry = environ; *entry != nullptr; ++entry) envp.push_back(*entry);
  for (const std::string& entry : extraEnvironment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return false;
  // If execve() returns, it has failed; _exit() then ends the child with 127, which counts as not
  // passed, without running the parent's exit handlers or flushing its buffers a second time.
  if (child == 0) {
    ::execve("/proc/self/exe", argv.data(), envp.data());
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int status = 0;
  // With WNOHANG, waitpid() returns 0 while the child is still running, which leaves room to check
  // the deadline between polls.
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      ADD_FAILURE() << "the child process did not finish in time";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A child ended by a signal has no exit status and counts as failed, even if its checks had
  // passed until then.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// OpenSSL reads its policy once per process, so the permissive one is given
// to a child: a policy that lets every version and cipher through must not
// let HTTPS below TLS 1.2 through.
TEST_F(HttpClientTlsTest, NoVersionBelowOnePointTwoEvenUnderAPermissivePolicy) {
  // The variable splits the test in two: the parent writes the policy, waits for the child's
  // verdict and returns, while the child skips this block and does the TLS checks. Without it each
  // child would start another.
  if (std::getenv(kPermissivePolicyChild) == nullptr) {
    const std::string policy = capture_.dir().file("permissive-openssl.cnf");
    // Security level 0 matters as much as MinProtocol, because OpenSSL 3 refuses TLS 1.0 and 1.1
    // at higher levels. Under a stricter policy the refusals below could come from OpenSSL's
    // settings rather than from the client.
    std::ofstream(policy) << "openssl_conf = tesslet_test\n"
                             "[tesslet_test]\nssl_conf = tesslet_ssl\n"
                             "[tesslet_ssl]\nsystem_default = tesslet_policy\n"
                             "[tesslet_policy]\nMinProtocol = TLSv1\n"
                             "CipherString = DEFAULT@SECLEVEL=0\n";
    EXPECT_TRUE(passesInChild({"OPENSSL_CONF=" + policy, std::string(kPermissivePolicyChild) + "=1"}));
    return;
  }
  ASSERT_TRUE(Config::setTrustedCaFile(pki_.caFile()));
  // The TLS 1.2 row is the control: the same certificate, CA and policy give an answer there, so
  // the 0 in the other rows comes from the version alone.
  const struct {
    const char* name;
    int maxVersion;
    int status;
  } cases[] = {
      {"TLS 1.2", TLS1_2_VERSION, 404},
      {"TLS 1.1", TLS1_1_VERSION, 0},
      {"TLS 1.0", TLS1_VERSION, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startTls(pki_.serverCertFile(), pki_.serverKeyFile(), c.maxVersion);
    EXPECT_EQ(statusOf("127.0.0.1"), c.status);
    EXPECT_EQ(service_->requestCount(), c.status == 0 ? 0u : 1u);
  }
}

}  // namespace
}  // namespace tesslet::network
