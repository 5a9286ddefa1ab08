// Names that change hands on a real kernel: veth pairs in a private network
// namespace, idle once they have counted some frames, that swap names or are
// deleted and made again under the same names between two refreshes. The
// monitor must show no traffic for them, and then count the new devices'.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "monitor/signals.h"
#include "stats/counter_reader.h"
#include "support/e2e/sanitizer_report.h"
#include "support/kernel/monitor_inside.h"
#include "support/kernel/net_namespace.h"
#include "support/kernel/refresh_watch.h"
#include "support/skip.h"
#include "support/table_frames.h"
#include "support/test_labels.h"
#include "support/tracer.h"
#include "support/wait_status.h"

namespace ifpulse::testing {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds FRAME_TIMEOUT(5000);

// Two veth pairs, pa-pb and qa-qb, with fixed addresses whose last byte is
// given here, so that frames can be sent between the ends of a pair.
constexpr unsigned char PA = 0x0a;
constexpr unsigned char PB = 0x0b;
constexpr unsigned char QA = 0x1a;
constexpr unsigned char QB = 0x1b;

std::string add_pair(const char* a, unsigned char a_mac, const char* b,
                     unsigned char b_mac) {
  char line[160];
  std::snprintf(line, sizeof line,
                "link add name %s address 02:00:00:00:00:%02x type veth"
                " peer name %s address 02:00:00:00:00:%02x\n",
                a, a_mac, b, b_mac);
  return line;
}

std::string set_links(const char* state) {
  std::string commands;
  for (const char* name : {"pa", "pb", "qa", "qb"})
    commands.append("link set ").append(name).append(" ").append(state) += '\n';
  return commands;
}

// Sends frames of `length` bytes across each pair in turn, `counts[0]` from
// pa to pb and `counts[1]` from qa to qb, with the links up only meanwhile.
::testing::AssertionResult send_and_go_idle(const NetNamespace& ns,
                                            std::size_t length,
                                            const int (&counts)[2]) {
  if (auto up = ns.ip_batch(set_links("up")); !up) return up;
  if (auto sent = ns.inject("pa", ethernet_frame(PA, PB, length), counts[0]);
      !sent)
    return sent;
  if (auto sent = ns.inject("qa", ethernet_frame(QA, QB, length), counts[1]);
      !sent)
    return sent;
  return ns.ip_batch(set_links("down"));
}

std::optional<DeviceIdentity> device_of(const NetNamespace& ns,
                                        const std::string& name) {
  CounterSet ignored{};
  const CounterSetRead read =
      read_counter_set(name, ignored, ns.net_class_dir());
  EXPECT_EQ(read.fields, ALL_COUNTER_FIELDS) << name;
  return read.device;
}

// The kernel keeps a device's statistics directory, inode and all, across
// a rename, and gives a device made again under an old name a new one: what
// tells the monitor that a name now stands for another device.
IFPULSE_TEST(DeviceIdentity, KernelKeepsItAcrossRenamesNotAcrossRecreation,
             "mountns,netns") {
  IFPULSE_REQUIRE_NET_NAMESPACES();
  auto ns = NetNamespace::create();
  ASSERT_TRUE(ns);
  ASSERT_TRUE(ns->ip_batch(add_pair("pa", PA, "pb", PB) +
                           add_pair("qa", QA, "qb", QB)));
  const auto pa = device_of(*ns, "pa");
  const auto qa = device_of(*ns, "qa");
  ASSERT_TRUE(pa && qa);
  EXPECT_NE(*pa, *qa);
  EXPECT_EQ(device_of(*ns, "pa"), pa);

  ASSERT_TRUE(ns->ip_batch(
      "link set pa name tmpx\nlink set qa name pa\nlink set tmpx name qa\n"));
  EXPECT_EQ(device_of(*ns, "pa"), qa);
  EXPECT_EQ(device_of(*ns, "qa"), pa);

  ASSERT_TRUE(ns->ip_batch("link delete pa\n" + add_pair("pa", PA, "qb", QB)));
  const auto again = device_of(*ns, "pa");
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *pa);
  EXPECT_NE(*again, *qa);
}

