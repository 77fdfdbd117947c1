// HttpClient over real sockets: the request headers exactly as they leave
// (raw capture), the reply's status, body and headers, refused header
// values, redirects that are not followed, time-outs, a closed port, and TLS
// verification against a throw-away CA.
#include "client/HttpClient.h"

#include <gtest/gtest.h>
#include <tesslet/Config.h>
#include <tesslet/TessletException.h>

#include <curl/curl.h>

#include <chrono>
#include <fstream>
#include <string>

#include "core/ExtendedConfig.h"
#include "support/SyncServiceFixture.h"
#include "support/CertificateFiles.h"

namespace tesslet::network {
namespace {

using tesslet_sync_service::Fault;
using tesslet_sync_service::SyncService;
using tesslet_sync_service::SyncServiceOptions;
using tesslet_test::hasLine;

class HttpClientTest : public tesslet_test::SyncServiceFixture {
 protected:
  // A POST of body to the service's create path with the given client.
  HttpResponse postTo(HttpClient& client, const std::string& body = "frame") {
    // The default body "frame" is 5 bytes long, which is where the Content-Length of 5 and the
    // "size : 5" in the log checks come from.
    client.setUrl(service_->baseUrl() + "/v1/workspaces/ws/requests/clients/create");
    return client.post(body);
  }
};

TEST(HttpClientSettingsTest, DefaultsAndAddressChecks) {
  HttpClient client;
  EXPECT_EQ(client.getTimeout(), 10000);
  client.setTimeout(250);
  EXPECT_EQ(client.getTimeout(), 250);
  // Turns the outcome into text, so that a call that does not throw fails with a readable
  // difference. An exception of another type is not caught and fails the test by itself.
  const auto message = [](auto call) {
    try {
      call();
    } catch (const IllegalArgumentException& error) {
      return std::string(error.what());
    }
    return std::string("no exception");
  };
  EXPECT_EQ(message([&] { client.setUrl(std::string()); }), "Url cannot be empty");
  // The cast picks the const char* overload, whose message also speaks of null; the std::string
  // overload cannot receive a null and words it differently.
  EXPECT_EQ(message([&] { client.setUrl(static_cast<const char*>(nullptr)); }),
            "Url cannot be null or empty");
  EXPECT_EQ(message([&] { client.setUrl(""); }), "Url cannot be null or empty");
}

TEST_F(HttpClientTest, HeadersLeaveAsTheRulesSay) {
  startService(tesslet_test::rawCapture());
  // Two of these names clash with headers the client sets itself, one of them in another letter
  // case, and must lose. Only X-Extra is new and goes out.
  ExtendedConfig::setAdditionalHeaders(
      {{"content-type", "text/evil"}, {"Expect", "100-continue"}, {"X-Extra", "extra"}});
  HttpClient client;
  client.setContentType("application/tesslet");
  client.addHeader("X-One", "first");
  client.addHeader("x-one", "second");  // the first value of a name stays
  client.addHeader(std::string("X-Empty"), std::string());
  client.addHeaders(Headers{{"X-Two", "2"}, {"X-ONE", "third"}});
  const HttpResponse response = postTo(client);
  // The 400 comes from the service, so the request did arrive and its captured header lines can be
  // examined.
  ASSERT_EQ(response.getStatusCode(), 400) << response.getBody();  // "frame" is no frame

  const auto requests = service_->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& lines = requests[0].headLines;
  // Asks the libcurl in use at run time for its version, so the expected User-Agent follows the
  // installed library.
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  EXPECT_TRUE(hasLine(lines, "Content-Type: application/tesslet"));
  EXPECT_TRUE(hasLine(lines, "Expect:"));
  EXPECT_TRUE(hasLine(lines, "X-One: first"));
  // libcurl drops a custom header written as "Name:" with nothing after it and sends an empty one
  // only if it is written as "Name;", so an empty value needs handling of its own to get here.
  EXPECT_TRUE(hasLine(lines, "X-Empty:"));
  EXPECT_TRUE(hasLine(lines, "X-Two: 2"));
  EXPECT_TRUE(hasLine(lines, "X-Extra: extra"));
  EXPECT_TRUE(hasLine(lines, std::string("User-Agent: curl/") + info->version));
  EXPECT_TRUE(hasLine(lines, "Content-Length: 5"));
  // Finding the winning values is not enough, since a losing one could have been sent as a second
  // line. No line at all may hold any of them.
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("second"), std::string::npos) << line;
    EXPECT_EQ(line.find("third"), std::string::npos) << line;
    EXPECT_EQ(line.find("text/evil"), std::string::npos) << line;
    EXPECT_EQ(line.find("100-continue"), std::string::npos) << line;
  }
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, "frame");
}

