#include "base/posix.h"

#include <chrono>

#include <gtest/gtest.h>

#include "support/test_util.h"

namespace ifpulse {
namespace {

// Whole milliseconds of CLOCK_MONOTONIC, which the steady clock reads (its
// epoch is the clock's zero), the fraction dropped.
long long clock_ms() {
  static_assert(std::chrono::steady_clock::is_steady);
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The monotonic clock of the deadlines never runs backwards and keeps pace
// with CLOCK_MONOTONIC: each reading lies between readings of that clock
// taken just before and just after it, sampled over every millisecond of a
// second and across the turn of a second.
TEST(MonotonicMs, NeverRunsBackwardsAndKeepsPaceWithTheMonotonicClock) {
  const long long start = clock_ms();
  const long long first_second = start / 1000;
  long long previous = monotonic_ms();
  long long samples = 0;
  // Past the next turn of a second, and a whole second at least.
  while (clock_ms() / 1000 <= first_second || clock_ms() - start < 1000) {
    const long long before = clock_ms();
    const long long now = monotonic_ms();
    const long long after = clock_ms();
    ++samples;
    ASSERT_LE(before, now) << "sample " << samples;
    ASSERT_LE(now, after) << "sample " << samples;
    ASSERT_GE(now, previous) << "sample " << samples;
    previous = now;
  }
}

}  // namespace
}  // namespace ifpulse
