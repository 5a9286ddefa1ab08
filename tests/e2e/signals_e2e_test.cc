// Signals sent to the real binary, running on a fake /sys/class/net, and
// what its output and exit status show of them.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/monitor_process.h"
#include "monitor/rate_table.h"
#include "monitor/signals.h"
#include "test_util.h"

namespace ifpulse::testing {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr milliseconds FRAME_TIMEOUT(3000);
// For a refresh of many thousand entries, in a sanitizer build too.
constexpr milliseconds LARGE_FRAME_TIMEOUT(20000);
// How long a frame may take on average after a signal that cuts the pause
// short: well under the second that a whole pause takes.
constexpr milliseconds PROMPT(400);
// Signals sent one after the other, each into a pause, to time the frames
// that they bring forward.
constexpr int ROUNDS = 10;

// Splits output into whole frames and signal lines; anything else, or a
// piece cut short, makes it not whole.
struct Transcript {
  int frames = 0;
  int alarm_lines = 0;
  int child_lines = 0;
  int exit_lines = 0;
  bool whole = true;
  bool ends_with_exit_line = false;
};

Transcript read_transcript(std::string_view output, std::string_view frame) {
  Transcript t;
  while (!output.empty()) {
    const auto take = [&](std::string_view piece, int& count) {
      if (output.substr(0, piece.size()) != piece) return false;
      output.remove_prefix(piece.size());
      ++count;
      t.ends_with_exit_line = piece == EXIT_LINE;
      return true;
    };
    if (take(frame, t.frames) || take(SIGALRM_LINE, t.alarm_lines) ||
        take(SIGCHLD_LINE, t.child_lines) || take(EXIT_LINE, t.exit_lines))
      continue;
    t.whole = false;
    break;
  }
  return t;
}

// Ended children of `parent` that nobody has reaped yet.
int zombies_of(pid_t parent) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    pid_t pid = 0;
    const std::string name = entry.path().filename().string();
    const auto [end, error] =
        std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc() || end != name.data() + name.size()) continue;
    // The state, then the parent's pid.
    const std::vector<std::string> fields = stat_fields(pid);
    if (fields.size() > 1 && fields[0] == "Z" &&
        fields[1] == std::to_string(parent))
      ++count;
  }
  return count;
}

// SIGUSR1, SIGALRM and SIGCHLD, with descriptors to spare and with none
// (`ulimit -n 4`): each one sent during a pause writes its line once
// (SIGUSR1 none), cuts the pause short, and the refresh that follows at once
// redraws the screen, so that frames come as fast as the signals do. The
// monitor goes on at its own pace after them, and SIGTERM ends it in order.
TEST(Signals, CaughtSignalsWriteTheirLineAndRefreshAtOnce) {
  IFPULSE_REQUIRE_NAMESPACES();
  const struct {
    const char* what;
    void (*before_exec)();
  } limits[] = {
      {"descriptors to spare", nullptr},
      {"ulimit -n 4", leave_one_free_descriptor},
  };
  const struct {
    int signal_number;
    std::string_view line;
  } signals[] = {
      {SIGUSR1, ""}, {SIGALRM, SIGALRM_LINE}, {SIGCHLD, SIGCHLD_LINE}};
  for (const auto& limit : limits) {
    for (const auto& c : signals) {
      SCOPED_TRACE(std::string(limit.what) + ", " + strsignal(c.signal_number));
      QuietTree quiet;
      auto monitor = quiet.start(limit.before_exec);
      ASSERT_TRUE(monitor);
      if (limit.before_exec != nullptr) {
        EXPECT_NE(proc_file(monitor->pid(), "limits")
                      .find("Max open files            4 "),
                  std::string::npos);
      }
      const std::string expected = std::string(c.line) + quiet.frame;
      const auto first_frame = Clock::now();
      for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE(round);
        // Into the pause: one that came with the refresh would wait for it.
        ASSERT_TRUE(monitor->wait_for_pause(FRAME_TIMEOUT))
            << "the monitor did not pause after its frame";
        monitor->send_signal(c.signal_number);
        ASSERT_EQ(monitor->read_exact(expected.size(), FRAME_TIMEOUT),
                  expected);
      }
      EXPECT_LT(since(first_frame), ROUNDS * PROMPT);
      EXPECT_EQ(monitor->read_exact(quiet.frame.size(), FRAME_TIMEOUT),
                quiet.frame);
      EXPECT_FALSE(monitor->wait_exit(milliseconds(0)));
      ASSERT_TRUE(monitor->wait_for_pause(FRAME_TIMEOUT));
      monitor->send_signal(SIGTERM);
      EXPECT_EQ(monitor->read_to_eof(FRAME_TIMEOUT), EXIT_LINE);
      EXPECT_TRUE(exited_zero(monitor->wait_exit(FRAME_TIMEOUT)));
    }
  }
}

