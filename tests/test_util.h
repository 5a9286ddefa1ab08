// Fixtures shared by the tests: a temporary directory that removes itself,
// and a fake /sys/class/net tree built inside it.

#ifndef IFPULSE_TESTS_TEST_UTIL_H_
#define IFPULSE_TESTS_TEST_UTIL_H_

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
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

// True under CI=true, where a test that needs root must run, never skip.
bool running_in_ci();

// Skips the current test, or fails it under CI=true, when `reason`, a
// string saying why what the test needs cannot be had here, is not empty.
// Use at the top of a test body.
#define IFPULSE_REQUIRE_NO_REASON(reason)                     \
  do {                                                        \
    const std::string why = (reason);                         \
    if (!why.empty()) {                                       \
      if (::ifpulse::testing::running_in_ci()) FAIL() << why; \
      GTEST_SKIP() << why;                                    \
    }                                                         \
  } while (0)

// The state letter that /proc/PID/stat shows for `pid` ('R', 'S', 'T',
// 'Z', ...), or 0 when there is no such process.
char process_state(pid_t pid);

// Asks `done` again every few milliseconds until it answers true or `limit`
// has passed; returns its last answer. For waiting on a state that the
// kernel or another process changes without telling: the test then fails
// saying what it waited for, never because a guess at a delay was short.
bool poll_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit);

// True for the status of a process that exited with status 0.
bool exited_zero(std::optional<int> status);

// Ends a forked child before its exec: writes `what`, ": errno " and the
// number to `error_fd`, then exits with status 127. Uses only
// async-signal-safe calls, so it may run in the child of a threaded test.
[[noreturn]] void child_fail(int error_fd, const char* what);

// A report that child_fail wrote, "what: errno N", with the meaning of the
// number added: "what: errno 22 (Invalid argument)". Other text comes back
// as it is.
std::string explain_child_failure(std::string_view report);

}  // namespace ifpulse::testing

#endif  // IFPULSE_TESTS_TEST_UTIL_H_
