// WebSocket against the TLS push endpoint of the test service, over real
// sockets on 127.0.0.1: handshake headers, pings and the close frame; opens
// that cannot succeed, stall or are refused; certificate and host-name
// verification; messages on the network thread; the order of events; close
// while opening or while messages stream in; header values that could forge
// headers; credentials kept out of the log; and process exit with a live
// connection.
#include "client/WebSocket.h"

#include <gtest/gtest.h>

#include <tesslet/Config.h>

#include "PushTestServer.h"
#include "TestCertificates.h"
#include "client/WebSocketEndPoint.h"
#include "core/ExtendedConfig.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tesslet::network {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using tesslet_test::CertificateAuthority;
using tesslet_test::eventually;
using tesslet_test::PushTestServer;

// Records every delegator call and the thread it came on.
class RecordingDelegator : public WebSocketDelegator {
 public:
  // One delegator call as it came in. The status is the one given to onFail and stays 0 for the
  // other kinds. The thread flag is worked out while the call runs, so it tells about the calling
  // thread and not about the test thread that reads the record later.
  struct Call {
    std::string kind;  // "open", "fail", "close" or "message"
    int status = 0;
    std::string text;  // fail: the error text; message: the payload
    bool onNetworkThread = false;
  };

  void onOpen() override { record(Call{"open", 0, "", WebSocketEndPoint::isNetworkThread()}); }
  void onFail(int status, const std::string& message) override {
    record(Call{"fail", status, message, WebSocketEndPoint::isNetworkThread()});
  }
  void onClose() override { record(Call{"close", 0, "", WebSocketEndPoint::isNetworkThread()}); }
  void onMessage(const std::vector<char>& bytes) override {
    // The payload is built from the iterator range, so zero bytes inside it survive. The call is
    // recorded before the hook runs, so a hook that throws or destroys the socket still leaves its
    // message counted. The hook runs without mutex_ held, because record() has released it by
    // then.
    record(Call{"message", 0, std::string(bytes.begin(), bytes.end()),
                WebSocketEndPoint::isNetworkThread()});
    if (afterMessage) afterMessage();
  }

  // Hands out a copy made under the lock, so a test can walk through the list while other threads
  // keep appending. kinds(), callsOf() and waitFor() build on this snapshot and take no lock of
  // their own.
  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const Call& call : calls()) out.push_back(call.kind);
    return out;
  }
  std::vector<Call> callsOf(const std::string& kind) const {
    std::vector<Call> out;
    for (const Call& call : calls()) {
      if (call.kind == kind) out.push_back(call);
    }
    return out;
  }
  // Polls with a fresh snapshot each time and is satisfied by count or more calls of that kind, so
  // later calls of the same kind do not make it fail. The result is false when the calls do not
  // come in time, so callers have to check it before they index into callsOf().
  bool waitFor(const std::string& kind, std::size_t count = 1) const {
    return eventually([&] { return callsOf(kind).size() >= count; });
  }

  // Runs inside onMessage after the call is recorded; set before open.
  std::function<void()> afterMessage;

 private:
  // Calls may come from different threads, so the order in calls_ is the order in which they got
  // the lock. The event-order test relies on this by recording at the end of its slow onOpen.
  void record(Call call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
  }

  mutable std::mutex mutex_;  // guards calls_
  std::vector<Call> calls_;
};

// Orders header names without regard to case. Two names are equal when neither is less than the
// other, as with "X-TESSLET-cuid" and "x-tesslet-CUID". The casts to unsigned char are needed
// because tolower is undefined for negative values other than EOF.
bool lessIgnoringCase(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) <
           std::tolower(static_cast<unsigned char>(y));
  });
}

// A port on 127.0.0.1 that nobody listens on.
int closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, which asks the system to pick a free one when bind
  // runs.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // The order of the conditions matters: bind runs on a valid descriptor, and getsockname reads
  // back the chosen port after bind has set it. The socket never listens and is closed before the
  // port is returned, so a connection attempt there is refused.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// Gives each test a certificate authority, a trusted CA file and a TLS server of its own. The
// server lives in the test process, so a test can compare what the client reported with what the
// server received.
class WebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The config in force is kept so that TearDown can put it back; the CA setting made below
    // would otherwise reach later tests. The certificate file has to be written before its path is
    // handed to Config. A failed assertion here skips the test body, but TearDown still runs.
    saved_ = ExtendedConfig::getConfig();
    ca_.writeCertificate(caFile());
    ASSERT_TRUE(Config::setTrustedCaFile(caFile()));
    const auto certificate = ca_.issueForLocalhost();
    server_ =
        std::make_unique<PushTestServer>(certificate.certificatePem, certificate.privateKeyPem);
  }
  void TearDown() override {
    // The server goes before the config is restored. After a failed SetUp the pointer may still be
    // null, which reset() accepts.
    server_.reset();
    ExtendedConfig::setConfig(saved_);
  }

  std::string caFile() const { return dir_.file("ca.pem"); }

  tesslet_test::TempDir dir_;
  CertificateAuthority ca_;
  std::shared_ptr<Config> saved_;
  std::unique_ptr<PushTestServer> server_;
};

