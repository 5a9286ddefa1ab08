// Fixtures shared by the tests: a temporary directory that removes itself,
// a fake /sys/class/net tree built inside it, the FIFOs through which a
// test holds a reader of that tree at a point that it can prove, what
// /proc shows of a process, the one way a test waits for a state that
// nothing announces, a plain retry of interrupted calls, and the signal
// mask that a parent leaves a program it starts.

#ifndef IFPULSE_TESTS_SUPPORT_TEST_UTIL_H_
#define IFPULSE_TESTS_SUPPORT_TEST_UTIL_H_

#include <sys/syscall.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/posix.h"
#include "monitor/signals.h"
#include "stats/counter_reader.h"
#include "support/retry.h"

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

// The whole of the file at `path`, or empty when it cannot be read.
std::string file_content(const std::filesystem::path& path);

// The whole of /proc/PID/`file` (such as "status", "syscall" or
// "limits"), or empty when it cannot be read.
std::string proc_file(pid_t pid, std::string_view file);

// True when `pid` is blocked in the system call `number` (SYS_pselect6,
// ...), as /proc/PID/syscall shows.
bool blocked_in(pid_t pid, long number);

// The call that poll(2) makes: targets without SYS_poll have only ppoll.
#ifdef SYS_poll
inline constexpr long POLL_CALL = SYS_poll;
#else
inline constexpr long POLL_CALL = SYS_ppoll;
#endif

// The state letter that /proc/PID/stat shows for `pid` ('R', 'S', 'T',
// 'Z', ...), or 0 when there is no such process.
char process_state(pid_t pid);

// The fields of /proc/PID/stat after the command name, the state first;
// empty when there is no such process.
std::vector<std::string> stat_fields(pid_t pid);

// The number after `key:` in /proc/PID/status, read in `base` (10 for
// counts and sizes, 16 for the signal masks); none when it is not there.
std::optional<unsigned long long> status_field(pid_t pid, std::string_view key,
                                               int base = 10);

// The signals pending for `pid`, its own and its thread group's (SigPnd
// and ShdPnd); none when it has no such file (it is gone).
std::optional<unsigned long long> pending_signals(pid_t pid);

// Waits until the kernel has handed `signal_number`, sent to `pid`, to the
// process: one sent next is then a delivery of its own, not merged with
// this one. Fails saying so when the process ends first or the signal is
// still pending after `limit`.
::testing::AssertionResult wait_until_delivered(
    pid_t pid, int signal_number, std::chrono::milliseconds limit);

// The write end of the FIFO `fifo`, opened once some reader has it open (a
// reader blocked in its open included, which the open then releases), or an
// invalid owner when none has within `timeout`. Polls: a FIFO tells a writer
// of its reader only by letting a non-blocking open succeed.
unique_fd open_fifo_when_read(const std::filesystem::path& fifo,
                              std::chrono::milliseconds timeout);

// Writes `data` to `fd`; true when all of it went. A reader that has gone
// makes it fail instead of ending the test by SIGPIPE.
bool write_to_reader(int fd, std::string_view data);

// True when thread `tid` of this process sleeps in read(2) on the file
// `file`, as /proc/self/task/TID/syscall shows.
bool thread_waits_in_read(pid_t tid, const std::filesystem::path& file);

// One counter file of a fake tree made a FIFO, through which a test holds
// the monitor inside a refresh: the monitor's open of the file waits until
// the test opens the other end, and its read until the test gives the
// value. The gate's interface has every counter at 0, the FIFO's included,
// so its row never moves. It is `rx_packets`, the last file that a refresh
// reads of an interface: a gate on the interface that sorts last holds the
// monitor after every other read of the refresh and before its output, one
// on the interface that sorts first holds it after the listing and before
// any other interface is read. On its first refresh an interface is read
// twice, once for its baseline, so the gate must then be passed twice.
class CounterGate {
 public:
  CounterGate(const std::filesystem::path& root, std::string_view name);

  // Waits up to `timeout` for the monitor to open the gate; true once it
  // has, and from then on it waits in the gate until `release`.
  ::testing::AssertionResult hold(std::chrono::milliseconds timeout);

  // Gives the held monitor the counter's value, closes this end, and waits
  // up to `timeout` for the monitor to close the file; true once it has read
  // the value and gone on. This end is closed first: a later open of the
  // gate that found it still open would read the end of the file at once.
  ::testing::AssertionResult release(std::chrono::milliseconds timeout);

  // Lets one read of the gate through: `hold`, then `release`.
  ::testing::AssertionResult pass(std::chrono::milliseconds timeout);

  // True when some process has the gate open for reading, or waits in its
  // open of it, now. Not to be asked while the gate is held; an open that
  // waited is let through, and then reads the end of the file.
  bool has_reader() const;

  // Makes every later hold wait, too, until the process `reader` has the
  // gate open. The kernel reports a reader's close a moment before it lets
  // go of the reader's end, so without this a hold that follows a release
  // at once can open this end against the read before, which is over, and
  // let the monitor run on unheld until its next read of the gate.
  void watch_reader(pid_t reader) { reader_ = reader; }

 private:
  // True when `reader_` has the gate open, as /proc/PID/fd shows.
  bool reader_has_gate_open() const;

  std::filesystem::path fifo_;
  pid_t reader_ = -1;
  // Reports each close of the FIFO by a reader.
  unique_fd closes_;
  unique_fd writer_;
};

// Asks `done` again every millisecond until it answers true or `limit`
// has passed; returns its last answer. For waiting on a state that the
// kernel or another process changes without telling: the test then fails
// saying what it waited for, never because a guess at a delay was short.
bool poll_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit);

// How long a test lets the monitor take to end once it is asked to stop:
// the program's own bound, "within about a second", three times over for a
// loaded machine or an emulator.
inline constexpr std::chrono::milliseconds END_BOUND(3 * STOP_BOUND_MS);
static_assert(END_BOUND == std::chrono::milliseconds(3000));

// The time from `start` until now.
std::chrono::milliseconds since(std::chrono::steady_clock::time_point start);

// Adds `signals` to the calling thread's signal mask, as a parent that
// blocks them with pthread_sigmask before it executes a program leaves
// them for that program. For the child of a threaded test between fork and
// exec: async-signal-safe, and ends the process with status 127 when the
// mask cannot be set.
void block_signals_for_exec(std::initializer_list<int> signals);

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

#endif  // IFPULSE_TESTS_SUPPORT_TEST_UTIL_H_
