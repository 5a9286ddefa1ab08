// Puts a signal in the one window that no timing can hit: after a program
// last looked at what its handlers set and before its system call entered
// the kernel. At the call's entry stop under the test tracer, the call is
// skipped and made to fail as a call that a signal cut short before it ran
// (the kernel's ERESTARTNOINTR): the kernel then runs the handler of the
// signal pending by then, and issues the call again, with its arguments,
// once the handler returns, whatever the handler's SA_RESTART says. The
// program goes on as if the signal had come in that window.

#ifndef IFPULSE_TESTS_SUPPORT_SYSCALL_RESTART_H_
#define IFPULSE_TESTS_SUPPORT_SYSCALL_RESTART_H_

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/tracer.h"

namespace ifpulse::testing {

// Why a call cannot be skipped and restarted on this architecture; empty
// where it can.
std::string syscall_restart_unavailable_reason();

// With the process stopped at `entry`, the entry to a system call, and a
// signal already sent to it: skips the call and leaves the process at the
// call's exit stop, failed with ERESTARTNOINTR, so that the next event is
// the signal's delivery and the call comes again after its handler. Fails,
// saying so, when the registers cannot be set or the exit stop does not
// come within `limit`.
::testing::AssertionResult restart_after_pending_signal(
    Tracer& tracer, const Tracer::Event& entry,
    std::chrono::milliseconds limit);

}  // namespace ifpulse::testing

#endif  // IFPULSE_TESTS_SUPPORT_SYSCALL_RESTART_H_
