// Waits until the monitor has its handlers and is blocked in a given
// system call, as /proc shows: where a test means it to wait.

#ifndef IFPULSE_TESTS_SUPPORT_WAITING_IN_H_
#define IFPULSE_TESTS_SUPPORT_WAITING_IN_H_

#include <sys/types.h>

#include <chrono>

#include <gtest/gtest.h>

namespace ifpulse::testing {

// Succeeds once `pid` waits in the system call `number` (waits_in); fails
// with the call it shows instead when it has not within `limit`, a bound
// against a hang.
::testing::AssertionResult wait_until_waiting_in(
    pid_t pid, long number, std::chrono::milliseconds limit);

}  // namespace ifpulse::testing

#endif  // IFPULSE_TESTS_SUPPORT_WAITING_IN_H_