TEST_F(WebSocketTest, HandshakeHeadersPingsAndTheCloseFrame) {
  auto delegator = std::make_shared<RecordingDelegator>();
  WebSocket socket(server_->url(), delegator);
  // This refused ping must not use up a number: the first ping sent after opening is expected to
  // carry "ping1".
  EXPECT_FALSE(socket.ping()) << "not open yet";
  EXPECT_TRUE(socket.addHeader("X-TESSLET-cuid", "first"));
  EXPECT_TRUE(socket.addHeader("X-TESSLET-auth-type", "auth"));
  // A repeated name answers true although its value is dropped, so the result says that the header
  // was acceptable and not that it was stored. The match ignores case, and "first" is what the
  // server must see.
  EXPECT_TRUE(socket.addHeader("x-tesslet-CUID", "second"));  // the same name: the first stays
  EXPECT_TRUE(socket.addHeader("X-TESSLET-apigw-partner", "partner"));
  EXPECT_TRUE(socket.addHeader("X-TESSLET-cuid", "third"));

  ASSERT_TRUE(socket.openAndWait(5000));
  ASSERT_TRUE(delegator->waitFor("open"));
  // Opening again must not start a second connection. The checks on handshakes, on the single
  // "open" and on openedCount() would each show one.
  EXPECT_TRUE(socket.openAndWait(5000)) << "an open socket answers true";

  const auto handshakes = server_->handshakes();
  ASSERT_EQ(handshakes.size(), 1u);
  EXPECT_EQ(handshakes[0].path, "/v1/workspaces/test/connection");
  EXPECT_EQ(handshakes[0].header("X-TESSLET-cuid"), "first");
  EXPECT_EQ(handshakes[0].header("X-TESSLET-auth-type"), "auth");
  EXPECT_EQ(handshakes[0].header("X-TESSLET-apigw-partner"), "partner");
  const auto names = handshakes[0].names();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end(), lessIgnoringCase))
      << "headers go out in name order";
  // Counts the names that equal x-tesslet-cuid apart from case. Three calls used that name in two
  // spellings, and one header may go out.
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [](const std::string& name) {
                            return !lessIgnoringCase(name, "x-tesslet-cuid") &&
                                   !lessIgnoringCase("x-tesslet-cuid", name);
                          }),
            1);

  EXPECT_TRUE(socket.ping());
  EXPECT_TRUE(socket.ping());
  // Pings reach the server some time after ping() returns, so the test waits until both are there
  // before it indexes into the list.
  ASSERT_TRUE(server_->waitFor([&] { return server_->pings().size() == 2; }, milliseconds(10000)));
  EXPECT_EQ(server_->pings()[0].payload, "ping1");
  EXPECT_EQ(server_->pings()[1].payload, "ping2");

  socket.close();
  ASSERT_TRUE(server_->waitFor([&] { return server_->closes().size() == 1; }, milliseconds(10000)));
  EXPECT_EQ(server_->closes()[0].code, 1000);
  EXPECT_EQ(server_->closes()[0].reason, "This connection is closing.");
  EXPECT_FALSE(socket.ping());
  // A closed socket cannot be opened again: this must answer false, and openedCount() at the end
  // must still be 1.
  EXPECT_FALSE(socket.openAndWait(1000));
  // The absence of an event cannot be polled for, so the test allows a late close call 200 ms to
  // turn up before it looks at the list. Other tests here pause for the same reason.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(delegator->kinds(), std::vector<std::string>{"open"})
      << "the close that follows close() reaches no delegator";
  EXPECT_EQ(server_->openedCount(), 1);
}

