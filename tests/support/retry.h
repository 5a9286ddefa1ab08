// A plain retry of a system call that a signal interrupted: unlike the
// monitor's own, no stop request ends it, so a test's waits do not depend
// on the state of the code under test.

#ifndef IFPULSE_TESTS_SUPPORT_RETRY_H_
#define IFPULSE_TESTS_SUPPORT_RETRY_H_

#include <cerrno>

namespace ifpulse::testing {

// Runs `call` until it succeeds or fails with something other than EINTR.
template <typename Call>
auto retry_on_eintr(Call call) {
  for (;;) {
    const auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

}  // namespace ifpulse::testing

#endif  // IFPULSE_TESTS_SUPPORT_RETRY_H_
