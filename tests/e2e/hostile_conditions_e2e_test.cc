// The real binary, on a fake /sys/class/net, under conditions that its
// surroundings impose: output that is never read, a stopped terminal, a
// counter file whose open never completes, a storm of signals, closed
// standard descriptors, a descriptor limit, a non-blocking output and an
// output that fails every write.
// SIGINT and SIGTERM must still end it promptly with status 0, and every
// other caught signal must still be caught.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/posix.h"
#include "monitor/rate_table.h"
#include "support/counter_gate.h"
#include "support/cut_output.h"
#include "support/e2e/canned_trees.h"
#include "support/e2e/monitor_command.h"
#include "support/e2e/monitor_process.h"
#include "support/e2e/past_the_gate.h"
#include "support/e2e/require_namespaces.h"
#include "support/e2e/stop_follow.h"
#include "support/end_bound.h"
#include "support/exec_child.h"
#include "support/fake_tree.h"
#include "support/kernel/refresh_watch.h"
#include "support/poll_until.h"
#include "support/proc_view.h"
#include "support/promised_text.h"
#include "support/pseudo_terminal.h"
#include "support/skip.h"
#include "support/sysfs_redirect/fake_tree_way.h"
#include "support/table_model.h"
#include "support/temp_dir.h"
#include "support/test_labels.h"
#include "support/tracer.h"
#include "support/wait_status.h"
#include "support/waiting_in.h"