TEST_F(WebSocketTest, ConnectionsThatCannotBeMadeFailAtOnce) {
  // No connection object: false at once, no delegator call.
  const int port = server_->port();
  // The last URL has a host of 251 letters plus the five characters of ".test", which makes 256.
  // The ws and https URLs name a port where a server really listens, so it is the scheme that must
  // stop them and not a failed connection.
  for (const std::string& url :
       {std::string("not a url"), std::string(""),
        "ws://127.0.0.1:" + std::to_string(port) + "/plain",
        "https://127.0.0.1:" + std::to_string(port) + "/",
        // No host, and one past the 255 bytes a TLS server name takes.
        "wss://:" + std::to_string(port) + "/v1/x",
        "wss://" + std::string(251, 'a') + ".test:" + std::to_string(port) + "/"}) {
    SCOPED_TRACE(url);
    auto delegator = std::make_shared<RecordingDelegator>();
    WebSocket socket(url, delegator);
    const auto start = Clock::now();
    EXPECT_FALSE(socket.openAndWait(5000));
    // Half of the 5000 ms time-out: a result that came from waiting it out would miss this bound.
    EXPECT_LT(Clock::now() - start, milliseconds(2500));
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_TRUE(delegator->calls().empty());
  }
  // A delegator that is gone: nothing to report to, nothing opened.
  {
    // The temporary shared_ptr is the sole owner in this test and ends with this statement. The
    // expected result therefore rests on the socket not keeping its delegator alive, and callers
    // have to hold the delegator themselves.
    WebSocket socket(server_->url(), std::make_shared<RecordingDelegator>());
    // Starts as the opposite of the expected answer, so the check below shows that openAndWait
    // wrote to it. The refused connection further down starts it at false for the same reason.
    bool reported = true;
    EXPECT_FALSE(socket.openAndWait(5000, &reported));
    EXPECT_FALSE(reported) << "the caller learns that no event will come";
    EXPECT_EQ(server_->openedCount(), 0);
  }
  // No TLS context to be had: no connection either.
  {
    WebSocketEndPoint::setTlsContextMaker([] { return nullptr; });
    auto delegator = std::make_shared<RecordingDelegator>();
    WebSocket socket(server_->url(), delegator);
    bool reported = true;
    const bool opened = socket.openAndWait(5000, &reported);
    // The maker is set for the whole endpoint and not for one socket, so it is taken out again
    // before anything is checked and before the next socket opens.
    WebSocketEndPoint::setTlsContextMaker(nullptr);
    EXPECT_FALSE(opened);
    EXPECT_FALSE(reported);
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_TRUE(delegator->calls().empty());
    EXPECT_EQ(server_->openedCount(), 0);
  }
  // Nobody listens: the refusal ends the wait long before the time-out.
  auto delegator = std::make_shared<RecordingDelegator>();
  WebSocket socket("wss://127.0.0.1:" + std::to_string(closedPort()) + "/v1/x", delegator);
  const auto start = Clock::now();
  bool reported = false;
  EXPECT_FALSE(socket.openAndWait(5000, &reported));
  EXPECT_TRUE(reported) << "this outcome reaches the delegator";
  EXPECT_LT(Clock::now() - start, milliseconds(2500));
  ASSERT_TRUE(delegator->waitFor("fail"));
  // The status stays 0 because no HTTP response was received.
  EXPECT_EQ(delegator->callsOf("fail")[0].status, 0);
  EXPECT_EQ(delegator->kinds(), std::vector<std::string>{"fail"});
}

TEST_F(WebSocketTest, AHandshakeThatNeverCompletesFailsWithinTheTimeOut) {
  tesslet_test::StallingListener stalling;
  auto delegator = std::make_shared<RecordingDelegator>();
  WebSocket socket(stalling.url(), delegator);
  const auto start = Clock::now();
  // The wait may end before the failure is delivered, so the delegator is given its own wait
  // before the elapsed time is taken.
  EXPECT_FALSE(socket.openAndWait(800));
  ASSERT_TRUE(delegator->waitFor("fail"));
  // websocketpp alone would wait 5 s for the TLS handshake.
  EXPECT_LT(Clock::now() - start, milliseconds(4000));
  // One accepted connection shows that TCP was through and that the stall came after it, which
  // sets this case apart from a refused port.
  EXPECT_EQ(stalling.acceptedCount(), 1);
  const auto fail = delegator->callsOf("fail")[0];
  EXPECT_EQ(fail.status, 0);
  EXPECT_NE(fail.text.find("timed out"), std::string::npos) << fail.text;
  // The time-out must be reported from outside the network thread, where a slow handler would hold
  // up other connections.
  EXPECT_FALSE(fail.onNetworkThread);
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(delegator->kinds(), std::vector<std::string>{"fail"});
}

TEST_F(WebSocketTest, RefusedHandshakesReportTheirStatus) {
  // The number has to come through as the server sent it, also for 499, which is not a registered
  // HTTP status. The fixture's server is reused, so refuseWith has to run before each open.
  for (int status : {401, 499, 500}) {
    SCOPED_TRACE(status);
    server_->refuseWith(status);
    auto delegator = std::make_shared<RecordingDelegator>();
    WebSocket socket(server_->url(), delegator);
    EXPECT_FALSE(socket.openAndWait(5000));
    ASSERT_TRUE(delegator->waitFor("fail"));
    EXPECT_EQ(delegator->callsOf("fail")[0].status, status);
    EXPECT_EQ(delegator->kinds(), std::vector<std::string>{"fail"});
  }
  EXPECT_EQ(server_->openedCount(), 0);
}

