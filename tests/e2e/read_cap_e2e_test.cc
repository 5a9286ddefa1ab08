// The real binary, on a fake /sys/class/net, reading a counter file that
// never ends, a FIFO fed in pieces of an odd size, watched through the
// test tracer: it reads 1 MiB of it, as the man page promises, not a byte
// more, and goes on.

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
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/posix.h"
#include "support/e2e/canned_trees.h"
#include "support/e2e/first_frame.h"
#include "support/e2e/monitor_process.h"
#include "support/fifo.h"
#include "support/skip.h"
#include "support/sysfs_redirect/fake_tree_way.h"
#include "support/test_labels.h"
#include "support/tracer.h"
#include "support/wait_status.h"

namespace ifpulse::testing {
namespace {

using std::chrono::milliseconds;
namespace fs = std::filesystem;

// For any one event of the monitor: generous, for a loaded machine or a
// sanitizer build.
constexpr milliseconds EVENT_TIMEOUT(10000);

// What the man page lets a reader take of one file.
constexpr long long ONE_MIB = 1024LL * 1024;

// True when descriptor `fd` of process `pid` is the file `file`.
bool is_file(pid_t pid, std::uint64_t fd, const struct stat& file) {
  struct stat open {};
  return ::stat(("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd))
                    .c_str(),
                &open) == 0 &&
         open.st_dev == file.st_dev && open.st_ino == file.st_ino;
}

// A counter file that is white space for ever, a FIFO fed in pieces of
// 1,000 bytes, each once the one before has been read: from its open to
// its close, the monitor's reads of it take exactly 1 MiB, 576 bytes of
// the piece that crosses it; the monitor still runs, and SIGTERM ends it
// with status 0.
IFPULSE_TEST(ReadCap, FileIsReadToOneMebibyteAndNoFurther,
             "mountns,proc_view") {
  IFPULSE_REQUIRE_FAKE_TREE();
  IFPULSE_REQUIRE_NO_REASON(tracing_forbidden_reason());
  constexpr long long PIECE = 1000;
  static_assert(ONE_MIB % PIECE != 0);
  QuietTree quiet;
  Started started = quiet.start(prepare_for_tracing);
  ASSERT_TRUE(started.monitor);
  ASSERT_EQ(started.first_frame, quiet.frame);
  std::optional<MonitorProcess>& monitor = started.monitor;
  ASSERT_TRUE(monitor->wait_for_pause(EVENT_TIMEOUT));
  // From the next refresh on, eth0's tx_bytes never ends. Held open here
  // for reading and writing, it lets the monitor's open through at once.
  const fs::path fifo = quiet.tree.path() / "eth0" / "statistics" / "tx_bytes";
  fs::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  const unique_fd feeder(::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(feeder.valid()) << std::strerror(errno);
  struct stat fifo_file {};
  ASSERT_EQ(::stat(fifo.c_str(), &fifo_file), 0);
  auto tracer = Tracer::attach(monitor->pid());
  ASSERT_TRUE(tracer);

  const std::string piece(PIECE, ' ');
  long long taken = 0;
  bool reading = false;
  std::uint64_t fd = 0;
  for (bool closed = false; !closed;) {
    Tracer::Event event;
    ASSERT_TRUE(tracer->next(event, EVENT_TIMEOUT));
    ASSERT_NE(event.stop, Tracer::Stop::EXIT);
    if (enters(event, SYS_read) &&
        is_file(monitor->pid(), event.args[0], fifo_file)) {
      fd = event.args[0];
      reading = true;
      int queued = 0;
      ASSERT_EQ(::ioctl(feeder.get(), FIONREAD, &queued), 0);
      if (queued == 0) {
        ASSERT_TRUE(write_to_reader(feeder.get(), piece))
            << std::strerror(errno);
      }
      ASSERT_TRUE(tracer->next(event, EVENT_TIMEOUT));
      ASSERT_EQ(event.stop, Tracer::Stop::SYSCALL_EXIT);
      ASSERT_GT(event.result, 0) << "a read of the FIFO failed";
      taken += event.result;
      ASSERT_LE(taken, 2 * ONE_MIB) << "the monitor reads on";
    }
    closed = reading && enters(event, SYS_close) && event.args[0] == fd;
  }
  EXPECT_EQ(taken, ONE_MIB);
  tracer.reset();
  EXPECT_FALSE(monitor->wait_exit(milliseconds(0))) << "it ended";
  monitor->send_signal(SIGTERM);
  EXPECT_TRUE(exited_zero(monitor->wait_exit(EVENT_TIMEOUT)));
}

}  // namespace
}  // namespace ifpulse::testing
