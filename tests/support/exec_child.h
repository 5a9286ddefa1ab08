// What a forked child of a threaded test may do between its fork and its
// exec, using only async-signal-safe calls: set the signal mask that a
// parent leaves a program, and end with a report that the parent reads
// back with the meaning of the error number added.

#ifndef IFPULSE_TESTS_SUPPORT_EXEC_CHILD_H_
#define IFPULSE_TESTS_SUPPORT_EXEC_CHILD_H_

#include <initializer_list>
#include <string>
#include <string_view>

namespace ifpulse::testing {

// Adds `signals` to the calling thread's signal mask, as a parent that
// blocks them with pthread_sigmask before it executes a program leaves
// them for that program. Ends the process with status 127 when the mask
// cannot be set.
void block_signals_for_exec(std::initializer_list<int> signals);

// Ends a forked child before its exec: writes `what`, ": errno " and the
// number to `error_fd`, then exits with status 127.
[[noreturn]] void child_fail(int error_fd, const char* what);

// A report that child_fail wrote, "what: errno N", with the meaning of the
// number added: "what: errno 22 (Invalid argument)". Other text comes back
// as it is.
std::string explain_child_failure(std::string_view report);

}  // namespace ifpulse::testing

#endif  // IFPULSE_TESTS_SUPPORT_EXEC_CHILD_H_