TEST_F(WebSocketTest, ServerCertificatesAreVerified) {
  CertificateAuthority strangers("not trusted here");
  const auto trusted = ca_.issueForLocalhost();
  // Signed by the trusted authority but made out to other names, so the host check alone can
  // reject it. The certificate from the strangers is the reverse: its names fit and its issuer
  // does not.
  const auto otherHost = ca_.issue("other.example", {"DNS:other.example", "IP:10.1.2.3"});
  const auto commonNameOnly = ca_.issue("localhost", {});
  const auto untrusted = strangers.issueForLocalhost();
  // The certificate is held by reference, so the certificates above have to outlive the table. A
  // row that opens leaves the reason unused.
  struct Case {
    const char* name;
    const tesslet_test::KeyAndCertificate& certificate;
    const char* host;
    bool trustOurCa;
    bool opens;
    const char* why;  // part of the failure text
  };
  const Case cases[] = {
      {"trusted, by address", trusted, "127.0.0.1", true, true, ""},
      {"trusted, by name", trusted, "localhost", true, true, ""},
      {"issuer not trusted", untrusted, "127.0.0.1", true, false, "issuer"},
      {"system store alone", trusted, "127.0.0.1", false, false, "issuer"},
      {"another host, by address", otherHost, "127.0.0.1", true, false, "mismatch"},
      {"another host, by name", otherHost, "localhost", true, false, "mismatch"},
      // The host only in the common name, no subject alternative name.
      {"common name only", commonNameOnly, "localhost", true, false, "mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The CA setting is process-wide and has to be in place before the row's socket opens. It is
    // set again for each row because one of them runs without our authority.
    ASSERT_TRUE(Config::setTrustedCaFile(c.trustOurCa ? caFile() : ""));
    // The certificate is fixed when a server is constructed, so each row starts its own server and
    // leaves the fixture's alone.
    PushTestServer server(c.certificate.certificatePem, c.certificate.privateKeyPem);
    auto delegator = std::make_shared<RecordingDelegator>();
    WebSocket socket(server.url("/v1/workspaces/test/connection", c.host), delegator);
    EXPECT_EQ(socket.openAndWait(5000), c.opens);
    if (c.opens) {
      EXPECT_TRUE(delegator->waitFor("open"));
      EXPECT_EQ(server.openedCount(), 1);
    } else {
      ASSERT_TRUE(delegator->waitFor("fail"));
      const auto fail = delegator->callsOf("fail")[0];
      // Verification fails inside the TLS handshake, before any HTTP status exists, so the text is
      // what tells an untrusted issuer from a wrong host.
      EXPECT_EQ(fail.status, 0);
      EXPECT_NE(fail.text.find(c.why), std::string::npos) << fail.text;
      EXPECT_EQ(server.openedCount(), 0);
    }
  }
}

TEST_F(WebSocketTest, MessagesArriveInOrderOnTheNetworkThread) {
  auto delegator = std::make_shared<RecordingDelegator>();
  std::atomic<int> seen{0};
  delegator->afterMessage = [&] {
    // The first message makes the handler throw. It is recorded by then, so all four frames can
    // still be counted. The counter is atomic because the hook runs on the network thread.
    if (seen++ == 0) throw std::runtime_error("the application's handler failed");
  };
  WebSocket socket(server_->url(), delegator);
  ASSERT_TRUE(socket.openAndWait(5000));
  // The length 3 is given explicitly because the first byte is zero, and a plain literal would end
  // there. The empty third frame must still produce a call.
  const std::vector<std::string> frames = {std::string("\x00\x01\xff", 3), "second", "", "fourth"};
  // The client may know that it is open before the server has listed the connection, so the test
  // waits for the server's view before sending to connection 1.
  ASSERT_TRUE(eventually([&] { return !server_->openConnections().empty(); }));
  for (const std::string& frame : frames) ASSERT_TRUE(server_->send(1, frame));
  ASSERT_TRUE(delegator->waitFor("message", frames.size()))
      << "a handler that throws does not end the network thread";
  const auto messages = delegator->callsOf("message");
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(messages[i].text, frames[i]);
    EXPECT_TRUE(messages[i].onNetworkThread);
  }
  for (const auto& call : delegator->callsOf("open")) EXPECT_FALSE(call.onNetworkThread);
}

TEST_F(WebSocketTest, AGarbageFrameEndsTheConnectionNotTheNetworkThread) {
  auto first = std::make_shared<RecordingDelegator>();
  WebSocket broken(server_->url(), first);
  ASSERT_TRUE(broken.openAndWait(5000));
  ASSERT_TRUE(eventually([&] { return server_->openConnections().size() == 1; }));
  // The explicit length of 11 keeps the zero byte and what follows it: four leading bytes and the
  // seven letters of "garbage".
  ASSERT_TRUE(server_->sendRaw(1, std::string("\xff\x7f\x00\x01garbage", 11)));
  ASSERT_TRUE(first->waitFor("close"));
  // The connection had opened before the bad frame came, so its end is reported as a close and not
  // as a failure.
  EXPECT_EQ(first->kinds(), (std::vector<std::string>{"open", "close"}));
  EXPECT_FALSE(broken.ping());

  auto second = std::make_shared<RecordingDelegator>();
  // A second socket that still receives a message shows that the network thread outlived the
  // broken connection. The server numbers connections from 1, so this one is 2.
  WebSocket healthy(server_->url(), second);
  ASSERT_TRUE(healthy.openAndWait(5000));
  ASSERT_TRUE(eventually([&] { return server_->openedCount() == 2; }));
  ASSERT_TRUE(server_->send(2, "still alive"));
  ASSERT_TRUE(second->waitFor("message"));
  EXPECT_EQ(second->callsOf("message")[0].text, "still alive");
}

