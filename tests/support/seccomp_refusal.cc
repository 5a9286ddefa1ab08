#include "support/seccomp_refusal.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace ifpulse::testing {

namespace {

// The audit architecture of this target's calls, as seccomp_data shows it;
// 0 where none is known here.
#if defined(__x86_64__) && !defined(__ILP32__)
constexpr std::uint32_t THIS_ARCH = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
constexpr std::uint32_t THIS_ARCH = AUDIT_ARCH_I386;
#elif defined(__aarch64__) && !defined(__AARCH64EB__)
constexpr std::uint32_t THIS_ARCH = AUDIT_ARCH_AARCH64;
#elif defined(__arm__) && !defined(__ARMEB__)
constexpr std::uint32_t THIS_ARCH = AUDIT_ARCH_ARM;
#elif defined(__riscv) && __riscv_xlen == 64
constexpr std::uint32_t THIS_ARCH = AUDIT_ARCH_RISCV64;
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr std::uint32_t THIS_ARCH = AUDIT_ARCH_PPC64LE;
#elif defined(__s390x__)
constexpr std::uint32_t THIS_ARCH = AUDIT_ARCH_S390X;
#elif defined(__mips__) && _MIPS_SIM == _ABI64 && \
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr std::uint32_t THIS_ARCH = AUDIT_ARCH_MIPSEL64;
#elif defined(__loongarch64)
constexpr std::uint32_t THIS_ARCH = AUDIT_ARCH_LOONGARCH64;
#else
constexpr std::uint32_t THIS_ARCH = 0;
#endif

constexpr std::size_t MAX_REFUSALS = 8;
// Three instructions for the architecture, five per refusal at most, one to
// let the call through.
constexpr std::size_t MAX_PROGRAM = 3 + 5 * MAX_REFUSALS + 1;

// The low half of the first argument, a 64-bit field in either byte order.
constexpr std::uint32_t FIRST_ARGUMENT_LOW =
    offsetof(seccomp_data, args) +
    (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0);

sock_filter statement(std::uint16_t code, std::uint32_t k) {
  return sock_filter{code, 0, 0, k};
}

sock_filter jump_if_equal(std::uint32_t k, std::uint8_t if_true,
                          std::uint8_t if_false) {
  return sock_filter{BPF_JMP | BPF_JEQ | BPF_K, if_true, if_false, k};
}

std::array<Refusal, MAX_REFUSALS> refusals_for_exec;
std::size_t refusals_for_exec_count = 0;

}  // namespace

bool refuse_calls(const Refusal* refusals, std::size_t count) {
  // cppcheck-suppress knownConditionTrueFalse ; it defines no target's macros
  if (THIS_ARCH == 0) {
    errno = ENOSYS;
    return false;
  }
  if (count > MAX_REFUSALS) {
    errno = E2BIG;
    return false;
  }
  std::array<sock_filter, MAX_PROGRAM> program{};
  std::size_t size = 0;
  const auto add = [&](sock_filter instruction) {
    program[size++] = instruction;
  };
  const auto refuse = [](int error) {
    return statement(BPF_RET | BPF_K,
                     SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) &
                                          SECCOMP_RET_DATA));
  };
  add(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  add(jump_if_equal(THIS_ARCH, 1, 0));
  add(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  add(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  for (std::size_t i = 0; i < count; ++i) {
    const Refusal& r = refusals[i];
    const auto call = static_cast<std::uint32_t>(r.call);
    if (r.which == Refusal::Which::ALL) {
      add(jump_if_equal(call, 0, 1));
      add(refuse(r.error));
      continue;
    }
    // Past the argument's test, the refusal and the reload of the number.
    add(jump_if_equal(call, 0, 4));
    add(statement(BPF_LD | BPF_W | BPF_ABS, FIRST_ARGUMENT_LOW));
    const bool is = r.which == Refusal::Which::FIRST_IS;
    add(jump_if_equal(static_cast<std::uint32_t>(r.first), is ? 0 : 1,
                      is ? 1 : 0));
    add(refuse(r.error));
    add(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  }
  add(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const sock_fprog filter{static_cast<unsigned short>(size), program.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
}

void set_refusals_for_exec(const std::vector<Refusal>& refusals) {
  refusals_for_exec_count = std::min(refusals.size(), MAX_REFUSALS + 1);
  std::copy_n(refusals.begin(), std::min(refusals.size(), MAX_REFUSALS),
              refusals_for_exec.begin());
}

void refuse_calls_before_exec() {
  if (!refuse_calls(refusals_for_exec.data(), refusals_for_exec_count))
    ::_exit(127);
}

std::string seccomp_unavailable_reason() {
  const pid_t child = ::fork();
  if (child < 0) return std::string("fork: ") + std::strerror(errno);
  if (child == 0) {
    const Refusal none{};
    ::_exit(refuse_calls(&none, 0) ? 0 : errno);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  const int error = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
  // cppcheck-suppress knownConditionTrueFalse ; it defines no target's macros
  if (error == ENOSYS && THIS_ARCH == 0)
    return "no audit architecture is known here for a seccomp filter";
  return std::string("a seccomp filter cannot be installed here: errno ") +
         std::to_string(error) + " (" + std::strerror(error) + ")";
}

}  // namespace ifpulse::testing
