// Logging: level gating, line patterns and logger names, message formatting,
// the log-collection sink, file rotation, a log file that cannot be opened,
// and logging from many threads while loggers are created.
#include "core/Logger.h"

#include <tesslet/Config.h>

#include "core/ExtendedConfig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/LogCapture.h"

namespace tesslet {
namespace {

using tesslet_test::LogCapture;

class Alpha {};
// Ties the class to the name its lines carry, so that Logger<Alpha> needs no name at the call.
TESSLET_LOGGER_NAME(Alpha, "Alpha");

class Beta {};
TESSLET_LOGGER_NAME(Beta, "Beta");

// A derived class without a name of its own logs under its base's name.
class AlphaChild : public Alpha {};

// Hidden is private, so code at namespace scope cannot name it. The member form of the macro sits
// inside the class instead, and the public log() lets a test reach that logger.
class Outer {
  class Hidden {
    TESSLET_LOGGER_NAME_MEMBER(Hidden, "OuterHidden");
  };

 public:
  static bool log() { return Logger<Hidden>::warn("from a private nested class"); }
};

// An argument type that counts how often fmt formats it.
struct Counted {
  // Static, because the formatter sees its argument as const and temporaries are passed. A test
  // must set it to 0 before it counts.
  static std::atomic<int> formatted;
};
std::atomic<int> Counted::formatted{0};

// Stands for objects that are logged through toString(): a "{}" filled with one must print
// "Shown(7)".
class Shown : public Loggerable {
 public:
  std::string toString() const override { return "Shown(7)"; }
};

}  // namespace
}  // namespace tesslet

// A specialization of an fmt template cannot be written inside namespace tesslet, so that
// namespace is closed above and reopened below. It must also come before the first call that
// formats a Counted. Parsing of the format spec is inherited from the string formatter.
template <>
struct fmt::formatter<tesslet::Counted> : fmt::formatter<std::string> {
  template <typename Context>
  auto format(const tesslet::Counted&, Context& ctx) const -> decltype(ctx.out()) {
    // Counts real formatting work only; building a Counted or passing it to a logger leaves the
    // number alone.
    ++tesslet::Counted::formatted;
    return fmt::formatter<std::string>::format("counted", ctx);
  }
};

namespace tesslet {
namespace {

// A line with its variable parts replaced: "[2024-05-06 07:08:09.123] [E] [4711] text"
// becomes "[stamp] [E] [tid] text". A line of another shape comes back marked.
std::string shapeOf(const std::string& line, std::size_t from = 0) {
  // Each 'd' stands for one digit, and the other characters must match exactly.
  static const std::string kStamp = "[dddd-dd-dd dd:dd:dd.ddd] [";
  const std::string bad = "unexpected shape: " + line;
  // Keeps the fixed-position reads below in range. The 6 leaves room for the letter and the "] ["
  // that follows the stamp, so a short line comes back marked instead of being read past its end.
  if (line.size() < from + kStamp.size() + 6) return bad;
  for (std::size_t i = 0; i < kStamp.size(); ++i) {
    const char c = line[from + i];
    // The cast matters because isdigit is undefined for negative char values, which bytes above
    // 127 can be.
    if (kStamp[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != kStamp[i])
      return bad;
  }
  std::size_t at = from + kStamp.size();
  // The letter is not checked here but copied into the result, so the caller's comparison decides
  // whether it is right.
  const char letter = line[at];
  if (line.compare(at + 1, 3, "] [") != 0) return bad;
  // Steps over the letter and the three characters of "] [" to the first digit of the thread id.
  at += 4;
  const std::size_t digits = at;
  while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at]))) ++at;
  // An empty thread id is refused as well, since at least one digit must have been passed.
  if (at == digits || line.compare(at, 2, "] ") != 0) return bad;
  // Whatever stands before from is kept, so with from = 10 a collector line still begins with
  // "sendLog 3 ".
  return line.substr(0, from) + "[stamp] [" + letter + "] [tid] " + line.substr(at + 2);
}

// gtest builds a new fixture for each test, so each one has its own capture_. Tests that log info
// lines without setting a level rely on info being allowed from the start.
class LoggerTest : public ::testing::Test {
 protected:
  LogCapture capture_;
};

