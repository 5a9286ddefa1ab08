// A sandbox in miniature for the monitor: a seccomp filter, written as raw
// BPF, that fails chosen system calls with a chosen errno and lets every
// other call through, installed in the child just before it executes the
// monitor, as a container's or a service manager's filter would be. The
// filter checks the architecture of each call, so that numbers from another
// ABI are never taken for this one's.
//
// Needs a kernel with seccomp filters and no_new_privs, which every normal
// user may set. A user-mode emulator (qemu-user) refuses a guest's filter,
// which would bind the emulator's own calls, and would take the target's
// numbers for the host's: the tests that need a filter are labelled
// `seccomp` and left out there.

#ifndef IFPULSE_TESTS_SUPPORT_SECCOMP_REFUSAL_H_
#define IFPULSE_TESTS_SUPPORT_SECCOMP_REFUSAL_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ifpulse::testing {

struct Refusal {
  // Which calls of the number are refused: all of them, or those whose
  // first argument (its low 32 bits) is, or is not, `first`.
  enum class Which { ALL, FIRST_IS, FIRST_IS_NOT };

  long call = -1;
  int error = 0;
  Which which = Which::ALL;
  std::int32_t first = 0;
};

// Installs, in the calling process and every program it executes, the
// filter that refuses `refusals`. Allocates nothing and is
// async-signal-safe, for the child of a threaded test. False, errno set,
// when the kernel refuses, or ENOSYS where no audit architecture is known
// for this target, or E2BIG for too many refusals.
bool refuse_calls(const Refusal* refusals, std::size_t count);

// Keeps `refusals` for refuse_calls_before_exec, which a before_exec hook
// (a plain function) calls; to be set before the monitor is started.
void set_refusals_for_exec(const std::vector<Refusal>& refusals);

// Installs the refusals that set_refusals_for_exec kept; ends the process
// with status 127 when it cannot.
void refuse_calls_before_exec();

// Why a filter cannot be installed here (tried in a child), naming the
// errno; empty when it can.
std::string seccomp_unavailable_reason();

}  // namespace ifpulse::testing

#endif  // IFPULSE_TESTS_SUPPORT_SECCOMP_REFUSAL_H_
