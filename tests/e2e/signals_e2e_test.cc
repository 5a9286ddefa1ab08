// Signals sent to the real binary, running on a fake /sys/class/net, and
// what its output and exit status show of them.

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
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

#include "monitor/rate_table.h"
#include "support/counter_gate.h"
#include "support/delivered.h"
#include "support/e2e/canned_trees.h"
#include "support/e2e/first_frame.h"
#include "support/e2e/frozen_monitor.h"
#include "support/e2e/monitor_command.h"
#include "support/e2e/monitor_process.h"
#include "support/e2e/one_free_descriptor.h"
#include "support/e2e/past_the_gate.h"
#include "support/e2e/require_namespaces.h"
#include "support/end_bound.h"
#include "support/exec_child.h"
#include "support/fake_tree.h"
#include "support/files.h"
#include "support/kernel/refresh_watch.h"
#include "support/poll_until.h"
#include "support/proc_view.h"
#include "support/promised_text.h"
#include "support/retry.h"
#include "support/skip.h"
#include "support/sysfs_redirect/fake_tree_way.h"
#include "support/table_frames.h"
#include "support/table_model.h"
#include "support/temp_dir.h"
#include "support/test_labels.h"
#include "support/tracer.h"
#include "support/wait_status.h"

namespace ifpulse::testing {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr milliseconds FRAME_TIMEOUT(3000);
// For a refresh of many thousand entries, in a sanitizer build too.
constexpr milliseconds LARGE_FRAME_TIMEOUT(20000);
// Signals sent one after the other, each into a pause.
constexpr int ROUNDS = 10;

// The signals that the monitor catches and goes on after, each with the
// line it writes (SIGUSR1 none).
struct CaughtSignal {
  int signal_number;
  std::string_view line;
};
const CaughtSignal CAUGHT[] = {{SIGUSR1, ""},
                               {SIGALRM, PROMISED_SIGALRM_LINE},
                               {SIGCHLD, PROMISED_SIGCHLD_LINE}};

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
// (SIGUSR1 none) and brings a refresh that redraws the screen (that it cuts
// the pause short, SignalInThePauseCutsItShort holds). The monitor goes on
// at its own pace after them, and SIGTERM ends it in order.
IFPULSE_TEST(Signals, CaughtSignalsWriteTheirLineAndRefreshAtOnce, "mountns") {
  IFPULSE_REQUIRE_FAKE_TREE();
  const struct {
    const char* what;
    void (*before_exec)();
  } limits[] = {
      {"descriptors to spare", nullptr},
      {"ulimit -n 4", leave_one_free_descriptor},
  };
  for (const auto& limit : limits) {
    for (const auto& c : CAUGHT) {
      SCOPED_TRACE(std::string(limit.what) + ", " + strsignal(c.signal_number));
      QuietTree quiet;
      Started started = quiet.start(limit.before_exec);
      ASSERT_TRUE(started.monitor);
      ASSERT_EQ(started.first_frame, quiet.frame);
      auto& monitor = started.monitor;
      if (limit.before_exec != nullptr) {
        EXPECT_NE(proc_file(monitor->pid(), "limits")
                      .find("Max open files            4 "),
                  std::string::npos);
      }
      const std::string expected = std::string(c.line) + quiet.frame;
      for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE(round);
        // Into the pause: one that came with the refresh would wait for it.
        ASSERT_TRUE(monitor->wait_for_pause(FRAME_TIMEOUT))
            << "the monitor did not pause after its frame";
        monitor->send_signal(c.signal_number);
        ASSERT_EQ(monitor->read_exact(expected.size(), FRAME_TIMEOUT),
                  expected);
      }
      EXPECT_EQ(monitor->read_exact(quiet.frame.size(), FRAME_TIMEOUT),
                quiet.frame);
      EXPECT_FALSE(monitor->wait_exit(milliseconds(0)));
      ASSERT_TRUE(monitor->wait_for_pause(FRAME_TIMEOUT));
      monitor->send_signal(SIGTERM);
      EXPECT_EQ(monitor->read_to_eof(FRAME_TIMEOUT), PROMISED_EXIT_LINE);
      EXPECT_TRUE(exited_zero(monitor->wait_exit(FRAME_TIMEOUT)));
    }
  }
}

