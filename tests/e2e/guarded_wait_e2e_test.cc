// The real binary, on a fake /sys/class/net, where no timer can be made (no
// room for a queued signal), so that each write to the output first waits
// for room with only the stop signals let through: a signal that the
// parent left blocked stays blocked in that wait, and a caught signal that
// cuts the wait short leaves the frame whole.

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/delivered.h"
#include "support/e2e/canned_trees.h"
#include "support/e2e/monitor_command.h"
#include "support/e2e/monitor_process.h"
#include "support/e2e/queued_signal_room.h"
#include "support/exec_child.h"
#include "support/poll_until.h"
#include "support/proc_view.h"
#include "support/sysfs_redirect/fake_tree_way.h"
#include "support/test_labels.h"
#include "support/wait_status.h"

namespace ifpulse::testing {
namespace {

using std::chrono::milliseconds;

// For any one event of the monitor: generous, for a loaded machine or a
// sanitizer build.
constexpr milliseconds EVENT_TIMEOUT(10000);

void no_room_and_usr2_blocked() {
  no_room_for_queued_signals();
  block_signals_for_exec({SIGUSR2});
}

// A signal comes while the monitor waits for room in a pipe that a frame
// larger than it has filled: SIGUSR2, which the parent blocked and whose
// default would end the program, stays pending and harmless; SIGUSR1, which
// the monitor catches, cuts the wait short and the frame goes on. Either
// way the frame comes whole once the pipe is read, the next one whole after
// it, and SIGTERM ends the monitor with status 0.
IFPULSE_TEST(GuardedWait, SignalInTheWaitForRoomLeavesTheFrameWhole,
             "mountns,proc_view") {
  IFPULSE_REQUIRE_FAKE_TREE();
  const struct {
    const char* what;
    void (*before_exec)();
    int signal_number;
  } cases[] = {
      {"SIGUSR2, blocked by the parent", no_room_and_usr2_blocked, SIGUSR2},
      {"SIGUSR1, caught", no_room_for_queued_signals, SIGUSR1},
  };
  LargeTree large;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto monitor = MonitorProcess::start(large.tree.path(), monitor_binary(),
                                         c.before_exec);
    ASSERT_TRUE(monitor);
    const pid_t pid = monitor->pid();
    const int capacity = ::fcntl(monitor->output_fd(), F_GETPIPE_SZ);
    int queued = 0;
    ASSERT_TRUE(poll_until(
        [&] {
          return ::ioctl(monitor->output_fd(), FIONREAD, &queued) == 0 &&
                 queued >= capacity;
        },
        EVENT_TIMEOUT))
        << "the output pipe holds " << queued << " of " << capacity << " bytes";
    // The frame is larger than the pipe: the monitor waits for room.
    ASSERT_TRUE(poll_until([&] { return blocked_in(pid, SYS_pselect6); },
                           EVENT_TIMEOUT))
        << proc_file(pid, "syscall");
    monitor->send_signal(c.signal_number);
    if (c.signal_number == SIGUSR2) {
      const unsigned long long bit = 1ULL << (SIGUSR2 - 1);
      ASSERT_TRUE(poll_until(
          [&] {
            const auto pending = pending_signals(pid);
            return !pending || (*pending & bit) != 0;
          },
          EVENT_TIMEOUT));
    } else {
      ASSERT_TRUE(wait_until_delivered(pid, c.signal_number, EVENT_TIMEOUT));
    }
    for (const char* which : {"the frame in the wait", "the next frame"}) {
      const std::string got =
          monitor->read_exact(large.frame.size(), EVENT_TIMEOUT);
      EXPECT_TRUE(got == large.frame)
          << which << ": " << got.size() << " bytes, the first "
          << std::mismatch(got.begin(), got.end(), large.frame.begin()).first -
                 got.begin()
          << " of them the frame's";
    }
    monitor->send_signal(SIGTERM);
    EXPECT_TRUE(exited_zero(monitor->wait_exit(EVENT_TIMEOUT)));
  }
}

}  // namespace
}  // namespace ifpulse::testing
