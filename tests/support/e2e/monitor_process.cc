/*
 * Forks and execs the monitor on a fake tree, then lets a test read its output, signal it and wait
 * for its end. The start functions differ in how the tree is reached and all end in spawn, which
 * learns from a pipe whether the exec succeeded. In a PID namespace of its own the monitor is a
 * grandchild and the forked child only waits for it, so signals go to pid_ but waits to child_,
 * and a second pipe brings first the pid and later the status. The destructor kills and reaps
 * whatever wait_exit has not reaped.
 */
#include "support/e2e/monitor_process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/posix.h"
#include "support/e2e/fake_root_mount.h"
#include "support/exec_array.h"
#include "support/exec_child.h"
#include "support/namespaces.h"
#include "support/poll_until.h"
#include "support/proc_view.h"
#include "support/retry.h"
#include "support/sysfs_redirect/fake_tree_way.h"

namespace ifpulse::testing {

namespace {

using Clock = std::chrono::steady_clock;

milliseconds remaining(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  // Never negative, because poll takes a negative timeout as no limit at all.
  return left.count() > 0 ? left : milliseconds(0);
}

// A start on the preload way enters nothing: the environment hands the
// tree over.
void enter_nothing(const void* /*context*/, int /*error_fd*/) {}

// Makes a PID namespace and forks its first process, which returns, for the
// monitor's exec; this process sends that one's pid down `pid_fd`, closes
// every other descriptor it need not keep, so that none of the test's stays
// open on its account, waits for the monitor and sends its wait status, as
// the kernel reported it, down `pid_fd` too. Allocates nothing.
void fork_first_in_pid_namespace(int error_fd, int pid_fd) {
  // The call moves only later children into the new namespace, not the caller, hence the second
  // fork.
  if (::unshare(CLONE_NEWPID) != 0) child_fail(error_fd, "unshare PID");
  const pid_t monitor = ::fork();
  if (monitor < 0) child_fail(error_fd, "fork into the PID namespace");
  if (monitor == 0) {
    ::close(pid_fd);
    return;
  }
  // fork gives the pid as the caller's unchanged namespace numbers it, so the test can signal it,
  // though the monitor sees itself as 1.
  if (retry_on_eintr([&] {
        return ::write(pid_fd, &monitor, sizeof monitor);
      }) != static_cast<ssize_t>(sizeof monitor))
    child_fail(error_fd, "report the monitor's pid");
  // KEPT is 3, so closing from 4 up leaves only the standard descriptors and the pipe. The copy of
  // the error pipe must go too: spawn reads that pipe to its end and would otherwise wait until
  // the monitor ended.
  constexpr int KEPT = STDERR_FILENO + 1;
  // The copy may have replaced error_fd, so failures from here on only exit, and wait_exit falls
  // back on this process's own status.
  if (::dup2(pid_fd, KEPT) != KEPT) ::_exit(127);
  ::close_range(KEPT + 1, ~0U, 0);
  int status = 0;
  if (retry_on_eintr([&] { return ::waitpid(monitor, &status, 0); }) != monitor)
    ::_exit(127);
  if (retry_on_eintr([&] { return ::write(KEPT, &status, sizeof status); }) !=
      static_cast<ssize_t>(sizeof status))
    ::_exit(127);
  ::_exit(0);
}

void enter_held_namespaces(const void* context, int error_fd) {
  const pid_t holder = *static_cast<const pid_t*>(context);
  if (const char* failed = enter_namespaces_of(holder, true))
    child_fail(error_fd, failed);
}

}  // namespace

std::optional<MonitorProcess> MonitorProcess::start(
    const std::filesystem::path& fake_root, const std::string& binary,
    void (*before_exec)(), const std::filesystem::path& error_log) {
  return start(fake_root, StartOptions{binary, before_exec, error_log});
}

std::optional<MonitorProcess> MonitorProcess::start(
    const std::filesystem::path& fake_root, const StartOptions& options) {
  const FakeTreePlan& plan = fake_tree_plan();
  if (plan.way == FakeTreeWay::PRELOAD)
    return spawn(enter_nothing, nullptr, options,
                 preload_environment(fake_root));
  // A local is enough, since spawn forks before it returns and the child works on its copy of the
  // memory.
  const FakeRootEntry entry{fake_root.string(), plan.own_user_namespace};
  return spawn(mount_fake_root, &entry, options);
}

std::optional<MonitorProcess> MonitorProcess::start_first_in_pid_namespace(
    const std::filesystem::path& fake_root, void (*before_exec)()) {
  StartOptions options;
  options.before_exec = before_exec;
  options.first_in_pid_namespace = true;
  return start(fake_root, options);
}

std::optional<MonitorProcess> MonitorProcess::start_in_namespaces_of(
    pid_t holder, const std::filesystem::path& error_log,
    const std::string& binary) {
  return spawn(enter_held_namespaces, &holder,
               StartOptions{binary, nullptr, error_log});
}

// Returns once the start is settled: bytes on the errors pipe name the step that failed, and its
// end without any means that the exec went through.
std::optional<MonitorProcess> MonitorProcess::spawn(
    void (*enter)(const void* context, int error_fd), const void* context,
    const StartOptions& options,
    std::optional<std::vector<std::string>> environment) {
  int output[2];
  int errors[2];
  int pids[2];
  // Close-on-exec makes the exec itself close the errors pipe; dup2 clears the flag on the copies
  // that the monitor is to keep.
  if (::pipe2(output, O_CLOEXEC) != 0 || ::pipe2(errors, O_CLOEXEC) != 0 ||
      ::pipe2(pids, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return std::nullopt;
  }
  const std::string log = options.error_log.string();
  // Composed before the fork: the child of a threaded test must not
  // allocate.
  std::vector<std::string> command = monitor_command(options.binary);
  const std::vector<char*> argv = exec_array(command);
  std::vector<char*> envp =
      environment ? exec_array(*environment) : std::vector<char*>();
  const pid_t child = ::fork();
  if (child < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return std::nullopt;
  }
  if (child == 0) {
    // Opened close-on-exec, so that only the copies on the standard
    // descriptors reach the monitor, and before the namespaces are entered,
    // so that the paths name what the test made.
    const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int log_fd =
        log.empty() ? -1
                    : ::open(log.c_str(),
                             O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (!log.empty() && log_fd < 0)
      child_fail(errors[1], "open the file for standard error");
    enter(context, errors[1]);
    // The waiting process never returns from this call, so the redirections, the hook and the exec
    // below happen in the monitor alone.
    if (options.first_in_pid_namespace)
      fork_first_in_pid_namespace(errors[1], pids[1]);
    if (::dup2(output[1], STDOUT_FILENO) < 0) child_fail(errors[1], "dup2");
    if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
    if (log_fd >= 0 && ::dup2(log_fd, STDERR_FILENO) < 0)
      child_fail(errors[1], "redirect standard error");
    // The binary's environment, before the hook, which may change it.
    if (environment) environ = envp.data();
    if (options.before_exec != nullptr) options.before_exec();
    ::execv(argv[0], argv.data());
    // Reached only when execv fails, since on success it does not return.
    child_fail(errors[1], "execv");
  }
  ::close(output[1]);
  ::close(errors[1]);
  ::close(pids[1]);
  pid_t monitor = child;
  // Blocks until the pid comes. If the child ended before sending it, no write end is left, the
  // read returns 0 and the start counts as failed.
  if (options.first_in_pid_namespace &&
      retry_on_eintr([&] {
        return ::read(pids[0], &monitor, sizeof monitor);
      }) != static_cast<ssize_t>(sizeof monitor))
    monitor = -1;
  // The monitor's status comes down the same pipe, once it has ended.
  const int status_fd = options.first_in_pid_namespace ? pids[0] : -1;
  if (status_fd < 0) ::close(pids[0]);
  std::string failure;
  char buffer[512];
  // Ends when the last write end closes, through the exec or the child's end.
  for (ssize_t n; (n = ::read(errors[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    failure.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(errors[0]);
  if (!failure.empty() || monitor <= 0) {
    // A waiting child is blocked until the monitor ends, so the monitor must be killed or the
    // waitpid below would hang.
    if (monitor > 0 && monitor != child) ::kill(monitor, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(output[0]);
    if (status_fd >= 0) ::close(status_fd);
    ADD_FAILURE() << "cannot start the monitor: "
                  << (failure.empty() ? "no pid from its PID namespace"
                                      : failure);
    return std::nullopt;
  }
  return MonitorProcess(monitor, output[0], child, status_fd);
}

// The source is left with no child and marked reaped, so its destructor does nothing.
MonitorProcess::MonitorProcess(MonitorProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      child_(std::exchange(other.child_, -1)),
      output_(std::move(other.output_)),
      status_(std::move(other.status_)),
      reaped_(std::exchange(other.reaped_, true)) {}

MonitorProcess::~MonitorProcess() {
  // Once the child is reaped its number may belong to another process, so it must not be
  // signalled.
  if (child_ > 0 && !reaped_) {
    // The monitor first: the process that waits for it then ends too.
    ::kill(pid_, SIGKILL);
    ::kill(child_, SIGKILL);
    ::waitpid(child_, nullptr, 0);
  }
}

// Also true when the output has closed, since poll reports a hang-up as ready.
bool MonitorProcess::output_pending(milliseconds wait) {
  pollfd fd{output_.get(), POLLIN, 0};
  return ::poll(&fd, 1, static_cast<int>(wait.count())) > 0;
}

// One deadline covers all the reads. A result shorter than `count` means end of file, an error or
// the timeout, without telling which.
std::string MonitorProcess::read_exact(std::size_t count,
                                       milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string got;
  char buffer[65536];
  while (got.size() < count) {
    pollfd fd{output_.get(), POLLIN, 0};
    const int ready =
        ::poll(&fd, 1, static_cast<int>(remaining(deadline).count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    // Never asks for more than is missing, so later output stays in the pipe for the next call:
    // with 65536 of 70000 bytes read, it asks for 4464.
    const std::size_t want = std::min(sizeof buffer, count - got.size());
    const ssize_t n = ::read(output_.get(), buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

std::string MonitorProcess::read_to_eof(milliseconds timeout) {
  // No output reaches this count, so only end of file, an error or the timeout ends the read.
  return read_exact(std::numeric_limits<std::size_t>::max(), timeout);
}

bool MonitorProcess::wait_for_pause(milliseconds timeout) const {
  // 'S' is any interruptible sleep, so a monitor blocked writing to a full pipe counts as paused
  // too.
  return poll_until([&] { return process_state(pid_) == 'S'; }, timeout);
}

std::optional<std::string> MonitorProcess::read_available(milliseconds wait) {
  pollfd fd{output_.get(), POLLIN, 0};
  const int ready = retry_on_eintr(
      [&] { return ::poll(&fd, 1, static_cast<int>(wait.count())); });
  // An empty string means that nothing came in time; nullopt, below, that the output closed or the
  // read failed.
  if (ready <= 0) return std::string();
  char buffer[65536];
  const ssize_t n = retry_on_eintr(
      [&] { return ::read(output_.get(), buffer, sizeof buffer); });
  if (n <= 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

void MonitorProcess::send_signal(int signal_number) const {
  ::kill(pid_, signal_number);
}

// Once no reader is left, the monitor's next write raises SIGPIPE or fails with EPIPE.
void MonitorProcess::close_output() { output_.reset(); }

// Gives the raw wait status, so an exit code of 3 comes back as 768. After a timeout the child is
// still unreaped and the call can be repeated; after a success another call gives nullopt.
std::optional<int> MonitorProcess::wait_exit(milliseconds timeout) {
  std::optional<int> status;
  bool failed = false;
  poll_until(
      [&] {
        int got = 0;
        const pid_t done = ::waitpid(child_, &got, WNOHANG);
        if (done == child_) {
          reaped_ = true;
          status = got;
          // The monitor's own status, where the child only waited for it;
          // the child's, where it could not hand that on.
          int monitors = 0;
          // Does not block: the writer has ended, so the pipe holds the status or is at its end.
          if (status_.valid() && retry_on_eintr([&] {
                                   return ::read(status_.get(), &monitors,
                                                 sizeof monitors);
                                 }) == static_cast<ssize_t>(sizeof monitors))
            status = monitors;
        }
        // An error such as ECHILD would not change with more polling, so it ends the wait at once.
        failed = done < 0 && errno != EINTR;
        return status.has_value() || failed;
      },
      timeout);
  return status;
}

}  // namespace ifpulse::testing
