// The real binary, on a fake /sys/class/net, when its output goes away: the
// reader of its pipe quits or its terminal hangs up. It must end as SIGPIPE
// or SIGHUP ends a program, also as the first process of a PID namespace
// (a container's entry point), to which the kernel delivers neither; and
// it must go on where a write fails for any other reason.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/posix.h"
#include "support/e2e/canned_trees.h"
#include "support/e2e/monitor_command.h"
#include "support/e2e/monitor_process.h"
#include "support/end_bound.h"
#include "support/kernel/refresh_watch.h"
#include "support/poll_until.h"
#include "support/proc_view.h"
#include "support/pseudo_terminal.h"
#include "support/sysfs_redirect/fake_tree_way.h"
#include "support/terminal_text.h"
#include "support/test_labels.h"
#include "support/wait_status.h"

namespace ifpulse::testing {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr milliseconds EVENT_TIMEOUT(10000);

std::optional<MonitorProcess> start(const fs::path& root,
                                    bool first_in_pid_namespace,
                                    void (*before_exec)()) {
  return first_in_pid_namespace
             ? MonitorProcess::start_first_in_pid_namespace(root, before_exec)
             : MonitorProcess::start(root, monitor_binary(), before_exec);
}

// True when `pid` is 1 in the PID namespace it lives in, as the last number
// of NSpid in /proc/PID/status shows.
bool first_in_its_pid_namespace(pid_t pid) {
  std::istringstream status(proc_file(pid, "status"));
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("NSpid:")) continue;
    std::istringstream numbers(line.substr(6));
    std::string last;
    for (std::string number; numbers >> number;) last = number;
    return last == "1";
  }
  return false;
}

// The number of write calls that `pid` has made, from /proc/PID/io.
long long writes_made(pid_t pid) {
  std::istringstream io(proc_file(pid, "io"));
  for (std::string line; std::getline(io, line);) {
    if (line.starts_with("syscw:")) return std::stoll(line.substr(6));
  }
  return -1;
}

// Marks the test skipped, having run its plain form, where `reason` says
// why its form as the first process of a PID namespace could not run.
void skip_pid_namespace_part(const std::string& reason) {
  if (!reason.empty())
    GTEST_SKIP() << "ran only the monitor's plain form, not its form as the "
                    "first process of a PID namespace: "
                 << reason;
}

// How a process that the signal `signal_number` ends shows: killed by it,
// or, as the first process of a PID namespace, exited with 128 plus it.
bool ended_as_by(std::optional<int> status, int signal_number,
                 bool first_in_pid_namespace) {
  if (!status) return false;
  if (first_in_pid_namespace)
    return WIFEXITED(*status) && WEXITSTATUS(*status) == 128 + signal_number;
  return WIFSIGNALED(*status) && WTERMSIG(*status) == signal_number;
}

// The reader of the output quits, as `ifpulse | head -n 3` does once it has
// its lines: the monitor ends by SIGPIPE, or, as the first process of a
// PID namespace, with status 141, at its next refresh, which no other
// follows; SIGPIPE ignored by the parent is made default again.
IFPULSE_TEST(LostOutput, ReaderQuitsEndsItAsSigpipeWould, "mountns,proc_view") {
  IFPULSE_REQUIRE_FAKE_TREE();
  QuietTree quiet;
  const struct {
    const char* what;
    void (*before_exec)();
  } dispositions[] = {
      {"SIGPIPE at its default", nullptr},
      {"SIGPIPE ignored by the parent", [] { ::signal(SIGPIPE, SIG_IGN); }},
  };
  const std::string no_pid_namespace = pid_namespace_unavailable_reason();
  for (const bool first : {false, true}) {
    if (first && !no_pid_namespace.empty()) continue;
    for (const auto& d : dispositions) {
      SCOPED_TRACE(std::string(d.what) +
                   (first ? ", first process of a PID namespace" : ""));
      RefreshWatch refreshes(quiet.tree.path());
      auto monitor = start(quiet.tree.path(), first, d.before_exec);
      ASSERT_TRUE(monitor);
      EXPECT_EQ(first_in_its_pid_namespace(monitor->pid()), first);
      // Its first frame, whose lines are more than head takes, comes once
      // the monitor has its handlers.
      ASSERT_EQ(monitor->read_exact(quiet.frame.size(), EVENT_TIMEOUT),
                quiet.frame);
      const std::optional<std::uint64_t> before = refreshes.begun();
      ASSERT_TRUE(before);
      monitor->close_output();
      // A bound only against a hang: the end is held to the next refresh.
      const auto status = monitor->wait_exit(EVENT_TIMEOUT);
      EXPECT_TRUE(ended_as_by(status, SIGPIPE, first))
          << describe_status(status);
      EXPECT_LE(refreshes.begun().value_or(0), *before + 1)
          << "refreshes began after the one whose frame found no reader";
    }
  }
  skip_pid_namespace_part(no_pid_namespace);
}

// The terminal that the hang-up cases give the monitor as its controlling
// terminal and output; a before_exec hook has no other way to reach it.
std::array<char, 64> terminal_path{};

// Makes the monitor a session leader with the test's terminal as its
// controlling terminal and its output, as a login shell's child would be.
void take_terminal() {
  if (::setsid() < 0) ::_exit(127);
  const int fd = ::open(terminal_path.data(), O_RDWR);
  if (fd < 0 || ::ioctl(fd, TIOCSCTTY, 0) != 0 || ::dup2(fd, STDOUT_FILENO) < 0)
    ::_exit(127);
  ::close(fd);
}

