// Runs the real ifpulse binary the way a user does, but on a fake
// /sys/class/net, handed over the way that fake_tree_way.h decides: where
// the kernel allows it, the child makes a private mount namespace, inside a
// user namespace of its own where it can (see namespaces.h), and
// bind-mounts a test directory over /sys/class/net; where it refuses every
// namespace, the binary gets the tests' preload library, which rewrites
// its paths there. Either way the binary is executed with its standard
// output on a pipe that the test reads; on the mount way it runs as uid 0
// of that user namespace, with its capabilities only. It can also run the
// binary inside namespaces that another process holds, to watch real
// interfaces. Where IFPULSE_TEST_EMULATOR is set, the binary runs through
// that emulator.
//
// Where neither way works, IFPULSE_REQUIRE_FAKE_TREE skips the test naming
// why; under CI=true the run's check for skips then fails it.

#ifndef IFPULSE_TESTS_SUPPORT_E2E_MONITOR_PROCESS_H_
#define IFPULSE_TESTS_SUPPORT_E2E_MONITOR_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/posix.h"
#include "monitor/rate_table.h"
#include "support/sysfs_redirect/fake_tree_way.h"
#include "support/test_util.h"

namespace ifpulse::testing {

using std::chrono::milliseconds;

// The program's binary, as the build made it.
std::string monitor_binary();

// The command line that runs `binary`: the binary alone, or, when
// IFPULSE_TEST_EMULATOR holds an emulator's command such as
// "/usr/bin/qemu-s390x-static" (words split at white space), that command
// followed by the binary. A test binary that itself runs under a
// user-mode emulator needs the latter, since its exec of a foreign binary
// goes to the host's kernel.
std::vector<std::string> monitor_command(const std::string& binary);

// How MonitorProcess starts the binary, beyond the tree it is given.
struct StartOptions {
  std::string binary = monitor_binary();
  // Runs in the child just before the binary is executed; must not return
  // on failure but call _exit.
  void (*before_exec)() = nullptr;
  // The child's standard error (created or truncated); the test's own when
  // empty.
  std::filesystem::path error_log;
  // The monitor is the first process of a new PID namespace, as a
  // container's entry point is: the child makes the namespace once it has
  // its fake root and forks the monitor into it, then only waits for it and
  // ends as it ended, so that wait_exit gives the monitor's own status. The
  // monitor's pid is as this process sees it; its /proc is this process's.
  bool first_in_pid_namespace = false;
};

class MonitorProcess {
 public:
  // Starts the binary with `fake_root` mounted over /sys/class/net. Returns
  // none (having reported a failure) when the child cannot be started.
  static std::optional<MonitorProcess> start(
      const std::filesystem::path& fake_root, const StartOptions& options);

  // Starts `binary` with `fake_root` mounted over /sys/class/net. Returns
  // none (having reported a failure) when the child cannot be started.
  // `before_exec`, if given, runs in the child just before the binary is
  // executed; it must not return on failure but call _exit. The child's
  // standard error goes to `error_log` (created or truncated), or stays the
  // test's own when that is empty.
  static std::optional<MonitorProcess> start(
      const std::filesystem::path& fake_root,
      const std::string& binary = monitor_binary(),
      void (*before_exec)() = nullptr,
      const std::filesystem::path& error_log = {});

  // As `start`, with the monitor as the first process of a new PID
  // namespace (StartOptions::first_in_pid_namespace).
  static std::optional<MonitorProcess> start_first_in_pid_namespace(
      const std::filesystem::path& fake_root, void (*before_exec)() = nullptr);

  // Starts `binary` inside the network and mount namespaces of the running
  // process `holder`, so that it sees whatever /sys/class/net is there.
  // Standard error as for `start`.
  static std::optional<MonitorProcess> start_in_namespaces_of(
      pid_t holder, const std::filesystem::path& error_log = {},
      const std::string& binary = monitor_binary());

  MonitorProcess(MonitorProcess&& other) noexcept;
  MonitorProcess& operator=(MonitorProcess&&) = delete;
  MonitorProcess(const MonitorProcess&) = delete;
  MonitorProcess& operator=(const MonitorProcess&) = delete;
  // Kills and reaps the child if it is still running.
  ~MonitorProcess();

  pid_t pid() const { return pid_; }

  // The test's end of the output pipe, to be looked at, not closed.
  int output_fd() const { return output_.get(); }

  // Reads exactly `count` bytes, or fewer if the pipe closes or `timeout`
  // passes first.
  std::string read_exact(std::size_t count, milliseconds timeout);

  // Waits up to `wait` for output and returns what one read gives: empty
  // when nothing came in time, none at end of file.
  std::optional<std::string> read_available(milliseconds wait);

