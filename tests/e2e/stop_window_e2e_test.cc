// The real binary, on a fake /sys/class/net, given a stop in the one window
// that its look at the stop request cannot cover: after the look, before
// the write of a frame enters the kernel. The test tracer puts SIGTERM
// there every time (support/syscall_restart.h): the write is issued again
// after the handler has requested the stop, on an output that is never
// read. What still ends the program then is what it has for that window:
// its stop timer, or, where the timer cannot be made, writes that wait for
// room under the stop signals and never take more than the room.

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/posix.h"
#include "support/e2e/first_frame.h"
#include "support/e2e/monitor_process.h"
#include "support/e2e/queued_signal_room.h"
#include "support/exec_child.h"
#include "support/fake_tree.h"
#include "support/skip.h"
#include "support/syscall_restart.h"
#include "support/sysfs_redirect/fake_tree_way.h"
#include "support/table_model.h"
#include "support/temp_dir.h"
#include "support/test_labels.h"
#include "support/traced_end.h"
#include "support/tracer.h"
#include "support/wait_status.h"

namespace ifpulse::testing {
namespace {

using std::chrono::milliseconds;
namespace fs = std::filesystem;

// For any one event of the monitor: generous, for a loaded machine or a
// sanitizer build. The monitor promises to end within about a second of
// the stop; this bounds the wait for a monitor that never does.
constexpr milliseconds EVENT_TIMEOUT(10000);

// One page of pipe: a write of at most PIPE_BUF (4096) bytes that finds it
// empty is taken whole, a larger one waits for a reader.
constexpr int ONE_PAGE = 4096;

// The parent left the first real-time signal blocked, as a program that
// blocks every signal before it starts a child can.
void traced_with_realtime_blocked() {
  prepare_for_tracing();
  block_signals_for_exec({SIGRTMIN});
}

// SIGTERM in the window between the monitor's last look for a stop and
// its write of a frame: the write is issued again after the stop was
// requested, on one page of pipe that nobody reads, and the monitor still
// ends with status 0. With its stop timer, the write finds the page full,
// so that it waits with nothing written until the timer cuts it short,
// also where the parent blocked the timer's signal; where the timer cannot
// be made, the write finds the page empty, takes one page of the frame and
// goes no further.
IFPULSE_TEST(StopWindow, StopJustBeforeTheWriteOfAFrameEndsIt,
             "mountns,proc_view") {
  IFPULSE_REQUIRE_FAKE_TREE();
  IFPULSE_REQUIRE_NO_REASON(tracing_forbidden_reason());
  IFPULSE_REQUIRE_NO_REASON(syscall_restart_unavailable_reason());
  const struct {
    const char* what;
    void (*before_exec)();
    // Whether the page is full when the write comes again.
    bool output_full;
  } cases[] = {
      {"the usual limits", prepare_for_tracing, true},
      {"the timer's signal blocked by the parent", traced_with_realtime_blocked,
       true},
      {"no room for a queued signal", traced_without_queued_signals, false},
  };
  // A frame of more than one page, which fits the pipe as it is at start.
  TempDir tree;
  make_interface(tree.path(), "eth0", {1, 2, 3, 4});
  const std::string frame = frame_of(
      shown_row("eth0") + shown_rows(make_plain_entries(tree.path(), 80)));
  ASSERT_GT(frame.size(), static_cast<std::size_t>(ONE_PAGE));
  ASSERT_LT(frame.size(), static_cast<std::size_t>(16 * ONE_PAGE));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Started started =
        start_reading_first_frame(tree.path(), frame.size(), c.before_exec);
    ASSERT_TRUE(started.monitor);
    ASSERT_EQ(started.first_frame, frame);
    std::optional<MonitorProcess>& monitor = started.monitor;
    ASSERT_TRUE(monitor->wait_for_pause(EVENT_TIMEOUT));
    ASSERT_FALSE(monitor->output_pending()) << "a frame without a pause";
    ASSERT_EQ(::fcntl(monitor->output_fd(), F_SETPIPE_SZ, ONE_PAGE), ONE_PAGE);
    std::string filler;
    if (c.output_full) {
      const unique_fd writer(
          ::open(("/proc/" + std::to_string(monitor->pid()) + "/fd/1").c_str(),
                 O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      ASSERT_TRUE(writer.valid()) << std::strerror(errno);
      filler.assign(ONE_PAGE, 'f');
      ASSERT_EQ(::write(writer.get(), filler.data(), filler.size()), ONE_PAGE);
    }
    auto tracer = Tracer::attach(monitor->pid());
    ASSERT_TRUE(tracer);

    // The pause ends; the next frame's write is entered.
    Tracer::Event event;
    do {
      ASSERT_TRUE(tracer->next(event, EVENT_TIMEOUT));
      ASSERT_NE(event.stop, Tracer::Stop::EXIT);
    } while (!(enters(event, SYS_write) && event.args[0] == STDOUT_FILENO));
    const Tracer::Event write = event;
    monitor->send_signal(SIGTERM);
    ASSERT_TRUE(restart_after_pending_signal(*tracer, write, EVENT_TIMEOUT));
    // The stop is requested, then the same write comes again.
    bool stop_delivered = false;
    do {
      ASSERT_TRUE(tracer->next(event, EVENT_TIMEOUT));
      ASSERT_NE(event.stop, Tracer::Stop::EXIT);
      stop_delivered = stop_delivered || delivers(event, SIGTERM);
    } while (!enters(event, SYS_write));
    EXPECT_TRUE(stop_delivered) << "the write came again before the stop";
    EXPECT_EQ(event.args, write.args) << "another write came after the stop";

    TracedEnd end;
    ASSERT_TRUE(follow_until_exit(*tracer, end, EVENT_TIMEOUT))
        << "after the stop, in the write that came again";
    EXPECT_TRUE(exited_zero(end.exit_status));
    tracer.reset();
    EXPECT_TRUE(exited_zero(monitor->wait_exit(EVENT_TIMEOUT)));
    const std::string output = monitor->read_to_eof(EVENT_TIMEOUT);
    if (c.output_full) {
      EXPECT_EQ(output, filler) << "the full page took more";
    } else {
      EXPECT_EQ(output.substr(0, ONE_PAGE), frame.substr(0, ONE_PAGE));
    }
  }
}

}  // namespace
}  // namespace ifpulse::testing
