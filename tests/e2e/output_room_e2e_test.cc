// The real binary, on a fake /sys/class/net, writing to a non-blocking
// pipe that has room for less than a frame: whatever a write takes, one
// byte included, is progress, and the frame goes on from there once the
// pipe is read, whole.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/posix.h"
#include "support/e2e/first_frame.h"
#include "support/e2e/monitor_process.h"
#include "support/fake_tree.h"
#include "support/sysfs_redirect/fake_tree_way.h"
#include "support/table_model.h"
#include "support/temp_dir.h"
#include "support/test_labels.h"
#include "support/wait_status.h"

namespace ifpulse::testing {
namespace {

using std::chrono::milliseconds;

// For any one event of the monitor: generous, for a loaded machine or a
// sanitizer build.
constexpr milliseconds EVENT_TIMEOUT(10000);

// A page, as a pipe holds its bytes.
constexpr std::size_t PAGE = 4096;

void nonblocking_output() {
  if (::fcntl(STDOUT_FILENO, F_SETFL, O_NONBLOCK) != 0) ::_exit(127);
}

// A pipe of one page, with one byte of room left in it by a write that
// the next may add to, takes exactly one byte of a write whose size is one
// more than a whole number of pages, and then no more until it is read
// (the kernel adds the part beyond whole pages to the last page when it
// fits, then finds no page free). A frame of that size, on a non-blocking
// pipe, comes whole after the page's bytes once the pipe is read, and the
// next frame whole after it.
IFPULSE_TEST(OutputRoom, WriteThatTakesOneByteIsProgress, "mountns") {
  IFPULSE_REQUIRE_FAKE_TREE();
  TempDir tree;
  // Rows of long names, the last one's name of the length that makes the
  // frame one byte more than two pages. A name that fills its column adds
  // each of its bytes to the row.
  const std::string base(200, 'x');
  const std::size_t values = shown_row(base).size() - base.size();
  std::string rows;
  int made = 0;
  while (frame_of(rows).size() + 2 * (base.size() + values) < 2 * PAGE + 1) {
    std::string name = base;
    name[0] = static_cast<char>('a' + made / 26);
    name[1] = static_cast<char>('a' + made % 26);
    ++made;
    make_interface(tree.path(), name, {1, 2, 3, 4});
    rows += shown_row(name);
  }
  std::string last(2 * PAGE + 1 - frame_of(rows).size() - values, 'z');
  ASSERT_GE(last.size(), base.size() / 2);
  ASSERT_LE(last.size(), 255U);
  make_interface(tree.path(), last, {1, 2, 3, 4});
  const std::string frame = frame_of(rows + shown_row(last));
  ASSERT_EQ(frame.size(), 2 * PAGE + 1);

  Started started =
      start_reading_first_frame(tree.path(), frame.size(), nonblocking_output);
  ASSERT_TRUE(started.monitor);
  ASSERT_EQ(started.first_frame, frame);
  std::optional<MonitorProcess>& monitor = started.monitor;
  ASSERT_TRUE(monitor->wait_for_pause(EVENT_TIMEOUT));
  ASSERT_FALSE(monitor->output_pending()) << "a frame without a pause";
  ASSERT_EQ(::fcntl(monitor->output_fd(), F_SETPIPE_SZ, PAGE),
            static_cast<int>(PAGE));
  const unique_fd writer(
      ::open(("/proc/" + std::to_string(monitor->pid()) + "/fd/1").c_str(),
             O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(writer.valid()) << std::strerror(errno);
  const std::string fill(PAGE - 1, 'f');
  ASSERT_EQ(::write(writer.get(), fill.data(), fill.size()),
            static_cast<ssize_t>(fill.size()));

  // The next frame's first byte fills the page; the rest waits for room.
  EXPECT_EQ(monitor->read_exact(fill.size(), EVENT_TIMEOUT), fill);
  for (const char* which :
       {"the frame that began in one byte's room", "the frame after it"}) {
    const std::string got = monitor->read_exact(frame.size(), EVENT_TIMEOUT);
    EXPECT_TRUE(got == frame)
        << which
        << " is not whole: " << ::testing::PrintToString(got.substr(0, 16));
  }
  monitor->send_signal(SIGTERM);
  EXPECT_TRUE(exited_zero(monitor->wait_exit(EVENT_TIMEOUT)));
}

}  // namespace
}  // namespace ifpulse::testing