TEST_F(HttpClientTest, ReplyCarriesStatusBodyAndHeadersWithSetCookieLinesJoined) {
  auto& service = startService(tesslet_test::rawCapture());
  service.setFault(Fault::GARBAGE);
  service.setExtraReplyHeaders({{"Set-Cookie", "ZUD_AUT=n1; Path=/"},
                                {"Set-Cookie", "ZUD_SES=n2; Path=/"},
                                {"X-Reply", "r1"},
                                {"X-Reply", "r2"}});
  HttpClient client;
  // The body begins with a NUL byte. The length of 8 is needed to build the string, and the client
  // must pass the size on as well, or the body would end up empty.
  const HttpResponse response = postTo(client, std::string("\0\1binary", 8));
  EXPECT_EQ(response.getStatusCode(), 200);
  EXPECT_EQ(response.getBody(), "this is not a frame");
  // Repeated Set-Cookie lines are joined with "; " in the order they arrived, while for any other
  // repeated name the last line wins, as X-Reply shows.
  EXPECT_EQ(response.getHeader("Set-Cookie"), "ZUD_AUT=n1; Path=/; ZUD_SES=n2; Path=/");
  EXPECT_EQ(response.getHeader("X-Reply"), "r2");
  EXPECT_EQ(response.getHeader("set-cookie"), "");  // names are compared exactly
  EXPECT_EQ(response.getHeader("X-Absent"), "");
  EXPECT_EQ(service.requests().at(0).body, std::string("\0\1binary", 8));
}

TEST_F(HttpClientTest, HeaderValuesWithLineBreaksOrNulAreRefusedAndNothingIsSent) {
  startService(tesslet_test::rawCapture());
  // Three bad values and one bad name. The explicit length of 18 keeps the text behind the NUL in
  // the string; without it the value would be a plain "a" and pass.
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
    // Status 0 stands for a request that never got an answer; here it was refused before anything
    // was sent.
    EXPECT_EQ(postTo(client).getStatusCode(), 0);
  }
  // Configured additional headers go through the same check.
  ExtendedConfig::setAdditionalHeaders({{"X-Bad", "b\r\nX-Evil: injected"}});
  HttpClient client;
  EXPECT_EQ(postTo(client).getStatusCode(), 0);

  EXPECT_EQ(service_->requestCount(), 0u);
  // Four is the three bad values of the loop plus the configured header. The bad name is counted
  // by its own message, which leaves the name out, since printing it would put its line break into
  // the log.
  EXPECT_EQ(logCount("Refused the request header X-Bad: its value holds CR, LF or NUL"), 4);
  EXPECT_EQ(logCount("Refused a request header whose name holds CR, LF or NUL"), 1);
  EXPECT_EQ(logText().find("injected"), std::string::npos);
}

TEST_F(HttpClientTest, RedirectsAreNotFollowed) {
  SyncService target(tesslet_test::rawCapture());
  target.start();
  auto& service = startService();
  service.setFault(Fault::REDIRECT);
  service.setRedirectLocation(target.baseUrl() + "/v1/workspaces/ws/requests/clients/create");
  HttpClient client;
  // A custom header is what a followed redirect would hand to the other server, so the target's
  // count of 0 matters for more than the status.
  client.addHeader("X-PAMUX-access-token", "secret-token");
  const HttpResponse response = postTo(client);
  EXPECT_EQ(response.getStatusCode(), 302);
  // rfind with position 0 matches only at the start, so this tests that Location begins with the
  // target's address.
  EXPECT_EQ(response.getHeader("Location").rfind(target.baseUrl(), 0), 0u);
  EXPECT_EQ(target.requestCount(), 0u);
  target.stop();
}

