#include "base/posix.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

namespace ifpulse {
namespace {

// A call that fails with EINTR its first `interruptions` runs, then
// returns 7; counts its runs.
struct Interrupted {
  int interruptions;
  int runs = 0;

  int operator()() {
    if (runs++ < interruptions) {
      errno = EINTR;
      return -1;
    }
    return 7;
  }
};

// The retry takes its call by value; the runs are counted in `call`.
int retry(Interrupted& call) {
  return retry_unless_stopping([&] { return call(); });
}

// Exits with status 1, saying which check failed, when `held` is false.
void check(bool held, const char* what) {
  if (held) return;
  std::fprintf(stderr, "failed: %s\n", what);
  std::exit(1);
}

// The stop request is for the life of the process, so it is made in a
// child of its own; exits with status 0 when every step behaves.
void retry_through_a_stop() {
  Interrupted before_stop{2};
  check(retry(before_stop) == 7 && before_stop.runs == 3,
        "before a stop an interrupted call runs again");

  check(request_stop(), "the first stop request counts");
  check(stop_requested(), "a stop is requested");
  Interrupted not_held{0};
  check(retry(not_held) == 7 && not_held.runs == 1,
        "after a stop a call that is not interrupted still runs");

  Interrupted cut_short{5};
  errno = 0;
  check(retry(cut_short) == -1 && errno == EINTR && cut_short.runs == 1,
        "the first interruption after a stop gives the call up");

  Interrupted later{0};
  errno = 0;
  check(retry(later) == -1 && errno == EINTR && later.runs == 0,
        "once a call is given up, later calls fail without running");
  std::exit(0);
}

// An interrupted call is resumed until a stop has been requested; the
// first interruption after it gives the call up, and from then on every
// call fails with EINTR at once, while calls before that run as ever.
TEST(RetryUnlessStopping, GivesUpForGoodOnceAStopCutsACallShort) {
  EXPECT_EXIT(retry_through_a_stop(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ifpulse