// A burst of SIGUSR1 prints nothing, leaves the monitor running and brings
// a refresh forward, wherever its deliveries fall.
TEST(Signals, BurstOfUsr1IsSilent) {
  IFPULSE_REQUIRE_NAMESPACES();
  QuietTree quiet;
  auto monitor = quiet.start();
  ASSERT_TRUE(monitor);
  ASSERT_TRUE(monitor->wait_for_pause(FRAME_TIMEOUT));
  // Paced, not synchronised: deliveries fall into pauses and refreshes
  // alike, and a burst of them must bring a refresh forward all the same.
  for (int i = 0; i < 50; ++i) {
    monitor->send_signal(SIGUSR1);
    std::this_thread::sleep_for(milliseconds(2));
  }
  std::string output = monitor->read_exact(quiet.frame.size(), FRAME_TIMEOUT);
  EXPECT_FALSE(monitor->wait_exit(milliseconds(0)));
  monitor->send_signal(SIGTERM);
  output += monitor->read_to_eof(FRAME_TIMEOUT);
  const Transcript burst = read_transcript(output, quiet.frame);
  EXPECT_TRUE(burst.whole);
  EXPECT_GE(burst.frames, 1);
  EXPECT_EQ(burst.alarm_lines + burst.child_lines, 0);
  EXPECT_EQ(burst.exit_lines, 1);
  EXPECT_TRUE(burst.ends_with_exit_line);
  EXPECT_TRUE(exited_zero(monitor->wait_exit(FRAME_TIMEOUT)));
}

// Children the monitor inherited from the process it replaced: each SIGCHLD
// reaps at most one of those that have ended.
TEST(Signals, ChildReapsOneEndedChildPerDelivery) {
  IFPULSE_REQUIRE_NAMESPACES();
  QuietTree quiet;
  auto monitor = quiet.start([] {
    for (int i = 0; i < 2; ++i) {
      const pid_t child = ::fork();
      if (child == 0) ::_exit(0);
      siginfo_t info;
      // Wait for it to end, but leave it for the monitor to reap.
      ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);
    }
  });
  ASSERT_TRUE(monitor);
  EXPECT_EQ(zombies_of(monitor->pid()), 2);
  for (const int left : {1, 0, 0}) {
    monitor->send_signal(SIGCHLD);
    const std::string expected = std::string(SIGCHLD_LINE) + quiet.frame;
    EXPECT_EQ(monitor->read_exact(expected.size(), FRAME_TIMEOUT), expected);
    EXPECT_EQ(zombies_of(monitor->pid()), left);
  }
}

// SIGINT and SIGTERM during a pause: the exit line is the last output, and
// the status is 0.
TEST(Signals, ExitDuringPause) {
  IFPULSE_REQUIRE_NAMESPACES();
  for (const int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal_number));
    QuietTree quiet;
    auto monitor = quiet.start();
    ASSERT_TRUE(monitor);
    ASSERT_TRUE(monitor->wait_for_pause(FRAME_TIMEOUT))
        << "the monitor did not pause after its frame";
    monitor->send_signal(signal_number);
    EXPECT_EQ(monitor->read_to_eof(FRAME_TIMEOUT), EXIT_LINE);
    EXPECT_TRUE(exited_zero(monitor->wait_exit(FRAME_TIMEOUT)));
  }
}

