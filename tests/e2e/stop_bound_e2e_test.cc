// The real binary, on a fake /sys/class/net, watched through ptrace while
// it ends, so that the bound on its end (STOP_BOUND_MS) is held by its own
// events, not by a wall clock that a loaded machine stretches: once a stop
// is requested it never pauses; its stop timer kicks at its interval to
// the end; the exit line's wait ends at its deadline; and a pause that
// nothing cuts short lasts its second. Times are the tracer's, on the same
// monotonic clock as the monitor's, and taken so that load can only widen
// the bounds that they give, never break a test.

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "monitor/monitor.h"
#include "monitor/signals.h"
#include "support/e2e/canned_trees.h"
#include "support/e2e/first_frame.h"
#include "support/e2e/monitor_command.h"
#include "support/e2e/monitor_process.h"
#include "support/e2e/queued_signal_room.h"
#include "support/e2e/require_namespaces.h"
#include "support/e2e/stop_follow.h"
#include "support/fake_tree.h"
#include "support/poll_until.h"
#include "support/proc_view.h"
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
using std::chrono::nanoseconds;
using Clock = Tracer::Clock;
namespace fs = std::filesystem;

// For any one event, and for the monitor to reach the wait a case needs:
// generous, for a loaded machine or a sanitizer build.
constexpr milliseconds EVENT_TIMEOUT(10000);
constexpr nanoseconds KICK_INTERVAL = milliseconds(STOP_KICK_INTERVAL_MS);
// How long the exit line's last words may wait for the output: the man
// page's quarter of a second.
constexpr milliseconds EXIT_LINE_WAIT(250);
// How long the kick test holds the monitor still at its first kick: the
// span over which the timer's expiries are counted.
constexpr milliseconds HOLD(1000);

// Expiries of the stop timer that a delivery of its signal stands for.
long long expiries(const Tracer::Event& kick) {
  return 1 + kick.signal.si_overrun;
}

// Moves what `from` holds into `into`: neither owner can be assigned.
template <typename T>
void take(std::optional<T>& into, std::optional<T> from) {
  if (from) into.emplace(std::move(*from));
}

// A monitor made to wait where a case needs it, attached to and stopped
// there; the stop is sent once it is.
struct Waiting {
  std::optional<MonitorProcess> monitor;
  std::optional<Tracer> tracer;
};

// The write of a frame that the output pipe, never read, cannot take.
void wait_in_frame_write(Waiting& w, const fs::path& root,
                         void (*before_exec)()) {
  take(w.monitor, MonitorProcess::start(root, monitor_binary(), before_exec));
  ASSERT_TRUE(w.monitor);
  const int capacity = ::fcntl(w.monitor->output_fd(), F_GETPIPE_SZ);
  int queued = 0;
  ASSERT_TRUE(poll_until(
      [&] {
        return ::ioctl(w.monitor->output_fd(), FIONREAD, &queued) == 0 &&
               queued >= capacity;
      },
      EVENT_TIMEOUT))
      << "the output pipe holds " << queued << " of " << capacity << " bytes";
  // Filled, the pipe holds the monitor in its frame's write (or in the
  // wait before a guarded one) from now on.
  ASSERT_TRUE(poll_until([&] { return process_state(w.monitor->pid()) == 'S'; },
                         EVENT_TIMEOUT));
  take(w.tracer, Tracer::attach(w.monitor->pid()));
  ASSERT_TRUE(w.tracer);
}

