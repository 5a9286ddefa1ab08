/*
 * Builds the file trees that tests read counters from, and observes and reports on the processes
 * they start. Interfaces are plain directories under a root, which a TempDir can provide and later
 * remove. child_fail and explain_child_failure are two halves of one exchange: the child writes a
 * bare error number, and the parent, free to allocate, adds its meaning.
 */
#include "test_util.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace ifpulse::testing {

TempDir::TempDir() {
  // mkdtemp replaces the six X in place, so pattern holds the real name afterwards.
  std::string pattern =
      (std::filesystem::temp_directory_path() / "ifpulse-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

// Creates no directories, so the parent must exist. Truncation keeps old digits from surviving a
// shorter value: "1000" rewritten as "5" leaves only "5".
void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void make_interface(const std::filesystem::path& root, std::string_view name,
                    const CounterSet& set) {
  std::filesystem::create_directories(root / name / "statistics");
  set_counters(root, name, set);
}

void set_counters(const std::filesystem::path& root, std::string_view name,
                  const CounterSet& set) {
  const std::filesystem::path stats = root / name / "statistics";
  write_file(stats / "tx_bytes", std::to_string(set.tx_bytes) + "\n");
  write_file(stats / "rx_bytes", std::to_string(set.rx_bytes) + "\n");
  write_file(stats / "tx_packets", std::to_string(set.tx_packets) + "\n");
  write_file(stats / "rx_packets", std::to_string(set.rx_packets) + "\n");
}

// Only the exact value "true" counts; "1" or an unset variable does not.
bool running_in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  // The state follows the command name, which may itself hold ')'.
  const std::size_t end_of_name = line.rfind(')');
  if (end_of_name == std::string::npos || end_of_name + 2 >= line.size())
    return 0;
  // For "42 (a) b) S 1" the last ')' ends the name, and two characters on, past the space, stands
  // 'S'.
  return line[end_of_name + 2];
}

bool poll_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    // Asks once more at the deadline, since the state may have changed after the first answer;
    // `done` must therefore bear repeated calls.
    if (std::chrono::steady_clock::now() >= deadline) return done();
    // The interval of the asking, not a wait for anything.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool exited_zero(std::optional<int> status) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

void child_fail(int error_fd, const char* what) {
  // Saved first, before any later call can change errno.
  const int saved = errno;
  // strerror may allocate or take the locale's lock: spell the number.
  std::array<char, 16> digits{};
  // The last byte stays zero and ends the string. For 22 the digits fill positions 14 and 13, and
  // the text starts at 13; the do-while writes "0" for zero.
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
  const std::size_t at = report.rfind(MARK);
  int number = 0;
  if (at == std::string_view::npos) return std::string(report);
  const std::string_view digits = report.substr(at + MARK.size());
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // All that follows the mark must be a number: "open: errno 2" gains its meaning, while "open:
  // errno 2x" comes back unchanged.
  if (error != std::errc() || end != digits.data() + digits.size())
    return std::string(report);
  return std::string(report) + " (" + std::strerror(number) + ")";
}

}  // namespace ifpulse::testing
