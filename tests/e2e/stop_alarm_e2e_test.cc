// The real binary, on a fake /sys/class/net, sent SIGALRM while it ends:
// SIGALRM is the user's, so every delivery before the exit line is written
// gets its line, however the stop came and wherever the output stands. The
// timer that cuts the monitor's waits short after a stop runs on SIGRTMIN,
// which is therefore caught and silent.

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "monitor/rate_table.h"
#include "support/cut_output.h"
#include "support/delivered.h"
#include "support/e2e/canned_trees.h"
#include "support/e2e/first_frame.h"
#include "support/e2e/frozen_monitor.h"
#include "support/e2e/monitor_command.h"
#include "support/e2e/monitor_process.h"
#include "support/end_bound.h"
#include "support/fake_tree.h"
#include "support/poll_until.h"
#include "support/proc_view.h"
#include "support/promised_text.h"
#include "support/sysfs_redirect/fake_tree_way.h"
#include "support/table_model.h"
#include "support/temp_dir.h"
#include "support/test_labels.h"
#include "support/wait_status.h"

namespace ifpulse::testing {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Generous bounds for events that take milliseconds, on a loaded machine or
// under an emulator.
constexpr milliseconds EVENT_TIMEOUT(10000);

// Waits until the monitor's output pipe holds at least `size` bytes.
::testing::AssertionResult wait_until_output_holds(const MonitorProcess& m,
                                                   int size) {
  int queued = 0;
  if (poll_until(
          [&] {
            return ::ioctl(m.output_fd(), FIONREAD, &queued) == 0 &&
                   queued >= size;
          },
          EVENT_TIMEOUT))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "the output pipe holds " << queued << " of " << size
         << " bytes after " << EVENT_TIMEOUT.count() << " ms";
}

// Waits until the monitor's output pipe is full: the monitor is then held
// in its write, with its handlers installed.
::testing::AssertionResult wait_until_output_full(const MonitorProcess& m) {
  const int capacity = ::fcntl(m.output_fd(), F_GETPIPE_SZ);
  if (capacity <= 0)
    return ::testing::AssertionFailure() << "F_GETPIPE_SZ failed";
  return wait_until_output_holds(m, capacity);
}

std::string repeated(std::string_view line, int count) {
  std::string lines;
  for (int i = 0; i < count; ++i) lines += line;
  return lines;
}

// With the output blocked, SIGALRMs delivered one by one, before and after
// SIGTERM, each get their line once the output is read again: after what
// the abandoned frame had written and the repair that its cut owes, before
// the exit line, which is last; the status is 0.
IFPULSE_TEST(StopAlarm, AlarmsAroundStopWithBlockedOutputGetTheirLines,
             "mountns") {
  IFPULSE_REQUIRE_FAKE_TREE();
  LargeTree large;
  const struct {
    int before_stop;
    int after_stop;
  } cases[] = {{0, 3}, {2, 1}, {1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.before_stop) + " SIGALRM before SIGTERM, " +
                 std::to_string(c.after_stop) + " after");
    auto monitor = MonitorProcess::start(large.tree.path());
    ASSERT_TRUE(monitor);
    ASSERT_TRUE(wait_until_output_full(*monitor));
    for (int i = 0; i < c.before_stop; ++i) {
      monitor->send_signal(SIGALRM);
      ASSERT_TRUE(wait_until_delivered(monitor->pid(), SIGALRM, EVENT_TIMEOUT));
    }
    const auto stop_sent = Clock::now();
    monitor->send_signal(SIGTERM);
    ASSERT_TRUE(wait_until_delivered(monitor->pid(), SIGTERM, EVENT_TIMEOUT));
    for (int i = 0; i < c.after_stop; ++i) {
      monitor->send_signal(SIGALRM);
      ASSERT_TRUE(wait_until_delivered(monitor->pid(), SIGALRM, EVENT_TIMEOUT));
    }
    // The monitor gives the output a quarter second to take its last words
    // after the stop: the signals above must have come well inside it.
    const auto signalled_in = since(stop_sent);

    const std::string output = monitor->read_to_eof(EVENT_TIMEOUT);
    EXPECT_TRUE(exited_zero(monitor->wait_exit(END_BOUND)));
    const std::string last_words =
        repeated(PROMISED_SIGALRM_LINE, c.before_stop + c.after_stop) +
        std::string(PROMISED_EXIT_LINE);
    EXPECT_TRUE(cut_frame_then(output, large.frame, last_words))
        << "signals sent within " << signalled_in.count() << " ms of SIGTERM";
  }
}