  // Reads whatever arrives until the pipe closes, or until `timeout`
  // passes.
  std::string read_to_eof(milliseconds timeout);

  // Waits up to `timeout` until the monitor sleeps ('S' in /proc/PID/stat);
  // true once it does. Called once a frame has been read whole, from a
  // tree without FIFOs and a frame that the pipe holds, it waits for the
  // pause after that frame: nothing else is left that the monitor could
  // sleep in before the pause.
  bool wait_for_pause(milliseconds timeout) const;

  // True when the child's output has bytes waiting to be read now.
  bool output_pending(milliseconds wait = milliseconds(0));

  void send_signal(int signal_number) const;

  // Closes the test's end of the output pipe, as a reader that quits does.
  void close_output();

  // Waits up to `timeout` for the child to end; returns its wait status, or
  // none if it is still running.
  std::optional<int> wait_exit(milliseconds timeout);

 private:
  MonitorProcess(pid_t pid, int output_fd, pid_t child)
      : pid_(pid), child_(child), output_(output_fd) {}

  // Forks a child that opens its standard error, calls `enter` with
  // `context`, then sets up its output and executes the binary as
  // `options` say. On failure `enter` must not return but end the child,
  // with the reason written to `error_fd`.
  // The binary gets `environment` ("NAME=value" entries) where one is
  // given, else this process's own.
  static std::optional<MonitorProcess> spawn(
      void (*enter)(const void* context, int error_fd), const void* context,
      const StartOptions& options,
      std::optional<std::vector<std::string>> environment = std::nullopt);

  pid_t pid_ = -1;
  // The process that this one waits for: the monitor, or the one that
  // waits for it in its PID namespace's parent.
  pid_t child_ = -1;
  unique_fd output_;
  bool reaped_ = false;
};

// Holds a monitor stopped (SIGSTOP) for as long as it lives, then lets it
// go on (SIGCONT), so that whatever a test changes meanwhile falls between
// two of its refreshes. Make one only after a frame has come and while the
// monitor pauses; a signal sent while it is held acts when it goes on.
class FrozenMonitor {
 public:
  explicit FrozenMonitor(const MonitorProcess& monitor);
  FrozenMonitor(const FrozenMonitor&) = delete;
  FrozenMonitor& operator=(const FrozenMonitor&) = delete;
  ~FrozenMonitor();

 private:
  bool stopped() const;

  const MonitorProcess& monitor_;
};

// Fails the current test when `error_log`, a monitor's standard error, holds
// a report from AddressSanitizer, LeakSanitizer or UndefinedBehaviorSanitizer:
// such a report need not show in the exit status.
void expect_no_sanitizer_report(const std::filesystem::path& error_log);

// Fills `root` with `count` plain files named `prefix` and a number of five
// digits (if00000, if00001, ...), which are listed like interfaces but have
// no counters, and returns their names in the order made: enough of them
// make a refresh take a while.
std::vector<std::string> make_plain_entries(const std::filesystem::path& root,
                                            int count,
                                            std::string_view prefix = "if");

// The rows a refresh draws of `names`, in that order, as shown_row draws
// each.
std::string shown_rows(const std::vector<std::string>& names);

// The bytes of one frame: clear sequence, header, separator, then `rows`
// (each one row as the table writes it, newline included).
std::string frame_of(const std::string& rows);

// A before_exec hook that leaves the monitor exactly one descriptor beyond
// 0, 1 and 2, as `ulimit -n 4` does: whatever the test runner left open is
// closed at the exec, and the limit is 4. Ends the child with status 127
// when it cannot.
void leave_one_free_descriptor();

// One row as the table writes it, newline included.
std::string shown_row(std::string_view name, const RowValues& values = {});

// Starts the monitor on `fake_root`, as MonitorProcess::start does, and
// reads its first frame; none, having failed the test saying what came
// instead, when that is not `first_frame`. The monitor has its handlers
// once its first frame has come.
std::optional<MonitorProcess> start_past_first_frame(
    const std::filesystem::path& fake_root, std::string_view first_frame,
    void (*before_exec)() = nullptr,
    const std::filesystem::path& error_log = {});

// A small tree whose counters never change, eth0 and lo, so that every
// frame of it is the same.
struct QuietTree {
  QuietTree();

  // start_past_first_frame on the tree.
  std::optional<MonitorProcess> start(void (*before_exec)() = nullptr) const;

  TempDir tree;
  std::string rows;
  std::string frame;
};

// Enough interfaces, if000 to if899, that one frame is larger than a pipe
// holds, so that the monitor waits in its write from the first refresh on.
struct LargeTree {
  LargeTree();

  TempDir tree;
  std::string frame;
};

}  // namespace ifpulse::testing

#endif  // IFPULSE_TESTS_SUPPORT_E2E_MONITOR_PROCESS_H_
