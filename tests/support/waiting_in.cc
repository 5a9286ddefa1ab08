/*
 * Polls waits_in for the process until it holds or the limit passes.
 */
#include "support/waiting_in.h"

#include "support/poll_until.h"
#include "support/proc_view.h"

namespace ifpulse::testing {

::testing::AssertionResult wait_until_waiting_in(
    pid_t pid, long number, std::chrono::milliseconds limit) {
  if (poll_until([&] { return waits_in(pid, number); }, limit))
    return ::testing::AssertionSuccess();
  // /proc is read anew after the last poll, so the message may show a later state than the one
  // polled.
  return ::testing::AssertionFailure()
         << "the monitor did not wait in system call " << number << " within "
         << limit.count() << " ms: " << proc_file(pid, "syscall");
}

}  // namespace ifpulse::testing