TEST_F(WebSocketTest, APingFloodGetsOnlyTheLatestPingAnswered) {
  // Every ping used to get a pong of its own, queued however far the writes
  // fell behind the reads: the pongs the server receives count what the
  // client queued.
  constexpr int kPings = 20000;
  std::vector<std::string> payloads;
  for (int i = 1; i <= kPings; ++i) payloads.push_back("p" + std::to_string(i));
  auto delegator = std::make_shared<RecordingDelegator>();
  WebSocket socket(server_->url(), delegator);
  ASSERT_TRUE(socket.openAndWait(5000));
  ASSERT_TRUE(eventually([&] { return server_->openConnections().size() == 1; }));
  ASSERT_TRUE(server_->sendPings(1, payloads));
  // Frames of one connection are read in order, so this message marks the end of the flood: once
  // it is delivered, the pings before it have been read.
  ASSERT_TRUE(server_->send(1, "after the pings"));
  ASSERT_TRUE(delegator->waitFor("message")) << "the client has read every ping";
  ASSERT_TRUE(server_->waitFor(
      [&] {
        const auto pongs = server_->pongs();
        return !pongs.empty() && pongs.back().payload == payloads.back();
      },
      milliseconds(10000)))
      << "the latest ping is answered";
  const std::size_t pongs = server_->pongs().size();
  // With 20000 pings this allows at most 999 pongs, since 1000 times 20 is no longer less than
  // 20000. A client that answers each ping would reach 20000.
  EXPECT_LT(pongs * 20, payloads.size()) << pongs << " pongs";
  EXPECT_TRUE(socket.ping()) << "the connection lives on";
  ASSERT_TRUE(server_->waitFor([&] { return server_->pings().size() == 1; }, milliseconds(10000)));
  EXPECT_EQ(delegator->kinds(), (std::vector<std::string>{"open", "message"}));
}

TEST_F(WebSocketTest, EventsOfAConnectionArriveInOrder) {
  // The server closes each connection as soon as it opens, so the client's
  // close callback comes a few milliseconds after its open callback. onOpen
  // takes its time and records itself only when it returns, so a close
  // delivered alongside it would be recorded first.
  struct SlowOpen : RecordingDelegator {
    void onOpen() override {
      std::this_thread::sleep_for(milliseconds(500));
      RecordingDelegator::onOpen();
    }
  };
  PushTestServer& server = *server_;
  // The hook refers to the server itself and not to server_, because unique_ptr::reset clears the
  // pointer before the destructor runs, and a hook firing meanwhile would go through null.
  server_->setOpenHook([&server](int connection) { server.close(connection, 1001, "going away"); });
  constexpr int kSockets = 8;
  std::vector<std::shared_ptr<RecordingDelegator>> delegators;
  std::vector<std::unique_ptr<WebSocket>> sockets;
  for (int i = 0; i < kSockets; ++i) {
    delegators.push_back(std::make_shared<SlowOpen>());
    sockets.push_back(std::make_unique<WebSocket>(server_->url(), delegators.back()));
    // The returned future is dropped, and the sockets open side by side. The loop below goes by
    // the delegator calls alone.
    sockets.back()->open(5000);
  }
  for (int i = 0; i < kSockets; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(delegators[i]->waitFor("close"));
    EXPECT_EQ(delegators[i]->kinds(), (std::vector<std::string>{"open", "close"}));
  }
}

TEST_F(WebSocketTest, CloseWhileOpeningSendsNothingAndReportsNothing) {
  // Stalled in the TLS handshake.
  {
    tesslet_test::StallingListener stalling;
    auto delegator = std::make_shared<RecordingDelegator>();
    WebSocket socket(stalling.url(), delegator);
    const auto result = socket.open(5000);
    // Waits until TCP is connected, so that close() falls into the TLS handshake and not before
    // it.
    ASSERT_TRUE(eventually([&] { return stalling.acceptedCount() == 1; }));
    const auto start = Clock::now();
    socket.close();
    ASSERT_EQ(result.wait_for(milliseconds(10000)), std::future_status::ready);
    EXPECT_FALSE(result.get());
    // The future must be settled by close() itself; the opening's own time-out would take 5000 ms.
    EXPECT_LT(Clock::now() - start, milliseconds(2500));
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_TRUE(delegator->calls().empty());
  }
  // Against the real server, wherever the opening has got to: whatever was
  // opened is closed again and nothing reaches the delegator.
  for (int i = 0; i < 5; ++i) {
    auto delegator = std::make_shared<RecordingDelegator>();
    WebSocket socket(server_->url(), delegator);
    socket.open(5000);
    // Pauses of 0, 3, 6, 9 and 12 ms let close() hit the opening at different stages.
    std::this_thread::sleep_for(milliseconds(i * 3));
    socket.close();
    // Taken after close() has returned. The open call may already have been delivered by then, so
    // the test asks that the number of calls stays the same and not that it is zero.
    const std::size_t beforeClose = delegator->calls().size();
    EXPECT_FALSE(socket.openAndWait(1000));
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(delegator->calls().size(), beforeClose);
  }
  EXPECT_TRUE(
      server_->waitFor([&] { return server_->openConnections().empty(); }, milliseconds(10000)));
}

