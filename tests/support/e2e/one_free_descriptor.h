// A before_exec hook that leaves the monitor exactly one descriptor beyond
// 0, 1 and 2, as `ulimit -n 4` does.

#ifndef IFPULSE_TESTS_SUPPORT_E2E_ONE_FREE_DESCRIPTOR_H_
#define IFPULSE_TESTS_SUPPORT_E2E_ONE_FREE_DESCRIPTOR_H_

namespace ifpulse::testing {

// Whatever the test runner left open is closed at the exec, and the limit
// on open files is 4. Ends the child with status 127 when it cannot.
void leave_one_free_descriptor();

}  // namespace ifpulse::testing

#endif  // IFPULSE_TESTS_SUPPORT_E2E_ONE_FREE_DESCRIPTOR_H_
