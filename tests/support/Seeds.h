// seedCount: how many random seeds a randomised convergence test runs. The
// environment variable TESSLET_TEST_SEEDS, when it holds a positive number,
// sets it for every such test at once, so that a long run needs no change to
// the code (TESSLET_TEST_SEEDS=100000 ctest -R Convergence); otherwise each
// test runs its own default.
#pragma once

#include <cstdlib>
#include <string>

namespace tesslet_test {

inline constexpr const char* kSeedsVariable = "TESSLET_TEST_SEEDS";

inline unsigned seedCount(unsigned fallback) {
  const char* text = std::getenv(kSeedsVariable);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (*end != '\0' || value == 0 || value > 100000000UL) return fallback;
  return static_cast<unsigned>(value);
}

}  // namespace tesslet_test