// A SIGALRM that comes while the last words wait for the output, after
// some of the lines owed have been written and before the exit line, gets
// its line before the exit line. The output is a pipe of one page, and
// SIGTERM comes with more SIGCHLD lines owed than the page holds: the test
// reads one page, so that the last words write part of the lines and wait
// for room again, then sends SIGALRM and reads the rest.
IFPULSE_TEST(StopAlarm, AlarmWhileTheLastWordsWaitGetsItsLine, "mountns") {
  IFPULSE_REQUIRE_FAKE_TREE();
  constexpr int PIPE_SIZE = 4096;
  constexpr int CHILDREN = 400;
  static_assert(CHILDREN * PROMISED_SIGCHLD_LINE.size() > PIPE_SIZE);
  LargeTree large;
  auto monitor = MonitorProcess::start(large.tree.path(), monitor_binary(), [] {
    if (::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, PIPE_SIZE) != PIPE_SIZE)
      ::_exit(127);
  });
  ASSERT_TRUE(monitor);
  ASSERT_TRUE(wait_until_output_full(*monitor));
  for (int i = 0; i < CHILDREN; ++i) {
    monitor->send_signal(SIGCHLD);
    ASSERT_TRUE(wait_until_delivered(monitor->pid(), SIGCHLD, EVENT_TIMEOUT));
  }
  monitor->send_signal(SIGTERM);
  ASSERT_TRUE(wait_until_delivered(monitor->pid(), SIGTERM, EVENT_TIMEOUT));
  // From here on the monitor gives the output a quarter of a second: each
  // step follows the one before at once.
  std::string output = monitor->read_exact(PIPE_SIZE, EVENT_TIMEOUT);
  // The last words have written again and wait for room.
  ASSERT_TRUE(wait_until_output_holds(*monitor, 1));
  ASSERT_TRUE(poll_until([&] { return process_state(monitor->pid()) == 'S'; },
                         EVENT_TIMEOUT));
  monitor->send_signal(SIGALRM);
  ASSERT_TRUE(wait_until_delivered(monitor->pid(), SIGALRM, EVENT_TIMEOUT))
      << "the last words hold SIGALRM back while they wait";
  output += monitor->read_to_eof(EVENT_TIMEOUT);
  EXPECT_TRUE(exited_zero(monitor->wait_exit(END_BOUND)));
  EXPECT_TRUE(cut_frame_then(output, large.frame,
                             repeated(PROMISED_SIGCHLD_LINE, CHILDREN) +
                                 std::string(PROMISED_SIGALRM_LINE) +
                                 std::string(PROMISED_EXIT_LINE)));
}

// A SIGALRM line that the output cannot take, and that SIGTERM then cuts
// short, is still written whole before the exit line once the output is
// read, and so is the line of a SIGALRM after the stop.
IFPULSE_TEST(StopAlarm, LineThatAStopCutShortIsStillWritten, "mountns") {
  IFPULSE_REQUIRE_FAKE_TREE();
  // A pipe of one page, and a first frame that leaves less room in it than
  // a line needs: the line's write then waits, having written nothing.
  constexpr int PIPE_SIZE = 4096;
  constexpr std::size_t ROOM_LEFT = 8;
  static_assert(ROOM_LEFT < PROMISED_SIGALRM_LINE.size());
  TempDir tree;
  const std::size_t row_size = shown_row("a").size();
  const std::size_t wanted = PIPE_SIZE - ROOM_LEFT;
  const std::size_t short_rows = (wanted - frame_of("").size()) / row_size - 1;
  std::string rows;
  for (std::size_t i = 0; i < short_rows; ++i) {
    // Appended, not "a" + ...: GCC 12 at -O3 misreads that as an
    // overlapping copy (-Wrestrict).
    std::string name = "a";
    name += std::to_string(1000 + i);
    make_interface(tree.path(), name, {1, 2, 3, 4});
    rows += shown_row(name);
  }
  // One row with a name long enough to make up the rest: a name longer
  // than its column widens its row by its excess.
  const std::size_t rest = wanted - frame_of(rows).size();
  std::string long_name = "z";
  long_name.append(rest - row_size + 11, 'x');
  make_interface(tree.path(), long_name, {1, 2, 3, 4});
  const std::string frame = frame_of(rows + shown_row(long_name));
  ASSERT_EQ(frame.size(), wanted);

  auto monitor = MonitorProcess::start(tree.path(), monitor_binary(), [] {
    if (::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, PIPE_SIZE) != PIPE_SIZE)
      ::_exit(127);
  });
  ASSERT_TRUE(monitor);
  ASSERT_TRUE(
      wait_until_output_holds(*monitor, static_cast<int>(frame.size())));
  int queued = 0;
  ASSERT_EQ(::ioctl(monitor->output_fd(), FIONREAD, &queued), 0);
  ASSERT_EQ(static_cast<std::size_t>(queued), frame.size());
  monitor->send_signal(SIGALRM);
  ASSERT_TRUE(wait_until_delivered(monitor->pid(), SIGALRM, EVENT_TIMEOUT));
  monitor->send_signal(SIGTERM);
  ASSERT_TRUE(wait_until_delivered(monitor->pid(), SIGTERM, EVENT_TIMEOUT));
  monitor->send_signal(SIGALRM);
  ASSERT_TRUE(wait_until_delivered(monitor->pid(), SIGALRM, EVENT_TIMEOUT));

  const std::string output = monitor->read_to_eof(EVENT_TIMEOUT);
  EXPECT_TRUE(exited_zero(monitor->wait_exit(END_BOUND)));
  ASSERT_EQ(output.substr(0, frame.size()), frame);
  EXPECT_EQ(output.substr(frame.size()), repeated(PROMISED_SIGALRM_LINE, 2) +
                                             std::string(PROMISED_EXIT_LINE));
}

