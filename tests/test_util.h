// Fixtures shared by the tests: a temporary directory that removes itself,
// and a fake /sys/class/net tree built inside it.

#ifndef IFPULSE_TESTS_TEST_UTIL_H_
#define IFPULSE_TESTS_TEST_UTIL_H_

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "stats/counter_reader.h"

namespace ifpulse::testing {

class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }
  // The directory as a net class root, with its trailing slash.
  std::string root() const { return path_.string() + "/"; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, std::string_view content);

// Creates `root/name/statistics/` holding the four counter files of `set`.
void make_interface(const std::filesystem::path& root, std::string_view name,
                    const CounterSet& set);

// Rewrites the four counter files of an interface made by make_interface.
void set_counters(const std::filesystem::path& root, std::string_view name,
                  const CounterSet& set);

// Skips the current test when `reason`, a string saying why what the test
// needs cannot be had here, is not empty. Use at the top of a test body.
// Whether a skip is allowed is not the test's to judge: the run's check for
// skips (tests/list_skips.sh) lists each with its reason, and fails the run
// under CI=true.
#define IFPULSE_REQUIRE_NO_REASON(reason)  \
  do {                                     \
    const std::string why = (reason);      \
    if (!why.empty()) GTEST_SKIP() << why; \
  } while (0)

// The state letter that /proc/PID/stat shows for `pid` ('R', 'S', 'T',
// 'Z', ...), or 0 when there is no such process.
char process_state(pid_t pid);

// True for the status of a process that exited with status 0.
bool exited_zero(std::optional<int> status);

// Ends a forked child before its exec: writes `what`, ": errno " and the
// number to `error_fd`, then exits with status 127. Uses only
// async-signal-safe calls, so it may run in the child of a threaded test.
[[noreturn]] void child_fail(int error_fd, const char* what);

}  // namespace ifpulse::testing

#endif  // IFPULSE_TESTS_TEST_UTIL_H_
