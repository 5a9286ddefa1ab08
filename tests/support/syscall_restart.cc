#include "support/syscall_restart.h"

#include <errno.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/user.h>

#include <cstring>

#if defined(__aarch64__)
#include <elf.h>
#endif

namespace ifpulse::testing {

namespace {

// The kernel's own code (include/linux/errno.h), which no user header
// names: a call that a signal interrupted before it did anything, to be
// issued again after the handler whatever its flags.
constexpr long RESTART_NO_INTERRUPT = 513;

// Unused where no architecture below sets the registers.
[[maybe_unused]] ::testing::AssertionResult ptrace_failure(const char* what) {
  return ::testing::AssertionFailure() << what << ": " << std::strerror(errno);
}

#if defined(__x86_64__)

// The call's number is orig_rax, its result rax; a number of -1 runs no
// call, and the kernel restarts one only where orig_rax names it.
::testing::AssertionResult set_call(pid_t pid, long number,
                                    const long* result) {
  user_regs_struct regs{};
  if (::ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0)
    return ptrace_failure("PTRACE_GETREGS");
  regs.orig_rax = static_cast<unsigned long long>(number);
  if (result != nullptr) regs.rax = static_cast<unsigned long long>(*result);
  if (::ptrace(PTRACE_SETREGS, pid, nullptr, &regs) != 0)
    return ptrace_failure("PTRACE_SETREGS");
  return ::testing::AssertionSuccess();
}

#elif defined(__aarch64__)

// The call's number is its own register set, its result x0; a number of -1
// runs no call.
::testing::AssertionResult set_call(pid_t pid, long number,
                                    const long* result) {
  int call = static_cast<int>(number);
  iovec call_set{&call, sizeof call};
  if (::ptrace(PTRACE_SETREGSET, pid, NT_ARM_SYSTEM_CALL, &call_set) != 0)
    return ptrace_failure("PTRACE_SETREGSET NT_ARM_SYSTEM_CALL");
  if (result == nullptr) return ::testing::AssertionSuccess();
  user_regs_struct regs{};
  iovec general{&regs, sizeof regs};
  if (::ptrace(PTRACE_GETREGSET, pid, NT_PRSTATUS, &general) != 0)
    return ptrace_failure("PTRACE_GETREGSET NT_PRSTATUS");
  regs.regs[0] = static_cast<unsigned long long>(*result);
  if (::ptrace(PTRACE_SETREGSET, pid, NT_PRSTATUS, &general) != 0)
    return ptrace_failure("PTRACE_SETREGSET NT_PRSTATUS");
  return ::testing::AssertionSuccess();
}

#else

::testing::AssertionResult set_call(pid_t, long, const long*) {
  return ::testing::AssertionFailure() << syscall_restart_unavailable_reason();
}

#endif

}  // namespace

std::string syscall_restart_unavailable_reason() {
#if defined(__x86_64__) || defined(__aarch64__)
  return "";
#else
  return "the test support sets a traced call's registers on x86_64 and "
         "aarch64 only";
#endif
}

::testing::AssertionResult restart_after_pending_signal(
    Tracer& tracer, const Tracer::Event& entry,
    std::chrono::milliseconds limit) {
  if (entry.stop != Tracer::Stop::SYSCALL_ENTRY)
    return ::testing::AssertionFailure() << "not at a system call's entry";
  if (auto skipped = set_call(tracer.pid(), -1, nullptr); !skipped)
    return skipped;
  Tracer::Event exit;
  if (auto got = tracer.next(exit, limit); !got) return got;
  if (exit.stop != Tracer::Stop::SYSCALL_EXIT)
    return ::testing::AssertionFailure()
           << "the skipped call did not come to its exit stop";
  const long result = -RESTART_NO_INTERRUPT;
  return set_call(tracer.pid(), entry.syscall, &result);
}

}  // namespace ifpulse::testing
