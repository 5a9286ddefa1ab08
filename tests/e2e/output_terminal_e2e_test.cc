// The real binary, on a fake /sys/class/net, with its output on a terminal
// of the test's own that is not its controlling terminal, as
// `ifpulse > /dev/pts/3` gives it, or on its controlling terminal from an
// orphaned background job: a terminal that hangs up ends it as SIGHUP
// would, at the first write that finds it gone, while a live terminal
// that refuses a write does not.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "base/posix.h"
#include "support/e2e/canned_trees.h"
#include "support/e2e/monitor_command.h"
#include "support/e2e/monitor_process.h"
#include "support/poll_until.h"
#include "support/proc_view.h"
#include "support/pseudo_terminal.h"
#include "support/skip.h"
#include "support/sysfs_redirect/fake_tree_way.h"
#include "support/terminal_text.h"
#include "support/test_labels.h"
#include "support/traced_end.h"
#include "support/tracer.h"
#include "support/wait_status.h"

namespace ifpulse::testing {
namespace {

using std::chrono::milliseconds;

// For any one event of the monitor: generous, for a loaded machine or a
// sanitizer build.
constexpr milliseconds EVENT_TIMEOUT(10000);

// The other side of the test's terminal; a before_exec hook has no other
// way to reach it.
std::array<char, 64> terminal_path{};

// A terminal of the test's own, its path where the hooks reach it: closing
// its master hangs it up.
unique_fd open_test_terminal() {
  PseudoTerminal terminal = open_pseudo_terminal();
  if (!terminal.master.valid() || terminal.path.size() >= terminal_path.size())
    return {};
  terminal.path.copy(terminal_path.data(), terminal.path.size());
  terminal_path[terminal.path.size()] = '\0';
  return std::move(terminal.master);
}

// The terminal as the output only, never made the controlling one.
void output_on_terminal() {
  prepare_for_tracing();
  const int fd = ::open(terminal_path.data(), O_RDWR | O_NOCTTY);
  if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) ::_exit(127);
  ::close(fd);
}

// The terminal as the controlling terminal of a session that the monitor
// leads, under `stty tostop`, with another process group of the session in
// the foreground: the monitor is a background job, and an orphaned one,
// since no process of its group has a parent in the session. A terminal
// answers its writes with EIO, as it does an orphaned background job's,
// and stays live.
void orphaned_background_job_under_tostop() {
  if (::setsid() < 0) ::_exit(127);
  const int fd = ::open(terminal_path.data(), O_RDWR);
  if (fd < 0 || ::ioctl(fd, TIOCSCTTY, 0) != 0) ::_exit(127);
  termios modes{};
  if (::tcgetattr(fd, &modes) != 0) ::_exit(127);
  modes.c_lflag |= TOSTOP;
  if (::tcsetattr(fd, TCSANOW, &modes) != 0) ::_exit(127);
  const pid_t foreground = ::fork();
  if (foreground < 0) ::_exit(127);
  if (foreground == 0) {
    // Takes the foreground from the background, as a shell's job does.
    ::signal(SIGTTOU, SIG_IGN);
    if (::setpgid(0, 0) != 0 || ::tcsetpgrp(fd, ::getpid()) != 0) ::_exit(1);
    ::_exit(0);
  }
  int status = 0;
  if (::waitpid(foreground, &status, 0) != foreground || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0 || ::dup2(fd, STDOUT_FILENO) < 0)
    ::_exit(127);
  ::close(fd);
}

// The table's separator, which every frame draws.
const std::string SEPARATOR(86, '-');

// The terminal hangs up while the monitor pauses, and SIGALRM comes: the
// write of its line finds the terminal gone and ends the monitor at once,
// before another frame, by SIGHUP, or, as the first process of a PID
// namespace, to which no signal at its default action comes, with status
// 129 (128 plus SIGHUP's number).
IFPULSE_TEST(OutputTerminal, HangUpFoundByALineEndsItBySighupAtOnce,
             "mountns,proc_view") {
  IFPULSE_REQUIRE_FAKE_TREE();
  IFPULSE_REQUIRE_NO_REASON(tracing_forbidden_reason());
  QuietTree quiet;
  const std::string no_pid_namespace = pid_namespace_unavailable_reason();
  for (const bool first : {false, true}) {
    if (first && !no_pid_namespace.empty()) continue;
    SCOPED_TRACE(first ? "first process of a PID namespace" : "a process");
    unique_fd master = open_test_terminal();
    ASSERT_TRUE(master.valid()) << std::strerror(errno);
    auto monitor =
        first ? MonitorProcess::start_first_in_pid_namespace(quiet.tree.path(),
                                                             output_on_terminal)
              : MonitorProcess::start(quiet.tree.path(), monitor_binary(),
                                      output_on_terminal);
    ASSERT_TRUE(monitor);
    ASSERT_TRUE(wait_for_terminal_text(master, SEPARATOR, EVENT_TIMEOUT))
        << "no frame on the terminal";
    ASSERT_TRUE(
        poll_until([&] { return blocked_in(monitor->pid(), SYS_pselect6); },
                   EVENT_TIMEOUT))
        << "the monitor did not pause: "
        << proc_file(monitor->pid(), "syscall");
    auto tracer = Tracer::attach(monitor->pid());
    ASSERT_TRUE(tracer);
    master.reset();
    monitor->send_signal(SIGALRM);
    TracedEnd end;
    ASSERT_TRUE(follow_until_exit(*tracer, end, EVENT_TIMEOUT));
    EXPECT_EQ(end.calls_to(SYS_write), 1)
        << "writes after the hang-up, the line's first";
    tracer.reset();
    const auto status = monitor->wait_exit(EVENT_TIMEOUT);
    ASSERT_TRUE(status);
    if (first) {
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 129)
          << "wait status " << *status;
    } else {
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGHUP)
          << "wait status " << *status;
    }
  }
}

