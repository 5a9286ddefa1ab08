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
// that emulator. Whether a fake tree can be had here is fake_tree_way.h's
// to say.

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
#include "support/e2e/monitor_command.h"

namespace ifpulse::testing {

using std::chrono::milliseconds;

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
  // hands the test the status that the kernel reported, so that wait_exit
  // gives the monitor's own. The monitor's pid is as this process sees it;
  // its /proc is this process's.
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
  MonitorProcess(pid_t pid, int output_fd, pid_t child, int status_fd)
      : pid_(pid), child_(child), output_(output_fd), status_(status_fd) {}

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
  // Where the process that waits for a monitor in its PID namespace hands
  // on the monitor's wait status; invalid for a monitor that is the child.
  unique_fd status_;
  bool reaped_ = false;
};

}  // namespace ifpulse::testing

#endif  // IFPULSE_TESTS_SUPPORT_E2E_MONITOR_PROCESS_H_
