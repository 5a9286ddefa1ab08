// The real binary, on a fake /sys/class/net, with a frame cut short: on a
// pipe of two pages that nobody reads, a frame one page and a few bytes
// long leaves room for just those few bytes of the next, whose write then
// waits; SIGTERM gives that write up. Whatever comes next (a signal's line,
// the exit line) must be preceded by what closes what the cut left open:
// CAN inside the clear sequence, a newline after the start of a line,
// nothing at the start of a line.

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/cut_output.h"
#include "support/delivered.h"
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

constexpr milliseconds EVENT_TIMEOUT(10000);
constexpr int PAGE = 4096;
constexpr int PIPE_SIZE = 2 * PAGE;

// Fills `root` with interfaces whose counters never change, so that every
// frame is the same, and whose frame is `size` bytes long; returns it.
std::string make_tree_of_frame(const std::filesystem::path& root,
                               std::size_t size) {
  const std::size_t row_size = shown_row("a").size();
  const std::size_t short_rows = (size - frame_of("").size()) / row_size - 1;
  std::string rows;
  for (std::size_t i = 0; i < short_rows; ++i) {
    std::string name = "a";
    name += std::to_string(1000 + i);
    make_interface(root, name, {1, 2, 3, 4});
    rows += shown_row(name);
  }
  // One row with a name long enough to make up the rest: a name longer
  // than its column widens its row by its excess.
  const std::size_t rest = size - frame_of(rows).size();
  std::string long_name = "z";
  long_name.append(rest - row_size + 11, 'x');
  make_interface(root, long_name, {1, 2, 3, 4});
  return frame_of(rows + shown_row(long_name));
}

// Waits until the monitor's output pipe holds `size` bytes.
bool output_holds(const MonitorProcess& monitor, int size) {
  int queued = 0;
  return poll_until(
      [&] {
        return ::ioctl(monitor.output_fd(), FIONREAD, &queued) == 0 &&
               queued >= size;
      },
      EVENT_TIMEOUT);
}

void pipe_of_two_pages() {
  if (::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, PIPE_SIZE) != PIPE_SIZE)
    ::_exit(127);
}

// The first frame fills a page and `cut` bytes of the next; the second
// frame's write merges `cut` bytes into that page and waits for a page
// that the pipe does not have. After SIGTERM, and SIGALRM before it where
// a case asks, the output is the first frame, `cut` bytes of the second,
// the repair that those owe, the lines and the exit line: CAN for a cut
// inside the clear sequence, a newline for one inside a line, nothing at
// the end of the clear sequence or of a line.
IFPULSE_TEST(CutOutput, NextBytesCloseWhatACutLeftOpen, "mountns") {
  IFPULSE_REQUIRE_FAKE_TREE();
  const struct {
    const char* what;
    std::size_t cut;
    bool alarm_first;
  } cases[] = {
      {"inside ESC [ H", 2, false},
      {"inside ESC [ J, then SIGALRM", 4, true},
      {"after the clear sequence", 6, false},
      {"inside the header", 16, false},
      {"inside the header, then SIGALRM", 16, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tree;
    const std::string frame = make_tree_of_frame(tree.path(), PAGE + c.cut);
    ASSERT_EQ(frame.size(), PAGE + c.cut);
    auto monitor =
        MonitorProcess::start(tree.path(), monitor_binary(), pipe_of_two_pages);
    ASSERT_TRUE(monitor);
    ASSERT_TRUE(output_holds(*monitor, static_cast<int>(PAGE + 2 * c.cut)))
        << "the second frame did not begin";
    ASSERT_TRUE(poll_until([&] { return process_state(monitor->pid()) == 'S'; },
                           EVENT_TIMEOUT));
    std::string lines;
    if (c.alarm_first) {
      monitor->send_signal(SIGALRM);
      ASSERT_TRUE(wait_until_delivered(monitor->pid(), SIGALRM, EVENT_TIMEOUT));
      lines += PROMISED_SIGALRM_LINE;
    }
    monitor->send_signal(SIGTERM);
    // Read only once the stop has given the write up: a read before would
    // let the write go on. The monitor then gives the output a quarter of
    // a second to take its last words: it is read at once.
    ASSERT_TRUE(wait_until_delivered(monitor->pid(), SIGTERM, EVENT_TIMEOUT));
    const std::string output = monitor->read_to_eof(EVENT_TIMEOUT);
    EXPECT_TRUE(exited_zero(monitor->wait_exit(END_BOUND)));
    const std::string written = frame.substr(0, c.cut);
    std::string expected = frame;
    expected += written;
    expected += repair_after(written);
    expected += lines;
    expected += PROMISED_EXIT_LINE;
    EXPECT_EQ(output, expected);
  }
}

}  // namespace
}  // namespace ifpulse::testing
