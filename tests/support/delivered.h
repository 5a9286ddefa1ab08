// Waits until the kernel has handed a signal sent to a process to that
// process, as /proc shows: a signal of the same number sent next is then a
// delivery of its own, not merged with the one before.

#ifndef IFPULSE_TESTS_SUPPORT_DELIVERED_H_
#define IFPULSE_TESTS_SUPPORT_DELIVERED_H_

#include <sys/types.h>

#include <chrono>

#include <gtest/gtest.h>

namespace ifpulse::testing {

// Waits until `signal_number`, sent to `pid`, is no longer pending. Fails
// saying so when the process ends first or the signal is still pending
// after `limit`.
::testing::AssertionResult wait_until_delivered(
    pid_t pid, int signal_number, std::chrono::milliseconds limit);

}  // namespace ifpulse::testing

#endif  // IFPULSE_TESTS_SUPPORT_DELIVERED_H_
