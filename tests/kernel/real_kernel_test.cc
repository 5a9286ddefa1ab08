// The real binary on real interfaces: veth pairs in a private network
// namespace, with a sysfs of its own, where the only traffic is the frames
// that the test sends itself.

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "monitor/rate_table.h"
#include "monitor/signals.h"
#include "support/e2e/monitor_process.h"
#include "support/e2e/sanitizer_report.h"
#include "support/kernel/monitor_inside.h"
#include "support/kernel/net_namespace.h"
#include "support/kernel/refresh_watch.h"
#include "support/skip.h"
#include "support/table_frames.h"
#include "support/table_model.h"
#include "support/test_labels.h"
#include "support/tracer.h"
#include "support/wait_status.h"

namespace ifpulse::testing {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr milliseconds FRAME_TIMEOUT(5000);
// A refresh of thousands of interfaces, under the sanitizers, on a busy
// machine: far more than it ever takes, far less than a hung test.
constexpr milliseconds LARGE_FRAME_TIMEOUT(60000);

// Ends the monitor with SIGTERM and checks that it went in order: the exit
// line last, status 0, no sanitizer report.
void expect_orderly_end(MonitorProcess& monitor,
                        const std::filesystem::path& error_log) {
  monitor.send_signal(SIGTERM);
  const std::string rest = monitor.read_to_eof(LARGE_FRAME_TIMEOUT);
  Transcript transcript;
  EXPECT_TRUE(parse_output(rest, transcript));
  EXPECT_TRUE(transcript.ends_with_exit_line);
  EXPECT_TRUE(exited_zero(monitor.wait_exit(FRAME_TIMEOUT)));
  EXPECT_TRUE(no_sanitizer_report(error_log));
}

// Every row of the frame after an injection equals the kernel's own count
// over the same span, read from /proc/net/dev, and the refresh after it
// shows zeros: the monitor neither loses nor invents a frame or a byte.
IFPULSE_TEST(RealKernel, RowsEqualTheKernelsOwnCounts, "mountns,netns") {
  IFPULSE_REQUIRE_NET_NAMESPACES();
  IFPULSE_REQUIRE_NO_REASON(tracing_forbidden_reason());
  auto ns = NetNamespace::create();
  ASSERT_TRUE(ns);
  ASSERT_TRUE(
      ns->ip_batch("link set lo up\n"
                   "link add name va address 02:00:00:00:00:0a type veth"
                   " peer name vb address 02:00:00:00:00:0b\n"
                   "link set va up\n"
                   "link set vb up\n"));
  const std::vector<std::string> names = {"lo", "va", "vb"};
  ASSERT_EQ(ns->interface_names(), names);

  MonitorInside inside(*ns);
  auto& monitor = inside.monitor;
  ASSERT_TRUE(monitor);
  std::vector<TableRow> frame;
  ASSERT_TRUE(inside.read_frame(names, frame, FRAME_TIMEOUT));
  EXPECT_EQ(names_of(frame), names);

  const struct {
    const char* from;
    const char* to;
    int count;
    std::size_t length;
  } cases[] = {
      {"va", "vb", 1, 60},       // the smallest frame: no kbit/s at all
      {"vb", "va", 333, 777},    // a byte count that the shift cuts
      {"va", "vb", 1000, 1514},  // full-size frames, a thousand at once
      {"vb", "va", 129, 128},    // 16512 bytes: the shift exactly
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " frames of " +
                 std::to_string(c.length) + " bytes from " + c.from);
    const unsigned char from_mac = std::string(c.from) == "va" ? 0x0a : 0x0b;
    const unsigned char to_mac = from_mac == 0x0a ? 0x0b : 0x0a;
    // Held between two refreshes, with the signal acting once it goes on:
    // everything from one snapshot to the other falls in one span.
    std::map<std::string, CounterSet> before;
    std::map<std::string, CounterSet> after;
    ASSERT_TRUE(inside.while_paused(names, FRAME_TIMEOUT, [&] {
      before = ns->proc_net_dev();
      ASSERT_TRUE(ns->inject(c.from, ethernet_frame(from_mac, to_mac, c.length),
                             c.count));
      after = ns->proc_net_dev();
      monitor->send_signal(SIGUSR1);
    }));
    ASSERT_FALSE(::testing::Test::HasFatalFailure());

    // The kernel saw what was sent, and nothing else moved.
    const std::uint64_t bytes = static_cast<std::uint64_t>(c.count) * c.length;
    EXPECT_EQ(after[c.from].tx_packets - before[c.from].tx_packets,
              static_cast<std::uint64_t>(c.count));
    EXPECT_EQ(after[c.from].tx_bytes - before[c.from].tx_bytes, bytes);
    EXPECT_EQ(after[c.to].rx_bytes - before[c.to].rx_bytes, bytes);
    EXPECT_EQ(after["lo"], before["lo"]);

    ASSERT_TRUE(inside.read_frame(names, frame, FRAME_TIMEOUT));
    ASSERT_EQ(names_of(frame), names);
    for (const TableRow& row : frame) {
      const TableRow expected{row.name,
                              shown_change(before[row.name], after[row.name])};
      EXPECT_EQ(row_text(row), row_text(expected));
    }

    monitor->send_signal(SIGUSR1);
    ASSERT_TRUE(inside.read_frame(names, frame, FRAME_TIMEOUT));
    EXPECT_TRUE(shows_no_change(frame));
    EXPECT_EQ(ns->proc_net_dev(), after);
  }
  expect_orderly_end(*monitor, inside.error_log);
}

