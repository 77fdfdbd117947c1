// Authentication kinds: what each factory makes, its headers and warnings,
// the stand-by callback, the reading of refusal bodies, and the cookie
// refresh from Set-Cookie (also while other threads read the headers).
#include "client/BaseAuthentication.h"

#include <gtest/gtest.h>
#include <tesslet/Authentication.h>
#include <tesslet/Config.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/LogCapture.h"

namespace tesslet {
namespace {

using authentication::BaseAuthentication;
using network::HeaderLines;
using network::Headers;

// Exercises the authentication objects directly, without a service. Each factory returns a public
// handle, and BaseAuthentication::from() gives access to the calls the HTTP side uses:
// getHeaders() before a request, handleResponseHeaders() after a reply, and checkAuthError()
// followed by notifyFailure() after a refusal. Warnings are part of what is checked, so a
// LogCapture has to be created before the factory call whose lines it should hold.
std::shared_ptr<BaseAuthentication> base(const std::shared_ptr<Authentication>& handle) {
  return BaseAuthentication::from(handle);
}

// The log lines after the timestamp, level and logger name, that hold text.
std::vector<std::string> linesWith(const tesslet_test::LogCapture& capture,
                                   const std::string& text) {
  std::vector<std::string> found;
  for (const std::string& line : capture.logLines()) {
    // Keeps the whole line, so a caller can search for a logger name such as "[Pamux]" as well as
    // for message text.
    if (line.find(text) != std::string::npos) found.push_back(line);
  }
  return found;
}

// A real callback that does nothing. Passing it avoids the warning logged for an empty callback,
// which would upset the tests that count lines exactly.
void ignore(AuthenticationResult) {}

TEST(AuthenticationTest, FactoriesMakeTheirKindsWithTheirNamesAndHeaders) {
  // The service id here names the kind and is not the caller's value: createPamux("sid", ...)
  // still reports "tesslet-pamux", while "sid" appears only in its header. Anonymous objects share
  // both names with their kind and differ by the flag and the empty headers.
  const struct {
    std::shared_ptr<Authentication> handle;
    const char* authType;
    const char* serviceId;
    bool anonymous;
    Headers headers;
  } cases[] = {
      {Authentication::createPamux("sid", "skey", "ckey", "tok", ignore),
       "PAMUX",
       "tesslet-pamux",
       false,
       {{"X-PAMUX-access-token", "tok"},
        {"X-PAMUX-consumer-key", "ckey"},
        {"X-PAMUX-service-id", "sid"},
        {"X-PAMUX-service-key", "skey"}}},
      {Authentication::createTalvoCookie("a1", "s1", ignore),
       "TALVO_COOKIE",
       "tesslet-talvo",
       false,
       {{"Cookie", "ZUD_AUT=a1; ZUD_SES=s1"}}},
      {Authentication::createTalvoOAuth("tok", ignore),
       "TALVO_OAUTH",
       "tesslet-talvo-oauth",
       false,
       {{"Authorization", "Bearer tok"}}},
      {Authentication::createAnonymousPamux(), "PAMUX", "tesslet-pamux", true, {}},
      {Authentication::createAnonymousTalvoCookie(), "TALVO_COOKIE", "tesslet-talvo", true, {}},
      {Authentication::createAnonymousTalvoOAuth(), "TALVO_OAUTH", "tesslet-talvo-oauth", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.authType) + (c.anonymous ? " anonymous" : ""));
    const auto auth = base(c.handle);
    EXPECT_EQ(auth->getAuthType(), c.authType);
    EXPECT_EQ(auth->getServiceId(), c.serviceId);
    EXPECT_EQ(auth->isAnonymous(), c.anonymous);
    EXPECT_EQ(auth->getHeaders(), c.headers);
    EXPECT_EQ(auth->getWorkspaceKey(), "");
    if (c.anonymous) {
      // The body carries code 920, which the PAMUX kind with credentials reads as
      // INVALID_ACCESS_TOKEN. An anonymous object has no token to blame, so it answers
      // UNKNOWN_ERROR.
      EXPECT_EQ(auth->checkAuthError(R"({"errorMessage":{"rtn_cd":920}})"),
                AuthenticationResult::UNKNOWN_ERROR);
      auth->notifyFailure(AuthenticationResult::INVALID_ACCESS_TOKEN);  // does nothing
    }
  }
}

TEST(AuthenticationTest, EmptyValuesWarnInOrderAndStillGiveTheirHeaders) {
  tesslet_test::LogCapture capture;
  // The warnings are written while the objects are made, so the order of these three lines fixes
  // the order of the expected list.
  const auto pamux = base(Authentication::createPamux("", "", "", "", ignore));
  const auto oauth = base(Authentication::createTalvoOAuth("", ignore));
  const auto cookie = base(Authentication::createTalvoCookie("", "", ignore));
  Authentication::createAnonymousPamux();  // logs nothing

  std::vector<std::string> warnings;
  // The outer loop follows the log and the inner one only names the text found, so `warnings`
  // keeps the order in which the lines were written.
  for (const std::string& line : capture.logLines()) {
    for (const char* text :
         {"ServiceId is empty", "ServiceKey is empty", "ConsumerKey is empty",
          "AccessToken is empty", "CookieAuth is empty", "CookieSession is empty"}) {
      if (line.find(text) != std::string::npos) warnings.push_back(text);
    }
  }
  // Four warnings from PAMUX, one from OAuth and two from the cookie kind. "AccessToken is empty"
  // therefore appears twice in a row, once for each of the first two objects.
  EXPECT_EQ(warnings, (std::vector<std::string>{"ServiceId is empty", "ServiceKey is empty",
                                                "ConsumerKey is empty", "AccessToken is empty",
                                                "AccessToken is empty", "CookieAuth is empty",
                                                "CookieSession is empty"}));
  EXPECT_EQ(linesWith(capture, "[Pamux]").size(), 4u);
  EXPECT_EQ(pamux->getHeaders().size(), 4u);
  // An empty value does not drop its header: all four names are still there, each with an empty
  // text.
  for (const auto& header : pamux->getHeaders()) EXPECT_EQ(header.second, "") << header.first;
  EXPECT_EQ(oauth->getHeaders(), (Headers{{"Authorization", "Bearer "}}));
  EXPECT_EQ(cookie->getHeaders(), (Headers{{"Cookie", "ZUD_AUT=; ZUD_SES="}}));
  // The total equals the seven warnings above, which proves that the anonymous factory and the
  // getHeaders() calls logged nothing.
  EXPECT_EQ(capture.logLines().size(), 7u);
}

TEST(AuthenticationTest, EmptyCallbackIsReplacedByOneThatLogs) {
  tesslet_test::LogCapture capture;
  const auto auth = base(Authentication::createTalvoOAuth("tok", nullptr));
  EXPECT_EQ(
      linesWith(capture, "AuthenticationFailureCallback is nullptr, callback will be registered")
          .size(),
      1u);
  // The OAuth kind does not depend on the body: even plain text gives INVALID_ACCESS_TOKEN.
  // Passing that result on shows that the replacement callback receives it and logs its name.
  auth->notifyFailure(auth->checkAuthError("anything"));
  EXPECT_EQ(linesWith(capture,
                      "Dummy AuthenticationFailureCallback is called. Result is "
                      "INVALID_ACCESS_TOKEN")
                .size(),
            1u);
}

TEST(AuthenticationTest, ThrowingCallbackStopsAtTheLibrary) {
  tesslet_test::LogCapture capture;
  int calls = 0;
  const auto auth = base(Authentication::createTalvoCookie("a", "b", [&](AuthenticationResult) {
    ++calls;
    throw std::runtime_error("application bug");
  }));
  // The callback is application code, so its exception must not travel into the thread that
  // reports the failure. The count below proves that the callback was really entered, and the log
  // keeps the exception's text.
  EXPECT_NO_THROW(auth->notifyFailure(AuthenticationResult::INVALID_ACCESS_TOKEN));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(linesWith(capture, "application bug").size(), 1u);
}

TEST(AuthenticationTest, PamuxReadsTheReturnCodeOfTheRefusalBody) {
  const auto pamux = base(Authentication::createPamux("sid", "skey", "ckey", "tok", ignore));
  // `errorLine` separates two reasons for UNKNOWN_ERROR. A numeric code that is merely not
  // recognised, such as 0, logs nothing, while a body without a readable number logs one line. The
  // string "901" and the value true count as unreadable and are not converted.
  const struct {
    const char* body;
    AuthenticationResult result;
    bool errorLine;
  } cases[] = {
      {R"({"errorMessage":{"rtn_cd":901}})", AuthenticationResult::INVALID_SERVICE_ID_OR_KEY,
       false},
      {R"({"errorMessage":{"rtn_cd":920,"rtn_msg":"x"}})",
       AuthenticationResult::INVALID_ACCESS_TOKEN, false},
      {R"({"errorMessage":{"rtn_cd":0}})", AuthenticationResult::UNKNOWN_ERROR, false},
      {"", AuthenticationResult::UNKNOWN_ERROR, true},
      {"[]", AuthenticationResult::UNKNOWN_ERROR, true},
      {"not json", AuthenticationResult::UNKNOWN_ERROR, true},
      {R"({"errorMessage":{}})", AuthenticationResult::UNKNOWN_ERROR, true},
      {R"({"errorMessage":{"rtn_cd":"901"}})", AuthenticationResult::UNKNOWN_ERROR, true},
      {R"({"errorMessage":{"rtn_cd":true}})", AuthenticationResult::UNKNOWN_ERROR, true},
      {R"({"errorMessage":"901"})", AuthenticationResult::UNKNOWN_ERROR, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The same message recurs in several cases, so each needs its own capture for the count to be
    // 0 or 1.
    tesslet_test::LogCapture capture;
    EXPECT_EQ(pamux->checkAuthError(c.body), c.result);
    EXPECT_EQ(linesWith(capture, "Unable to determine if authentication has failed. ").size(),
              c.errorLine ? 1u : 0u);
  }
  // A long body is cut in the log line.
  tesslet_test::LogCapture capture;
  // The body comes from the server and can have any size. With 5000 characters the line must stay
  // below 1300 and state the full size, so the reader knows that it was cut.
  pamux->checkAuthError(std::string(5000, 'x'));
  const auto lines = linesWith(capture, "Unable to determine");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_LT(lines[0].size(), 1300u);
  EXPECT_NE(lines[0].find("(5000 bytes)"), std::string::npos);
}

TEST(AuthenticationTest, CookieKindTakesCookiesFromSetCookie) {
  const struct {
    HeaderLines reply;
    const char* auth;
    const char* session;
  } cases[] = {
      {{{"Set-Cookie", "ZUD_SES=ab; path=/"}}, "a0", "ab"},       // session only
      {{{"Set-Cookie", "ZUD_SES=a; path=/"}}, "a0", "s0"},        // one character: too short
      {{{"Set-Cookie", "ZUD_SES=abc"}}, "a0", "s0"},              // no ";" behind it
      {{{"Set-Cookie", "ZUD_AUT=x1; ZUD_SES=y2;"}}, "x1", "y2"},  // both
      {{{"set-cookie", "ZUD_AUT=x1; ZUD_SES=y2;"}}, "a0", "s0"},  // the name is exact
      {{{"Set-Cookie", ""}}, "a0", "s0"},
      {{{"Other", "ZUD_AUT=x1;"}}, "a0", "s0"},
      // Lines one by one, in order: a later line replaces an earlier one.
      {{{"Set-Cookie", "ZUD_AUT=n1; Path=/"}, {"Set-Cookie", "ZUD_SES=n2; Path=/"}}, "n1", "n2"},
      {{{"Set-Cookie", "ZUD_SES=n1; Path=/"}, {"Set-Cookie", "ZUD_SES=n2; Path=/"}}, "a0", "n2"},
      // A removal the rule cannot read, then the new session: the new one wins.
      {{{"Set-Cookie", "ZUD_SES=; Max-Age=0"}, {"Set-Cookie", "ZUD_SES=new2; Path=/"}}, "a0", "new2"},
      // The next line's ";" does not end a value on the line before.
      {{{"Set-Cookie", "ZUD_SES=abc"}, {"Set-Cookie", "OTHER=1; Path=/"}}, "a0", "s0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.reply));
    const auto cookie = std::static_pointer_cast<authentication::TalvoCookie>(
        base(Authentication::createTalvoCookie("a0", "s0", ignore)));
    cookie->handleResponseHeaders(c.reply);
    EXPECT_EQ(cookie->getCookieAuth(), c.auth);
    EXPECT_EQ(cookie->getCookieSession(), c.session);
    EXPECT_EQ(cookie->getHeaders().at("Cookie"),
              std::string("ZUD_AUT=") + c.auth + "; ZUD_SES=" + c.session);
  }
}

TEST(AuthenticationTest, CookieRefreshRacesWithReadersSafely) {
  const auto cookie = base(Authentication::createTalvoCookie("a0", "s0", ignore));
  std::atomic<bool> done{false};
  // Reads the header continuously while the main thread replaces both cookies, so a missing lock
  // could show up as a torn string or a crash, or be reported by a thread sanitizer.
  std::thread reader([&] {
    while (!done) {
      const std::string value = cookie->getHeaders().at("Cookie");
      // rfind() with position 0 tests only the start of the string, so this asks whether the value
      // begins with "ZUD_AUT=". The cookie values change too fast to be compared here.
      EXPECT_EQ(value.rfind("ZUD_AUT=", 0), 0u);
    }
  });
  for (int i = 10; i < 400; ++i) {
    cookie->handleResponseHeaders({{"Set-Cookie", "ZUD_AUT=a" + std::to_string(i) + "; ZUD_SES=s" +
                                                      std::to_string(i) + ";"}});
  }
  // Has to be set before join(), because the reader's loop ends only when it sees the flag.
  done = true;
  reader.join();
  // The last turn of the loop runs with i = 399, and its values must be the ones left in place.
  EXPECT_EQ(cookie->getHeaders().at("Cookie"), "ZUD_AUT=a399; ZUD_SES=s399");
}

TEST(AuthenticationTest, WorkspaceKeyWarnsWhenEmpty) {
  tesslet_test::LogCapture capture;
  const auto auth = base(Authentication::createAnonymousTalvoOAuth());
  auth->setWorkspaceKey("ws-1");
  EXPECT_EQ(auth->getWorkspaceKey(), "ws-1");
  // An empty key is reported but still stored, so it replaces "ws-1" instead of being ignored.
  auth->setWorkspaceKey("");
  EXPECT_EQ(auth->getWorkspaceKey(), "");
  // Both counts are 1, so the valid key logged nothing and the only line from this logger is the
  // warning about the empty one.
  EXPECT_EQ(linesWith(capture, "[Authentication]").size(), 1u);
  EXPECT_EQ(linesWith(capture, "Workspace key is empty").size(), 1u);
}

TEST(AuthenticationTest, ResultTexts) {
  EXPECT_STREQ(getAuthenticationResultAsString(AuthenticationResult::INVALID_ACCESS_TOKEN),
               "INVALID_ACCESS_TOKEN");
  EXPECT_STREQ(getAuthenticationResultAsString(AuthenticationResult::INVALID_SERVICE_ID_OR_KEY),
               "INVALID_SERVICE_ID_OR_KEY");
  EXPECT_STREQ(getAuthenticationResultAsString(AuthenticationResult::UNKNOWN_ERROR),
               "UNKNOWN_ERROR");
  // The cast makes a value outside the named results; it must give the fallback text and not a
  // null pointer, as callers use the text directly.
  EXPECT_STREQ(getAuthenticationResultAsString(static_cast<AuthenticationResult>(3)),
               "Unknown authentication error");
}

}  // namespace
}  // namespace tesslet