TEST_F(WebSocketTest, MessagesStopAtClose) {
  auto delegator = std::make_shared<RecordingDelegator>();
  WebSocket socket(server_->url(), delegator);
  ASSERT_TRUE(socket.openAndWait(5000));
  std::atomic<bool> streaming{true};
  std::thread sender([&] {
    while (streaming) {
      server_->sendToAll("tick");
      std::this_thread::sleep_for(milliseconds(1));
    }
  });
  // Twenty messages show that the stream is flowing, so close() runs while more are on their way.
  ASSERT_TRUE(delegator->waitFor("message", 20));
  socket.close();
  // One call may have been under way on the network thread when close ran.
  const std::size_t atClose = delegator->callsOf("message").size();
  std::this_thread::sleep_for(milliseconds(50));
  const std::size_t settled = delegator->callsOf("message").size();
  std::this_thread::sleep_for(milliseconds(200));
  // The sender is stopped after the last pause and not before, so the silence during those 200 ms
  // comes from the closed socket and not from a stream that has ended.
  streaming = false;
  sender.join();
  EXPECT_LE(settled, atClose + 1);
  EXPECT_EQ(delegator->callsOf("message").size(), settled);
}

TEST_F(WebSocketTest, ADelegatorMayEndItsSocketFromItsCalls) {
  // From onMessage, on the network thread: the socket closes with its frame.
  {
    auto delegator = std::make_shared<RecordingDelegator>();
    // The hook shares ownership of the box that holds the socket, so the box stays valid while
    // reset() destroys the WebSocket from inside its own onMessage. Destroying it without calling
    // close() must still send the close frame with code 1000.
    auto socket = std::make_shared<std::unique_ptr<WebSocket>>(
        std::make_unique<WebSocket>(server_->url(), delegator));
    delegator->afterMessage = [socket] { socket->reset(); };
    ASSERT_TRUE((*socket)->openAndWait(5000));
    ASSERT_TRUE(eventually([&] { return server_->openConnections().size() == 1; }));
    server_->sendToAll("end it");
    ASSERT_TRUE(
        server_->waitFor([&] { return server_->closes().size() == 1; }, milliseconds(10000)));
    EXPECT_EQ(server_->closes()[0].code, 1000);
  }
  // From onClose, on the event thread.
  {
    server_->closeAfter(10);
    struct Owner : RecordingDelegator {
      std::unique_ptr<WebSocket> socket;
      std::mutex mutex;
      void onClose() override {
        RecordingDelegator::onClose();
        // The close is recorded before the lock is taken, so waitFor("close") can return while the
        // socket still exists. That is why the test polls separately for the null pointer.
        std::lock_guard<std::mutex> lock(mutex);
        socket.reset();
      }
    };
    auto owner = std::make_shared<Owner>();
    {
      // The lock is held until open() has returned. A close arriving early then waits in onClose
      // and cannot destroy the socket in the middle of that call.
      std::lock_guard<std::mutex> lock(owner->mutex);
      owner->socket = std::make_unique<WebSocket>(server_->url(), owner);
      owner->socket->open(5000);
    }
    ASSERT_TRUE(owner->waitFor("close"));
    ASSERT_TRUE(eventually([&] {
      std::lock_guard<std::mutex> lock(owner->mutex);
      return owner->socket == nullptr;
    }));
  }
  // From onFail, waiting for another thread that closes the socket, as the
  // push channel joins the connect thread that replaces its old socket.
  {
    server_->refuseWith(500);
    struct Joiner : RecordingDelegator {
      WebSocket* socket = nullptr;
      std::atomic<bool> joined{false};
      void onFail(int status, const std::string& message) override {
        // If close() waited for a running delegator call to finish, this join would never return:
        // onFail would wait for the thread and the thread for onFail.
        std::thread closer([this] { socket->close(); });
        closer.join();
        joined = true;
        RecordingDelegator::onFail(status, message);
      }
    };
    auto joiner = std::make_shared<Joiner>();
    WebSocket socket(server_->url(), joiner);
    // Has to be set before opening, because onFail uses the pointer from another thread.
    joiner->socket = &socket;
    EXPECT_FALSE(socket.openAndWait(5000));
    EXPECT_TRUE(eventually([&] { return joiner->joined.load(); })) << "close waited for onFail";
  }
}