// 2,000 veth pairs: all 4,001 interfaces in every frame, whole, in byte
// order (capitals, then lo, then small letters; v10 before v2).
IFPULSE_TEST(RealKernel, ListsThousandsOfInterfacesInByteOrder,
             "mountns,netns") {
  IFPULSE_REQUIRE_NET_NAMESPACES();
  auto ns = NetNamespace::create();
  ASSERT_TRUE(ns);
  std::string commands;
  for (int i = 0; i < 2000; ++i) {
    commands += "link add name v" + std::to_string(i) +
                " type veth peer name V" + std::to_string(i) + "\n";
  }
  ASSERT_TRUE(ns->ip_batch(commands));
  const std::vector<std::string> names = ns->interface_names();
  ASSERT_EQ(names.size(), 4001U);

  MonitorInside inside(*ns);
  auto& monitor = inside.monitor;
  ASSERT_TRUE(monitor);
  // The first refresh, one brought forward by a signal, one at its pace.
  for (int refresh = 0; refresh < 3; ++refresh) {
    SCOPED_TRACE("refresh " + std::to_string(refresh + 1));
    if (refresh == 1) monitor->send_signal(SIGUSR1);
    std::vector<TableRow> frame;
    ASSERT_TRUE(inside.read_frame(names, frame, LARGE_FRAME_TIMEOUT));
    EXPECT_EQ(names_of(frame), names);
    // Down and without addresses, nothing moves on them.
    EXPECT_TRUE(shows_no_change(frame));
  }
  expect_orderly_end(*monitor, inside.error_log);
}

// Collects the monitor's output on a thread, so that the test can act while
// frames keep coming.
class OutputCollector {
 public:
  explicit OutputCollector(MonitorProcess& monitor)
      : reader_([this, &monitor] {
          while (!stop_) {
            const auto got = monitor.read_available(milliseconds(50));
            if (!got) break;
            if (got->empty()) continue;
            const std::lock_guard lock(mutex_);
            text_ += *got;
            arrived_.notify_all();
          }
        }) {}
  OutputCollector(const OutputCollector&) = delete;
  OutputCollector& operator=(const OutputCollector&) = delete;
  ~OutputCollector() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }

  // Everything, once the output has closed.
  std::string all() {
    if (reader_.joinable()) reader_.join();
    return text_;
  }

  std::string text() {
    const std::lock_guard lock(mutex_);
    return text_;
  }

  // Waits until at least `size` bytes have come, or `timeout` passes.
  bool wait_for_size(std::size_t size, milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, timeout,
                             [&] { return text_.size() >= size; });
  }

  // Waits until what has come satisfies `done`, or `timeout` passes.
  bool wait_for_text(const std::function<bool(const std::string&)>& done,
                     milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return done(text_); });
  }

 private:
  std::atomic<bool> stop_ = false;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::string text_;
  std::thread reader_;
};

// `count` veth pairs named `prefix` and a number (the peer with a "p" after
// it), both ends in `group`, which deletes them all in one go.
std::string add_pairs(const std::string& prefix, int count, int group = 0) {
  std::string commands;
  for (int k = 0; k < count; ++k) {
    const std::string name = prefix + std::to_string(k);
    const std::string in_group = " group " + std::to_string(group);
    commands.append("link add name ").append(name).append(in_group);
    commands.append(" type veth peer name ").append(name).append("p");
    commands.append(in_group).append("\n");
  }
  return commands;
}

std::string delete_group(int group) {
  return "link delete group " + std::to_string(group) + "\n";
}