// The number of write calls that `pid` has made, from /proc/PID/io.
long long writes_made(pid_t pid) {
  std::istringstream io(proc_file(pid, "io"));
  for (std::string line; std::getline(io, line);) {
    if (line.starts_with("syscw:")) return std::stoll(line.substr(6));
  }
  return -1;
}

// An orphaned background job under `stty tostop` on a live terminal: each
// frame's write fails with EIO, and the monitor goes on, two refreshes on
// still there; SIGTERM then ends it with status 0, its exit line on the
// terminal.
IFPULSE_TEST(OutputTerminal, LiveTerminalThatRefusesWritesGoesOn,
             "mountns,proc_view") {
  IFPULSE_REQUIRE_FAKE_TREE();
  QuietTree quiet;
  unique_fd master = open_test_terminal();
  ASSERT_TRUE(master.valid()) << std::strerror(errno);
  auto monitor = MonitorProcess::start(quiet.tree.path(), monitor_binary(),
                                       orphaned_background_job_under_tostop);
  ASSERT_TRUE(monitor);
  const pid_t pid = monitor->pid();
  // Its handlers are installed before its first refresh.
  ASSERT_TRUE(poll_until([&] { return has_handlers(pid); }, EVENT_TIMEOUT));
  const long long before = writes_made(pid);
  ASSERT_GE(before, 0) << proc_file(pid, "io");
  ASSERT_TRUE(
      poll_until([&] { return writes_made(pid) >= before + 2; }, EVENT_TIMEOUT))
      << "the monitor made " << writes_made(pid) - before << " writes; "
      << (monitor->wait_exit(milliseconds(0)) ? "it has ended" : "it runs");
  EXPECT_FALSE(monitor->wait_exit(milliseconds(0))) << "it ended";
  monitor->send_signal(SIGTERM);
  const auto status = monitor->wait_exit(EVENT_TIMEOUT);
  EXPECT_TRUE(exited_zero(status)) << "wait status " << (status ? *status : -1);
  EXPECT_TRUE(wait_for_terminal_text(
      master, "SIGINT or SIGTERM received. Exiting.", EVENT_TIMEOUT));
}

}  // namespace
}  // namespace ifpulse::testing