// SIGTERM or SIGINT, wherever the monitor waits when the stop comes, is
// followed by no pause: the monitor never again enters the call that its
// pause waits in, and ends with status 0 within the kicks of the bound. So
// during a pause, during a refresh that nothing holds up, in the open of a
// counter file that never comes, in the write of a frame or of a signal
// line that the output never takes, and where the stop timer cannot be
// made.
IFPULSE_TEST(StopBound, NeverPausesOnceAStopIsRequested, "mountns,proc_view") {
  IFPULSE_REQUIRE_FAKE_TREE();
  IFPULSE_REQUIRE_NO_REASON(tracing_forbidden_reason());
  enum class Where {
    PAUSE,
    REFRESH,
    COUNTER_OPEN,
    FRAME_WRITE,
    LINE_WRITE,
    GUARDED_FRAME_WRITE
  };
  const struct {
    const char* what;
    Where where;
    int stop_signal;
  } cases[] = {
      {"a pause", Where::PAUSE, SIGTERM},
      {"a refresh that nothing holds up", Where::REFRESH, SIGINT},
      {"the open of a counter file that never comes", Where::COUNTER_OPEN,
       SIGTERM},
      {"the write of a frame that the output never takes", Where::FRAME_WRITE,
       SIGINT},
      {"the write of a signal line that the output never takes",
       Where::LINE_WRITE, SIGTERM},
      {"the write of a frame, where the stop timer cannot be made",
       Where::GUARDED_FRAME_WRITE, SIGTERM},
  };
  LargeTree large;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Waiting w;
    TempDir tree;
    // Where the case knows what the output then holds: all of it.
    std::optional<std::string> output;
    if (c.where == Where::FRAME_WRITE ||
        c.where == Where::GUARDED_FRAME_WRITE) {
      wait_in_frame_write(w, large.tree.path(),
                          c.where == Where::GUARDED_FRAME_WRITE
                              ? traced_without_queued_signals
                              : prepare_for_tracing);
      if (::testing::Test::HasFatalFailure()) return;
      w.monitor->send_signal(c.stop_signal);
    } else if (c.where == Where::COUNTER_OPEN) {
      make_interface(tree.path(), "fifo", {1, 2, 3, 4});
      const fs::path rx = tree.path() / "fifo" / "statistics" / "rx_bytes";
      fs::remove(rx);
      ASSERT_EQ(::mkfifo(rx.c_str(), 0600), 0) << std::strerror(errno);
      take(w.monitor, MonitorProcess::start(tree.path(), monitor_binary(),
                                            prepare_for_tracing));
      ASSERT_TRUE(w.monitor);
      ASSERT_TRUE(
          wait_until_waiting_in(w.monitor->pid(), SYS_openat, EVENT_TIMEOUT));
      take(w.tracer, Tracer::attach(w.monitor->pid()));
      ASSERT_TRUE(w.tracer);
      w.monitor->send_signal(c.stop_signal);
    } else {
      // A tree whose refresh takes thousands of calls, and whose frame,
      // and the line and exit line after it, fit a pipe of one page where
      // a line must be left no room.
      make_interface(tree.path(), "eth0", {1, 2, 3, 4});
      const int entries = c.where == Where::REFRESH ? 400 : 10;
      const std::string frame =
          frame_of(shown_row("eth0") +
                   shown_rows(make_plain_entries(tree.path(), entries)));
      Started started = start_reading_first_frame(tree.path(), frame.size(),
                                                  prepare_for_tracing);
      ASSERT_TRUE(started.monitor);
      ASSERT_EQ(started.first_frame, frame);
      take(w.monitor, std::move(started.monitor));
      ASSERT_TRUE(w.monitor->wait_for_pause(EVENT_TIMEOUT));
      if (c.where == Where::LINE_WRITE) {
        // One page of pipe, filled so that the next frame fits and a line
        // after it does not: a write merges into the page only whole.
        constexpr std::size_t ROOM_LEFT = 8;
        static_assert(ROOM_LEFT < SIGALRM_LINE.size());
        ASSERT_FALSE(w.monitor->output_pending()) << "a frame without a pause";
        ASSERT_EQ(::fcntl(w.monitor->output_fd(), F_SETPIPE_SZ, 4096), 4096);
        const unique_fd filler(::open(
            ("/proc/" + std::to_string(w.monitor->pid()) + "/fd/1").c_str(),
            O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(filler.valid()) << std::strerror(errno);
        const std::string fill(4096 - frame.size() - ROOM_LEFT, 'f');
        ASSERT_EQ(::write(filler.get(), fill.data(), fill.size()),
                  static_cast<ssize_t>(fill.size()));
        // The next frame; its line and the exit line never had room.
        output = fill + frame;
      }
      take(w.tracer, Tracer::attach(w.monitor->pid()));
      ASSERT_TRUE(w.tracer);
      if (c.where != Where::PAUSE) {
        // The pause ends; the next refresh begins.
        Tracer::Event event;
        bool left_pause = false;
        while (!left_pause) {
          ASSERT_TRUE(w.tracer->next(event, EVENT_TIMEOUT));
          left_pause = event.stop == Tracer::Stop::SYSCALL_EXIT &&
                       event.syscall == SYS_pselect6 && event.result == 0;
          ASSERT_NE(event.stop, Tracer::Stop::EXIT);
        }
        if (c.where == Where::REFRESH) {
          // Well inside the refresh: its listing and the first reads done.
          for (int calls = 0; calls < 200;) {
            ASSERT_TRUE(w.tracer->next(event, EVENT_TIMEOUT));
            ASSERT_FALSE(enters(event, SYS_write))
                << "the refresh ended before the stop was sent";
            if (event.stop == Tracer::Stop::SYSCALL_ENTRY) ++calls;
          }
        } else {
          // SIGALRM in the refresh, once it lists the interfaces; the stop
          // in its line's write after the frame.
          do {
            ASSERT_TRUE(w.tracer->next(event, EVENT_TIMEOUT));
            ASSERT_FALSE(enters(event, SYS_write));
          } while (!enters(event, SYS_openat));
          w.monitor->send_signal(SIGALRM);
          do {
            ASSERT_TRUE(w.tracer->next(event, EVENT_TIMEOUT));
            ASSERT_NE(event.stop, Tracer::Stop::EXIT);
          } while (!(enters(event, SYS_write) &&
                     event.args[2] == SIGALRM_LINE.size()));
        }
      }
      w.monitor->send_signal(c.stop_signal);
    }
    End end;
    ASSERT_TRUE(
        follow_to_the_end(*w.tracer, c.stop_signal, end, EVENT_TIMEOUT));
    EXPECT_LE(end.kicks.size(), std::size_t{KICKS_WITHIN_BOUND})
        << "kicks of the stop timer and the monitor has not ended";
    EXPECT_TRUE(end.stop_seen);
    EXPECT_EQ(end.pauses, 0) << "the monitor paused after the stop";
    EXPECT_TRUE(exited_zero(end.exit_status));
    EXPECT_TRUE(exited_zero(w.monitor->wait_exit(EVENT_TIMEOUT)));
    if (output) {
      EXPECT_EQ(w.monitor->read_to_eof(EVENT_TIMEOUT), *output);
    }
  }
}

// Once a stop is requested, the stop timer kicks at its interval for as
// long as the monitor waits, to its end: held at its first kick for a
// while, the monitor is owed a kick for every interval of the hold (the
// kick after it counts them in its overrun), and no kick ever stands for
// more expiries than the time since the stop holds. Load can only lengthen
// the times measured, which loosens the second bound and leaves the first.
IFPULSE_TEST(StopBound, StopTimerKicksAtItsIntervalToTheEnd,
             "mountns,proc_view") {
  IFPULSE_REQUIRE_FAKE_TREE();
  IFPULSE_REQUIRE_NO_REASON(tracing_forbidden_reason());
  LargeTree large;
  Waiting w;
  wait_in_frame_write(w, large.tree.path(), prepare_for_tracing);
  if (::testing::Test::HasFatalFailure()) return;
  w.monitor->send_signal(SIGTERM);
  End end;
  ASSERT_TRUE(
      follow_to_the_end(*w.tracer, SIGTERM, end, EVENT_TIMEOUT, [](int kick) {
        // Held still at its first kick, the monitor's timer runs on.
        if (kick == 1) std::this_thread::sleep_for(HOLD);
      }));
  EXPECT_LE(end.kicks.size(), std::size_t{KICKS_WITHIN_BOUND})
      << "kicks of the stop timer and the monitor has not ended";
  EXPECT_TRUE(exited_zero(end.exit_status));
  // The exit line's wait outlasts one interval: a kick comes in it, and
  // after the hold another that counts the hold's expiries.
  ASSERT_GE(end.kicks.size(), 2U)
      << "the stop timer did not kick in the exit line's wait";
  long long counted = 0;
  for (std::size_t k = 0; k < end.kicks.size(); ++k) {
    SCOPED_TRACE("kick " + std::to_string(k + 1));
    const Tracer::Event& kick = end.kicks[k];
    counted += expiries(kick);
    // Each expiry comes an interval after the one before, the first an
    // interval after the timer was armed, which it was after the stop.
    EXPECT_LE(counted * KICK_INTERVAL, kick.seen - end.stop_left)
        << counted << " expiries in "
        << std::chrono::duration_cast<milliseconds>(kick.seen - end.stop_left)
               .count()
        << " ms since the stop";
  }
  // The hold: from when the tracer saw the first kick until it let the
  // monitor go on.
  const auto held = end.kicks[1].resumed - end.kicks[0].seen;
  const long long intervals_held = held / KICK_INTERVAL;
  EXPECT_GE(expiries(end.kicks[1]), intervals_held)
      << "a hold of " << std::chrono::duration_cast<milliseconds>(held).count()
      << " ms is counted as " << expiries(end.kicks[1]) << " expiries";
  EXPECT_TRUE(exited_zero(w.monitor->wait_exit(EVENT_TIMEOUT)));
}

// An exit line that the output never takes, a pipe that nobody reads, is
// given up at its deadline, a quarter second after the stop, and the
// monitor ends with status 0: its waits for the output are polls of at
// most a quarter second, none of them
// without a timeout, the stop timer kicks fewer times in them than the
// bound holds, and nothing after the frame's prefix reaches the output.
// So too where a kick is taken only once the deadline has passed (the
// monitor is held at the kick for the whole wait), and where the stop
// timer cannot be made.
IFPULSE_TEST(StopBound, ExitLineThatTheOutputNeverTakesIsGivenUp,
             "mountns,proc_view") {
  IFPULSE_REQUIRE_FAKE_TREE();
  IFPULSE_REQUIRE_NO_REASON(tracing_forbidden_reason());
  const struct {
    const char* what;
    void (*before_exec)();
    bool hold_first_kick;
  } cases[] = {
      {"the usual limits", prepare_for_tracing, false},
      {"a kick taken past the deadline", prepare_for_tracing, true},
      {"no room for a queued signal", traced_without_queued_signals, false},
  };
  LargeTree large;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Waiting w;
    wait_in_frame_write(w, large.tree.path(), c.before_exec);
    if (::testing::Test::HasFatalFailure()) return;
    w.monitor->send_signal(SIGTERM);
    End end;
    ASSERT_TRUE(follow_to_the_end(
        *w.tracer, SIGTERM, end, EVENT_TIMEOUT, [&](int kick) {
          if (kick == 1 && c.hold_first_kick)
            std::this_thread::sleep_for(EXIT_LINE_WAIT);
        }));
    EXPECT_LE(end.kicks.size(), std::size_t{KICKS_WITHIN_BOUND})
        << "kicks of the stop timer and the monitor has not ended";
    EXPECT_TRUE(exited_zero(end.exit_status));
    if (!c.hold_first_kick) {
      // From the stop's delivery to the exit, on the tracer's clock: at
      // least the quarter second, less one millisecond for a deadline kept
      // in whole milliseconds, and, generously for a loaded machine, well
      // under half a second.
      const auto waited = std::chrono::duration_cast<milliseconds>(
          end.exit_seen - end.stop_left);
      EXPECT_GE(waited, EXIT_LINE_WAIT - milliseconds(1))
          << "ended " << waited.count() << " ms after the stop";
      EXPECT_LT(waited, EXIT_LINE_WAIT + milliseconds(200))
          << "ended " << waited.count() << " ms after the stop";
    }
    EXPECT_FALSE(end.poll_timeouts.empty())
        << "the exit line was not waited for";
    for (const long long timeout : end.poll_timeouts) {
      EXPECT_GE(timeout, 0) << "a wait for the output with no end";
      EXPECT_LE(timeout, EXIT_LINE_WAIT.count());
    }
    EXPECT_TRUE(exited_zero(w.monitor->wait_exit(EVENT_TIMEOUT)));
    const std::string output = w.monitor->read_to_eof(EVENT_TIMEOUT);
    EXPECT_LT(output.size(), large.frame.size());
    EXPECT_EQ(output, large.frame.substr(0, output.size()))
        << "more than a prefix of the frame";
  }
}