TEST_F(LoggerTest, IsAllowedFollowsTheConfiguredLevel) {
  for (int configured = 0; configured <= 9; ++configured) {
    Config::setLogLevel(static_cast<Config::LogLevel>(configured));
    for (int level = -2; level <= 10; ++level) {
      // Valid levels run from 0 to 8. With 3 configured, 3 to 8 pass; with 9 configured nothing
      // does, and -2, -1, 9 and 10 are refused under every setting.
      const bool expected = level >= 0 && level <= 8 && level >= configured;
      EXPECT_EQ(logger::isAllowed(level), expected) << configured << " " << level;
    }
  }
}

TEST_F(LoggerTest, EachFunctionWritesItsLetterUnderTheFixedName) {
  // Trace has to be allowed first, or the trace and debug lines would be missing and the count
  // below would fail.
  Config::setLogLevel(Config::LogLevel::trace);
  EXPECT_TRUE(Logger<Alpha>::trace("t {}", 0));
  EXPECT_TRUE(Logger<Alpha>::debug("d {}", 1));
  EXPECT_TRUE(Logger<Alpha>::info("i {}", 2));
  EXPECT_TRUE(Logger<Alpha>::warn("w {}", 4));
  EXPECT_TRUE(Logger<Beta>::error("e {}", 5));
  EXPECT_TRUE(Logger<Beta>::critical("c {}", 6));
  EXPECT_TRUE(Logger<AlphaChild>::info("child"));
  EXPECT_TRUE(Outer::log());
  // The free function takes the logger name as its first argument, ahead of the format text.
  EXPECT_TRUE(logger::error("TessletManager", "free {} {}", "function", 9));

  // Read before closing: every line is flushed at once.
  const auto lines = capture_.logLines();
  const char* expected[] = {
      "[stamp] [T] [tid] [Alpha] t 0",
      "[stamp] [D] [tid] [Alpha] d 1",
      "[stamp] [I] [tid] [Alpha] i 2",
      "[stamp] [W] [tid] [Alpha] w 4",
      "[stamp] [E] [tid] [Beta] e 5",
      "[stamp] [C] [tid] [Beta] c 6",
      "[stamp] [I] [tid] [Alpha] child",
      "[stamp] [W] [tid] [OuterHidden] from a private nested class",
      "[stamp] [E] [tid] [TessletManager] free function 9",
  };
  // Stops the test on a wrong count, because the loop indexes expected by the number of lines
  // read. Several loggers write here, and their lines must appear in call order.
  ASSERT_EQ(lines.size(), std::size(expected));
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(shapeOf(lines[i]), expected[i]);
}

TEST_F(LoggerTest, LinesBelowTheLevelAreDroppedWithoutFormatting) {
  Config::setLogLevel(Config::LogLevel::info);
  Counted::formatted = 0;
  // The argument is still constructed, but the level check must return false before fmt touches
  // it.
  EXPECT_FALSE(Logger<Alpha>::debug("{}", Counted{}));
  EXPECT_FALSE(Logger<Alpha>::trace("{} {}", Counted{}, Counted{}));
  EXPECT_EQ(Counted::formatted.load(), 0);
  // Nothing was created either: no log file, no collector instance.
  EXPECT_FALSE(std::filesystem::exists(capture_.logFile()));
  EXPECT_FALSE(std::filesystem::exists(capture_.veskFile()));

  // Once allowed, the same argument is formatted exactly once, which also proves that the counter
  // works.
  EXPECT_TRUE(Logger<Alpha>::info("{}", Counted{}));
  EXPECT_EQ(Counted::formatted.load(), 1);

  Config::setLogLevel(static_cast<Config::LogLevel>(9));  // above emerg: silent
  EXPECT_FALSE(Logger<Alpha>::critical("gone"));
  // Only the info line above was written; the refused critical line added nothing.
  EXPECT_EQ(capture_.logLines().size(), 1u);
}

