#include "monitor/monitor.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/posix.h"
#include "monitor/rate_table.h"
#include "stats/interfaces.h"
#include "support/failing_allocations.h"
#include "support/fake_tree.h"
#include "support/files.h"
#include "support/interface_scan.h"
#include "support/table_model.h"
#include "support/temp_dir.h"

namespace ifpulse {
namespace {

using testing::make_interface;
using testing::scan_interfaces;
using testing::set_counters;
using testing::TempDir;

constexpr std::uint32_t MAX32 = 0xFFFFFFFFU;

class Refresh : public ::testing::Test {
 protected:
  void TearDown() override { release_interfaces(); }

  std::string refresh() {
    scan_interfaces(dir.root());
    std::string frame;
    sample_and_append_frame(frame, dir.root());
    return frame;
  }

  // The frame's start and its rows, as the tests' own model writes them.
  static std::string header() { return testing::frame_of(""); }

  static std::string row(std::string_view shown, const RowValues& v) {
    return testing::shown_row(shown, v);
  }

  TempDir dir;
};

// With no interfaces a frame is the clear sequence, header and separator.
TEST_F(Refresh, EmptyDirectoryShowsHeaderOnly) {
  EXPECT_EQ(refresh(), header());
}

// An entry without counters never shows the traffic of the interface above
// it: it shows zeros, on its first refresh and on every one after.
TEST_F(Refresh, UnreadableCountersShowNoChange) {
  make_interface(dir.path(), "eth0", {0, 0, 0, 0});
  testing::write_file(dir.path() / "eth0x", "not an interface\n");
  std::filesystem::create_directory(dir.path() / "eth0y");
  EXPECT_EQ(refresh(),
            header() + row("eth0", {}) + row("eth0x", {}) + row("eth0y", {}));
  set_counters(dir.path(), "eth0", {12800, 64000, 3, 10});
  EXPECT_EQ(refresh(), header() + row("eth0", {500, 100, 600, 10, 3, 13}) +
                           row("eth0x", {}) + row("eth0y", {}));
  set_counters(dir.path(), "eth0", {25600, 128000, 6, 20});
  EXPECT_EQ(refresh(), header() + row("eth0", {500, 100, 600, 10, 3, 13}) +
                           row("eth0x", {}) + row("eth0y", {}));
}

// A counter that cannot be read for a while shows no change meanwhile, nor
// on the refresh that reads it again, whatever it went through meanwhile,
// and counts from that value on, whether its open failed or only its read:
// a directory in its place opens but cannot be read, as sysfs gives EINVAL
// for the counters of a device being removed.
TEST_F(Refresh, CounterThatComesBack) {
  const std::filesystem::path rx = dir.path() / "eth0/statistics/rx_bytes";
  const struct {
    const char* what;
    void (*make_unreadable)(const std::filesystem::path& file);
  } cases[] = {
      {"file removed",
       [](const std::filesystem::path& file) {
         std::filesystem::remove(file);
       }},
      {"a directory in its place",
       [](const std::filesystem::path& file) {
         std::filesystem::remove(file);
         std::filesystem::create_directory(file);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    release_interfaces();
    make_interface(dir.path(), "eth0", {0, 1280, 0, 0});
    refresh();
    c.make_unreadable(rx);
    EXPECT_EQ(refresh(), header() + row("eth0", {}));
    EXPECT_EQ(refresh(), header() + row("eth0", {}));
    std::filesystem::remove(rx);
    testing::write_file(rx, "2560\n");
    EXPECT_EQ(refresh(), header() + row("eth0", {}));
    testing::write_file(rx, "3840\n");
    EXPECT_EQ(refresh(), header() + row("eth0", {10, 0, 10, 0, 0, 0}));
  }
}

// A counter file that was never readable has no baseline: when it appears,
// its first value shows no change, however large, and only what it counts
// after that shows.
TEST_F(Refresh, CounterThatAppearsLater) {
  make_interface(dir.path(), "eth0", {0, 0, 0, 0});
  std::filesystem::remove(dir.path() / "eth0/statistics/rx_packets");
  std::filesystem::remove(dir.path() / "eth0/statistics/rx_bytes");
  testing::write_file(dir.path() / "eth0/statistics/rx_bytes", "garbage\n");
  EXPECT_EQ(refresh(), header() + row("eth0", {}));
  EXPECT_EQ(refresh(), header() + row("eth0", {}));

  set_counters(dir.path(), "eth0", {1280, 640'000'000, 10, 5'000'000});
  EXPECT_EQ(refresh(), header() + row("eth0", {0, 10, 10, 0, 10, 10}));
  set_counters(dir.path(), "eth0", {1280, 640'012'800, 10, 5'000'100});
  EXPECT_EQ(refresh(), header() + row("eth0", {100, 0, 100, 100, 0, 100}));
}

// Two interfaces that swap names between refreshes (directories renamed,
// as the kernel renames them) show no change, not each other's counters;
// from then on each name counts for the device it now stands for.
TEST_F(Refresh, SwappedNamesShowNoChange) {
  make_interface(dir.path(), "pa", {128'000, 256'000, 990, 2000});
  make_interface(dir.path(), "qa", {1280, 2560, 10, 20});
  refresh();
  EXPECT_EQ(refresh(), header() + row("pa", {}) + row("qa", {}));

  std::filesystem::rename(dir.path() / "pa", dir.path() / "tmpx");
  std::filesystem::rename(dir.path() / "qa", dir.path() / "pa");
  std::filesystem::rename(dir.path() / "tmpx", dir.path() / "qa");
  EXPECT_EQ(refresh(), header() + row("pa", {}) + row("qa", {}));

  set_counters(dir.path(), "pa", {1280 + 128, 2560 + 256, 11, 22});
  EXPECT_EQ(refresh(),
            header() + row("pa", {2, 1, 3, 2, 1, 3}) + row("qa", {}));
}

// A counter that went down shows the wrapped change once, then normal rates.
TEST_F(Refresh, ResetCounterWrapsForOneRefresh) {
  make_interface(dir.path(), "eth0", {0, 1128, 0, 5});
  refresh();
  set_counters(dir.path(), "eth0", {0, 128, 0, 0});
  EXPECT_EQ(refresh(), header() + row("eth0", {MAX32 - 7, 0, MAX32 - 7,
                                               MAX32 - 4, 0, MAX32 - 4}));
  set_counters(dir.path(), "eth0", {0, 256, 0, 1});
  EXPECT_EQ(refresh(), header() + row("eth0", {1, 0, 1, 1, 0, 1}));
}

// What a descriptor holds for reading now, without waiting; all that was
// written, once the write end is closed.
std::string drain(int fd) {
  std::string got;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
    got.append(buffer, static_cast<std::size_t>(n));
  return got;
}

// refresh_once hands the whole frame to the output descriptor.
TEST_F(Refresh, RefreshOnceWritesFrame) {
  make_interface(dir.path(), "lo", {});
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  refresh_once(dir.root(), fds[1]);
  ::close(fds[1]);
  const std::string got = drain(fds[0]);
  ::close(fds[0]);
  EXPECT_EQ(got, header() + row("lo", {}));
}

std::vector<std::string> names_of(const InterfaceEntry* list) {
  std::vector<std::string> names;
  for (; list != nullptr; list = list->next_entry.get())
    names.emplace_back(slot_name(list->name));
  return names;
}

// Memory that runs out at any one allocation of a refresh, or at one and
// every one after it. The refresh throws nothing and writes a whole frame
// or nothing; when nothing, the old list is still in place; when a frame,
// each row in it shows exactly the change since its entry last took a
// sample, or none for an entry new to the list, and one allocation that
// fails alone leaves out one row at most. Once memory is back, every row
// is there again.
TEST_F(Refresh, RefreshSurvivesMemoryRunningOut) {
  // A name too long for a string's inline buffer, so that showing it
  // allocates too.
  const std::vector<std::string> names = {"eth0", "lo",
                                          "name-longer-than-sixteen"};
  const auto counters_at = [](std::uint64_t step) {
    return CounterSet{1000 + step * 12800, 2000 + step * 64000, 30 + step * 3,
                      40 + step * 10};
  };
  std::uint64_t step = 0;
  for (const std::string& name : names)
    make_interface(dir.path(), name, counters_at(step));
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  const unique_fd output_read(fds[0]);
  const unique_fd output_write(fds[1]);
  refresh_once(dir.root(), output_write.get());
  drain(output_read.get());
  std::map<std::string, CounterSet> sampled;
  for (const std::string& name : names_of(interface_list.get()))
    sampled[name] = counters_at(step);

  const std::string root = dir.root();
  std::size_t fail_points = 0;
  for (const bool persist : {false, true}) {
    for (std::size_t first = 0;; ++first) {
      SCOPED_TRACE("allocation " + std::to_string(first) +
                   (persist ? " and on" : " alone"));
      ++step;
      for (const std::string& name : names)
        set_counters(dir.path(), name, counters_at(step));
      const InterfaceEntry* old_list = interface_list.get();
      const std::vector<std::string> old_names = names_of(old_list);
      {
        const testing::FailingAllocations failing(first, persist);
        refresh_once(root, output_write.get());
      }
      const std::size_t failed = testing::FailingAllocations::failed();
      const std::string output = drain(output_read.get());
      if (failed == 0) fail_points = std::max(fail_points, first);
      if (failed != 0 && output.empty()) {
        EXPECT_EQ(interface_list.get(), old_list);
        EXPECT_EQ(names_of(interface_list.get()), old_names);
        continue;
      }
      // A whole frame: every row it has, in list order, showing its change.
      std::size_t at = header().size();
      std::size_t rows_shown = 0;
      EXPECT_EQ(output.substr(0, at), header());
      for (const std::string& name : names_of(interface_list.get())) {
        const auto known = sampled.find(name);
        const bool carried = known != sampled.end() &&
                             std::find(old_names.begin(), old_names.end(),
                                       name) != old_names.end();
        const std::string expected = row(
            name, carried
                      ? testing::shown_change(known->second, counters_at(step))
                      : RowValues{});
        if (output.compare(at, expected.size(), expected) == 0) {
          at += expected.size();
          ++rows_shown;
        }
        sampled[name] = counters_at(step);
      }
      EXPECT_EQ(output.substr(at), "") << "not a row of the list as shown";
      // One allocation holds at most one entry or one name shown: a
      // listing that memory cut short is no listing at all.
      if (!persist) {
        EXPECT_GE(rows_shown + 1, names.size());
      }
      if (failed == 0) {
        EXPECT_EQ(names_of(interface_list.get()), names);
        break;
      }
    }
  }
  // The listing, the order, an entry for each name and the frame at least.
  EXPECT_GE(fail_points, 3 + names.size());

  // With memory back: every row, showing the change since its last sample,
  // or none for a name that an entry's failure made new again.
  ++step;
  for (const std::string& name : names)
    set_counters(dir.path(), name, counters_at(step));
  const std::vector<std::string> before = names_of(interface_list.get());
  refresh_once(dir.root(), output_write.get());
  std::string expected = header();
  for (const std::string& name : names) {
    const bool carried =
        std::find(before.begin(), before.end(), name) != before.end();
    expected += row(
        name, carried ? testing::shown_change(sampled[name], counters_at(step))
                      : RowValues{});
  }
  EXPECT_EQ(drain(output_read.get()), expected);
  ++step;
  for (const std::string& name : names)
    set_counters(dir.path(), name, counters_at(step));
  refresh_once(dir.root(), output_write.get());
  expected = header();
  for (const std::string& name : names)
    expected += row(name, {500, 100, 600, 10, 3, 13});
  EXPECT_EQ(drain(output_read.get()), expected);
}

// The room taken for a frame holds it whole: the widest values with names
// of every length up to the longest, plain or shown longer than they are,
// and exactly so for names of bytes that are each shown as four.
TEST_F(Refresh, FrameFitsItsBound) {
  const struct {
    const char* what;
    std::vector<std::string> names;
    bool tight;
  } cases[] = {
      {"plain and escaped names",
       {"a", std::string(12, 'b'), std::string(13, 'c'), std::string(255, 'd'),
        "\x1b[2Jx", "back\\slash"},
       false},
      {"names of escaped bytes only",
       {"\x01", std::string(3, '\x02'), std::string(4, '\xff'),
        std::string(255, '\xfe')},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    release_interfaces();
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directory(dir.path());
    for (const std::string& name : c.names)
      make_interface(dir.path(), name, {});
    refresh();
    const std::string frame = refresh();
    ASSERT_TRUE(interface_list);
    EXPECT_LE(frame.size(), frame_size_bound(interface_list.get()));
    // Values at their widest, 10 digits each, fill the row to the end,
    // after each name as the table shows it.
    std::string rows;
    for (const InterfaceEntry* e = interface_list.get(); e != nullptr;
         e = e->next_entry.get()) {
      append_row(rows, slot_name(e->name),
                 {MAX32, MAX32, MAX32, MAX32, MAX32, MAX32});
    }
    const std::size_t widest = header().size() + rows.size();
    EXPECT_LE(widest, frame_size_bound(interface_list.get()));
    if (c.tight) {
      EXPECT_EQ(widest, frame_size_bound(interface_list.get()));
    }
  }
}

// What a refresh returns: 0 once its frame is written whole, and otherwise
// the error that the frame's write failed with: ENOSPC on a full device,
// EPIPE once the reader has gone (SIGPIPE ignored here).
TEST_F(Refresh, RefreshOnceReturnsZeroOrTheWritesError) {
  make_interface(dir.path(), "eth0", {1, 2, 3, 4});
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  unique_fd reader(ends[0]);
  const unique_fd writer(ends[1]);
  EXPECT_EQ(refresh_once(dir.root(), writer.get()), 0);
  char byte = 0;
  EXPECT_EQ(::read(reader.get(), &byte, 1), 1) << "no frame was written";
  const unique_fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.valid());
  EXPECT_EQ(refresh_once(dir.root(), full.get()), ENOSPC);
  reader.reset();
  EXPECT_EQ(refresh_once(dir.root(), writer.get()), EPIPE);
  ::sigaction(SIGPIPE, &previous, nullptr);
}

}  // namespace
}  // namespace ifpulse