// Deliveries that the kernel merges, sent while the monitor is stopped,
// give one line, as any SIGALRM does; the exit line follows it.
IFPULSE_TEST(StopAlarm, MergedAlarmsWhileStoppedGiveOneLine, "mountns") {
  IFPULSE_REQUIRE_FAKE_TREE();
  QuietTree quiet;
  Started started = quiet.start();
  ASSERT_TRUE(started.monitor);
  ASSERT_EQ(started.first_frame, quiet.frame);
  auto& monitor = started.monitor;
  {
    const FrozenMonitor frozen(*monitor);
    monitor->send_signal(SIGALRM);
    monitor->send_signal(SIGALRM);
    monitor->send_signal(SIGTERM);
  }
  std::string output = monitor->read_to_eof(EVENT_TIMEOUT);
  EXPECT_TRUE(exited_zero(monitor->wait_exit(END_BOUND)));
  // A refresh whose write the stop found under way has written its frame.
  if (output.rfind(quiet.frame, 0) == 0) output.erase(0, quiet.frame.size());
  EXPECT_EQ(output, std::string(PROMISED_SIGALRM_LINE) +
                        std::string(PROMISED_EXIT_LINE));
}

// SIGRTMIN belongs to the monitor's stop timer: it is caught, writes
// nothing and does not end the monitor, before a stop or while ending.
IFPULSE_TEST(StopAlarm, RealTimeSignalOfTheTimerIsSilent, "mountns") {
  IFPULSE_REQUIRE_FAKE_TREE();
  QuietTree quiet;
  Started started = quiet.start();
  ASSERT_TRUE(started.monitor);
  ASSERT_EQ(started.first_frame, quiet.frame);
  auto& monitor = started.monitor;
  {
    // Held back until SIGUSR1, a lower number, has been delivered: the
    // refresh that SIGUSR1 brings shows whether SIGRTMIN wrote anything.
    const FrozenMonitor frozen(*monitor);
    monitor->send_signal(SIGRTMIN);
    monitor->send_signal(SIGUSR1);
  }
  EXPECT_EQ(monitor->read_exact(quiet.frame.size(), EVENT_TIMEOUT),
            quiet.frame);
  {
    // SIGTERM is delivered first; SIGRTMIN comes while the monitor ends.
    const FrozenMonitor frozen(*monitor);
    monitor->send_signal(SIGRTMIN);
    monitor->send_signal(SIGTERM);
  }
  std::string output = monitor->read_to_eof(EVENT_TIMEOUT);
  const auto status = monitor->wait_exit(END_BOUND);
  ASSERT_TRUE(status);
  EXPECT_TRUE(exited_zero(status)) << "wait status " << *status;
  if (output.rfind(quiet.frame, 0) == 0) output.erase(0, quiet.frame.size());
  EXPECT_EQ(output, PROMISED_EXIT_LINE);
}

}  // namespace
}  // namespace ifpulse::testing