// A terminal of the test's own, whose path take_terminal opens: the master
// stays here, and closing it hangs up the terminal.
unique_fd open_terminal() {
  PseudoTerminal terminal = open_pseudo_terminal();
  if (terminal.path.size() >= terminal_path.size()) return {};
  terminal.path.copy(terminal_path.data(), terminal_path.size() - 1);
  terminal_path[terminal.path.size()] = '\0';
  return std::move(terminal.master);
}

// Reads the terminal until the monitor has drawn on it: its first frame's
// separator has come.
bool wait_for_frame(const unique_fd& master) {
  return wait_for_terminal_text(master, std::string(86, '-'), EVENT_TIMEOUT);
}

// The controlling terminal hangs up, with SIGHUP at its default or blocked
// by the parent: the monitor ends by SIGHUP, or, as the first process of a
// PID namespace, with status 129, at its next refresh at the latest.
IFPULSE_TEST(LostOutput, TerminalHangUpEndsItAsSighupWould,
             "mountns,proc_view") {
  IFPULSE_REQUIRE_FAKE_TREE();
  QuietTree quiet;
  const struct {
    const char* what;
    void (*before_exec)();
  } dispositions[] = {
      {"SIGHUP at its default", take_terminal},
      {"SIGHUP blocked by the parent",
       [] {
         take_terminal();
         sigset_t hang_up;
         sigemptyset(&hang_up);
         sigaddset(&hang_up, SIGHUP);
         ::sigprocmask(SIG_BLOCK, &hang_up, nullptr);
       }},
  };
  const std::string no_pid_namespace = pid_namespace_unavailable_reason();
  for (const bool first : {false, true}) {
    if (first && !no_pid_namespace.empty()) continue;
    for (const auto& d : dispositions) {
      SCOPED_TRACE(std::string(d.what) +
                   (first ? ", first process of a PID namespace" : ""));
      unique_fd master = open_terminal();
      ASSERT_TRUE(master.valid()) << std::strerror(errno);
      RefreshWatch refreshes(quiet.tree.path());
      auto monitor = start(quiet.tree.path(), first, d.before_exec);
      ASSERT_TRUE(monitor);
      EXPECT_EQ(first_in_its_pid_namespace(monitor->pid()), first);
      ASSERT_TRUE(wait_for_frame(master)) << "no frame on the terminal";
      ASSERT_TRUE(poll_until([&] { return has_handlers(monitor->pid()); },
                             EVENT_TIMEOUT));
      const std::optional<std::uint64_t> before = refreshes.begun();
      ASSERT_TRUE(before);
      master.reset();
      // A bound only against a hang: the end is held to the next refresh.
      const auto status = monitor->wait_exit(EVENT_TIMEOUT);
      EXPECT_TRUE(ended_as_by(status, SIGHUP, first))
          << describe_status(status);
      EXPECT_LE(refreshes.begun().value_or(0), *before + 1)
          << "refreshes began after the one that found the terminal hung up";
    }
  }
  skip_pid_namespace_part(no_pid_namespace);
}

// Writes that fail for any other reason leave the monitor running, as the
// first process of a PID namespace too: output on /dev/full, and a terminal
// that hung up under nohup (SIGHUP ignored). Two refreshes whose writes
// failed find it still there, and SIGTERM then ends it with status 0.
IFPULSE_TEST(LostOutput, OtherWriteFailuresGoOn, "mountns,proc_view") {
  IFPULSE_REQUIRE_FAKE_TREE();
  QuietTree quiet;
  const struct {
    const char* what;
    void (*before_exec)();
    bool hang_up;
  } cases[] = {
      {"output on /dev/full",
       [] {
         const int full = ::open("/dev/full", O_WRONLY);
         if (full < 0 || ::dup2(full, STDOUT_FILENO) < 0) ::_exit(127);
         ::close(full);
       },
       false},
      {"terminal hung up under nohup",
       [] {
         take_terminal();
         ::signal(SIGHUP, SIG_IGN);
       },
       true},
  };
  const std::string no_pid_namespace = pid_namespace_unavailable_reason();
  for (const bool first : {false, true}) {
    if (first && !no_pid_namespace.empty()) continue;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) +
                   (first ? ", first process of a PID namespace" : ""));
      unique_fd master;
      if (c.hang_up) {
        master = open_terminal();
        ASSERT_TRUE(master.valid()) << std::strerror(errno);
      }
      auto monitor = start(quiet.tree.path(), first, c.before_exec);
      ASSERT_TRUE(monitor);
      const pid_t pid = monitor->pid();
      EXPECT_EQ(first_in_its_pid_namespace(pid), first);
      if (c.hang_up) {
        ASSERT_TRUE(wait_for_frame(master)) << "no frame on the terminal";
      }
      ASSERT_TRUE(poll_until([&] { return has_handlers(pid); }, EVENT_TIMEOUT));
      // Hangs the terminal up, where there is one.
      master.reset();
      const long long before = writes_made(pid);
      ASSERT_GE(before, 0) << proc_file(pid, "io");
      ASSERT_TRUE(poll_until([&] { return writes_made(pid) >= before + 2; },
                             EVENT_TIMEOUT))
          << "the monitor made " << writes_made(pid) - before
          << " writes after the loss; "
          << describe_status(monitor->wait_exit(milliseconds(0)));
      EXPECT_FALSE(monitor->wait_exit(milliseconds(0)));
      monitor->send_signal(SIGTERM);
      const auto status = monitor->wait_exit(END_BOUND);
      EXPECT_TRUE(exited_zero(status)) << describe_status(status);
    }
  }
  skip_pid_namespace_part(no_pid_namespace);
}

}  // namespace
}  // namespace ifpulse::testing