TEST_F(LoggerTest, MessageFormatting) {
  const char* nullText = nullptr;
  // With no arguments the text is not treated as a format, so single and doubled braces stay as
  // written.
  EXPECT_TRUE(Logger<Alpha>::info("single {} stays {0} {{literal}}"));
  EXPECT_TRUE(Logger<Alpha>::info(std::string("from a string {}")));
  EXPECT_TRUE(Logger<Alpha>::info("filled {} {} {}", 42, std::string("text"), -7LL));
  EXPECT_TRUE(Logger<Alpha>::info("object {}", Shown()));
  // When fmt rejects a call, the unformatted text is logged in place of the message. The call
  // still returns true and no exception reaches the caller.
  EXPECT_TRUE(Logger<Alpha>::info("unclosed { brace {}", 1));     // rejected by fmt
  EXPECT_TRUE(Logger<Alpha>::info("missing {} {}", 1));           // too few arguments
  EXPECT_TRUE(Logger<Alpha>::info("null pointer {}", nullText));  // rejected by fmt
  EXPECT_TRUE(Logger<Alpha>::info(nullText));                     // an empty line

  const std::string suffixes[] = {
      "[Alpha] single {} stays {0} {{literal}}",
      "[Alpha] from a string {}",
      "[Alpha] filled 42 text -7",
      "[Alpha] object Shown(7)",
      "[Alpha] unclosed { brace {}",
      "[Alpha] missing {} {}",
      "[Alpha] null pointer {}",
      "[Alpha] ",
  };
  const auto lines = capture_.logLines();
  ASSERT_EQ(lines.size(), std::size(suffixes));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Guards the subtraction below, which is unsigned and would wrap around on a line shorter than
    // its suffix.
    ASSERT_GE(lines[i].size(), suffixes[i].size());
    EXPECT_EQ(lines[i].substr(lines[i].size() - suffixes[i].size()), suffixes[i]) << lines[i];
  }
}

TEST_F(LoggerTest, CollectorGetsErrorsCriticalsAndVeskLinesOnly) {
  Config::setLogLevel(Config::LogLevel::trace);
  Logger<Alpha>::info("info line");
  Logger<Alpha>::warn("warning line");
  Logger<Alpha>::error("error line {}", 1);
  Logger<Beta>::critical("critical line");
  Logger<Beta>::vesk("created {} file", "database");
  Config::setLogLevel(static_cast<Config::LogLevel>(9));
  // Sent while level 9 silences the ordinary functions, so its arrival in the collector shows that
  // vesk skips the level check.
  Logger<Alpha>::vesk("not gated");  // the level does not apply
  // Closing is what writes destroyInstance, so it must come before the collector lines are read.
  logger::close();

  const auto vesk = capture_.veskLines();
  // One createInstance, the error, the critical, two vesk events and one destroyInstance make 6.
  // The info and warning lines must be absent.
  ASSERT_EQ(vesk.size(), 6u);
  EXPECT_EQ(vesk[0], "createInstance tesslet-core-dev 1.2.0 log vesk2-log localhost 443 1");
  // The prefix is 10 characters long, and the same offset serves all four lines because the levels
  // 3, 0 and 5 are single digits.
  const std::size_t kAfterLevel = std::string("sendLog 3 ").size();
  EXPECT_EQ(shapeOf(vesk[1], kAfterLevel), "sendLog 3 [stamp] [E] [tid] [Alpha] error line 1");
  EXPECT_EQ(shapeOf(vesk[2], kAfterLevel), "sendLog 0 [stamp] [C] [tid] [Beta] critical line");
  EXPECT_EQ(shapeOf(vesk[3], kAfterLevel),
            "sendLog 5 [stamp] [N] [tid] [Beta] created database file");
  EXPECT_EQ(shapeOf(vesk[4], kAfterLevel), "sendLog 5 [stamp] [N] [tid] [Alpha] not gated");
  EXPECT_EQ(vesk[5], "destroyInstance");

  // vesk lines never reach the file.
  const auto lines = capture_.logLines();
  // Info, warning, error and critical reach the file; neither vesk line does.
  ASSERT_EQ(lines.size(), 4u);
  for (const auto& line : lines) EXPECT_EQ(line.find("_vesk_"), std::string::npos) << line;
  for (const auto& line : lines) EXPECT_EQ(line.find("created"), std::string::npos) << line;
}

TEST_F(LoggerTest, CollectorProjectFollowsTheEnvironmentAtCreation) {
  // The test flag wins over the environment: with it set, both DEV and REAL give the "-test"
  // project. Without it, DEV adds "-dev" and REAL adds nothing.
  const struct {
    Config::Environment environment;
    bool test;
    const char* project;
  } cases[] = {
      {Config::DEV, false, "tesslet-core-dev"},
      {Config::REAL, false, "tesslet-core"},
      {Config::REAL, true, "tesslet-core-test"},
      {Config::DEV, true, "tesslet-core-test"},
  };
  for (const auto& c : cases) {
    Config::setEnvironment(c.environment);
    ExtendedConfig::setTestEnvironment(c.test);
    // Clears the previous round's record, so that vesk[0] is the createInstance line of this
    // round.
    std::filesystem::remove(capture_.veskFile());
    Logger<Alpha>::error("x");
    // Ends the collector instance. Without this the next round would go on using it, and the
    // changed environment would have no effect.
    logger::close();
    const auto vesk = capture_.veskLines();
    ASSERT_FALSE(vesk.empty());
    EXPECT_EQ(vesk[0],
              std::string("createInstance ") + c.project + " 1.2.0 log vesk2-log localhost 443 1");
  }
}