// A burst of SIGUSR1 prints nothing, leaves the monitor running and brings
// a refresh forward, wherever its deliveries fall.
IFPULSE_TEST(Signals, BurstOfUsr1IsSilent, "mountns") {
  IFPULSE_REQUIRE_FAKE_TREE();
  QuietTree quiet;
  Started started = quiet.start();
  ASSERT_TRUE(started.monitor);
  ASSERT_EQ(started.first_frame, quiet.frame);
  auto& monitor = started.monitor;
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
  EXPECT_GE(burst.frames.size(), 1U);
  EXPECT_EQ(burst.alarm_lines + burst.child_lines, 0);
  EXPECT_EQ(burst.exit_lines, 1);
  EXPECT_TRUE(burst.ends_with_exit_line);
  EXPECT_TRUE(exited_zero(monitor->wait_exit(FRAME_TIMEOUT)));
}

// Children the monitor inherited from the process it replaced: each SIGCHLD
// reaps at most one of those that have ended.
IFPULSE_TEST(Signals, ChildReapsOneEndedChildPerDelivery, "mountns") {
  IFPULSE_REQUIRE_FAKE_TREE();
  QuietTree quiet;
  Started started = quiet.start([] {
    for (int i = 0; i < 2; ++i) {
      const pid_t child = ::fork();
      if (child == 0) ::_exit(0);
      siginfo_t info;
      // Wait for it to end, but leave it for the monitor to reap.
      ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);
    }
  });
  ASSERT_TRUE(started.monitor);
  ASSERT_EQ(started.first_frame, quiet.frame);
  auto& monitor = started.monitor;
  EXPECT_EQ(zombies_of(monitor->pid()), 2);
  for (const int left : {1, 0, 0}) {
    monitor->send_signal(SIGCHLD);
    const std::string expected =
        std::string(PROMISED_SIGCHLD_LINE) + quiet.frame;
    EXPECT_EQ(monitor->read_exact(expected.size(), FRAME_TIMEOUT), expected);
    EXPECT_EQ(zombies_of(monitor->pid()), left);
  }
}

// Hundreds of SIGCHLD and SIGALRM delivered while a refresh is held, far
// more lines than the monitor writes at once: each gets its line after
// that refresh's frame, SIGCHLD's first, and none is written twice.
IFPULSE_TEST(Signals, ManyLinesOwedAtOnceAreAllWritten, "mountns") {
  IFPULSE_REQUIRE_FAKE_TREE();
  constexpr int EACH = 300;
  QuietTree quiet;
  // Sorting last, it holds a refresh after every other read, before its
  // output.
  CounterGate gate(quiet.tree.path(), "zz_gate");
  const std::string frame = frame_of(quiet.rows + shown_row("zz_gate"));
  auto monitor = MonitorProcess::start(quiet.tree.path());
  ASSERT_TRUE(monitor);
  gate.watch_reader(monitor->pid());
  // The first refresh reads the gate twice, once for its baseline.
  ASSERT_TRUE(gate.pass(LARGE_FRAME_TIMEOUT));
  ASSERT_TRUE(gate.pass(LARGE_FRAME_TIMEOUT));
  ASSERT_EQ(monitor->read_exact(frame.size(), FRAME_TIMEOUT), frame);

  ASSERT_TRUE(gate.hold(LARGE_FRAME_TIMEOUT));
  for (int i = 0; i < EACH; ++i) {
    for (const int signal_number : {SIGALRM, SIGCHLD}) {
      monitor->send_signal(signal_number);
      ASSERT_TRUE(wait_until_delivered(monitor->pid(), signal_number,
                                       LARGE_FRAME_TIMEOUT))
          << "delivery " << i;
    }
  }
  ASSERT_TRUE(gate.release(LARGE_FRAME_TIMEOUT));
  std::string lines;
  for (int i = 0; i < EACH; ++i) lines += PROMISED_SIGCHLD_LINE;
  for (int i = 0; i < EACH; ++i) lines += PROMISED_SIGALRM_LINE;
  EXPECT_EQ(monitor->read_exact(frame.size() + lines.size(), FRAME_TIMEOUT),
            frame + lines);
  // The next refresh waits in the gate, its deliveries all written: the
  // stop finds nothing more owed.
  ASSERT_TRUE(gate.hold(LARGE_FRAME_TIMEOUT));
  monitor->send_signal(SIGTERM);
  EXPECT_EQ(monitor->read_to_eof(FRAME_TIMEOUT), PROMISED_EXIT_LINE);
  EXPECT_TRUE(exited_zero(monitor->wait_exit(FRAME_TIMEOUT)));
}

