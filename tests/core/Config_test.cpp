// Config and ExtendedConfig: defaults, ranged setters, the two kinds of
// service address, the working directory and the snapshots. Every test runs
// inside a LogCapture, which also restores the record afterwards.
#include <tesslet/Config.h>
#include <tesslet/TessletException.h>

#include "core/ConfigImpl.h"
#include "core/ExtendedConfig.h"
#include "core/Logger.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>

#include "support/LogCapture.h"

namespace tesslet {
namespace {

using tesslet_test::LogCapture;

// Googletest builds a new fixture object for each test, so capture_ is set up before the body runs
// and torn down after it. The settings go through static functions and outlive a test body, so a
// test added here must use TEST_F; with plain TEST its changes would leak into whichever test runs
// next.
class ConfigTest : public ::testing::Test {
 protected:
  LogCapture capture_;

  // Finds an error-level line whose message starts with the given text. The text is matched
  // straight after the logger name, but anything may follow it, so an empty text would match any
  // error line of that logger. The whole capture is searched, including lines written earlier in
  // the same test.
  bool logged(const std::string& text) const {
    for (const auto& line : capture_.logLines()) {
      if (line.find("] [E] [") != std::string::npos &&
          line.find("[Config] " + text) != std::string::npos)
        return true;
    }
    return false;
  }
};

// The first half looks at a record built on the spot, which no earlier call can have touched. The
// second half goes through the static front ends and so also proves that each getter reads the
// field it is meant to.
TEST_F(ConfigTest, DefaultsOfAFreshRecord) {
  // The live record is built the same way; LogCapture has already changed
  // its log settings, so the defaults are read from a record of their own.
  const ConfigImpl fresh;
  EXPECT_FALSE(fresh.sqliteLogEnabled);
  EXPECT_FALSE(fresh.networkLogEnabled);
  EXPECT_FALSE(fresh.consoleLogEnabled);
  EXPECT_TRUE(fresh.fileLogEnabled);
  EXPECT_FALSE(fresh.testEnvironment);
  EXPECT_FALSE(fresh.inMemoryDatabase);
  EXPECT_EQ(fresh.environment, Config::DEV);
  EXPECT_EQ(fresh.logLevel.load(), 2);
  EXPECT_EQ(fresh.workingDir.getNativeString(), ".");
  EXPECT_EQ(fresh.databasePassword, "");
  EXPECT_EQ(fresh.logFileName, "tesslet");
  EXPECT_EQ(fresh.maxDatatypeSize, 2097152);
  EXPECT_EQ(fresh.maxOperationQueueSize, 10485760);
  EXPECT_EQ(fresh.maxPushPullSize, 10485760);
  EXPECT_TRUE(fresh.additionalHeaders.empty());
  EXPECT_EQ(fresh.apiGwPartner, "tesslet");
  EXPECT_EQ(fresh.maxBackOffDelay, 600);
  EXPECT_EQ(fresh.maxWebSocketIdleTimeout, 1800000);
  EXPECT_EQ(fresh.maxReplySize, 268435456);
  // Builders are callables and cannot be compared, so both are run on the same arguments and their
  // results compared. This pins which environment a fresh record starts with, not what the address
  // looks like.
  EXPECT_EQ(fresh.httpUrlBuilder("s", "K", "P"),
            makeEnvironmentHttpUrlBuilder(Config::DEV)("s", "K", "P"));
  EXPECT_EQ(fresh.webSocketUrlBuilder("K"), makeEnvironmentWebSocketUrlBuilder(Config::DEV)("K"));

  // Settings no test changes, read through the front ends.
  EXPECT_EQ(ExtendedConfig::getEnvironment(), Config::DEV);
  EXPECT_EQ(ExtendedConfig::getEnvironmentAsString(), "dev");
  EXPECT_EQ(Config::getDatabasePassword(), "");
  EXPECT_EQ(Config::getApiGwPartner(), "tesslet");
  EXPECT_EQ(Config::getMaxDatatypeSize(), 2097152);
  EXPECT_EQ(Config::getMaxOperationQueueSize(), 10485760);
  EXPECT_EQ(ExtendedConfig::getMaxPushPullSize(), 10485760);
  EXPECT_EQ(Config::getMaxBackOffDelay(), 600);
  EXPECT_EQ(ExtendedConfig::getMaxWebSocketIdleTimeout(), 1800000);
  EXPECT_EQ(Config::getMaxReplySize(), 268435456);
  EXPECT_EQ(Config::getMinHistoryCountLimit(), 10u);
  EXPECT_EQ(Config::getMaxHistoryCountLimit(), 50000u);
  EXPECT_EQ(Config::getProtocolVersionAsString(), "v1");
  EXPECT_EQ(ExtendedConfig::getProtocolVersion(), 1);
  EXPECT_EQ(ExtendedConfig::getDatabaseVersion(), 113);
  EXPECT_EQ(ExtendedConfig::getTessletVersion(), "1.2.0");
  EXPECT_STREQ(ExtendedConfig::getVeskLoggerName(), "_vesk_");
}

// One row of the range table. The std::function members let setters and getters of different
// limits share one loop. The accepted flag is the return value expected from set and also decides
// whether get must then show the new value or the old one.
struct RangeCase {
  const char* name;
  std::function<bool(int)> set;
  std::function<int()> get;
  int value;
  bool accepted;
};

TEST_F(ConfigTest, RangedSettersRefuseValuesOutsideTheirRange) {
  const auto datatype = [](int v) { return Config::setMaxDatatypeSize(v); };
  const auto datatypeGet = [] { return Config::getMaxDatatypeSize(); };
  const auto queue = [](int v) { return Config::setMaxOperationQueueSize(v); };
  const auto queueGet = [] { return Config::getMaxOperationQueueSize(); };
  const auto backOff = [](int v) { return Config::setMaxBackOffDelay(v); };
  const auto backOffGet = [] { return Config::getMaxBackOffDelay(); };
  const auto idle = [](int v) { return ExtendedConfig::setMaxWebSocketIdleTimeout(v); };
  const auto idleGet = [] { return ExtendedConfig::getMaxWebSocketIdleTimeout(); };
  const auto pushPull = [](int v) { return ExtendedConfig::setMaxPushPullSize(v); };
  const auto pushPullGet = [] { return ExtendedConfig::getMaxPushPullSize(); };
  const auto reply = [](int v) { return Config::setMaxReplySize(v); };
  const auto replyGet = [] { return Config::getMaxReplySize(); };

  // Row order matters, because each row starts from what the previous one left. The highest
  // datatype row stores 10485760, and the next row offers 10485761 and must leave 10485760 in
  // place. Where a limit's default lies on a bound, the other bound is also tried, so an accepted
  // value is seen to change something. The negative rows for sizes and back-off negate the lower
  // bound, which catches a check that loses the sign. Limits that reach 2147483647 have no row
  // above, since an int holds nothing larger.
  const RangeCase cases[] = {
      {"datatype size below", datatype, datatypeGet, 2097151, false},
      {"datatype size lowest", datatype, datatypeGet, 2097152, true},
      {"datatype size highest", datatype, datatypeGet, 10485760, true},
      {"datatype size above", datatype, datatypeGet, 10485761, false},
      {"datatype size negative", datatype, datatypeGet, -2097152, false},
      {"queue size below", queue, queueGet, 1023, false},
      {"queue size lowest", queue, queueGet, 1024, true},
      {"queue size highest", queue, queueGet, 10485760, true},
      {"queue size above", queue, queueGet, 10485761, false},
      {"queue size negative", queue, queueGet, -1024, false},
      {"back-off below", backOff, backOffGet, 9, false},
      {"back-off lowest", backOff, backOffGet, 10, true},
      {"back-off highest", backOff, backOffGet, 600, true},
      {"back-off above", backOff, backOffGet, 601, false},
      {"back-off negative", backOff, backOffGet, -10, false},
      {"idle time-out below", idle, idleGet, 24999, false},
      {"idle time-out lowest", idle, idleGet, 25000, true},
      {"idle time-out highest", idle, idleGet, 3600000, true},
      {"idle time-out above", idle, idleGet, 3600001, false},
      {"push-pull cap zero", pushPull, pushPullGet, 0, true},
      {"push-pull cap large", pushPull, pushPullGet, 2147483647, true},
      {"push-pull cap negative", pushPull, pushPullGet, -1, false},
      {"reply size below", reply, replyGet, 1048575, false},
      {"reply size lowest", reply, replyGet, 1048576, true},
      {"reply size highest", reply, replyGet, 2147483647, true},
      {"reply size negative", reply, replyGet, -1048576, false},
  };
  for (const RangeCase& c : cases) {
    // Read afresh for every row, as earlier accepted rows have moved the value away from its
    // default.
    const int before = c.get();
    EXPECT_EQ(c.set(c.value), c.accepted) << c.name;
    EXPECT_EQ(c.get(), c.accepted ? c.value : before) << c.name;
  }
}

TEST_F(ConfigTest, PartnerMustNotBeEmpty) {
  EXPECT_TRUE(Config::setApiGwPartner("partner-x"));
  // The empty name is tried after a successful change, so the last check can tell keeping the
  // current value from falling back to the default.
  EXPECT_FALSE(Config::setApiGwPartner(""));
  EXPECT_EQ(Config::getApiGwPartner(), "partner-x");
}

TEST_F(ConfigTest, TrustedCaFileMustBeReadableFileOrEmpty) {
  const tesslet_test::TempDir dir;
  const std::string pem = dir.file("ca.pem");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the setter looks at it. A lone header line is enough for acceptance, so the setter does not
  // demand a whole certificate.
  std::ofstream(pem) << "-----BEGIN CERTIFICATE-----\n";
  EXPECT_EQ(Config::getTrustedCaFile(), "");
  EXPECT_TRUE(Config::setTrustedCaFile(pem));
  EXPECT_FALSE(Config::setTrustedCaFile(dir.file("missing.pem")));
  EXPECT_FALSE(Config::setTrustedCaFile(dir.path()));  // a directory
  // Both refusals above must leave the accepted path in place; the empty string below is the way
  // to clear it.
  EXPECT_EQ(Config::getTrustedCaFile(), pem);
  EXPECT_TRUE(Config::setTrustedCaFile(""));
  EXPECT_EQ(Config::getTrustedCaFile(), "");
}

TEST_F(ConfigTest, PlainSwitchesAndTestSwitches) {
  Config::enableSQLiteLog(true);
  Config::enableNetworkLog(true);
  Config::enableConsoleLog(true);
  EXPECT_TRUE(Config::isSQLiteLogEnabled());
  EXPECT_TRUE(Config::isNetworkLoggingEnabled());
  EXPECT_TRUE(Config::isConsoleLogEnabled());

  // The request for an in-memory database is remembered although the getter still says false.
  // Turning on the test switch makes it true without asking again, so the two calls may come in
  // either order.
  ExtendedConfig::setInMemoryDatabase(true);
  EXPECT_FALSE(ExtendedConfig::isInMemoryDatabase());  // needs the test switch too
  ExtendedConfig::setTestEnvironment(true);
  EXPECT_TRUE(ExtendedConfig::isInMemoryDatabase());
  EXPECT_EQ(ExtendedConfig::getEnvironmentAsString(), "test");
  // The test switch hides the environment name but does not block changes to it. REAL is stored
  // while the string still reads test, and shows up once the switch is off.
  Config::setEnvironment(Config::REAL);
  EXPECT_EQ(ExtendedConfig::getEnvironmentAsString(), "test");
  ExtendedConfig::setTestEnvironment(false);
  EXPECT_EQ(ExtendedConfig::getEnvironmentAsString(), "real");

  Config::setLogLevel(static_cast<Config::LogLevel>(42));  // stored unchecked
  EXPECT_EQ(static_cast<int>(ExtendedConfig::getLogLevel()), 42);

  // Given with X-B first and read back with X-A first: headers come out ordered by name, not in
  // the order supplied.
  ExtendedConfig::setAdditionalHeaders({{"X-B", "2"}, {"X-A", "1"}});
  const auto headers = ExtendedConfig::getAdditionalHeaders();
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers.begin()->first, "X-A");
}

TEST_F(ConfigTest, EnvironmentBuildersReadThePartnerWhenBuilding) {
  Config::setEnvironment(Config::DEV);
  const std::string before = ExtendedConfig::getHttpServerUrl("svc", "K", "clients/create");
  const std::string tail = "/tesslet/svc/v1/workspaces/K/requests/clients/create";
  // Must stop the test on failure. With an address shorter than the tail, the unsigned subtraction
  // below would wrap round and substr would throw.
  ASSERT_GT(before.size(), tail.size());
  EXPECT_EQ(before.substr(before.size() - tail.size()), tail);
  // The host part is cut from the address instead of being written out, so the test fixes the path
  // layout without depending on the host. It is reused below to show that changing the partner
  // alters that one segment and nothing else.
  const std::string base = before.substr(0, before.size() - tail.size());
  EXPECT_EQ(base.rfind("https://", 0), 0u) << base;

  ASSERT_TRUE(Config::setApiGwPartner("other"));  // after the builder is installed
  EXPECT_EQ(ExtendedConfig::getHttpServerUrl("svc", "K", "clients/create"),
            base + "/other/svc/v1/workspaces/K/requests/clients/create");

  const std::string ws = ExtendedConfig::getWebSocketServerUrl("K");
  const std::string wsTail = "/v1/workspaces/K/connection";
  ASSERT_GT(ws.size(), wsTail.size());
  EXPECT_EQ(ws.substr(ws.size() - wsTail.size()), wsTail);
  EXPECT_EQ(ws.rfind("wss://", 0), 0u) << ws;
}

TEST_F(ConfigTest, CustomBuildersWithZeroOneOrTwoSegments) {
  // The segments are C strings because null and empty mean different things: null leaves the
  // segment out, while an empty string still adds its slash.
  struct Case {
    const char* first;
    const char* second;
    const char* http;
  };
  // Each segment that is not null adds a slash and its text. One empty segment therefore gives two
  // slashes before v1 and two give three, while a null first segment with b as second gives the
  // same shape as a single segment.
  const Case cases[] = {
      {nullptr, nullptr, "https://h:1/v1/workspaces/K/requests/P"},
      {"a", nullptr, "https://h:1/a/v1/workspaces/K/requests/P"},
      {"a", "b", "https://h:1/a/b/v1/workspaces/K/requests/P"},
      {"", nullptr, "https://h:1//v1/workspaces/K/requests/P"},
      {"", "", "https://h:1///v1/workspaces/K/requests/P"},
      {nullptr, "b", "https://h:1/b/v1/workspaces/K/requests/P"},
  };
  for (const Case& c : cases) {
    // A std::string cannot be built from a null pointer, hence the stand-by empty text. The call
    // below tests c.first again so that null still reaches the setter as null.
    std::string first = c.first ? c.first : "";
    Config::setServerUrl("https://h:1", "wss://w:2", c.first ? first.c_str() : nullptr, c.second);
    first = "changed";  // the segments were copied
    EXPECT_EQ(ExtendedConfig::getHttpServerUrl("ignored-service", "K", "P"), c.http);
    EXPECT_EQ(ExtendedConfig::getWebSocketServerUrl("K"), "wss://w:2/v1/workspaces/K/connection");
  }
  EXPECT_EQ(ExtendedConfig::getEnvironment(), Config::DEV);  // untouched

  // The partner plays no part in custom addresses; no separator is added or removed.
  Config::setServerUrl("https://h/", "wss://w/", "a");
  ASSERT_TRUE(Config::setApiGwPartner("ignored"));
  EXPECT_EQ(ExtendedConfig::getHttpServerUrl("s", "K", "P"),
            "https://h//a/v1/workspaces/K/requests/P");
  EXPECT_EQ(ExtendedConfig::getWebSocketServerUrl("K"), "wss://w//v1/workspaces/K/connection");
}

TEST_F(ConfigTest, EnvironmentErrorsAndResetOfCustomBuilders) {
  Config::setServerUrl("https://custom", "wss://custom", "seg");
  const std::string custom = ExtendedConfig::getHttpServerUrl("s", "K", "P");

  try {
    // The cast makes a value that is neither DEV nor REAL. The custom builders are in place
    // beforehand, so the checks after the catch can show that the refused call replaced neither
    // them nor the environment.
    Config::setEnvironment(static_cast<Config::Environment>(2));
    FAIL() << "no exception";
  } catch (const IllegalArgumentException& e) {
    EXPECT_STREQ(e.what(), "Environment can be DEV or REAL");
  }
  EXPECT_EQ(ExtendedConfig::getHttpServerUrl("s", "K", "P"), custom);
  EXPECT_EQ(ExtendedConfig::getEnvironment(), Config::DEV);

  // A valid environment replaces the HTTP and the WebSocket builder together, so no part of the
  // custom addresses may survive.
  Config::setEnvironment(Config::REAL);
  EXPECT_EQ(ExtendedConfig::getEnvironment(), Config::REAL);
  const std::string real = ExtendedConfig::getHttpServerUrl("s", "K", "P");
  EXPECT_NE(real.find("/tesslet/s/v1/workspaces/K/requests/P"), std::string::npos) << real;
  EXPECT_EQ(real.find("custom"), std::string::npos);
  EXPECT_EQ(ExtendedConfig::getWebSocketServerUrl("K").find("custom"), std::string::npos);
}

TEST_F(ConfigTest, EmptyServerAddressesThrowAndChangeNothing) {
  const std::string before = ExtendedConfig::getHttpServerUrl("s", "K", "P");
  const std::string wsBefore = ExtendedConfig::getWebSocketServerUrl("K");
  // With both addresses empty the HTTP one is reported, which fixes the order of the checks. The
  // last row has a good HTTP address, so it would expose a setter that installs the first builder
  // before checking the second address.
  const struct {
    const char* http;
    const char* ws;
    const char* message;
  } cases[] = {
      {"", "", "HTTP server address is empty"},
      {"", "wss://w", "HTTP server address is empty"},
      {"https://h", "", "WebSocket server address is empty"},
  };
  for (const auto& c : cases) {
    try {
      Config::setServerUrl(c.http, c.ws, "a", "b");
      ADD_FAILURE() << "no exception for " << c.message;
    } catch (const IllegalArgumentException& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(ExtendedConfig::getHttpServerUrl("s", "K", "P"), before);
    EXPECT_EQ(ExtendedConfig::getWebSocketServerUrl("K"), wsBefore);
  }
}

TEST_F(ConfigTest, FileLogSwitchAndName) {
  // An empty name is accepted as long as the file log is being turned off.
  Config::enableFileLog(false, "");
  EXPECT_FALSE(Config::isFileLogEnabled());
  EXPECT_EQ(ExtendedConfig::getLogFileName(), "");

  // A refused call changes nothing, whichever way the switch stood.
  for (const bool before : {false, true}) {
    // Each pass starts from a known switch and name. Starting from false shows that the switch is
    // not turned on before the name is checked; the name must survive in both passes.
    Config::enableFileLog(before, "kept");
    try {
      Config::enableFileLog(true, "");
      FAIL() << "no exception";
    } catch (const IllegalArgumentException& e) {
      EXPECT_STREQ(e.what(), "File log is enabled but filename is empty");
    }
    EXPECT_EQ(Config::isFileLogEnabled(), before);
    EXPECT_EQ(ExtendedConfig::getLogFileName(), "kept");
  }

  Config::enableFileLog(true, "app");
  EXPECT_EQ(ExtendedConfig::getLogFileName(), "app");
}

TEST_F(ConfigTest, WorkingDirectoryIsCheckedAndNormalised) {
  const tesslet_test::TempDir dir;
  const std::string sub = dir.file("sub");
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  std::ofstream(dir.file("plain")) << "x";

  logger::get("Config");  // the log file stays in the capture directory
  // Trailing slashes are stripped, so sub followed by three slashes reads back as sub.
  ASSERT_TRUE(Config::setWorkingDir(sub + "///"));
  EXPECT_EQ(Config::getWorkingDirInUtf8Form(), sub);
  EXPECT_EQ(ExtendedConfig::getWorkingDir().getNativeString(), sub);

  // Each refused path pairs with the message it must log: empty, malformed, missing and not a
  // directory. The bytes C0 80 are an overlong form of the zero character, which UTF-8 forbids.
  const struct {
    std::string path;
    std::string logLine;
  } refused[] = {
      {"", "Unable to switch working directory because supplied path is empty"},
      {dir.path() + "/\xC0\x80",
       "Unable to switch working directory. Malformed UTF8 string. " + dir.path() + "/\xC0\x80"},
      {dir.file("missing"), "Unable to switch working directory because supplied path '" +
                                dir.file("missing") + "' failed stat test. It might not exist"},
      {dir.file("plain"), "Unable to switch working directory because supplied path '" +
                              dir.file("plain") + "' is not a directory."},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(Config::setWorkingDir(c.path)) << c.path;
    EXPECT_EQ(Config::getWorkingDirInUtf8Form(), sub) << c.path;
    EXPECT_TRUE(logged(c.logLine)) << c.logLine;
  }

  // Stripping also takes the only slash of the root, so the root reads back as an empty string.
  // That string cannot be handed back to setWorkingDir, which refuses an empty path.
  ASSERT_TRUE(Config::setWorkingDir("/"));
  EXPECT_EQ(Config::getWorkingDirInUtf8Form(), "");
}

// Works in three groups: set distinct values and take the snapshot, change all of them, then
// restore and compare. A field added to the record is covered here only if it gets a line in each
// group.
TEST_F(ConfigTest, SnapshotsCopyEveryFieldBack) {
  Config::setServerUrl("https://snap", "wss://snap");
  ASSERT_TRUE(Config::setMaxBackOffDelay(42));
  ASSERT_TRUE(Config::setMaxReplySize(2000000));
  Config::setDatabasePassword("pw");
  ExtendedConfig::setAdditionalHeaders({{"X-H", "v"}});
  Config::setLogLevel(Config::LogLevel::warning);
  const std::shared_ptr<Config> snapshot = ExtendedConfig::getConfig();
  ASSERT_NE(snapshot, nullptr);

  // This also throws away the custom builders, so the address checked after the restore can only
  // come from the snapshot.
  Config::setEnvironment(Config::REAL);
  ASSERT_TRUE(Config::setMaxBackOffDelay(100));
  ASSERT_TRUE(Config::setMaxReplySize(3000000));
  Config::setDatabasePassword("");
  ExtendedConfig::setAdditionalHeaders({});
  Config::setLogLevel(Config::LogLevel::trace);

  ExtendedConfig::setConfig(snapshot);
  EXPECT_EQ(ExtendedConfig::getEnvironment(), Config::DEV);
  EXPECT_EQ(ExtendedConfig::getHttpServerUrl("s", "K", "P"),
            "https://snap/v1/workspaces/K/requests/P");
  EXPECT_EQ(Config::getMaxBackOffDelay(), 42);
  EXPECT_EQ(Config::getMaxReplySize(), 2000000);
  EXPECT_EQ(Config::getDatabasePassword(), "pw");
  EXPECT_EQ(ExtendedConfig::getAdditionalHeaders().count("X-H"), 1u);
  EXPECT_EQ(ExtendedConfig::getLogLevel(), Config::LogLevel::warning);

  ExtendedConfig::setConfig(nullptr);  // changes nothing
  EXPECT_EQ(Config::getMaxBackOffDelay(), 42);
}

TEST_F(ConfigTest, ErrorPathsNeverPrintTheDatabasePassword) {
  const std::string password = "Pa55-w0rd-not-for-logs";
  Config::setDatabasePassword(password);
  // Set to trace so that the level does not hold back lines in which the password might appear.
  Config::setLogLevel(Config::LogLevel::trace);
  Config::enableConsoleLog(true);
  logger::close();  // rebuild the sinks with the console on

  // Googletest allows one capture per stream at a time, and each must be ended by its matching get
  // call. The checks in between are EXPECT ones, because an ASSERT would leave the function with
  // the captures still open.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(Config::setWorkingDir(capture_.dir().file("missing")));
  EXPECT_FALSE(Config::setWorkingDir(""));
  EXPECT_FALSE(Config::setWorkingDir("\xFF"));
  EXPECT_THROW(Config::setEnvironment(static_cast<Config::Environment>(7)),
               IllegalArgumentException);
  EXPECT_THROW(Config::setServerUrl("", ""), IllegalArgumentException);
  EXPECT_THROW(Config::enableFileLog(true, ""), IllegalArgumentException);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();

  // These checks that output exists give the search below its meaning: the password would be
  // trivially absent from empty text.
  EXPECT_NE(out.find("[Config]"), std::string::npos);  // the lines were written
  const std::string file = tesslet_test::readFile(capture_.logFile());
  const std::string vesk = tesslet_test::readFile(capture_.veskFile());
  EXPECT_NE(file.find("[TessletException]"), std::string::npos);
  EXPECT_NE(vesk.find("sendLog 3"), std::string::npos);
  for (const std::string* text : {&out, &err, &file, &vesk}) {
    EXPECT_EQ(text->find(password), std::string::npos);
  }
}

}  // namespace
}  // namespace tesslet
