/*
 * Carries a failed step and its errno from a forked child to its parent as text. The child's side
 * spells the number by hand, without allocating; the parent's side finds it again behind the
 * marker and adds strerror's words.
 */
#include "support/exec_child.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace ifpulse::testing {

void block_signals_for_exec(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal_number : signals) sigaddset(&set, signal_number);
  if (::sigprocmask(SIG_BLOCK, &set, nullptr) != 0) ::_exit(127);
}

void child_fail(int error_fd, const char* what) {
  const int saved = errno;
  // strerror may allocate or take the locale's lock: spell the number.
  std::array<char, 16> digits{};
  // The last byte stays zero to end the string, and digits fill leftwards: 22 takes places 14 and
  // 13.
  std::size_t start = digits.size() - 1;
  unsigned value = saved < 0 ? 0U : static_cast<unsigned>(saved);
  do {
    digits[--start] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && start > 0);
  // A failed write has nowhere to be reported: the parent sees the status.
  const auto put = [error_fd](const char* text) {
    [[maybe_unused]] const ssize_t ignored =
        ::write(error_fd, text, std::strlen(text));
  };
  put(what);
  put(": errno ");
  put(&digits[start]);
  ::_exit(127);
}

std::string explain_child_failure(std::string_view report) {
  constexpr std::string_view MARK = ": errno ";
  // The last marker counts, since the step's own text may hold one too.
  const std::size_t at = report.rfind(MARK);
  int number = 0;
  if (at == std::string_view::npos) return std::string(report);
  const std::string_view digits = report.substr(at + MARK.size());
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // Anything but digits up to the end means that child_fail did not end the report this way.
  if (error != std::errc() || end != digits.data() + digits.size())
    return std::string(report);
  return std::string(report) + " (" + std::strerror(number) + ")";
}

}  // namespace ifpulse::testing