// SIGINT and SIGTERM during a pause: the exit line is the last output, and
// the status is 0, also when the parent blocked both before exec, as a
// program's pthread_sigmask does (bash passes the mask on).
IFPULSE_TEST(Signals, ExitDuringPause, "mountns") {
  IFPULSE_REQUIRE_FAKE_TREE();
  const struct {
    const char* what;
    void (*before_exec)();
  } parents[] = {
      {"nothing blocked", nullptr},
      {"the parent blocks SIGTERM and SIGINT",
       [] {
         block_signals_for_exec({SIGTERM, SIGINT});
       }},
  };
  for (const auto& parent : parents) {
    for (const int signal_number : {SIGTERM, SIGINT}) {
      SCOPED_TRACE(std::string(parent.what) + ", " + strsignal(signal_number));
      QuietTree quiet;
      Started started = quiet.start(parent.before_exec);
      ASSERT_TRUE(started.monitor);
      ASSERT_EQ(started.first_frame, quiet.frame);
      auto& monitor = started.monitor;
      ASSERT_TRUE(monitor->wait_for_pause(FRAME_TIMEOUT))
          << "the monitor did not pause after its frame";
      monitor->send_signal(signal_number);
      EXPECT_EQ(monitor->read_to_eof(FRAME_TIMEOUT), PROMISED_EXIT_LINE);
      EXPECT_TRUE(exited_zero(monitor->wait_exit(FRAME_TIMEOUT)));
    }
  }
}

// A caught signal in the pause cuts it short, and the refresh that it
// brings follows at once: traced, the monitor is sent the signal as it
// enters the pause; the pause then ends interrupted, not at its timeout,
// and the signal's line and the frame are written before the monitor
// enters any pause again.
IFPULSE_TEST(Signals, SignalInThePauseCutsItShort, "mountns,proc_view") {
  IFPULSE_REQUIRE_FAKE_TREE();
  IFPULSE_REQUIRE_NO_REASON(tracing_forbidden_reason());
  for (const auto& c : CAUGHT) {
    SCOPED_TRACE(strsignal(c.signal_number));
    QuietTree quiet;
    Started started = quiet.start(prepare_for_tracing);
    ASSERT_TRUE(started.monitor);
    ASSERT_EQ(started.first_frame, quiet.frame);
    auto& monitor = started.monitor;
    auto tracer = Tracer::attach(monitor->pid());
    ASSERT_TRUE(tracer);
    Tracer::Event event;
    do {
      ASSERT_TRUE(tracer->next(event, FRAME_TIMEOUT));
      ASSERT_NE(event.stop, Tracer::Stop::EXIT);
    } while (!enters(event, SYS_pselect6));
    monitor->send_signal(c.signal_number);
    do {
      ASSERT_TRUE(tracer->next(event, FRAME_TIMEOUT));
      ASSERT_NE(event.stop, Tracer::Stop::EXIT);
    } while (event.stop != Tracer::Stop::SYSCALL_EXIT ||
             event.syscall != SYS_pselect6);
    EXPECT_LT(event.result, 0) << "the pause ran out";
    std::uint64_t written = 0;
    do {
      ASSERT_TRUE(tracer->next(event, FRAME_TIMEOUT));
      ASSERT_NE(event.stop, Tracer::Stop::EXIT);
      if (enters(event, SYS_write) && event.args[0] == STDOUT_FILENO)
        written += event.args[2];
    } while (!enters(event, SYS_pselect6));
    EXPECT_EQ(written, c.line.size() + quiet.frame.size())
        << "bytes written before the next pause";
    tracer.reset();
    EXPECT_EQ(
        monitor->read_exact(c.line.size() + quiet.frame.size(), FRAME_TIMEOUT),
        std::string(c.line) + quiet.frame);
    monitor->send_signal(SIGTERM);
    EXPECT_TRUE(exited_zero(monitor->wait_exit(FRAME_TIMEOUT)));
  }
}