// A pause that nothing cuts short lasts its second, the first one
// included: traced from its start, the monitor waits after each of its
// first two frames in a pselect6 whose timeout, read as the call is
// entered, is the second less only what the monitor spent between taking
// its deadline and entering the call, and which runs out.
IFPULSE_TEST(StopBound, PauseThatNothingCutsShortLastsItsSecond,
             "mountns,proc_view") {
  IFPULSE_REQUIRE_FAKE_TREE();
  IFPULSE_REQUIRE_NO_REASON(tracing_forbidden_reason());
  QuietTree quiet;
  auto monitor = MonitorProcess::start(quiet.tree.path(), monitor_binary(),
                                       trace_from_exec);
  ASSERT_TRUE(monitor);
  auto tracer = Tracer::adopt(monitor->pid(), EVENT_TIMEOUT);
  ASSERT_TRUE(tracer);
  constexpr int PAUSES = 2;
  // "Redraws once a second".
  constexpr long long SECOND_MS = 1000;
  int frames = 0;
  bool after_mask = false;
  Clock::time_point mask_left;
  int pauses_seen = 0;
  bool in_pause = false;
  while (frames <= PAUSES) {
    Tracer::Event event;
    ASSERT_TRUE(tracer->next(event, EVENT_TIMEOUT));
    ASSERT_NE(event.stop, Tracer::Stop::EXIT);
    if (after_mask) mask_left = event.resumed;
    after_mask = event.stop == Tracer::Stop::SYSCALL_EXIT &&
                 event.syscall == SYS_rt_sigprocmask;
    if (enters(event, SYS_write) && event.args[0] == STDOUT_FILENO) {
      EXPECT_EQ(pauses_seen, frames)
          << "frame " << frames + 1 << " came without a whole pause before it";
      ++frames;
      continue;
    }
    if (enters(event, SYS_pselect6)) {
      SCOPED_TRACE("pause after frame " + std::to_string(frames));
      ASSERT_GE(frames, 1) << "a pause before the first frame";
      timespec wait{};
      ASSERT_NE(event.args[4], 0U) << "a pause with no timeout";
      ASSERT_TRUE(tracer->read_memory(event.args[4], &wait, sizeof wait));
      const long long timeout_ms =
          wait.tv_sec * 1000LL + wait.tv_nsec / 1000000;
      // The monitor took its deadline after its signal mask was set, so at
      // most this long before it entered the call; and whole milliseconds.
      const long long spent_ms =
          std::chrono::duration_cast<milliseconds>(event.seen - mask_left)
              .count() +
          1;
      EXPECT_GE(timeout_ms, SECOND_MS - spent_ms)
          << "the pause waits " << timeout_ms << " ms, " << spent_ms
          << " ms after taking its deadline";
      EXPECT_LE(timeout_ms, SECOND_MS);
      in_pause = true;
      continue;
    }
    if (in_pause && event.stop == Tracer::Stop::SYSCALL_EXIT &&
        event.syscall == SYS_pselect6) {
      EXPECT_EQ(event.result, 0) << "the pause was cut short";
      in_pause = false;
      ++pauses_seen;
    }
  }
  tracer.reset();
  monitor->send_signal(SIGTERM);
  EXPECT_TRUE(exited_zero(monitor->wait_exit(EVENT_TIMEOUT)));
}

}  // namespace
}  // namespace ifpulse::testing