namespace ifpulse::testing {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr milliseconds START_TIMEOUT(10000);
// For a refresh of many thousand entries, in a sanitizer build too.
constexpr milliseconds LARGE_FRAME_TIMEOUT(20000);

// The device and inode of the file at `path`, a descriptor's link in /proc
// followed to the file that it holds; none (errno set) when there is none.
// Files are compared so, not by the links' text: a file that the monitor
// opened in its own mount namespace shows from the test's under a path
// from that namespace's root, which is not the test's in a chroot.
std::optional<std::pair<dev_t, ino_t>> file_identity(const fs::path& path) {
  struct stat file {};
  if (::stat(path.c_str(), &file) != 0) return std::nullopt;
  return std::pair(file.st_dev, file.st_ino);
}

std::string link_of(const fs::path& link) {
  std::error_code error;
  return fs::read_symlink(link, error).string();
}

// The terminal that the stopped-terminal case hands the monitor as its
// standard output; a before_exec hook has no other way to reach it.
int terminal_for_child = -1;

// SIGTERM and SIGINT end the monitor with status 0 within the bound wherever
// it waits: on output that is never taken, blocking or not, on a terminal
// stopped with Ctrl-S, in the open of counter files that are FIFOs, and in
// the read of one whose writer holds it open and writes nothing.
// Nothing of the frame is written after the request except what was under
// way, and the exit line only where the output has room for it.
IFPULSE_TEST(HostileConditions, StopEndsEveryWait, "mountns,proc_view") {
  IFPULSE_REQUIRE_FAKE_TREE();
  IFPULSE_REQUIRE_NO_REASON(tracing_forbidden_reason());
  LargeTree large;
  TempDir fifos;
  for (int i = 0; i < 50; ++i) {
    const std::string name = "fifo" + std::to_string(i);
    make_interface(fifos.path(), name, {1, 2, 3, 4});
    const fs::path rx = fifos.path() / name / "statistics" / "rx_bytes";
    fs::remove(rx);
    ASSERT_EQ(::mkfifo(rx.c_str(), 0600), 0) << std::strerror(errno);
  }
  TempDir held;
  make_interface(held.path(), "held", {1, 2, 3, 4});
  const fs::path held_rx = held.path() / "held/statistics/rx_bytes";
  fs::remove(held_rx);
  ASSERT_EQ(::mkfifo(held_rx.c_str(), 0600), 0) << std::strerror(errno);
  // Both ends at once, so that the open does not wait: a writer that never
  // writes, for as long as the test runs.
  const unique_fd held_writer(
      ::open(held_rx.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(held_writer.valid()) << std::strerror(errno);
  QuietTree quiet;

  enum class Shows { FRAME_PREFIX, EXIT_LINE_ONLY, NOTHING };
  const struct {
    const char* what;
    const fs::path& root;
    void (*before_exec)();
    long waits_in;
    Shows output;
  } cases[] = {
      {"output pipe never read", large.tree.path(), prepare_for_tracing,
       SYS_write, Shows::FRAME_PREFIX},
      {"non-blocking output pipe never read", large.tree.path(),
       [] {
         prepare_for_tracing();
         ::fcntl(STDOUT_FILENO, F_SETFL, O_NONBLOCK);
       },
       POLL_CALL, Shows::FRAME_PREFIX},
      // 50 FIFOs: giving each one up on its own would outlast the bound.
      {"counter files that are FIFOs", fifos.path(), prepare_for_tracing,
       SYS_openat, Shows::EXIT_LINE_ONLY},
      {"a FIFO that its writer holds and never writes", held.path(),
       prepare_for_tracing, SYS_read, Shows::EXIT_LINE_ONLY},
      {"terminal stopped with Ctrl-S", quiet.tree.path(),
       [] {
         prepare_for_tracing();
         ::dup2(terminal_for_child, STDOUT_FILENO);
       },
       SYS_write, Shows::NOTHING},
  };
  for (const auto& c : cases) {
    for (const int signal_number : {SIGTERM, SIGINT}) {
      SCOPED_TRACE(std::string(c.what) + ", " + strsignal(signal_number));
      const PseudoTerminal terminal = open_pseudo_terminal();
      ASSERT_TRUE(terminal.master.valid()) << std::strerror(errno);
      const unique_fd slave = terminal.open_terminal_end();
      ASSERT_TRUE(slave.valid()) << std::strerror(errno);
      terminal_for_child = slave.get();
      const char stop = '\x13';  // Ctrl-S, with IXON as a new terminal has
      ASSERT_EQ(::write(terminal.master.get(), &stop, 1), 1);

      auto monitor =
          MonitorProcess::start(c.root, monitor_binary(), c.before_exec);
      ASSERT_TRUE(monitor);
      ASSERT_TRUE(
          wait_until_waiting_in(monitor->pid(), c.waits_in, START_TIMEOUT));
      // The bound held by the stop timer's kicks, which a loaded machine
      // can merge but never add to, not by a wall clock.
      auto tracer = Tracer::attach(monitor->pid());
      ASSERT_TRUE(tracer);
      monitor->send_signal(signal_number);
      End end;
      ASSERT_TRUE(
          follow_to_the_end(*tracer, signal_number, end, LARGE_FRAME_TIMEOUT));
      EXPECT_LE(end.kicks.size(), std::size_t{KICKS_WITHIN_BOUND})
          << "kicks of the stop timer and the monitor has not ended";
      EXPECT_TRUE(exited_zero(end.exit_status));
      tracer.reset();
      EXPECT_TRUE(exited_zero(monitor->wait_exit(LARGE_FRAME_TIMEOUT)));

      const std::string output = monitor->read_to_eof(END_BOUND);
      switch (c.output) {
        case Shows::FRAME_PREFIX:
          EXPECT_FALSE(output.empty());
          EXPECT_LT(output.size(), large.frame.size());
          EXPECT_EQ(output, large.frame.substr(0, output.size()));
          break;
        case Shows::EXIT_LINE_ONLY:
          EXPECT_EQ(output, PROMISED_EXIT_LINE);
          break;
        case Shows::NOTHING:
          EXPECT_EQ(output, "");
          break;
      }
    }
  }
}

// A counter file that a tree links to a terminal never gives the monitor a
// controlling terminal, though it is a session leader without one, to
// which an open of a terminal would otherwise give it: it has none while it
// reads the counter, and none once it has read it and drawn its frame. The
// monitor is held in the read, which waits for a line, until the test has
// looked.
IFPULSE_TEST(HostileConditions, CounterLinkedToATerminalTakesNoTerminal,
             "mountns,proc_view") {
  IFPULSE_REQUIRE_FAKE_TREE();
  const PseudoTerminal terminal = open_pseudo_terminal();
  ASSERT_TRUE(terminal.master.valid()) << std::strerror(errno);
  const std::string& slave_path = terminal.path;
  TempDir tree;
  make_interface(tree.path(), "eth0", {});
  const fs::path rx = tree.path() / "eth0/statistics/rx_bytes";
  fs::remove(rx);
  fs::create_symlink(slave_path, rx);
  const auto slave = file_identity(slave_path);
  ASSERT_TRUE(slave) << std::strerror(errno);

  auto monitor = MonitorProcess::start(tree.path(), monitor_binary(), [] {
    if (::setsid() < 0) ::_exit(127);
  });
  ASSERT_TRUE(monitor);
  const pid_t pid = monitor->pid();
  // Blocked in a read of the terminal: /proc/PID/syscall gives the
  // descriptor, in hex, after the call's number.
  const auto reads_terminal = [&] {
    std::istringstream call(proc_file(pid, "syscall"));
    long number = -1;
    std::string descriptor;
    if (!(call >> number >> descriptor) || number != SYS_read) return false;
    const fs::path link = "/proc/" + std::to_string(pid) + "/fd/" +
                          std::to_string(std::stol(descriptor, nullptr, 16));
    return file_identity(link) == slave;
  };
  ASSERT_TRUE(poll_until(reads_terminal, START_TIMEOUT))
      << "the monitor did not come to read the terminal: "
      << proc_file(pid, "syscall");
  // After the state: ppid, pgrp, session, then the controlling terminal.
  const std::vector<std::string> fields = stat_fields(pid);
  ASSERT_GT(fields.size(), 4U);
  EXPECT_EQ(fields[3], std::to_string(pid)) << "not a session leader";
  EXPECT_EQ(fields[4], "0") << "the terminal became its controlling one";

  // One line for each read of the first refresh, the baseline's and the
  // sample's; its frame comes once it has read both.
  const std::string lines = "12800\n12800\n";
  ASSERT_EQ(::write(terminal.master.get(), lines.data(), lines.size()),
            static_cast<ssize_t>(lines.size()));
  const std::string frame = frame_of(shown_row("eth0"));
  EXPECT_EQ(monitor->read_exact(frame.size(), START_TIMEOUT), frame);
  EXPECT_EQ(stat_fields(pid).at(4), "0")
      << "the terminal became its controlling one";
  monitor->send_signal(SIGTERM);
  EXPECT_TRUE(exited_zero(monitor->wait_exit(END_BOUND)));
}

// What a stop may leave of a refresh that was under way: the exit line
// alone, when the refresh was abandoned before its write began, or a
// prefix of its frame, followed by the repair that its cut owes and the
// exit line where the output had room for them.
void expect_exit_line_or_frame_prefix(std::string_view output,
                                      std::string_view frame) {
  if (output == PROMISED_EXIT_LINE) return;
  EXPECT_FALSE(output.empty());
  EXPECT_TRUE(cut_frame_then(
      output, frame,
      output.ends_with(PROMISED_EXIT_LINE) ? PROMISED_EXIT_LINE : ""));
}

// SIGTERM while a long refresh is being made, before its output blocks:
// the refresh is abandoned, and a write of its frame that had begun and
// then never completes is cut short all the same, by the monitor's own
// timer, also when the parent blocked that timer's signal before exec. So
// too where that timer cannot be made, for want of room for a queued
// signal (RLIMIT_SIGPENDING 0, as `prlimit --sigpending=0` or a unit's
// LimitSIGPENDING=0 sets). The signal lands just past the gate at the
// refresh's start, before any other read and before any byte of the frame
// (past_the_gate.h).
IFPULSE_TEST(HostileConditions, StopBeforeOutputBlocks, "mountns,proc_view") {
  IFPULSE_REQUIRE_FAKE_TREE();
  IFPULSE_REQUIRE_NO_REASON(tracing_forbidden_reason());
  TempDir tree;
  CounterGate gate(tree.path(), "a_gate");
  // Behind the gate, enough entries that the rest of a refresh takes many
  // times what sending a signal does and that its frame overfills a pipe,
  // yet few enough that refreshes stay quick on a loaded machine.
  const std::string frame = frame_of(
      shown_row("a_gate") + shown_rows(make_plain_entries(tree.path(), 2000)));
  const struct {
    const char* what;
    void (*before_exec)();
    bool has_timer;
  } parents[] = {
      {"nothing blocked, the usual limits", nullptr, true},
      {"the parent blocks the timer's signal",
       [] { block_signals_for_exec({SIGRTMIN}); }, true},
      {"no room for a queued signal",
       [] {
         const rlimit none{0, 0};
         if (::setrlimit(RLIMIT_SIGPENDING, &none) != 0) ::_exit(127);
       },
       false},
  };
  for (const auto& parent : parents) {
    SCOPED_TRACE(parent.what);
    auto monitor = MonitorProcess::start(tree.path(), monitor_binary(),
                                         parent.before_exec);
    ASSERT_TRUE(monitor);
    ASSERT_GT(frame.size(), static_cast<std::size_t>(
                                ::fcntl(monitor->output_fd(), F_GETPIPE_SZ)));
    gate.watch_reader(monitor->pid());
    // The first refresh reads the gate twice, once for its baseline.
    ASSERT_TRUE(gate.pass(LARGE_FRAME_TIMEOUT));
    ASSERT_TRUE(gate.pass(LARGE_FRAME_TIMEOUT));
    ASSERT_EQ(monitor->read_exact(frame.size(), LARGE_FRAME_TIMEOUT), frame);
    // The timer is made before the first refresh, or never.
    EXPECT_EQ(!proc_file(monitor->pid(), "timers").empty(), parent.has_timer);
    // From here on nothing is read until the monitor has ended.
    ASSERT_TRUE(gate.hold(LARGE_FRAME_TIMEOUT))
        << "the second refresh did not reach the gate";
    ASSERT_TRUE(
        signal_just_past_gate(*monitor, gate, SIGTERM, LARGE_FRAME_TIMEOUT));
    // The bound on the end is held by the stop bound's own tests; this one
    // only guards against a hang.
    EXPECT_TRUE(exited_zero(monitor->wait_exit(LARGE_FRAME_TIMEOUT)));
    expect_exit_line_or_frame_prefix(monitor->read_to_eof(END_BOUND), frame);
  }
}

// A stop abandons the refresh under way before the next interface's reads,
// in the scan's baselines and in the drawing alike: requested while a
// counter gate on the first interface holds the monitor, or just after the
// monitor has passed it, it is followed by the exit line alone and the
// exit, and the gate on a later interface never gets a reader. For "just
// after", the signal lands just past the gate, before any other read
// (past_the_gate.h).
IFPULSE_TEST(HostileConditions, StopAbandonsTheRefresh, "mountns,proc_view") {
  IFPULSE_REQUIRE_FAKE_TREE();
  IFPULSE_REQUIRE_NO_REASON(tracing_forbidden_reason());
  TempDir tree;
  CounterGate first(tree.path(), "a_gate");
  // Entries between the gates, so that the later one is well past the
  // first.
  make_plain_entries(tree.path(), 5000);
  CounterGate later(tree.path(), "z_gate");
  enum class Phase { BASELINES, DRAWING };
  enum class When { WHILE_HELD, JUST_AFTER };
  const struct {
    const char* what;
    Phase phase;
    When when;
  } cases[] = {
      {"the scan's baselines, while the gate holds it", Phase::BASELINES,
       When::WHILE_HELD},
      {"the scan's baselines, just after the gate", Phase::BASELINES,
       When::JUST_AFTER},
      {"the drawing, while the gate holds it", Phase::DRAWING,
       When::WHILE_HELD},
      {"the drawing, just after the gate", Phase::DRAWING, When::JUST_AFTER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto monitor = MonitorProcess::start(tree.path());
    ASSERT_TRUE(monitor);
    const pid_t pid = monitor->pid();
    first.watch_reader(pid);
    later.watch_reader(pid);
    // The first refresh reads every interface for its baseline, then
    // again for its row.
    if (c.phase == Phase::DRAWING) {
      ASSERT_TRUE(first.pass(LARGE_FRAME_TIMEOUT));
      ASSERT_TRUE(later.pass(LARGE_FRAME_TIMEOUT));
    }
    ASSERT_TRUE(first.hold(LARGE_FRAME_TIMEOUT));
    if (c.when == When::WHILE_HELD) {
      monitor->send_signal(SIGTERM);
    } else {
      ASSERT_TRUE(
          signal_just_past_gate(*monitor, first, SIGTERM, LARGE_FRAME_TIMEOUT));
    }
    bool later_read = false;
    std::optional<int> status;
    // A guard against a hang: the bound on the end is held by the stop
    // bound's own tests.
    poll_until(
        [&] {
          later_read = later.has_reader();
          status = monitor->wait_exit(milliseconds(0));
          return later_read || status.has_value();
        },
        LARGE_FRAME_TIMEOUT);
    EXPECT_FALSE(later_read) << "the later gate was opened after the stop";
    if (!status) status = monitor->wait_exit(LARGE_FRAME_TIMEOUT);
    EXPECT_TRUE(exited_zero(status));
    EXPECT_EQ(monitor->read_to_eof(END_BOUND), PROMISED_EXIT_LINE);
  }
}

// Tens of thousands of SIGUSR1 while the output is blocked, then SIGTERM:
// the request is not lost among them. Once the reader reads again, the
// abandoned frame ends with the repair that its cut owes and the exit
// line, and the status is 0.
IFPULSE_TEST(HostileConditions, StopSurvivesStormWhileBlocked,
             "mountns,proc_view") {
  IFPULSE_REQUIRE_FAKE_TREE();
  LargeTree large;
  auto monitor = MonitorProcess::start(large.tree.path());
  ASSERT_TRUE(monitor);
  ASSERT_TRUE(wait_until_waiting_in(monitor->pid(), SYS_write, START_TIMEOUT));
  // Far more deliveries than a pipe of 64 KiB has bytes.
  const auto start = Clock::now();
  while (since(start) < milliseconds(1500)) {
    for (int i = 0; i < 1000; ++i) monitor->send_signal(SIGUSR1);
  }
  monitor->send_signal(SIGTERM);
  const std::string output = monitor->read_to_eof(milliseconds(10000));
  EXPECT_TRUE(exited_zero(monitor->wait_exit(END_BOUND)));
  EXPECT_TRUE(cut_frame_then(output, large.frame, PROMISED_EXIT_LINE));
}

// SIGTERM after the reader of the output has gone: the exit line finds no
// reader, yet the status is 0, not an end by SIGPIPE.
IFPULSE_TEST(HostileConditions, StopAfterReaderQuitExitsZero, "mountns") {
  IFPULSE_REQUIRE_FAKE_TREE();
  QuietTree quiet;
  // Sorting last, it holds every refresh after the first before its output,
  // so no frame meets the closed pipe, however long the test takes.
  CounterGate gate(quiet.tree.path(), "zz_gate");
  const std::string frame = frame_of(quiet.rows + shown_row("zz_gate"));
  auto monitor = MonitorProcess::start(quiet.tree.path());
  ASSERT_TRUE(monitor);
  gate.watch_reader(monitor->pid());
  // The first refresh reads the gate twice, once for its baseline.
  ASSERT_TRUE(gate.pass(START_TIMEOUT));
  ASSERT_TRUE(gate.pass(START_TIMEOUT));
  ASSERT_EQ(monitor->read_exact(frame.size(), START_TIMEOUT), frame);
  monitor->close_output();
  monitor->send_signal(SIGTERM);
  const auto status = monitor->wait_exit(END_BOUND);
  ASSERT_TRUE(status);
  EXPECT_TRUE(exited_zero(status)) << "status " << *status;
}

// Started with standard descriptors closed, the monitor puts /dev/null in
// their place and holds nothing else between refreshes, so no frame is
// written into an object of its own; SIGTERM still gives status 0.
IFPULSE_TEST(HostileConditions, ClosedStandardDescriptorsBecomeDevNull,
             "mountns,proc_view") {
  IFPULSE_REQUIRE_FAKE_TREE();
  QuietTree quiet;
  const struct {
    const char* what;
    void (*before_exec)();
    bool closed[3];
  } cases[] = {
      {"ifpulse <&- >&-",
       [] {
         ::close(STDIN_FILENO);
         ::close(STDOUT_FILENO);
       },
       {true, true, false}},
      {"ifpulse <&- >&- 2>&-",
       [] {
         for (int fd = 0; fd <= 2; ++fd) ::close(fd);
       },
       {true, true, true}},
      {"ifpulse >&-", [] { ::close(STDOUT_FILENO); }, {false, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto monitor = MonitorProcess::start(quiet.tree.path(), monitor_binary(),
                                         c.before_exec);
    ASSERT_TRUE(monitor);
    // What the harness gives: /dev/null, its pipe, the test's own stderr.
    const fs::path given[3] = {
        "/dev/null", "/proc/self/fd/" + std::to_string(monitor->output_fd()),
        "/proc/self/fd/2"};
    // In the pause, after its first refresh.
    ASSERT_TRUE(
        wait_until_waiting_in(monitor->pid(), SYS_pselect6, START_TIMEOUT));
    const fs::path fds = "/proc/" + std::to_string(monitor->pid()) + "/fd";
    // Beyond 0, 1 and 2, only what it inherited from the test.
    for (const auto& entry : fs::directory_iterator(fds)) {
      const std::string fd = entry.path().filename().string();
      if (std::stoi(fd) <= STDERR_FILENO) continue;
      EXPECT_EQ(file_identity(entry.path()),
                file_identity("/proc/self/fd/" + fd))
          << "descriptor " << fd
          << " is the monitor's own: " << link_of(entry.path());
    }
    for (int fd = 0; fd <= 2; ++fd) {
      const fs::path link = fds / std::to_string(fd);
      const auto held = file_identity(link);
      EXPECT_TRUE(held) << fd << ": " << std::strerror(errno);
      EXPECT_EQ(held,
                file_identity(c.closed[fd] ? fs::path("/dev/null") : given[fd]))
          << fd << " is " << link_of(link);
    }
    monitor->send_signal(SIGTERM);
    EXPECT_TRUE(exited_zero(monitor->wait_exit(END_BOUND)));
  }
}

// Output on /dev/full, where every write fails with ENOSPC: the monitor
// goes on refreshing once a second and idles in its pause between
// refreshes; a SIGALRM or SIGCHLD whose line cannot be written ends the
// pause and leaves it running, as SIGUSR1 does; SIGTERM and SIGINT end it
// with status 0.
IFPULSE_TEST(HostileConditions, OutputThatFailsEveryWrite,
             "mountns,proc_view") {
  IFPULSE_REQUIRE_FAKE_TREE();
  for (const int stop : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(stop));
    QuietTree quiet;
    RefreshWatch refreshes(quiet.tree.path());
    auto monitor =
        MonitorProcess::start(quiet.tree.path(), monitor_binary(), [] {
          const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
          if (full < 0 || ::dup2(full, STDOUT_FILENO) < 0) ::_exit(127);
        });
    ASSERT_TRUE(monitor);
    // True once a refresh after the `seen`th has begun and the monitor
    // sleeps in the pause after it; false at once should it end.
    const auto refreshed_and_paused = [&](std::uint64_t seen) {
      const auto ended = [&] { return process_state(monitor->pid()) == 'Z'; };
      return poll_until(
                 [&] {
                   return ended() || (refreshes.begun().value_or(0) > seen &&
                                      waits_in(monitor->pid(), SYS_pselect6));
                 },
                 START_TIMEOUT) &&
             !ended();
    };
    ASSERT_TRUE(refreshed_and_paused(0)) << "no pause after the first refresh";
    // A refresh of its own, once the pause is over, and a pause after it.
    ASSERT_TRUE(refreshed_and_paused(refreshes.begun().value_or(0)))
        << "no refresh of its own after a pause";
    for (const int signal_number : {SIGALRM, SIGCHLD, SIGUSR1}) {
      SCOPED_TRACE(strsignal(signal_number));
      const std::uint64_t seen = refreshes.begun().value_or(0);
      monitor->send_signal(signal_number);
      ASSERT_TRUE(refreshed_and_paused(seen))
          << "no refresh, or no pause after it, once the signal came";
    }
    monitor->send_signal(stop);
    EXPECT_TRUE(exited_zero(monitor->wait_exit(END_BOUND)));
  }
}

// Output that another process left non-blocking, read slowly: frames larger
// than the pipe still arrive whole, one after the other.
IFPULSE_TEST(HostileConditions, NonBlockingOutputGetsWholeFrames, "mountns") {
  IFPULSE_REQUIRE_FAKE_TREE();
  LargeTree large;
  auto monitor = MonitorProcess::start(large.tree.path(), monitor_binary(), [] {
    ::fcntl(STDOUT_FILENO, F_SETFL, O_NONBLOCK);
  });
  ASSERT_TRUE(monitor);
  std::string output;
  const auto deadline = Clock::now() + milliseconds(20000);
  while (output.size() < 3 * large.frame.size() && Clock::now() < deadline) {
    output += monitor->read_exact(4096, milliseconds(100));
    // Paces the reader, which is slow on purpose: the monitor must meet a
    // full pipe again and again.
    std::this_thread::sleep_for(milliseconds(2));
  }
  ASSERT_GE(output.size(), 3 * large.frame.size());
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(output.substr(i * large.frame.size(), large.frame.size()),
              large.frame);
  }
}

}  // namespace
}  // namespace ifpulse::testing
