// Tests of drune_helper as a program: each test lays out a browser bundle in
// a temporary tree, copies the launcher (a real copy, since the launcher
// finds the framework from its own resolved path) and optionally a stand-in
// framework into it, runs the launcher as a child process with its standard
// output and error going to files, and checks the exit status, what the
// stand-in's ChromeMain received and what the launcher wrote.
//
// Layout, as the browser ships it:
//   <root>/Bündel B/Drune Helper.app/Contents/MacOS/drune_helper
//   <root>/Bündel B/Drune Framework.framework/Drune Framework
// The launcher's directory followed by "../../.." is "<root>/Bündel B".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace tesslet {
namespace {

namespace fs = std::filesystem;

const char kRelativeFrameworkPath[] = "../../../Drune Framework.framework/Drune Framework";

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct ChildResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `program` with exactly `argv` (argv[0] included) and the current
// environment plus `extraEnv`, standard output and error captured in files
// under `scratch`. Core dumps are off in the child, since some runs abort.
ChildResult runChild(const std::string& program, const std::vector<std::string>& argv,
                     const std::vector<std::string>& extraEnv, const fs::path& scratch) {
  // Everything the child touches is prepared before fork.
  std::vector<char*> childArgv;
  for (const std::string& a : argv) childArgv.push_back(const_cast<char*>(a.c_str()));
  childArgv.push_back(nullptr);
  std::vector<char*> childEnv;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "DRUNE_FRAMEWORK_", 16) != 0) childEnv.push_back(*e);
  }
  for (const std::string& e : extraEnv) childEnv.push_back(const_cast<char*>(e.c_str()));
  childEnv.push_back(nullptr);
  const std::string outPath = (scratch / "stdout").string();
  const std::string errPath = (scratch / "stderr").string();

  ChildResult result;
  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return result;
  }
  if (pid == 0) {
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0) {
      _exit(126);
    }
    struct rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    execve(program.c_str(), childArgv.data(), childEnv.data());
    _exit(127);
  }
  while (waitpid(pid, &result.status, 0) < 0) {
    if (errno != EINTR) {
      ADD_FAILURE() << "waitpid: " << std::strerror(errno);
      return result;
    }
  }
  result.out = readFile(outPath);
  result.err = readFile(errPath);
  return result;
}

std::string describeStatus(int status) {
  std::ostringstream s;
  if (WIFEXITED(status)) {
    s << "exited with " << WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s << "killed by signal " << WTERMSIG(status);
  } else {
    s << "status " << status;
  }
  return s.str();
}