TEST_F(LoggerTest, CloseRebuildsSinksFromTheCurrentConfiguration) {
  testing::internal::CaptureStdout();
  Logger<Alpha>::info("file only");
  Config::enableConsoleLog(true);
  Logger<Alpha>::info("still file only");  // existing sinks do not change
  // Drops the sinks, so the next log call builds new ones and only then picks up the console
  // setting.
  logger::close();
  Logger<Alpha>::info("file and console");
  Config::enableFileLog(false, "tesslet");
  // The file sink was switched off after the sinks were rebuilt. Beta's logger is new, yet it
  // takes the sinks already in use and therefore still writes to the file.
  Logger<Beta>::info("new logger, same sinks");
  const std::string out = testing::internal::GetCapturedStdout();

  // This search also matches "still file only", so it covers both lines logged before the close.
  EXPECT_EQ(out.find("file only"), std::string::npos);
  EXPECT_NE(out.find("[Alpha] file and console\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[Beta] new logger, same sinks\n"), std::string::npos) << out;
  // All four lines are in the file, including the last one, logged after the file log was
  // disabled.
  EXPECT_EQ(capture_.logLines().size(), 4u);
}

TEST_F(LoggerTest, LogFileRotatesAtFiveMebibytesKeepingFiveCopies) {
  // The payload alone comes to 33,000 * 1000 = 33,000,000 bytes, more than the 31,457,280 that six
  // files of 5,242,880 bytes can hold. The oldest lines must therefore have been dropped.
  const std::string payload(1000, 'x');
  // About 32 MB: enough to fill the current file and five copies, and rotate once more.
  for (int i = 0; i < 33000; ++i) Logger<Alpha>::info("{} {}", i, payload);
  logger::close();

  const auto& dir = capture_.dir();
  const char* kept[] = {"tesslet.log",   "tesslet.1.log", "tesslet.2.log",
                        "tesslet.3.log", "tesslet.4.log", "tesslet.5.log"};
  for (const char* name : kept) {
    ASSERT_TRUE(std::filesystem::exists(dir.file(name))) << name;
    EXPECT_LE(std::filesystem::file_size(dir.file(name)), 5242880u) << name;
  }
  // A full copy may fall short of the limit only by the line that no longer fitted. A line is a
  // little over 1000 bytes, so 2000 leaves enough slack.
  EXPECT_GT(std::filesystem::file_size(dir.file("tesslet.5.log")), 5242880u - 2000u);
  EXPECT_FALSE(std::filesystem::exists(dir.file("tesslet.6.log")));

  // The newest lines are in the current file, the next older ones in copy 1.
  const auto current = capture_.logLines();
  ASSERT_FALSE(current.empty());
  // The loop counts from 0 to 32999, so this is the very last line logged.
  EXPECT_NE(current.back().find("[Alpha] 32999 x"), std::string::npos);
  const auto copy = tesslet_test::splitLines(tesslet_test::readFile(dir.file("tesslet.1.log")));
  ASSERT_FALSE(copy.empty());
  // Reads the running number out of a line: it starts 8 characters after the start of "[Alpha] "
  // and ends at the next space, so "[Alpha] 32999 xxx" gives 32999.
  const auto numberOf = [](const std::string& line) {
    const auto at = line.find("[Alpha] ") + 8;
    return std::stoi(line.substr(at, line.find(' ', at) - at));
  };
  // Consecutive numbers on both sides of the rotation show that no line was lost or written twice
  // there.
  EXPECT_EQ(numberOf(copy.back()) + 1, numberOf(current.front()));
}

TEST_F(LoggerTest, ExistingFileIsAppendedTo) {
  // The temporary stream closes at the end of the statement, so the line is on disk before the
  // first log call opens the file.
  std::ofstream(capture_.logFile()) << "earlier line\n";
  Logger<Alpha>::info("later line");
  const auto lines = capture_.logLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier line");
}

