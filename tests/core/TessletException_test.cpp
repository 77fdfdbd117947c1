// The exception family: exact messages, the place in the class tree, the one
// log line each leaves at construction, and catching them by type from
// outside the shared library.
#include <tesslet/Config.h>
#include <tesslet/TessletException.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "support/LogCapture.h"

namespace tesslet {
namespace {

using tesslet_test::LogCapture;

// Raises the exceptions and compares their text, the handlers that catch them and the log output
// they cause. GoogleTest builds a new fixture for each test, so capture_ is in place before the
// first exception is constructed. The log level is static state in Config, and the logging tests
// must set it before building an exception, because the constructor does the logging. The last
// test instead loads the shared library at run time and works through functions looked up in it.
class TessletExceptionTest : public ::testing::Test {
 protected:
  LogCapture capture_;
};

TEST_F(TessletExceptionTest, MessagesOfEveryClass) {
  // Each row holds a function that throws, so the exception keeps its own type; a table of base
  // class objects would slice it. Type numbers outside the known range, here 10, -1 and SCHAR_MIN,
  // must give 'Unknown value'. The space after the second quote stays even when the detail is null
  // or empty.
  const struct {
    std::function<void()> raise;
    const char* message;
  } cases[] = {
      {[] { throw TessletException("plain text"); }, "plain text"},
      {[] { throw TessletException(std::string("from string")); }, "from string"},
      {[] { throw TessletException(static_cast<const char*>(nullptr)); }, ""},
      {[] { throw IllegalArgumentException("Url cannot be empty"); }, "Url cannot be empty"},
      {[] {
         throw UnsupportedOperationException("Unable to deserialize value. Type number is -3");
       },
       "Unable to deserialize value. Type number is -3"},
      {[] { throw ValueTypeMistmatchException(2, 1, nullptr); },
       "Type mismatch : expected 'int' but was 'bool' "},
      {[] { throw ValueTypeMistmatchException(5, 8, "in map"); },
       "Type mismatch : expected 'std::string' but was 'JsonObject' in map"},
      {[] { throw ValueTypeMistmatchException(9, 0, ""); },
       "Type mismatch : expected 'Value' but was 'void' "},
      {[] { throw ValueTypeMistmatchException(10, -1, nullptr); },
       "Type mismatch : expected 'Unknown value' but was 'Unknown value' "},
      {[] { throw ValueTypeMistmatchException(3, SCHAR_MIN, nullptr); },
       "Type mismatch : expected 'int64_t' but was 'Unknown value' "},
      {[] { throw UnknownTypeTag(); }, "Unknown type tag is provided"},
      {[] { throw UnregisteredDatatypeException(); },
       "Unable to create datatype that is not registered in DatatypeFactory"},
      {[] { throw UnreigsteredOperationException(); },
       "Unable to create operation that is not registered in OperationFactory"},
      {[] { throw JSONCastException("JsonPrimitive", "JsonArray"); },
       "Unable to cast from JsonPrimitive to JsonArray"},
      {[] { throw TypeNotMatchedException(); }, "Tyep is not matched"},
      {[] { throw ElementNotFoundException("key"); }, "Element 'key' does not exist in JsonObject"},
      {[] { throw JsonParseWrongTypeException("JsonObject", "JsonArray"); },
       "Json parse failed. Exptected JsonObject but was JsonArray"},
  };
  for (const auto& c : cases) {
    try {
      c.raise();
      // Reached only if the function returns without throwing, which would otherwise go unnoticed.
      ADD_FAILURE() << "no exception for " << c.message;
    } catch (const TessletException& e) {
      // The text is compared character for character, spelling included, so rewording a message
      // means changing its row.
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// EXPECT_THROW also accepts derived types, which is how these lines prove a base class.
TEST_F(TessletExceptionTest, ClassTree) {
  EXPECT_THROW(throw JSONCastException("a", "b"), JsonException);
  EXPECT_THROW(throw TypeNotMatchedException(), JsonException);
  EXPECT_THROW(throw ElementNotFoundException("k"), JsonException);
  EXPECT_THROW(throw JsonParseWrongTypeException("a", "b"), JsonException);
  EXPECT_THROW(throw UnknownTypeTag(), std::runtime_error);
  EXPECT_THROW(throw IllegalArgumentException("x"), TessletException);

  // UnknownProtocol must belong to neither TessletException nor std::exception. The inner handlers
  // would take it if it did, and the outer one, naming the exact type, would then never run.
  bool caughtByFamily = false;
  bool caughtAsItself = false;
  try {
    try {
      throw UnknownProtocol();
    } catch (const TessletException&) {
      caughtByFamily = true;
    } catch (const std::exception&) {
      caughtByFamily = true;
    }
  } catch (const UnknownProtocol&) {
    caughtAsItself = true;
  }
  EXPECT_FALSE(caughtByFamily);
  EXPECT_TRUE(caughtAsItself);
}

TEST_F(TessletExceptionTest, LogsItsMessageOnceWhenTheLevelAllows) {
  Config::setLogLevel(Config::LogLevel::critical);
  // Constructing the object is enough to trigger logging; nothing needs to be thrown.
  IllegalArgumentException quiet("not written");
  EXPECT_TRUE(capture_.logLines().empty());

  Config::setLogLevel(Config::LogLevel::error);
  // The braces show that the message is not used as a format pattern, where the unclosed {0 would
  // be an error.
  IllegalArgumentException loud("written {} as it stands {0");
  const auto lines = capture_.logLines();
  // ASSERT is needed because the next lines index into the result.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("] [E] ["), std::string::npos) << lines[0];
  const std::string tail = "] [TessletException] written {} as it stands {0";
  EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail) << lines[0];

  // Like every error line it reaches the log collector.
  const auto vesk = capture_.veskLines();
  ASSERT_EQ(vesk.size(), 2u);  // createInstance, then the line
  // With a start position of 0, rfind can match only at the beginning, so this tests for a prefix.
  EXPECT_EQ(vesk[1].rfind("sendLog 3 [", 0), 0u) << vesk[1];
  EXPECT_EQ(vesk[1].substr(vesk[1].size() - tail.size()), tail);
}

TEST_F(TessletExceptionTest, SystemErrorCodeGivesItsMessageAtDebugLevel) {
  const std::error_code code(ENOENT, std::generic_category());
  Config::setLogLevel(Config::LogLevel::info);
  // The code's message must be available from what() even when the level keeps it out of the log.
  TessletException quiet(code);
  EXPECT_EQ(std::string(quiet.what()), code.message());
  EXPECT_TRUE(capture_.logLines().empty());

  Config::setLogLevel(Config::LogLevel::debug);
  TessletException written(code);
  const auto lines = capture_.logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("] [D] ["), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("[TessletException] " + code.message()), std::string::npos);
  EXPECT_EQ(capture_.veskLines().size(), 1u);  // debug lines are not collected
}

// The shared library next to the build's test programs.
std::string sharedLibraryPath() {
  // With an error code argument read_symlink does not throw. On failure it returns an empty path,
  // the loop is skipped and the caller gets an empty string.
  std::error_code ignored;
  auto dir = std::filesystem::read_symlink("/proc/self/exe", ignored).parent_path();
  // Searches the program's own directory and then each parent, stopping before the root. A program
  // in /b/tests/core would look there, then in /b/tests, then in /b.
  for (; !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
    const auto candidate = dir / "libtesslet-core-shared.so";
    if (std::filesystem::exists(candidate)) return candidate.string();
  }
  return "";
}

TEST_F(TessletExceptionTest, CaughtByTypeAcrossTheSharedLibraryBoundary) {
  const std::string path = sharedLibraryPath();
  ASSERT_FALSE(path.empty()) << "libtesslet-core-shared.so not found";
  // RTLD_LOCAL keeps the library's symbols out of the global scope. The throw happens in the
  // library and the catch here, so the handlers match only if the runtime treats both sides' type
  // information as the same type.
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << ::dlerror();

  // Entry points of the loaded library, not of the objects linked into this test.
  using SetLevel = void (*)(Config::LogLevel);
  using SetEnvironment = void (*)(Config::Environment);
  // These are mangled C++ names. Changing the namespace, the function name or the parameter type
  // makes dlsym return null, which the assertions below report.
  auto setLevel = reinterpret_cast<SetLevel>(
      ::dlsym(library, "_ZN7tesslet6Config11setLogLevelENS0_8LogLevelE"));
  auto setEnvironment = reinterpret_cast<SetEnvironment>(
      ::dlsym(library, "_ZN7tesslet6Config14setEnvironmentENS0_11EnvironmentE"));
  ASSERT_NE(setLevel, nullptr);
  ASSERT_NE(setEnvironment, nullptr);
  setLevel(static_cast<Config::LogLevel>(9));  // keep its logging from writing files

  bool caught = false;
  try {
    // A value outside the enumeration makes the library throw. The catch-all lets the test go on
    // to unload the library, and the flag still records the failure.
    setEnvironment(static_cast<Config::Environment>(5));
  } catch (const IllegalArgumentException& e) {
    caught = true;
    EXPECT_STREQ(e.what(), "Environment can be DEV or REAL");
  } catch (...) {
  }
  EXPECT_TRUE(caught);

  bool caughtAsBase = false;
  try {
    // Catching by the base class also needs the inheritance information to match across the
    // boundary, not just the exact type.
    setEnvironment(static_cast<Config::Environment>(-1));
  } catch (const TessletException&) {
    caughtAsBase = true;
  } catch (...) {
  }
  // By now both handlers have ended and their exceptions are destroyed, so none outlives the
  // library that threw it.
  EXPECT_TRUE(caughtAsBase);
  ::dlclose(library);
}

}  // namespace
}  // namespace tesslet
