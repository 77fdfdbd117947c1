// expectFinishesInChild: runs a scenario that could hang (a deadlock, a
// wait that never ends) in a child process with a deadline, so that a hang
// fails the test instead of hanging the suite. The child is this test binary
// run again from the start of the test (gtest's threadsafe death-test
// style: the fixture is set up again in it, with its own service); the
// alarm ends it when the scenario has not finished in time. The scenario's
// result is the child's exit status, 0 for passed; checks inside it report
// what failed with childFailure (stderr reaches the parent's failure
// message). The child leaves with std::_Exit: nothing is torn down after the
// scenario, which must stop or wait for what it started itself.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

namespace tesslet_test {

// Generous: a scenario that works takes well under a second.
inline constexpr unsigned kChildDeadlineSeconds = 30;

inline void expectFinishesInChild(const std::function<int()>& scenario,
                                  unsigned deadlineSeconds = kChildDeadlineSeconds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::alarm(deadlineSeconds);
        std::_Exit(scenario());
      },
      ::testing::ExitedWithCode(0), "");
}

// In a child: reports the failed check and gives its exit status.
inline int childFailure(int status, const char* what) {
  std::fprintf(stderr, "child check %d failed: %s\n", status, what);
  return status;
}

}  // namespace tesslet_test