// SIGINT and SIGTERM while a refresh is under way and nothing holds it up:
// that refresh is abandoned, so nothing of its frame is written, only the
// exit line, and no refresh begins after. The signal lands just past the
// gate at the refresh's start, before any other read (past_the_gate.h).
IFPULSE_TEST(Signals, ExitDuringRefresh, "mountns,proc_view") {
  IFPULSE_REQUIRE_FAKE_TREE();
  IFPULSE_REQUIRE_NO_REASON(tracing_forbidden_reason());
  TempDir tree;
  CounterGate gate(tree.path(), "a_gate");
  // Behind the gate, entries enough for a refresh of some length, few
  // enough that refreshes stay quick on a loaded machine.
  const std::string frame = frame_of(
      shown_row("a_gate") + shown_rows(make_plain_entries(tree.path(), 2000)));
  // The frame and the exit line fit the pipe, so no write of them waits for
  // the reader, and a stop cuts none short.
  const std::size_t output_size = frame.size() + PROMISED_EXIT_LINE.size();
  for (const int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal_number));
    RefreshWatch refreshes(tree.path());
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
    ASSERT_TRUE(gate.hold(LARGE_FRAME_TIMEOUT))
        << "the second refresh did not reach the gate";
    ASSERT_TRUE(signal_just_past_gate(*monitor, gate, signal_number,
                                      LARGE_FRAME_TIMEOUT));
    EXPECT_EQ(monitor->read_to_eof(LARGE_FRAME_TIMEOUT), PROMISED_EXIT_LINE);
    EXPECT_TRUE(exited_zero(monitor->wait_exit(FRAME_TIMEOUT)));
    EXPECT_EQ(refreshes.begun(), std::optional<std::uint64_t>(2))
        << "a refresh began after the stop";
  }
}

// A storm of mixed caught signals for seconds, each sent once the kernel
// has delivered the one before (as /proc/PID/status shows), so that none
// merges with another: no crash, only whole frames, a line for every
// SIGALRM and every SIGCHLD, and SIGTERM still ends it in order.
IFPULSE_TEST(Signals, StormOfMixedSignals, "mountns,proc_view") {
  IFPULSE_REQUIRE_FAKE_TREE();
  QuietTree quiet;
  Started started = quiet.start();
  ASSERT_TRUE(started.monitor);
  ASSERT_EQ(started.first_frame, quiet.frame);
  auto& monitor = started.monitor;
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
  EXPECT_GE(t.frames.size(), 1U);
  EXPECT_EQ(t.alarm_lines, alarms);
  EXPECT_EQ(t.child_lines, children);
  EXPECT_GT(alarms, 0);
  EXPECT_GT(children, 0);
}

// Where the output-full case mounts its small file system in the monitor's
// own mount namespace, and the file there that becomes its standard
// output; a before_exec hook has no other way to reach them.
std::string output_mount_for_child;
std::string output_file_for_child;

// Mounts a file system of 64 KiB at output_mount_for_child and makes
// output_file_for_child on it the standard output.
void output_on_small_tmpfs() {
  if (::mount("ifpulse-output", output_mount_for_child.c_str(), "tmpfs",
              MS_NOSUID | MS_NODEV, "size=64k,mode=0700") != 0)
    ::_exit(127);
  const int fd = ::open(output_file_for_child.c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) ::_exit(127);
}

