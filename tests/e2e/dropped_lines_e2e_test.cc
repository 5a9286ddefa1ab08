// The real binary, on a fake /sys/class/net, owing more signal lines than
// one write takes when its output is full: the lines that the full output
// could not take are dropped, all of them, not only those of the first
// write, and none comes back once the output has room again.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/posix.h"
#include "support/counter_gate.h"
#include "support/delivered.h"
#include "support/e2e/monitor_command.h"
#include "support/e2e/monitor_process.h"
#include "support/fake_tree.h"
#include "support/files.h"
#include "support/poll_until.h"
#include "support/proc_view.h"
#include "support/sysfs_redirect/fake_tree_way.h"
#include "support/table_model.h"
#include "support/temp_dir.h"
#include "support/test_labels.h"
#include "support/wait_status.h"

namespace ifpulse::testing {
namespace {

using std::chrono::milliseconds;
namespace fs = std::filesystem;

// For any one event of the monitor: generous, for a loaded machine or a
// sanitizer build.
constexpr milliseconds EVENT_TIMEOUT(10000);

// The lines of the man page.
constexpr std::string_view CHILD_LINE = "SIGCHLD received !\n";
constexpr std::string_view ALARM_LINE = "SIGALRM received\n";
constexpr std::string_view LAST_LINE = "SIGINT or SIGTERM received. Exiting.\n";

// How large the monitor's output file may grow.
constexpr rlim_t OUTPUT_LIMIT = rlim_t{64} * 1024;

// The file that becomes the monitor's output; a before_exec hook has no
// other way to reach it.
std::array<char, 4096> output_path{};

// The output is a file that the monitor may not grow past OUTPUT_LIMIT:
// a write past it fails with EFBIG (SIGXFSZ ignored, as a parent can leave
// it), until the file is made shorter. Written at its end, so that a file
// made shorter has room again.
void output_on_limited_file() {
  ::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{OUTPUT_LIMIT, OUTPUT_LIMIT};
  const int fd = ::open(output_path.data(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0 || ::setrlimit(RLIMIT_FSIZE, &limit) != 0 ||
      ::dup2(fd, STDOUT_FILENO) < 0)
    ::_exit(127);
}

// Sends `signal_number` `count` times, each delivered before the next.
::testing::AssertionResult deliver(pid_t pid, int signal_number, int count) {
  for (int i = 0; i < count; ++i) {
    ::kill(pid, signal_number);
    if (auto got = wait_until_delivered(pid, signal_number, EVENT_TIMEOUT);
        !got)
      return got << " (delivery " << i + 1 << " of " << count << ")";
  }
  return ::testing::AssertionSuccess();
}

// SIGCHLD and SIGALRM, more of their lines than one write takes, come
// while the output is full, during a refresh: once the output has room
// again it gets whole frames, then the exit line at SIGTERM, and not one
// of those lines.
IFPULSE_TEST(DroppedLines, LinesOfMoreThanOneWriteStayDropped,
             "mountns,proc_view") {
  IFPULSE_REQUIRE_FAKE_TREE();
  // More than 4 KiB of lines: 5,700 bytes of SIGCHLD's, then SIGALRM's.
  constexpr int CHILDREN = 300;
  constexpr int ALARMS = 60;
  TempDir tree;
  // Sorts first: held in its reads, the first refresh has written nothing.
  CounterGate gate(tree.path(), "a0");
  make_interface(tree.path(), "eth0", {1, 2, 3, 4});
  const std::string frame = frame_of(shown_row("a0") + shown_row("eth0"));
  const TempDir out;
  const fs::path output = out.path() / "output";
  write_file(output, "");
  ASSERT_LT(output.string().size(), output_path.size());
  std::strcpy(output_path.data(), output.c_str());

  auto monitor = MonitorProcess::start(tree.path(), monitor_binary(),
                                       output_on_limited_file);
  ASSERT_TRUE(monitor);
  const pid_t pid = monitor->pid();
  ASSERT_TRUE(gate.hold(EVENT_TIMEOUT));
  // Full: the file is at its limit, and the monitor's writes fail whole.
  const unique_fd filler(::open(output.c_str(), O_WRONLY | O_APPEND));
  ASSERT_TRUE(filler.valid()) << std::strerror(errno);
  const std::string fill(OUTPUT_LIMIT, 'f');
  ASSERT_EQ(::write(filler.get(), fill.data(), fill.size()),
            static_cast<ssize_t>(fill.size()));
  ASSERT_TRUE(deliver(pid, SIGCHLD, CHILDREN));
  ASSERT_TRUE(deliver(pid, SIGALRM, ALARMS));
  // The gate's reads from now on find a plain counter.
  const fs::path gate_file = tree.path() / "a0" / "statistics" / "rx_packets";
  fs::remove(gate_file);
  write_file(gate_file, "0\n");
  ASSERT_TRUE(gate.release(EVENT_TIMEOUT));
  // The frame and the lines fail; the monitor pauses.
  ASSERT_TRUE(
      poll_until([&] { return blocked_in(pid, SYS_pselect6); }, EVENT_TIMEOUT))
      << proc_file(pid, "syscall");
  EXPECT_EQ(fs::file_size(output), OUTPUT_LIMIT);

  ASSERT_EQ(::truncate(output.c_str(), 0), 0) << std::strerror(errno);
  // Two refreshes, each a whole frame, and the pause after the second.
  ASSERT_TRUE(poll_until(
      [&] { return fs::file_size(output) >= 2 * frame.size(); }, EVENT_TIMEOUT))
      << fs::file_size(output) << " bytes";
  monitor->send_signal(SIGTERM);
  EXPECT_TRUE(exited_zero(monitor->wait_exit(EVENT_TIMEOUT)));
  const std::string all = file_content(output);
  std::string_view content = all;
  while (content.starts_with(frame)) content.remove_prefix(frame.size());
  const auto count = [&](std::string_view line) {
    std::size_t lines = 0;
    for (std::size_t at = all.find(line); at != std::string::npos;
         at = all.find(line, at + line.size()))
      ++lines;
    return lines;
  };
  EXPECT_TRUE(content == LAST_LINE)
      << "after " << (all.size() - content.size()) / frame.size()
      << " frames; the output holds " << count(CHILD_LINE)
      << " SIGCHLD lines and " << count(ALARM_LINE) << " SIGALRM lines";
}

}  // namespace
}  // namespace ifpulse::testing
