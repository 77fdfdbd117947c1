// The offline vesk2 stand-in: the capture lines the sink tests rely on, null
// handles, and whole lines when many threads send at once.
#include "vesk2.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

// Each test writes into its own temporary directory. SetUp points the environment variable at a
// file there and TearDown puts the old value back, so other tests in the process see no change.
class Vesk2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into a string before setenv() runs, because getenv() returns a pointer
    // that a later change of the environment may invalidate.
    if (const char* previous = std::getenv("TESSLET_VESK_CAPTURE")) saved_ = previous;
    ::setenv("TESSLET_VESK_CAPTURE", capture_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_.empty()) {
      ::unsetenv("TESSLET_VESK_CAPTURE");
    } else {
      ::setenv("TESSLET_VESK_CAPTURE", saved_.c_str(), 1);
    }
  }
  std::vector<std::string> lines() const {
    return tesslet_test::splitLines(tesslet_test::readFile(capture_));
  }

  tesslet_test::TempDir dir_;
  // Must stay below dir_: members are initialised in the order of declaration, and this one calls
  // dir_.file().
  std::string capture_ = dir_.file("capture.txt");
  std::string saved_;
};

TEST_F(Vesk2Test, CaptureLinesOfTheThreeCalls) {
  VeskHandle handle = nullptr;
  EXPECT_EQ(createInstance(&handle, "proj", "1.2.0", "log", "vesk2-log", "collector", 443, 1), 0);
  EXPECT_NE(handle, nullptr);
  // One text ends with a feed and the next has none, yet each gives exactly one captured line.
  EXPECT_EQ(sendLog(handle, 3, "[x] line with its feed\n"), 0);
  EXPECT_EQ(sendLog(handle, 0, "no feed"), 0);
  EXPECT_EQ(destroyInstance(handle), 0);

  const std::vector<std::string> expected = {
      "createInstance proj 1.2.0 log vesk2-log collector 443 1",
      "sendLog 3 [x] line with its feed",
      "sendLog 0 no feed",
      "destroyInstance",
  };
  EXPECT_EQ(lines(), expected);
}

TEST_F(Vesk2Test, NullHandlesAndTextsAreHarmless) {
  EXPECT_EQ(createInstance(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0), 0);
  EXPECT_EQ(sendLog(nullptr, 5, nullptr), 0);
  EXPECT_EQ(destroyInstance(nullptr), 0);
  // Null texts are written as empty ones with their separators kept, hence six spaces between the
  // name and the first 0 for five texts.
  const std::vector<std::string> expected = {"createInstance      0 0", "sendLog 5 ",
                                             "destroyInstance"};
  EXPECT_EQ(lines(), expected);
}

TEST_F(Vesk2Test, NothingIsWrittenWithoutTheVariable) {
  ::unsetenv("TESSLET_VESK_CAPTURE");
  VeskHandle handle = nullptr;
  createInstance(&handle, "p", "v", "t", "s", "h", 1, 1);
  sendLog(handle, 3, "x\n");
  destroyInstance(handle);
  EXPECT_FALSE(std::filesystem::exists(capture_));
}

TEST_F(Vesk2Test, ConcurrentSendsKeepWholeLines) {
  VeskHandle handle = nullptr;
  createInstance(&handle, "p", "v", "t", "s", "h", 1, 1);
  // A long text makes a torn or interleaved line likely to show up.
  const std::string text = "[" + std::string(300, 'y') + "]\n";
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) sendLog(handle, 3, text.c_str());
    });
  }
  for (auto& thread : threads) thread.join();
  destroyInstance(handle);

  const auto all = lines();
  // 8 threads send 100 lines each, and the create and destroy lines make 802.
  ASSERT_EQ(all.size(), 802u);
  // Skips the first and last line, which are the create and destroy calls. The feed is added back
  // because lines() returns them without it.
  for (std::size_t i = 1; i + 1 < all.size(); ++i) ASSERT_EQ(all[i] + "\n", "sendLog 3 " + text);
}

}  // namespace