TEST_F(WebSocketTest, HeaderValuesThatCouldForgeHeadersAreRefused) {
  auto delegator = std::make_shared<RecordingDelegator>();
  WebSocket socket(server_->url(), delegator);
  const std::pair<std::string, std::string> refused[] = {
      {"X-Evil", "a\r\nX-Injected: 1"},
      {"X-Evil", "a\nX-Injected: 1"},
      {"X-Evil", "a\rX-Injected: 1"},
      {"X-Evil", std::string("a\0X-Injected: 1", 15)},
      {"X-Evil\r\nX-Injected", "1"},
      {"Bad Name", "1"},
      {"X:Colon", "1"},
      {"", "1"},
  };
  // Covers CR and LF together and each alone, a zero byte, and names with a line break, a space, a
  // colon or nothing in them. The length 15 keeps the zero byte: "a", the zero and the 13
  // characters of "X-Injected: 1".
  for (const auto& [name, value] : refused) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(socket.addHeader(name, value));
  }
  EXPECT_TRUE(socket.addHeader("X-Good", "v\twith a tab"));
  // A refused header does not spoil the socket: it still opens and carries X-Good, whose tab is
  // allowed in a value.
  ASSERT_TRUE(socket.openAndWait(5000));
  const auto handshake = server_->handshakes().at(0);
  EXPECT_EQ(handshake.header("X-Good"), "v\twith a tab");
  EXPECT_EQ(handshake.header("X-Evil"), "");
  EXPECT_EQ(handshake.header("X-Injected"), "");
}

TEST_F(WebSocketTest, NoCredentialReachesAnyLogLineOrStandardOutput) {
  tesslet_test::LogCapture capture;
  Config::setLogLevel(Config::LogLevel::trace);
  Config::enableNetworkLog(true);
  ASSERT_TRUE(Config::setTrustedCaFile(caFile()));
  // The first two markers travel in request headers and the third in a message, so the search at
  // the end covers the handshake as well as the frames.
  const std::string secrets[] = {"s3cret-bearer-t0ken", "c00kie-value", "frame-payload-marker"};
  testing::internal::CaptureStdout();
  {
    auto delegator = std::make_shared<RecordingDelegator>();
    WebSocket socket(server_->url(), delegator);
    socket.addHeader("Authorization", "Bearer s3cret-bearer-t0ken");
    socket.addHeader("Cookie", "ZUD_AUT=c00kie-value");
    socket.addHeader("X-Evil", "c00kie-value\r\nX-Injected: 1");  // refused and logged
    ASSERT_TRUE(socket.openAndWait(5000));
    ASSERT_TRUE(eventually([&] { return server_->openConnections().size() == 1; }));
    server_->sendToAll("frame-payload-marker");
    ASSERT_TRUE(delegator->waitFor("message"));
    socket.ping();
    ASSERT_TRUE(
        server_->waitFor([&] { return server_->pings().size() == 1; }, milliseconds(10000)));
    socket.close();
    ASSERT_TRUE(
        server_->waitFor([&] { return server_->closes().size() == 1; }, milliseconds(10000)));

    // A refused handshake takes the failure path, which writes log lines of its own, so it is run
    // with the same token.
    server_->refuseWith(401);
    auto refusedDelegator = std::make_shared<RecordingDelegator>();
    WebSocket refused(server_->url(), refusedDelegator);
    refused.addHeader("Authorization", "Bearer s3cret-bearer-t0ken");
    EXPECT_FALSE(refused.openAndWait(5000));
    ASSERT_TRUE(refusedDelegator->waitFor("fail"));
  }
  std::this_thread::sleep_for(milliseconds(200));  // let the closing lines be written
  // Network logging off again before the capture goes: every open applies
  // the setting, even one that gets no connection.
  Config::enableNetworkLog(false);
  WebSocket("not a url", std::make_shared<RecordingDelegator>()).openAndWait(1);
  const std::string out = testing::internal::GetCapturedStdout();

  const auto lines = capture.logLines();
  // Without this check the search for secrets would also pass if nothing from websocketpp had been
  // captured.
  bool routed = false;
  for (const std::string& line : lines) {
    if (line.find("[WebSocket] [connect]") != std::string::npos) routed = true;
    for (const std::string& secret : secrets) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(routed) << "websocketpp's access log reaches the \"WebSocket\" logger";
  EXPECT_EQ(out.find("[connect]"), std::string::npos)
      << "nothing of websocketpp on standard output";
  for (const std::string& secret : secrets) EXPECT_EQ(out.find(secret), std::string::npos);
}

// Process exit while a connection is open and messages keep arriving: the
// network thread must be out of the way before static objects and OpenSSL
// are torn down. The child is this binary run again (the threadsafe style),
// which finds the parent's server through the environment.
constexpr const char* kExitUrlVariable = "TESSLET_TEST_EXIT_PUSH_URL";
constexpr const char* kExitCaVariable = "TESSLET_TEST_EXIT_PUSH_CA";

[[noreturn]] void openThenExit() {
  // The child shares no memory with its parent. The URL and the CA path come through the
  // environment, and both have to be set before the child starts.
  Config::setTrustedCaFile(std::getenv(kExitCaVariable));
  auto* delegator = new std::shared_ptr<RecordingDelegator>(std::make_shared<RecordingDelegator>());
  // Nothing deletes the socket or the delegator, so no destructor closes the connection and it is
  // still open when std::exit starts the teardown. The exit codes tell the failures apart: 3 for a
  // connection that did not open, 4 for messages that did not come.
  auto* socket = new WebSocket(std::getenv(kExitUrlVariable), *delegator);  // live at exit
  if (!socket->openAndWait(5000)) std::exit(3);
  if (!(*delegator)->waitFor("message", 50)) std::exit(4);
  std::exit(0);
}

// A server for the child process, whose CA goes to ca.pem in dir.
std::unique_ptr<PushTestServer> serverForChild(const tesslet_test::TempDir& dir) {
  // The authority is not needed beyond this function: the server gets its certificate and key, and
  // the child trusts the CA through the file. The caller has to keep dir until the child has
  // ended.
  CertificateAuthority ca;
  ca.writeCertificate(dir.file("ca.pem"));
  const auto certificate = ca.issueForLocalhost();
  return std::make_unique<PushTestServer>(certificate.certificatePem, certificate.privateKeyPem);
}

// The close frame of a socket closed right before the process exits still
// goes out: the exit path waits for it, briefly. A watchdog in the child
// fails it should the exit hang.
constexpr const char* kCloseExitUrlVariable = "TESSLET_TEST_CLOSE_EXIT_URL";
// Separate names for this test, because each exit test takes the presence of its own URL variable
// as the sign that it runs in the child.
constexpr const char* kCloseExitCaVariable = "TESSLET_TEST_CLOSE_EXIT_CA";

[[noreturn]] void closeThenExit() {
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(20));
    // _Exit skips exit handlers and static destructors, so the watchdog can end the process even
    // when the normal exit is what hangs. Code 9 then fails the test.
    std::_Exit(9);
  }).detach();
  Config::setTrustedCaFile(std::getenv(kCloseExitCaVariable));
  auto* delegator = new std::shared_ptr<RecordingDelegator>(std::make_shared<RecordingDelegator>());
  auto* socket = new WebSocket(std::getenv(kCloseExitUrlVariable), *delegator);
  if (!socket->openAndWait(5000)) std::exit(3);
  socket->close();
  std::exit(0);
}