TEST_F(LoggerTest, UnopenableLogFileIsReportedOnceAndLoggingGoesOn) {
  // The working directory turns into a plain file after it was accepted,
  // which no one, not even root, can create a log file in.
  const std::string work = capture_.dir().file("work");
  ASSERT_TRUE(std::filesystem::create_directory(work));
  // The directory must still exist here, since the setting has to be accepted before the path is
  // replaced.
  ASSERT_TRUE(Config::setWorkingDir(work));
  std::filesystem::remove(work);
  std::ofstream(work) << "not a directory";

  testing::internal::CaptureStderr();
  // Returns true although the file cannot be opened: the result does not report a failed file
  // sink.
  EXPECT_TRUE(Logger<Alpha>::error("first"));
  EXPECT_TRUE(Logger<Beta>::error("second"));
  const std::string err = testing::internal::GetCapturedStderr();

  // Two loggers were created but the message appears once, so the second did not try the file
  // again.
  EXPECT_EQ(err, "Failed to open log file\n");
  const auto vesk = capture_.veskLines();
  // One createInstance and two errors; there is no destroyInstance because the logger has not been
  // closed.
  ASSERT_EQ(vesk.size(), 3u);  // the collector sink still works
  EXPECT_NE(vesk[1].find("[Alpha] first"), std::string::npos);
  EXPECT_NE(vesk[2].find("[Beta] second"), std::string::npos);
}

TEST_F(LoggerTest, ManyThreadsLogWhileLoggersAreCreated) {
  constexpr int kThreads = 8;
  constexpr int kNamesPerThread = 10;
  constexpr int kLinesPerName = 20;
  // Holds the threads back until all of them exist, so that they create the shared loggers at
  // nearly the same moment.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it, while go must be the one shared flag. It
    // outlives the threads, which are joined below.
    threads.emplace_back([t, &go] {
      while (!go.load()) std::this_thread::yield();
      for (int n = 0; n < kNamesPerThread; ++n) {
        // Every thread creates loggers shared with the others as well as its own.
        const std::string shared = "Shared" + std::to_string(n);
        // Holds both the thread number and the round, so no other thread creates this logger.
        const std::string own = "Own" + std::to_string(t) + "-" + std::to_string(n);
        for (int i = 0; i < kLinesPerName; ++i) {
          logger::info(shared.c_str(), "thread {} line {}", t, i);
          // Only these lines and the vesk events go to the collector; the info and warning lines
          // stay in the file. The vesk count at the end depends on that.
          logger::error(own.c_str(), "thread {} line {}", t, i);
          Logger<Alpha>::warn("thread {} alpha {}", t, i);
        }
        Logger<Beta>::vesk("thread {} round {}", t, n);
      }
    });
  }
  go = true;
  // Writes the level while the threads read it. The value is info each time, so none of the info,
  // warning or error lines may be dropped.
  for (int i = 0; i < 1000; ++i) Config::setLogLevel(Config::LogLevel::info);  // read everywhere
  for (auto& thread : threads) thread.join();
  // Comes after the joins, so that no thread is still logging and destroyInstance is the last
  // collector line.
  logger::close();

  // 10 names * 20 lines * 3 calls give 600 lines per thread, or 4800 for the 8 threads.
  const std::size_t perThread = kNamesPerThread * kLinesPerName * 3;
  const auto lines = capture_.logLines();
  EXPECT_EQ(lines.size(), kThreads * perThread);
  for (const auto& line : lines) {
    const std::string shape = shapeOf(line);
    // A line garbled by another thread comes back from shapeOf as "unexpected shape" and fails
    // this prefix check.
    ASSERT_EQ(shape.rfind("[stamp] [", 0), 0u) << line;
    // "[stamp] [" is 9 characters long, so index 9 is the level letter: info, error or warning.
    ASSERT_NE(std::string("IEW").find(shape[9]), std::string::npos) << line;
    ASSERT_NE(shape.find("] thread "), std::string::npos) << line;
  }
  // One instance, one error per line of an own logger, one event per round.
  const auto vesk = capture_.veskLines();
  // 1 + 8 * 10 * 20 + 8 * 10 + 1 = 1682. A second createInstance caused by threads racing to build
  // the sinks would make it larger.
  EXPECT_EQ(vesk.size(),
            1u + kThreads * kNamesPerThread * kLinesPerName + kThreads * kNamesPerThread + 1u);
}

}  // namespace
}  // namespace tesslet
