// The real binary, on a fake /sys/class/net, watched through the test
// tracer around its pause of a second between refreshes: a signal that
// comes during a refresh is acted on before the pause, which then lasts
// its second, and a stop that comes in the pause ends the program without
// another look at the interfaces.

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/e2e/canned_trees.h"
#include "support/e2e/first_frame.h"
#include "support/e2e/monitor_process.h"
#include "support/skip.h"
#include "support/sysfs_redirect/fake_tree_way.h"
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

// True when `event` enters the write of a frame of `size` bytes.
bool writes_frame(const Tracer::Event& event, std::size_t size) {
  return enters(event, SYS_write) && event.args[0] == STDOUT_FILENO &&
         event.args[2] == size;
}

// SIGALRM while the monitor lists the interfaces: its line comes after
// that refresh's frame, and the pause that follows runs its course, the
// full second, before the next frame; the delivery does not cut it short.
IFPULSE_TEST(Pause, DeliveryDuringARefreshLeavesThePauseAfterItWhole,
             "mountns,proc_view") {
  IFPULSE_REQUIRE_FAKE_TREE();
  IFPULSE_REQUIRE_NO_REASON(tracing_forbidden_reason());
  QuietTree quiet;
  Started started = quiet.start(prepare_for_tracing);
  ASSERT_TRUE(started.monitor);
  ASSERT_EQ(started.first_frame, quiet.frame);
  std::optional<MonitorProcess>& monitor = started.monitor;
  ASSERT_TRUE(monitor->wait_for_pause(EVENT_TIMEOUT));
  auto tracer = Tracer::attach(monitor->pid());
  ASSERT_TRUE(tracer);
  Tracer::Event event;
  // The pause ends; the next refresh opens the interface directory.
  do {
    ASSERT_TRUE(tracer->next(event, EVENT_TIMEOUT));
    ASSERT_NE(event.stop, Tracer::Stop::EXIT);
    ASSERT_FALSE(writes_frame(event, quiet.frame.size()));
  } while (!enters(event, SYS_openat));
  monitor->send_signal(SIGALRM);
  do {
    ASSERT_TRUE(tracer->next(event, EVENT_TIMEOUT));
    ASSERT_NE(event.stop, Tracer::Stop::EXIT);
  } while (!writes_frame(event, quiet.frame.size()));
  // From that refresh's frame to the next.
  int lines = 0;
  int whole_pauses = 0;
  bool in_pause = false;
  do {
    ASSERT_TRUE(tracer->next(event, EVENT_TIMEOUT));
    ASSERT_NE(event.stop, Tracer::Stop::EXIT);
    if (enters(event, SYS_write) && event.args[0] == STDOUT_FILENO &&
        event.args[2] == std::string_view("SIGALRM received\n").size())
      ++lines;
    if (enters(event, SYS_pselect6)) in_pause = true;
    if (in_pause && event.stop == Tracer::Stop::SYSCALL_EXIT) {
      // Ran out: nothing cut it short.
      if (event.result == 0) ++whole_pauses;
      in_pause = false;
    }
  } while (!writes_frame(event, quiet.frame.size()));
  EXPECT_EQ(lines, 1);
  EXPECT_EQ(whole_pauses, 1) << "the pause after the delivery was cut short";
  tracer.reset();
  monitor->send_signal(SIGTERM);
  EXPECT_TRUE(exited_zero(monitor->wait_exit(EVENT_TIMEOUT)));
}

// SIGTERM or SIGINT in the pause: the monitor ends with status 0 and lists
// no interfaces on its way out, nor opens anything.
IFPULSE_TEST(Pause, StopInThePauseListsNothingAgain, "mountns,proc_view") {
  IFPULSE_REQUIRE_FAKE_TREE();
  IFPULSE_REQUIRE_NO_REASON(tracing_forbidden_reason());
  QuietTree quiet;
  for (const int stop : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(stop == SIGTERM ? "SIGTERM" : "SIGINT");
    Started started = quiet.start(prepare_for_tracing);
    ASSERT_TRUE(started.monitor);
    ASSERT_EQ(started.first_frame, quiet.frame);
    std::optional<MonitorProcess>& monitor = started.monitor;
    ASSERT_TRUE(monitor->wait_for_pause(EVENT_TIMEOUT));
    auto tracer = Tracer::attach(monitor->pid());
    ASSERT_TRUE(tracer);
    monitor->send_signal(stop);
    TracedEnd end;
    ASSERT_TRUE(follow_until_exit(*tracer, end, EVENT_TIMEOUT));
    EXPECT_TRUE(exited_zero(end.exit_status));
    EXPECT_EQ(end.calls_to(SYS_openat), 0);
    EXPECT_EQ(end.calls_to(SYS_getdents64), 0);
    tracer.reset();
    EXPECT_TRUE(exited_zero(monitor->wait_exit(EVENT_TIMEOUT)));
  }
}

}  // namespace
}  // namespace ifpulse::testing
