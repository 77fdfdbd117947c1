// Time: the clock reading, comparison and text form.
#include <tesslet/Time.h>

#include <gtest/gtest.h>

#include <chrono>

namespace tesslet {
namespace {

// nowMillis reads the system clock as whole milliseconds since its epoch, independently of Time,
// so the first test can bracket a default-constructed Time between two readings; the other tests
// use fixed numbers and need no clock.
long long nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(TimeTest, DefaultIsNowInMilliseconds) {
  const long long before = nowMillis();
  const Time now;
  const long long after = nowMillis();
  // Both bounds are inclusive because all three readings can fall in the same millisecond.
  EXPECT_LE(before, now.getTime());
  EXPECT_LE(now.getTime(), after);
}

TEST(TimeTest, ComparesMilliseconds) {
  EXPECT_TRUE(Time(-1) < Time(0));
  EXPECT_FALSE(Time(5) < Time(5));
  EXPECT_TRUE(Time(5) == Time(5));
  EXPECT_TRUE(Time(5) != Time(6));
  EXPECT_EQ(Time(1234567890123LL).getTime(), 1234567890123LL);
}

TEST(TimeTest, TextForm) {
  EXPECT_EQ(to_string(Time(0)), "Time(0)");
  EXPECT_EQ(to_string(Time(-1)), "Time(-1)");
  EXPECT_EQ(to_string(Time(1700000000123LL)), "Time(1700000000123)");
  EXPECT_EQ(to_string(Time(INT64_MIN)), "Time(-9223372036854775808)");
}

}  // namespace
}  // namespace tesslet