TEST(WebSocketExitTest, TheCloseFrameOfASocketClosedRightBeforeExitGoesOut) {
  // In this style the child starts the binary anew and runs the test from its top, so no thread of
  // the parent's server is carried over in a half-copied state. It has to be set before
  // EXPECT_EXIT.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The lines above EXPECT_EXIT run in the child too. This flag keeps it from starting a second
  // server and overwriting the URL it was given.
  const bool child = std::getenv(kCloseExitUrlVariable) != nullptr;
  tesslet_test::TempDir dir;
  std::unique_ptr<PushTestServer> server;
  if (!child) {
    server = serverForChild(dir);
    ::setenv(kCloseExitUrlVariable, server->url().c_str(), 1);
    ::setenv(kCloseExitCaVariable, dir.file("ca.pem").c_str(), 1);
  }
  // The parent waits here until the child has ended. The variables are removed afterwards so that
  // later code in this process is not taken for a child.
  EXPECT_EXIT(closeThenExit(), ::testing::ExitedWithCode(0), "");
  ::unsetenv(kCloseExitUrlVariable);
  ::unsetenv(kCloseExitCaVariable);
  if (child) return;
  // The server belongs to the parent and outlives the child, so a frame sent during the child's
  // exit can still be seen here.
  ASSERT_TRUE(server->waitFor([&] { return server->closes().size() == 1; }, milliseconds(10000)));
  EXPECT_EQ(server->closes()[0].code, 1000);
  EXPECT_EQ(server->closes()[0].reason, "This connection is closing.");
}

TEST(WebSocketExitTest, ProcessExitWithALiveConnectionIsClean) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const bool child = std::getenv(kExitUrlVariable) != nullptr;
  tesslet_test::TempDir dir;
  std::unique_ptr<PushTestServer> server;
  std::atomic<bool> streaming{true};
  std::thread sender;
  if (!child) {
    server = serverForChild(dir);
    // Sending starts before the child exists and reaches it once it connects. A frame every
    // millisecond or so keeps its network thread busy when the exit begins.
    sender = std::thread([&] {
      while (streaming) {
        server->sendToAll(std::string(512, 'x'));
        std::this_thread::sleep_for(milliseconds(1));
      }
    });
    ::setenv(kExitUrlVariable, server->url().c_str(), 1);
    ::setenv(kExitCaVariable, dir.file("ca.pem").c_str(), 1);
  }
  // A crash during teardown ends the child by a signal, which does not count as exiting with code
  // 0.
  EXPECT_EXIT(openThenExit(), ::testing::ExitedWithCode(0), "");
  ::unsetenv(kExitUrlVariable);
  ::unsetenv(kExitCaVariable);
  // The flag has to fall before the join, or the loop would not end. The join comes before server
  // and streaming go out of scope, since the thread uses both by reference. In the child no thread
  // was started, so joinable() is false.
  streaming = false;
  if (sender.joinable()) sender.join();
}

}  // namespace
}  // namespace tesslet::network
