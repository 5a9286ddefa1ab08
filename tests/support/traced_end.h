// What a traced process does from a point that a test has reached until it
// exits: the system calls it enters and the signals delivered to it, each
// in order, and the status its exit gives. For a test that holds a program
// to what it does, or never does, on its way out.

#ifndef IFPULSE_TESTS_SUPPORT_TRACED_END_H_
#define IFPULSE_TESTS_SUPPORT_TRACED_END_H_

#include <chrono>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "support/tracer.h"

namespace ifpulse::testing {

struct TracedEnd {
  // The entries to system calls, in order.
  std::vector<Tracer::Event> entries;
  // The signals delivered, in order.
  std::vector<Tracer::Event> deliveries;
  // The status that a wait for the process reports.
  std::optional<int> exit_status;

  // How many of `entries` are to system call `number`.
  long long calls_to(long number) const;
};

// Follows the process, stopped by `tracer`, until it exits, recording what
// it does in `end`. Fails, saying so, when it has not exited within `limit`
// of the call: a bound for a process that never ends, however busy it is
// meanwhile, which no process that keeps its promises comes near.
::testing::AssertionResult follow_until_exit(Tracer& tracer, TracedEnd& end,
                                             std::chrono::milliseconds limit);

}  // namespace ifpulse::testing

#endif  // IFPULSE_TESTS_SUPPORT_TRACED_END_H_