// SIGINT and SIGTERM while a refresh is under way and nothing holds it up:
// that refresh is abandoned, so nothing of its frame is written unless its
// write had begun, which then takes the frame whole; the exit line follows,
// and no refresh begins after. The signal is sent as soon as the refresh
// has gone through the gate at its start, and the attempt counts only when
// no byte of the frame had come by then; the monitor may outrun the test
// now and then.
TEST(Signals, ExitDuringRefresh) {
  IFPULSE_REQUIRE_NAMESPACES();
  TempDir tree;
  CounterGate gate(tree.path(), "a_gate");
  // Behind the gate, enough entries that the rest of a refresh takes many
  // times what sending a signal does, few enough that refreshes stay quick
  // on a loaded machine.
  const std::string frame =
      frame_of(shown_row("a_gate") + make_plain_entries(tree.path(), 2000));
  // The frame and the exit line fit the pipe, so no write of them waits for
  // the reader, and a stop cuts none short.
  const std::size_t output_size = frame.size() + EXIT_LINE.size();
  constexpr int ATTEMPTS = 5;
  for (const int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal_number));
    bool during_refresh = false;
    for (int attempt = 0; attempt < ATTEMPTS && !during_refresh; ++attempt) {
      SCOPED_TRACE(attempt);
      auto monitor = MonitorProcess::start(tree.path());
      ASSERT_TRUE(monitor);
      const int pipe_size = ::fcntl(monitor->output_fd(), F_SETPIPE_SZ,
                                    static_cast<int>(output_size));
      ASSERT_GE(pipe_size, static_cast<int>(output_size))
          << "F_SETPIPE_SZ: " << std::strerror(errno);
      gate.watch_reader(monitor->pid());
      // The first refresh reads the gate twice, once for its baseline.
      ASSERT_TRUE(gate.pass(LARGE_FRAME_TIMEOUT));
      ASSERT_TRUE(gate.pass(LARGE_FRAME_TIMEOUT));
      ASSERT_EQ(monitor->read_exact(frame.size(), LARGE_FRAME_TIMEOUT), frame);
      ASSERT_TRUE(gate.pass(LARGE_FRAME_TIMEOUT))
          << "the second refresh did not reach the gate";
      monitor->send_signal(signal_number);
      during_refresh = !monitor->output_pending();
      const std::string output = monitor->read_to_eof(LARGE_FRAME_TIMEOUT);
      if (output != EXIT_LINE) {
        EXPECT_EQ(output, frame + std::string(EXIT_LINE));
      }
      EXPECT_TRUE(exited_zero(monitor->wait_exit(FRAME_TIMEOUT)));
    }
    EXPECT_TRUE(during_refresh)
        << "in each of " << ATTEMPTS
        << " attempts the frame had begun to come before the signal was sent";
  }
}

// A storm of mixed caught signals for seconds, each sent once the kernel
// has delivered the one before (as /proc/PID/status shows), so that none
// merges with another: no crash, only whole frames, a line for every
// SIGALRM and every SIGCHLD, and SIGTERM still ends it in order.
TEST(Signals, StormOfMixedSignals) {
  IFPULSE_REQUIRE_NAMESPACES();
  QuietTree quiet;
  auto monitor = quiet.start();
  ASSERT_TRUE(monitor);
  std::string output = quiet.frame;

  std::atomic<bool> done = false;
  std::thread reader([&] {
    while (!done) output += monitor->read_to_eof(milliseconds(100));
    output += monitor->read_to_eof(FRAME_TIMEOUT);
  });

  int alarms = 0;
  int children = 0;
  ::testing::AssertionResult delivered = ::testing::AssertionSuccess();
  std::mt19937 random(42);
  const int storm[] = {SIGUSR1, SIGALRM, SIGCHLD};
  const auto start = Clock::now();
  while (delivered && since(start) < milliseconds(3000)) {
    const int signal_number = storm[random() % 3];
    monitor->send_signal(signal_number);
    delivered = wait_until_delivered(monitor->pid(), signal_number,
                                     LARGE_FRAME_TIMEOUT);
    if (signal_number == SIGALRM) ++alarms;
    if (signal_number == SIGCHLD) ++children;
    // Paces the storm, at random, so that deliveries fall everywhere.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 500));
  }
  monitor->send_signal(SIGTERM);
  const auto status = monitor->wait_exit(milliseconds(10000));
  done = true;
  reader.join();

  ASSERT_TRUE(delivered);
  EXPECT_TRUE(exited_zero(status));
  const Transcript t = read_transcript(output, quiet.frame);
  EXPECT_TRUE(t.whole);
  EXPECT_TRUE(t.ends_with_exit_line);
  EXPECT_EQ(t.exit_lines, 1);
  EXPECT_GE(t.frames, 1);
  EXPECT_EQ(t.alarm_lines, alarms);
  EXPECT_EQ(t.child_lines, children);
  EXPECT_GT(alarms, 0);
  EXPECT_GT(children, 0);
}

// A reader that quits ends the monitor through SIGPIPE, as `ifpulse | head`
// needs, even when the monitor was started with SIGPIPE ignored.
TEST(Signals, EndsWhenReaderQuits) {
  IFPULSE_REQUIRE_NAMESPACES();
  const struct {
    const char* what;
    void (*before_exec)();
  } cases[] = {
      {"SIGPIPE at its default", nullptr},
      {"SIGPIPE ignored by the parent", [] { ::signal(SIGPIPE, SIG_IGN); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QuietTree quiet;
    auto monitor = quiet.start(c.before_exec);
    ASSERT_TRUE(monitor);
    monitor->close_output();
    const auto status = monitor->wait_exit(FRAME_TIMEOUT);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGPIPE)
        << "status " << *status;
  }
}

}  // namespace
}  // namespace ifpulse::testing