TEST_F(HttpClientTest, SilentServiceTimesOutWithinTheLimit) {
  auto& service = startService(tesslet_test::rawCapture());
  service.setFault(Fault::NO_ANSWER);
  HttpClient client;
  client.setTimeout(1000);
  const auto start = std::chrono::steady_clock::now();
  const HttpResponse response = postTo(client);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // A time-out gives -1, distinct from the 0 of a connection that could not be made.
  EXPECT_EQ(response.getStatusCode(), -1);
  EXPECT_GE(elapsed, std::chrono::milliseconds(900));
  // Below the default of 10 seconds, so the 1000 ms set above must have taken effect; the lower
  // bound shows that the client really waited.
  EXPECT_LT(elapsed, std::chrono::seconds(8));
  EXPECT_EQ(logCount("Failed to send http request(size : 5)."), 1);
}

TEST_F(HttpClientTest, ClosedPortGivesStatusZero) {
  const int port = tesslet_sync_service::closedPort();
  HttpClient client;
  client.setUrl("http://127.0.0.1:" + std::to_string(port) + "/v1/workspaces/ws/requests/x");
  EXPECT_EQ(client.post(std::string("frame")).getStatusCode(), 0);
  EXPECT_EQ(logCount("Failed to send http request(size : 5)."), 1);
  // Ends before the message text, which comes from the library and may differ between systems.
  EXPECT_EQ(logCount("status code : 0, msg : "), 1);
}

// TLS against a local server whose certificate a throw-away CA signed.
class HttpClientTlsTest : public HttpClientTest {
 protected:
  // Any HTTP status means that the TLS handshake went through, since the service can only answer
  // after it; 0 means that the connection was given up before that.
  int statusOf(const std::string& host) {
    HttpClient client;
    client.setUrl("https://" + host + ":" + std::to_string(service_->port()) + "/");
    return client.post(std::string("x")).getStatusCode();
  }

  void startTls(const std::string& cert, const std::string& key) {
    SyncServiceOptions options;
    options.tlsCertFile = cert;
    options.tlsKeyFile = key;
    startService(options);
  }

  tesslet_test::CertificateFiles pki_;
};

TEST_F(HttpClientTlsTest, TrustedCaFileIsTrustedBesidesTheSystemStore) {
  startTls(pki_.serverCertFile(), pki_.serverKeyFile());
  ASSERT_TRUE(Config::setTrustedCaFile(pki_.caFile()));
  // One certificate has to cover both the IP address and the host name, as both are verified
  // against it.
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
  // A file without certificates is accepted as a setting, so the refusal shows up only when
  // connecting.
  ASSERT_TRUE(Config::setTrustedCaFile(empty));
  EXPECT_EQ(statusOf("127.0.0.1"), 0);
  // The handshake fails before any HTTP is exchanged, so the service never sees the request.
  EXPECT_EQ(service_->requestCount(), 0u);
  EXPECT_EQ(logCount("Failed to send http request"), 2);
}

TEST_F(HttpClientTlsTest, CertificateForAnotherHostIsRefused) {
  startTls(pki_.otherHostCertFile(), pki_.otherHostKeyFile());
  // The CA is trusted here, which leaves the host name in the certificate as the reason for the
  // refusal.
  ASSERT_TRUE(Config::setTrustedCaFile(pki_.caFile()));
  EXPECT_EQ(statusOf("127.0.0.1"), 0);
  EXPECT_EQ(statusOf("localhost"), 0);
  EXPECT_EQ(service_->requestCount(), 0u);
}

}  // namespace
}  // namespace tesslet::network
