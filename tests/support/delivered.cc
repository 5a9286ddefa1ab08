/*
 * Polls the process's pending-signal mask until one signal's bit is clear, then judges by the last
 * mask read whether the signal was delivered, the process ended or the limit passed.
 */
#include "support/delivered.h"

#include <string.h>

#include <optional>

#include "support/poll_until.h"
#include "support/proc_view.h"

namespace ifpulse::testing {

::testing::AssertionResult wait_until_delivered(
    pid_t pid, int signal_number, std::chrono::milliseconds limit) {
  // Signal n is bit n - 1 of the mask: SIGTERM, 15, gives 1 << 14, or 0x4000.
  const unsigned long long bit = 1ULL << (signal_number - 1);
  std::optional<unsigned long long> pending;
  poll_until(
      [&] {
        pending = pending_signals(pid);
        return !pending || (*pending & bit) == 0;
      },
      limit);
  if (!pending)
    return ::testing::AssertionFailure()
           << "the process ended before " << strsignal(signal_number)
           << " was delivered";
  if ((*pending & bit) != 0)
    return ::testing::AssertionFailure()
           << strsignal(signal_number) << " still pending after "
           << limit.count() << " ms";
  return ::testing::AssertionSuccess();
}

}  // namespace ifpulse::testing
