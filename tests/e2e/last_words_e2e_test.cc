// The real binary, on a fake /sys/class/net, writing its last words after
// SIGTERM to an output that cannot take them: more lines than the output
// has room for, and an output that has gone. The last words may hold up
// the end by a quarter of a second, no more, and are not written over and
// over; so too where no timer can be made (no room for a queued signal).

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/counter_gate.h"
#include "support/delivered.h"
#include "support/e2e/canned_trees.h"
#include "support/e2e/first_frame.h"
#include "support/e2e/monitor_command.h"
#include "support/e2e/monitor_process.h"
#include "support/e2e/queued_signal_room.h"
#include "support/fake_tree.h"
#include "support/skip.h"
#include "support/sysfs_redirect/fake_tree_way.h"
#include "support/temp_dir.h"
#include "support/test_labels.h"
#include "support/traced_end.h"
#include "support/tracer.h"
#include "support/wait_status.h"

namespace ifpulse::testing {
namespace {

using std::chrono::milliseconds;

// For any one event of the monitor: generous, for a loaded machine or a
// sanitizer build. Far beyond the quarter second that the last words may
// take: it bounds the wait for a monitor that never ends.
constexpr milliseconds EVENT_TIMEOUT(10000);

// The line of each SIGALRM, as the man page gives it.
constexpr std::string_view ALARM_LINE = "SIGALRM received\n";

// One page of pipe: it takes a write of up to 4096 bytes when it is empty,
// and nothing more until it is read.
constexpr int ONE_PAGE = 4096;

// True when `text` is whole SIGALRM lines and nothing else.
bool alarm_lines_only(std::string_view text) {
  while (text.starts_with(ALARM_LINE)) text.remove_prefix(ALARM_LINE.size());
  return text.empty();
}

// SIGTERM finds the monitor owing more SIGALRM lines than a page holds,
// with one page of pipe that nobody reads: it writes what the page takes,
// whole lines only, gives up the rest and ends with status 0, with the
// usual limits and where no timer can be made.
IFPULSE_TEST(LastWords, MoreThanTheOutputTakesAreGivenUp, "mountns") {
  IFPULSE_REQUIRE_FAKE_TREE();
  const struct {
    const char* what;
    void (*before_exec)();
  } cases[] = {
      {"the usual limits", nullptr},
      {"no room for a queued signal", no_room_for_queued_signals},
  };
  // More lines than a page holds.
  constexpr int ALARMS = 300;
  static_assert(ALARMS * ALARM_LINE.size() > ONE_PAGE);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tree;
    // Sorts first: its reads come before any other interface's, on the
    // first refresh, before anything is written.
    CounterGate gate(tree.path(), "a0");
    make_interface(tree.path(), "eth0", {1, 2, 3, 4});
    auto monitor =
        MonitorProcess::start(tree.path(), monitor_binary(), c.before_exec);
    ASSERT_TRUE(monitor);
    gate.watch_reader(monitor->pid());
    ASSERT_TRUE(gate.hold(EVENT_TIMEOUT));
    ASSERT_EQ(::fcntl(monitor->output_fd(), F_SETPIPE_SZ, ONE_PAGE), ONE_PAGE);
    for (int i = 0; i < ALARMS; ++i) {
      monitor->send_signal(SIGALRM);
      ASSERT_TRUE(wait_until_delivered(monitor->pid(), SIGALRM, EVENT_TIMEOUT))
          << "alarm " << i + 1;
    }
    monitor->send_signal(SIGTERM);
    EXPECT_TRUE(exited_zero(monitor->wait_exit(EVENT_TIMEOUT)))
        << "the monitor did not end while its output was not read";
    const std::string output = monitor->read_to_eof(EVENT_TIMEOUT);
    EXPECT_FALSE(output.empty());
    EXPECT_LE(output.size(), static_cast<std::size_t>(ONE_PAGE));
    EXPECT_TRUE(alarm_lines_only(output))
        << "not whole SIGALRM lines alone, in " << output.size() << " bytes: "
        << ::testing::PrintToString(output.substr(
               output.size() - std::min<std::size_t>(output.size(), 80)));
  }
}

// SIGTERM after the reader of the output has gone: the exit line's write
// fails for good, and is made once, not again and again until the quarter
// second has passed; the monitor ends with status 0.
IFPULSE_TEST(LastWords, WriteThatFailsForGoodIsNotRetried,
             "mountns,proc_view") {
  IFPULSE_REQUIRE_FAKE_TREE();
  IFPULSE_REQUIRE_NO_REASON(tracing_forbidden_reason());
  const struct {
    const char* what;
    void (*before_exec)();
  } cases[] = {
      {"the usual limits", prepare_for_tracing},
      {"no room for a queued signal", traced_without_queued_signals},
  };
  QuietTree quiet;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Started started = quiet.start(c.before_exec);
    ASSERT_TRUE(started.monitor);
    ASSERT_EQ(started.first_frame, quiet.frame);
    std::optional<MonitorProcess>& monitor = started.monitor;
    ASSERT_TRUE(monitor->wait_for_pause(EVENT_TIMEOUT));
    auto tracer = Tracer::attach(monitor->pid());
    ASSERT_TRUE(tracer);
    // Held still by the tracer, the monitor cannot reach its next frame
    // before the stop, whose delivery comes first when it goes on.
    monitor->close_output();
    monitor->send_signal(SIGTERM);
    TracedEnd end;
    ASSERT_TRUE(follow_until_exit(*tracer, end, EVENT_TIMEOUT));
    EXPECT_TRUE(exited_zero(end.exit_status));
    EXPECT_EQ(end.calls_to(SYS_write), 1);
    tracer.reset();
    EXPECT_TRUE(exited_zero(monitor->wait_exit(EVENT_TIMEOUT)));
  }
}

}  // namespace
}  // namespace ifpulse::testing