// Veth pairs made and deleted as fast as ip allows, with refreshes forced
// in the middle: every frame stays whole, the first frame that begins after
// the churn lists exactly what is left, and SIGTERM still ends it in order.
IFPULSE_TEST(RealKernel, SurvivesChurnAndThenListsWhatExists, "mountns,netns") {
  IFPULSE_REQUIRE_NET_NAMESPACES();
  auto ns = NetNamespace::create();
  ASSERT_TRUE(ns);
  constexpr int STEADY = 4;
  ASSERT_TRUE(ns->ip_batch("link set lo up\n" + add_pairs("s", STEADY)));

  MonitorInside inside(*ns);
  auto& monitor = inside.monitor;
  ASSERT_TRUE(monitor);
  OutputCollector output(*monitor);
  ASSERT_TRUE(output.wait_for_size(frame_size(1 + 2 * STEADY), FRAME_TIMEOUT));

  // Each batch makes a generation of pairs, in a group of its own, and
  // deletes the generation before, while refreshes are forced all along.
  // Group 0 holds lo and the steady pairs and is never deleted.
  constexpr int CHURNED = 8;
  constexpr int FIRST_GROUP = 10;
  constexpr int MIN_BATCHES = 6;
  constexpr std::uint64_t MIN_REFRESHES = 10;
  int group = FIRST_GROUP;
  {
    std::atomic<bool> churning = true;
    std::thread prodder([&] {
      while (churning) {
        monitor->send_signal(SIGUSR1);
        // Not a wait for anything: the pace of the forced refreshes, many
        // to a batch yet never all the monitor does.
        std::this_thread::sleep_for(milliseconds(25));
      }
    });
    // The churn goes on for a while, and however slow ip and the monitor
    // are on a loaded machine, for enough batches and forced refreshes to
    // mix them: the time is only its length, never a wait for anything.
    const auto churn_start = Clock::now();
    const auto churned_enough = [&] {
      const std::optional<std::uint64_t> begun = inside.refreshes.begun();
      return Clock::now() - churn_start >= milliseconds(5000) &&
             group - FIRST_GROUP >= MIN_BATCHES && begun &&
             *begun >= MIN_REFRESHES;
    };
    while (!churned_enough()) {
      ++group;
      EXPECT_TRUE(ns->ip_batch(
          add_pairs("c" + std::to_string(group) + "x", CHURNED, group) +
          (group > FIRST_GROUP + 1 ? delete_group(group - 1) : "")));
      if (monitor->wait_exit(milliseconds(0)))
        ADD_FAILURE() << "the monitor died";
      if (::testing::Test::HasFailure()) break;
    }
    churning = false;
    prodder.join();
  }
  ASSERT_FALSE(::testing::Test::HasFailure());
  const int batches = group - FIRST_GROUP;
  EXPECT_GT(batches, 5);

  // One last batch, while refreshes may be under way. Those begun by its
  // end are counted; the one after them is the first whose listing comes
  // after the batch, and it must list exactly what is left.
  constexpr int LEFT = 3;
  ++group;
  ASSERT_TRUE(
      ns->ip_batch(add_pairs("f" + std::to_string(group) + "x", LEFT, group) +
                   delete_group(group - 1)));
  const std::optional<std::uint64_t> begun = inside.refreshes.begun();
  ASSERT_TRUE(begun);
  monitor->send_signal(SIGUSR1);
  std::size_t next_start = std::string::npos;
  ASSERT_TRUE(output.wait_for_text(
      [&](const std::string& text) {
        std::size_t at = 0;
        for (std::uint64_t frame = 0; frame <= *begun; ++frame, ++at)
          if ((at = text.find(CLEAR_BYTES, at)) == std::string::npos)
            return false;
        next_start = at - 1;
        return true;
      },
      FRAME_TIMEOUT))
      << "waited " << FRAME_TIMEOUT.count() << " ms for frame " << *begun + 1
      << " to begin";

  // Listed only now: an open of the directory by the test would have
  // blurred the count of the monitor's own.
  const std::vector<std::string> remaining = ns->interface_names();
  ASSERT_EQ(remaining.size(), 1U + 2 * (STEADY + LEFT));
  const std::size_t next_size = frame_size(remaining.size());
  ASSERT_TRUE(output.wait_for_size(next_start + next_size, FRAME_TIMEOUT));
  Transcript next;
  ASSERT_TRUE(parse_output(output.text().substr(next_start, next_size), next));
  ASSERT_EQ(next.frames.size(), 1U);
  EXPECT_EQ(names_of(next.frames[0]), remaining);

  monitor->send_signal(SIGTERM);
  EXPECT_TRUE(exited_zero(monitor->wait_exit(LARGE_FRAME_TIMEOUT)));
  Transcript transcript;
  EXPECT_TRUE(parse_output(output.all(), transcript));
  EXPECT_TRUE(transcript.ends_with_exit_line);
  EXPECT_GE(transcript.frames.size(), 10U);
  // Whatever came and went, what stayed was in every frame, in order.
  for (const auto& frame : transcript.frames) {
    const std::vector<std::string> names = names_of(frame);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    for (const char* name : {"lo", "s0", "s0p", "s3", "s3p"})
      EXPECT_TRUE(std::binary_search(names.begin(), names.end(), name)) << name;
  }
  EXPECT_TRUE(no_sanitizer_report(inside.error_log));
}

}  // namespace
}  // namespace ifpulse::testing
