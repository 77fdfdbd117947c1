// Tests of the launcher's executable-path query on platforms where we
// provide it ourselves: the two-call contract of _NSGetExecutablePath (too
// small a buffer answers -1 with the size needed, a large enough one the
// zero-terminated path).
#include "ExecutablePath.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace tesslet {
namespace {

#ifndef __APPLE__

TEST(ExecutablePath, FollowsTheTwoCallContract) {
  const std::string expected = std::filesystem::read_symlink("/proc/self/exe").string();
  const uint32_t needed = static_cast<uint32_t>(expected.size() + 1);

  uint32_t size = 0;
  EXPECT_EQ(_NSGetExecutablePath(nullptr, &size), -1);
  EXPECT_EQ(size, needed);

  // A buffer one byte short of the terminating zero is still too small.
  std::vector<char> buffer(needed + 8, 'x');
  size = needed - 1;
  EXPECT_EQ(_NSGetExecutablePath(buffer.data(), &size), -1);
  EXPECT_EQ(size, needed);
  EXPECT_EQ(buffer[0], 'x');

  // A null buffer is too small whatever size it claims.
  size = 4096;
  EXPECT_EQ(_NSGetExecutablePath(nullptr, &size), -1);
  EXPECT_EQ(size, needed);

  for (uint32_t given : {needed, needed + 8}) {
    size = given;
    ASSERT_EQ(_NSGetExecutablePath(buffer.data(), &size), 0);
    EXPECT_STREQ(buffer.data(), expected.c_str());
  }
}

#endif

}  // namespace
}  // namespace tesslet