// Splits the stand-in's record: every argument followed by a zero byte.
std::vector<std::string> splitRecord(const std::string& record) {
  std::vector<std::string> args;
  size_t start = 0;
  while (start < record.size()) {
    size_t end = record.find('\0', start);
    if (end == std::string::npos) {
      ADD_FAILURE() << "unterminated argument in record";
      break;
    }
    args.push_back(record.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

enum class Framework { kNone, kWithEntry, kWithoutEntry };

// A temporary browser bundle holding a copy of the launcher and, if asked,
// a copy of one of the stand-in frameworks. Removed on destruction.
class Bundle {
 public:
  explicit Bundle(Framework framework, const std::string& topName = "B\xc3\xbcndel B") {
    std::string templ = (fs::current_path() / "drune-launcher-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
      return;
    }
    // The launcher sees its resolved path, so expectations use it too.
    root_ = fs::canonical(templ);
    const fs::path top = root_ / topName;
    helperDir_ = top / "Drune Helper.app" / "Contents" / "MacOS";
    fs::create_directories(helperDir_);
    helper_ = helperDir_ / "drune_helper";
    fs::copy_file(DRUNE_HELPER_PATH, helper_);
    fs::permissions(helper_, fs::perms::owner_all);
    if (framework != Framework::kNone) {
      const fs::path bundle = top / "Drune Framework.framework";
      fs::create_directories(bundle);
      fs::copy_file(
          framework == Framework::kWithEntry ? DRUNE_FRAMEWORK_PATH : DRUNE_FRAMEWORK_NO_ENTRY_PATH,
          bundle / "Drune Framework");
    }
  }
  ~Bundle() {
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
  }
  Bundle(const Bundle&) = delete;
  Bundle& operator=(const Bundle&) = delete;

  // The framework path exactly as the launcher forms it.
  std::string formedFrameworkPath() const {
    return helperDir_.string() + "/" + kRelativeFrameworkPath;
  }
  fs::path argsFile() const { return root_ / "args"; }

  ChildResult run(const std::vector<std::string>& argv, int result = 0) const {
    return runChild(helper_.string(), argv,
                    {"DRUNE_FRAMEWORK_ARGS_FILE=" + argsFile().string(),
                     "DRUNE_FRAMEWORK_RESULT=" + std::to_string(result)},
                    root_);
  }

 private:
  fs::path root_;
  fs::path helperDir_;
  fs::path helper_;
};

class LauncherExitStatus : public ::testing::TestWithParam<int> {};

TEST_P(LauncherExitStatus, IsTheEntryPointsResult) {
  Bundle bundle(Framework::kWithEntry);
  ChildResult r = bundle.run({"drune_helper"}, GetParam());
  ASSERT_TRUE(WIFEXITED(r.status)) << describeStatus(r.status) << "\n" << r.err;
  EXPECT_EQ(WEXITSTATUS(r.status), GetParam());
  EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(Results, LauncherExitStatus, ::testing::Values(0, 7, 42, 255));

TEST(Launcher, PassesTheCommandLineUnchanged) {
  const std::vector<std::vector<std::string>> commandLines = {
      {"drune_helper"},
      {"Drune Helper (Renderer)", "--type=renderer", "", "two words", "  ", ""},
      {"", "\xc3\xa9t\xc3\xa9 \xe2\x9c\x93", "\xff\xfe\x80", "line\nbreak", "tab\there", "--"},
  };
  Bundle bundle(Framework::kWithEntry);
  for (const auto& argv : commandLines) {
    SCOPED_TRACE(argv[0].empty() ? std::string("<empty program name>") : argv[0]);
    std::error_code ignored;
    fs::remove(bundle.argsFile(), ignored);
    ChildResult r = bundle.run(argv);
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0)
        << describeStatus(r.status) << "\n"
        << r.err;
    EXPECT_EQ(splitRecord(readFile(bundle.argsFile())), argv);
  }
}

TEST(Launcher, EndsThroughNormalExitProcessing) {
  Bundle bundle(Framework::kWithEntry);
  ChildResult r = bundle.run({"drune_helper"}, 3);
  ASSERT_TRUE(WIFEXITED(r.status)) << describeStatus(r.status) << "\n" << r.err;
  EXPECT_EQ(WEXITSTATUS(r.status), 3);
  // atexit handlers run first, then stdio is flushed.
  EXPECT_EQ(r.out, "[atexit][buffered]");
}

// A failure must be exactly one line starting with `prefix`, then an abort.
void expectAbortWithOneLine(const ChildResult& r, const std::string& prefix) {
  ASSERT_TRUE(WIFSIGNALED(r.status)) << describeStatus(r.status) << "\n" << r.err;
  EXPECT_EQ(WTERMSIG(r.status), SIGABRT);
  EXPECT_EQ(r.err.compare(0, prefix.size(), prefix), 0) << r.err;
  EXPECT_GT(r.err.size(), prefix.size()) << "no loader message: " << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(r.err.back(), '\n');
  EXPECT_EQ(r.out, "");
}

TEST(Launcher, MissingFrameworkNamesTheFormedPathAndAborts) {
  // A short name and a long one: the formed path is never cut short.
  for (const std::string& top : {std::string("B"), std::string(200, 'x') + " \xc3\xa9"}) {
    Bundle bundle(Framework::kNone, top);
    ChildResult r = bundle.run({"drune_helper", "--type=gpu"});
    const std::string formed = bundle.formedFrameworkPath();
    ASSERT_NE(formed.find("/Contents/MacOS/../../../Drune Framework.framework/Drune Framework"),
              std::string::npos);
    expectAbortWithOneLine(r, "dlopen " + formed + ": ");
    EXPECT_FALSE(fs::exists(bundle.argsFile()));
  }
}

TEST(Launcher, FrameworkWithoutEntryPointAborts) {
  Bundle bundle(Framework::kWithoutEntry);
  ChildResult r = bundle.run({"drune_helper"});
  expectAbortWithOneLine(r, "dlsym ChromeMain: ");
  EXPECT_NE(r.err.find("ChromeMain", 18), std::string::npos) << r.err;
}

// The launcher may need only the C run-time. Sanitizer builds add their own
// run-time libraries, so the check applies to normal builds only.
TEST(Launcher, NeedsOnlyTheCRuntime) {
  if (DRUNE_SANITIZED_BUILD) GTEST_SKIP() << "sanitizer run-times are needed in this build";
  const std::string readelf = DRUNE_READELF_PATH;
  if (readelf.empty()) GTEST_SKIP() << "readelf not found";

  std::string templ = (fs::current_path() / "drune-readelf-XXXXXX").string();
  ASSERT_NE(mkdtemp(templ.data()), nullptr) << std::strerror(errno);
  ChildResult r = runChild(readelf, {"readelf", "-d", DRUNE_HELPER_PATH}, {}, templ);
  fs::remove_all(templ);
  ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << describeStatus(r.status) << "\n"
                                                                 << r.err;

  const std::vector<std::string> allowed = {"libc.so.6", "libdl.so.2", "libpthread.so.0",
                                            "ld-linux-x86-64.so.2", "ld-linux-aarch64.so.1"};
  std::vector<std::string> needed;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("(NEEDED)") == std::string::npos) continue;
    size_t open = line.find('[');
    size_t close = line.find(']', open);
    ASSERT_TRUE(open != std::string::npos && close != std::string::npos) << line;
    needed.push_back(line.substr(open + 1, close - open - 1));
  }
  EXPECT_NE(std::find(needed.begin(), needed.end(), "libc.so.6"), needed.end()) << r.out;
  for (const std::string& lib : needed) {
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), lib), allowed.end())
        << "unexpected NEEDED library " << lib;
  }
}

}  // namespace
}  // namespace tesslet