// The whole content of the file open at `fd`.
std::string file_content(int fd) {
  std::string content;
  char buffer[65536];
  for (off_t at = 0;;) {
    const ssize_t n =
        retry_on_eintr([&] { return ::pread(fd, buffer, sizeof buffer, at); });
    if (n <= 0) return content;
    content.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
}

// Whether `content` is `frame` over and over, then `tail`.
bool frames_then(std::string_view content, std::string_view frame,
                 std::string_view tail) {
  while (content.starts_with(frame)) content.remove_prefix(frame.size());
  return content == tail;
}

// An output file on a file system that fills up, SIGCHLD and SIGALRM sent
// while it is full, then room again: the lines that the full output could
// not take are dropped for good, and once it has room it gets whole frames
// again and nothing else; no line of those deliveries, none made up, and
// no exit line until SIGTERM asks for one. Each frame is one page, so that
// a full file system takes no part of a write.
IFPULSE_TEST(Signals, LinesDroppedByAFullOutputStayDropped, "mountns") {
  IFPULSE_REQUIRE_FAKE_TREE();
  // The small file system is mounted in the monitor's own mount namespace.
  IFPULSE_REQUIRE_NO_REASON(own_mounts_unavailable_reason());
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  TempDir tree;
  // Rows of the longest names, then one that makes up the rest of a page.
  const std::string longest(255, 'x');
  const std::size_t longest_row = shown_row(longest).size();
  // What a row adds to its name, once the name fills its column.
  const std::size_t row_values = longest_row - longest.size();
  std::string rows;
  for (char first = 'a';
       page - frame_of(rows).size() > longest_row + row_values; ++first) {
    std::string name = longest;
    name[0] = first;
    make_interface(tree.path(), name, {1, 2, 3, 4});
    rows += shown_row(name);
  }
  std::string last_name(page - frame_of(rows).size() - row_values, 'x');
  last_name[0] = 'z';
  make_interface(tree.path(), last_name, {1, 2, 3, 4});
  const std::string frame = frame_of(rows + shown_row(last_name));
  ASSERT_EQ(frame.size(), page);

  const TempDir mount_point;
  output_mount_for_child = mount_point.path().string();
  output_file_for_child = output_mount_for_child + "/output";
  RefreshWatch refreshes(tree.path());
  auto monitor = MonitorProcess::start(tree.path(), monitor_binary(),
                                       output_on_small_tmpfs);
  ASSERT_TRUE(monitor);
  // The monitor's file system, seen from here; this end keeps it.
  const std::string seen_from_here = "/proc/" + std::to_string(monitor->pid()) +
                                     "/root" + output_mount_for_child;
  const unique_fd output(
      ::open((seen_from_here + "/output").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(output.valid()) << std::strerror(errno);
  const unique_fd filler(::open((seen_from_here + "/filler").c_str(),
                                O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(filler.valid()) << std::strerror(errno);
  const auto size = [&] {
    struct stat status {};
    return ::fstat(output.get(), &status) == 0 ? status.st_size : -1;
  };
  // True once a refresh after the `seen`th has begun and the monitor
  // pauses after it.
  const auto refreshed_and_paused = [&](std::uint64_t seen) {
    return poll_until([&] { return refreshes.begun().value_or(0) > seen; },
                      LARGE_FRAME_TIMEOUT) &&
           monitor->wait_for_pause(LARGE_FRAME_TIMEOUT);
  };

  // The first frame, read whole, and only frames.
  ASSERT_TRUE(poll_until([&] { return size() >= static_cast<off_t>(page); },
                         LARGE_FRAME_TIMEOUT))
      << "the first frame did not come whole";
  // The file system filled and the signals sent with the monitor stopped,
  // wherever it is: what it wrote before is whole frames, and nothing that
  // it writes from then on, in a refresh under way or after, finds room.
  std::uint64_t begun = 0;
  off_t written = 0;
  {
    const FrozenMonitor frozen(*monitor);
    begun = refreshes.begun().value_or(0);
    written = size();
    ASSERT_TRUE(frames_then(file_content(output.get()), frame, ""))
        << ::testing::PrintToString(file_content(output.get()));
    const std::string block(page, 'f');
    while (::write(filler.get(), block.data(), block.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC) << std::strerror(errno);
    monitor->send_signal(SIGCHLD);
    monitor->send_signal(SIGALRM);
  }
  // The lines fail, and so does the frame of a refresh begun after them.
  ASSERT_TRUE(refreshed_and_paused(begun));
  EXPECT_EQ(size(), written);
  const auto frames = static_cast<std::size_t>(written) / page;

  ASSERT_EQ(::ftruncate(filler.get(), 0), 0) << std::strerror(errno);
  const std::uint64_t seen = refreshes.begun().value_or(0);
  monitor->send_signal(SIGUSR1);
  ASSERT_TRUE(refreshed_and_paused(seen));
  std::string content = file_content(output.get());
  EXPECT_GT(content.size(), frames * page);
  EXPECT_TRUE(frames_then(content, frame, ""))
      << "after " << content.size() / page << " pages: "
      << ::testing::PrintToString(content.substr(content.size() / page * page));

  monitor->send_signal(SIGTERM);
  EXPECT_TRUE(exited_zero(monitor->wait_exit(FRAME_TIMEOUT)));
  content = file_content(output.get());
  EXPECT_TRUE(frames_then(content, frame, PROMISED_EXIT_LINE))
      << "after " << content.size() / page << " pages: "
      << ::testing::PrintToString(content.substr(content.size() / page * page));
}

// A reader that quits ends the monitor through SIGPIPE, as `ifpulse | head`
// needs, even when the monitor was started with SIGPIPE ignored or blocked.
IFPULSE_TEST(Signals, EndsWhenReaderQuits, "mountns") {
  IFPULSE_REQUIRE_FAKE_TREE();
  const struct {
    const char* what;
    void (*before_exec)();
  } cases[] = {
      {"SIGPIPE at its default", nullptr},
      {"SIGPIPE ignored by the parent", [] { ::signal(SIGPIPE, SIG_IGN); }},
      {"SIGPIPE blocked by the parent",
       [] { block_signals_for_exec({SIGPIPE}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QuietTree quiet;
    Started started = quiet.start(c.before_exec);
    ASSERT_TRUE(started.monitor);
    ASSERT_EQ(started.first_frame, quiet.frame);
    auto& monitor = started.monitor;
    monitor->close_output();
    const auto status = monitor->wait_exit(FRAME_TIMEOUT);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGPIPE)
        << "status " << *status;
  }
}

}  // namespace
}  // namespace ifpulse::testing