// Idle interfaces that swap names, then are deleted and made again under
// the same names (one with more traffic than the old device had, one with
// none), between two refreshes of the real binary: those refreshes show no
// change at all, where the name's old baseline would show the other
// device's counters or a wrapped fall. Traffic on the new devices then
// shows exactly as the kernel counted it.
IFPULSE_TEST(DeviceIdentity, NamesChangingHandsShowNoTraffic, "mountns,netns") {
  IFPULSE_REQUIRE_NET_NAMESPACES();
  IFPULSE_REQUIRE_NO_REASON(tracing_forbidden_reason());
  auto ns = NetNamespace::create();
  ASSERT_TRUE(ns);
  ASSERT_TRUE(ns->ip_batch("link set lo up\n" + add_pair("pa", PA, "pb", PB) +
                           add_pair("qa", QA, "qb", QB)));
  ASSERT_TRUE(send_and_go_idle(*ns, 60, {990, 10}));
  const std::vector<std::string> names = {"lo", "pa", "pb", "qa", "qb"};
  ASSERT_EQ(ns->interface_names(), names);

  // Each change below is made with the monitor held between two
  // refreshes; its own next refresh then shows the change whole.
  MonitorInside inside(*ns);
  auto& monitor = inside.monitor;
  ASSERT_TRUE(monitor);
  std::vector<TableRow> frame;
  ASSERT_TRUE(inside.read_frame(names, frame, FRAME_TIMEOUT));

  {
    SCOPED_TRACE("names swapped");
    ASSERT_TRUE(inside.while_paused(names, FRAME_TIMEOUT, [&] {
      const auto before = ns->proc_net_dev();
      ASSERT_TRUE(
          ns->ip_batch("link set pa name tmpx\n"
                       "link set qa name pa\n"
                       "link set tmpx name qa\n"));
      const auto after = ns->proc_net_dev();
      // Under each name the kernel now shows the other device's counters.
      ASSERT_NE(after.at("pa"), before.at("pa"));
      ASSERT_EQ(after.at("pa"), before.at("qa"));
    }));
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_TRUE(inside.read_frame(names, frame, FRAME_TIMEOUT));
    EXPECT_TRUE(shows_no_change(frame));
  }

  {
    SCOPED_TRACE("deleted and made again");
    ASSERT_TRUE(inside.while_paused(names, FRAME_TIMEOUT, [&] {
      const auto before = ns->proc_net_dev();
      ASSERT_TRUE(ns->ip_batch("link delete pa\nlink delete qa\n" +
                               add_pair("pa", PA, "pb", PB) +
                               add_pair("qa", QA, "qb", QB)));
      ASSERT_TRUE(send_and_go_idle(*ns, 100, {2000, 0}));
      const auto after = ns->proc_net_dev();
      // pa's counters went up, qa's down to 0.
      ASSERT_GT(after.at("pa").tx_packets, before.at("pa").tx_packets);
      ASSERT_LT(after.at("qa").tx_packets, before.at("qa").tx_packets);
    }));
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_TRUE(inside.read_frame(names, frame, FRAME_TIMEOUT));
    EXPECT_TRUE(shows_no_change(frame));
  }

  {
    SCOPED_TRACE("traffic on the new devices");
    std::map<std::string, CounterSet> before;
    std::map<std::string, CounterSet> after;
    ASSERT_TRUE(inside.while_paused(names, FRAME_TIMEOUT, [&] {
      before = ns->proc_net_dev();
      ASSERT_TRUE(send_and_go_idle(*ns, 1000, {7, 129}));
      after = ns->proc_net_dev();
    }));
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_TRUE(inside.read_frame(names, frame, FRAME_TIMEOUT));
    for (const TableRow& row : frame) {
      EXPECT_EQ(row_text(row),
                row_text({row.name, shown_change(before.at(row.name),
                                                 after.at(row.name))}));
    }
    EXPECT_NE(row_text(frame[1]), row_text({"pa", {}}));
  }

  // Idle again: the refresh after shows nothing, then an orderly end.
  monitor->send_signal(SIGUSR1);
  ASSERT_TRUE(inside.read_frame(names, frame, FRAME_TIMEOUT));
  EXPECT_TRUE(shows_no_change(frame));
  monitor->send_signal(SIGTERM);
  Transcript rest;
  EXPECT_TRUE(parse_output(monitor->read_to_eof(FRAME_TIMEOUT), rest));
  EXPECT_TRUE(rest.ends_with_exit_line);
  for (const auto& later : rest.frames) EXPECT_TRUE(shows_no_change(later));
  EXPECT_TRUE(exited_zero(monitor->wait_exit(FRAME_TIMEOUT)));
  EXPECT_TRUE(no_sanitizer_report(inside.error_log));
}

}  // namespace
}  // namespace ifpulse::testing
