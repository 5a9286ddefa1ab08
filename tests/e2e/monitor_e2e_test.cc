// The real binary on a fake /sys/class/net, read through a pipe as
// `ifpulse | tee log` would see it.

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "monitor/rate_table.h"
#include "support/counter_gate.h"
#include "support/e2e/canned_trees.h"
#include "support/e2e/monitor_process.h"
#include "support/fake_tree.h"
#include "support/files.h"
#include "support/promised_numbers.h"
#include "support/sysfs_redirect/fake_tree_way.h"
#include "support/table_model.h"
#include "support/temp_dir.h"
#include "support/test_labels.h"

namespace ifpulse::testing {
namespace {

using std::chrono::milliseconds;
namespace fs = std::filesystem;

constexpr milliseconds FRAME_TIMEOUT(3000);

// Three successive frames, exact to the byte, over a tree that holds what
// real hosts hold and what they can do between two refreshes: traffic, a
// plain file and a directory without counters, an interface that appears,
// one that vanishes, a counter that becomes unreadable and comes back, a
// counter reset, and a name that carries terminal control bytes. Each
// change is made while the monitor waits in a gate that sorts last, after
// every other read of one refresh and before its output, so that it shows
// first in the frame of the refresh after.
IFPULSE_TEST(MonitorEndToEnd, FramesFollowTheCounters, "mountns") {
  IFPULSE_REQUIRE_FAKE_TREE();
  TempDir tree;
  const fs::path& root = tree.path();
  const std::string evil = "evil\x1b[2J\x07";
  make_interface(root, "eth0", {1000, 5000, 10, 20});
  write_file(root / "eth0.cfg", "not an interface\n");
  write_file(root / "bonding_masters", "bond0\n");
  make_interface(root, "broken", {0, 0, 0, 0});
  make_interface(root, "gone", {7, 7, 7, 7});
  make_interface(root, evil, {0, 0, 0, 0});
  fs::create_directory(root / "nocounters");
  CounterGate gate(root, "zz_gate");

  auto monitor = MonitorProcess::start(root);
  ASSERT_TRUE(monitor);
  gate.watch_reader(monitor->pid());
  // The first refresh reads every interface twice, once for its baseline.
  ASSERT_TRUE(gate.pass(FRAME_TIMEOUT));

  // First refresh: every interface is new, so nothing has changed yet.
  const std::string first =
      frame_of(shown_row("bonding_masters", {}) + shown_row("broken", {}) +
               shown_row("eth0", {}) + shown_row("eth0.cfg", {}) +
               shown_row(R"(evil\x1b[2J\x07)", {}) + shown_row("gone", {}) +
               shown_row("nocounters", {}) + shown_row("zz_gate", {}));
  ASSERT_TRUE(gate.hold(FRAME_TIMEOUT));
  set_counters(root, "eth0", {1000 + 12800, 5000 + 64000, 13, 30});
  make_interface(root, "newif", {1 << 20, 1 << 20, 99, 99});
  set_counters(root, "broken", {1280, 0, 0, 0});
  write_file(root / "broken/statistics/rx_bytes", "garbage\n");
  set_counters(root, evil, {0, 256, 0, 2});
  ASSERT_TRUE(gate.release(FRAME_TIMEOUT));
  EXPECT_EQ(monitor->read_exact(first.size(), FRAME_TIMEOUT), first);

  const std::string second =
      frame_of(shown_row("bonding_masters", {}) +
               shown_row("broken", {0, 10, 10, 0, 0, 0}) +
               shown_row("eth0", {500, 100, 600, 10, 3, 13}) +
               shown_row("eth0.cfg", {}) +
               shown_row(R"(evil\x1b[2J\x07)", {2, 0, 2, 2, 0, 2}) +
               shown_row("gone", {}) + shown_row("newif", {}) +
               shown_row("nocounters", {}) + shown_row("zz_gate", {}));
  ASSERT_TRUE(gate.hold(FRAME_TIMEOUT));
  fs::remove_all(root / "gone");
  set_counters(root, "eth0", {0, 0, 0, 0});  // the interface was reset
  write_file(root / "broken/statistics/rx_bytes", "2560\n");
  set_counters(root, "newif", {(1 << 20) + 1280, (1 << 20) + 128, 100, 109});
  ASSERT_TRUE(gate.release(FRAME_TIMEOUT));
  EXPECT_EQ(monitor->read_exact(second.size(), FRAME_TIMEOUT), second);

  // broken's rx_bytes is back: no change, however far it went meanwhile.
  const std::string third =
      frame_of(shown_row("bonding_masters", {}) + shown_row("broken", {}) +
               shown_row("eth0", {0xFFFFFFFFU - 539, 0xFFFFFFFFU - 107,
                                  0xFFFFFFFFU - 646, 0xFFFFFFFFU - 29,
                                  0xFFFFFFFFU - 12, 0xFFFFFFFFU - 42}) +
               shown_row("eth0.cfg", {}) + shown_row(R"(evil\x1b[2J\x07)", {}) +
               shown_row("newif", {1, 10, 11, 10, 1, 11}) +
               shown_row("nocounters", {}) + shown_row("zz_gate", {}));
  ASSERT_TRUE(gate.hold(FRAME_TIMEOUT));
  // And back to normal once the lower value has become the baseline.
  set_counters(root, "eth0", {128, 0, 1, 0});
  write_file(root / "broken/statistics/rx_bytes", "3840\n");
  ASSERT_TRUE(gate.release(FRAME_TIMEOUT));
  EXPECT_EQ(monitor->read_exact(third.size(), FRAME_TIMEOUT), third);

  const std::string fourth = frame_of(
      shown_row("bonding_masters", {}) +
      shown_row("broken", {10, 0, 10, 0, 0, 0}) +
      shown_row("eth0", {0, 1, 1, 0, 1, 1}) + shown_row("eth0.cfg", {}) +
      shown_row(R"(evil\x1b[2J\x07)", {}) + shown_row("newif", {}) +
      shown_row("nocounters", {}) + shown_row("zz_gate", {}));
  ASSERT_TRUE(gate.pass(FRAME_TIMEOUT));
  EXPECT_EQ(monitor->read_exact(fourth.size(), FRAME_TIMEOUT), fourth);
}

// A counter that cannot be read for one refresh, as a file that holds no
// number or a statistics directory that is away: the refresh that reads it
// again shows no change, never the two refreshes' traffic as one, and the
// one after shows one refresh's traffic again. rx_bytes grows by 64,000,
// 500 in the In column, at every refresh; each value is written while the
// monitor waits in a gate that sorts last.
IFPULSE_TEST(MonitorEndToEnd, CounterBackAfterAFailedReadShowsNoChange,
             "mountns") {
  IFPULSE_REQUIRE_FAKE_TREE();
  TempDir tree;
  const fs::path& root = tree.path();
  make_interface(root, "eth0", {});
  make_interface(root, "eth1", {});
  CounterGate gate(root, "zz_gate");
  const fs::path eth0_rx = root / "eth0/statistics/rx_bytes";
  const fs::path eth1_statistics = root / "eth1/statistics";
  const fs::path eth1_away = root / "eth1/away";
  const struct {
    const char* what;
    bool readable;  // by the refresh of this row
    std::uint32_t in_kbits;
  } refreshes[] = {
      {"the first refresh", true, 0},
      {"one refresh's traffic", true, 500},
      {"and the next", true, 500},
      {"unreadable", false, 0},
      {"read again", true, 0},
      {"one refresh's traffic again", true, 500},
      {"and the next", true, 500},
  };

  auto monitor = MonitorProcess::start(root);
  ASSERT_TRUE(monitor);
  gate.watch_reader(monitor->pid());
  // The first refresh reads every interface twice, once for its baseline.
  ASSERT_TRUE(gate.pass(FRAME_TIMEOUT));
  std::uint64_t rx_bytes = 0;
  for (std::size_t i = 0; i < std::size(refreshes); ++i) {
    SCOPED_TRACE(refreshes[i].what);
    ASSERT_TRUE(gate.hold(FRAME_TIMEOUT));
    // The counter of the next refresh: readable or not, it grows.
    rx_bytes += 64000;
    set_counters(root, "eth0", {0, rx_bytes, 0, 0});
    if (fs::exists(eth1_away)) fs::rename(eth1_away, eth1_statistics);
    set_counters(root, "eth1", {0, rx_bytes, 0, 0});
    if (i + 1 < std::size(refreshes) && !refreshes[i + 1].readable) {
      write_file(eth0_rx, "x\n");
      fs::rename(eth1_statistics, eth1_away);
    }
    ASSERT_TRUE(gate.release(FRAME_TIMEOUT));
    const RowValues row{
        refreshes[i].in_kbits, 0, refreshes[i].in_kbits, 0, 0, 0};
    const std::string frame =
        frame_of(shown_row("eth0", row) + shown_row("eth1", row) +
                 shown_row("zz_gate", {}));
    EXPECT_EQ(monitor->read_exact(frame.size(), FRAME_TIMEOUT), frame);
  }
}

// An empty directory still draws the cleared screen, header and separator,
// once per refresh.
IFPULSE_TEST(MonitorEndToEnd, EmptyDirectoryDrawsHeaderOnly, "mountns") {
  IFPULSE_REQUIRE_FAKE_TREE();
  TempDir tree;
  auto monitor = MonitorProcess::start(tree.path());
  ASSERT_TRUE(monitor);
  const std::string empty = frame_of("");
  EXPECT_EQ(monitor->read_exact(2 * empty.size(), FRAME_TIMEOUT),
            empty + empty);
}

// The monitor redraws once a second: over a few intervals, the frames come
// a second apart as the test sees them come, on CLOCK_MONOTONIC (the
// steady clock). Not a speed target: the bounds leave a loaded machine
// three quarters of a second each way per interval, what it adds to a
// refresh of two interfaces or takes from the test's wake-up at the first
// frame, and a refresh every half second or every two seconds still
// breaks them.
IFPULSE_TEST(MonitorEndToEnd, RedrawsOnceASecond, "mountns") {
  IFPULSE_REQUIRE_FAKE_TREE();
  using Clock = std::chrono::steady_clock;
  static_assert(Clock::is_steady);
  constexpr int INTERVALS = 3;
  constexpr milliseconds SECOND = PROMISED_REFRESH_INTERVAL;
  constexpr milliseconds SLACK(750);
  // Far longer than an interval, only a guard against a hang.
  constexpr milliseconds NEXT_FRAME_BOUND(10000);
  QuietTree quiet;
  Started started = quiet.start();
  ASSERT_TRUE(started.monitor);
  ASSERT_EQ(started.first_frame, quiet.frame);
  const auto first = Clock::now();
  for (int i = 0; i < INTERVALS; ++i) {
    ASSERT_EQ(started.monitor->read_exact(quiet.frame.size(), NEXT_FRAME_BOUND),
              quiet.frame)
        << "frame " << i + 2;
  }
  const auto span =
      std::chrono::duration_cast<milliseconds>(Clock::now() - first);
  EXPECT_GE(span, INTERVALS * (SECOND - SLACK))
      << INTERVALS << " intervals in " << span.count() << " ms";
  EXPECT_LE(span, INTERVALS * (SECOND + SLACK))
      << INTERVALS << " intervals in " << span.count() << " ms";
}

}  // namespace
}  // namespace ifpulse::testing
