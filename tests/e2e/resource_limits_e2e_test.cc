// The real binary, on a fake /sys/class/net, under limits that the process
// itself is held to: an address space that the running monitor's own size
// just fits, and a descriptor table with one descriptor free beyond the
// standard three. Under the first it must neither die nor say anything, but
// draw whole frames or nothing, and whole frames again once memory allows;
// under the second it must still show true counts, for the device that a
// name stands for now.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "base/posix.h"
#include "monitor/rate_table.h"
#include "support/e2e/first_frame.h"
#include "support/e2e/frozen_monitor.h"
#include "support/e2e/monitor_process.h"
#include "support/e2e/one_free_descriptor.h"
#include "support/end_bound.h"
#include "support/fake_tree.h"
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
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Generous bounds for a loaded machine; waits end at their event.
constexpr milliseconds EVENT_BOUND(20000);

// True while the monitor sleeps in its pause: before a stop, with its stop
// timer made, as here, the one place it calls pselect (the guarded writes,
// base/stop.h, and the last words' waits where poll is refused call it
// too).
bool pausing(pid_t pid) { return blocked_in(pid, SYS_pselect6); }

// Collects the monitor's output until `done` holds, reading all the while
// so that no write of the monitor's waits on the test; false, having failed
// the test with `what`, when that takes longer than the bound.
template <typename Done>
bool collect_until(MonitorProcess& monitor, std::string& output, Done done,
                   const char* what) {
  const auto deadline = Clock::now() + EVENT_BOUND;
  while (!done()) {
    if (Clock::now() > deadline) {
      ADD_FAILURE() << "waited " << EVENT_BOUND.count() << " ms for " << what;
      return false;
    }
    const std::optional<std::string> got =
        monitor.read_available(milliseconds(5));
    if (!got) {
      ADD_FAILURE() << "the output closed while waiting for " << what;
      return false;
    }
    output += *got;
  }
  while (monitor.output_pending())
    output += monitor.read_available({}).value_or("");
  return true;
}

// Waits for the monitor to sleep in its pause and returns what it wrote
// meanwhile. A signal sent then cuts the pause short, where one sent as a
// refresh ends would come with that refresh and leave the pause whole.
std::string wait_for_pause(MonitorProcess& monitor) {
  std::string output;
  collect_until(
      monitor, output, [&] { return pausing(monitor.pid()); },
      "the monitor to pause");
  return output;
}

// Cuts the monitor's pause short with SIGUSR1 and returns all it wrote until
// it pauses again having slept since: it has then finished a refresh that
// began after this was called, whether that refresh wrote anything or not.
std::string next_refresh(MonitorProcess& monitor) {
  std::string output = wait_for_pause(monitor);
  const pid_t pid = monitor.pid();
  const auto slept = status_field(pid, "voluntary_ctxt_switches");
  monitor.send_signal(SIGUSR1);
  collect_until(
      monitor, output,
      [&] {
        return status_field(pid, "voluntary_ctxt_switches") > slept &&
               pausing(pid);
      },
      "a refresh and the pause after it");
  return output;
}

// Whether `output` is a run of whole frames, each holding rows of `rows`
// only and in their order, any of them left out; the frames go to
// `frames`.
bool whole_frames(const std::string& output,
                  const std::vector<std::string>& rows,
                  std::vector<std::string>& frames) {
  const std::string header = frame_of("");
  std::size_t at = 0;
  while (at < output.size()) {
    if (output.compare(at, header.size(), header) != 0) return false;
    const std::size_t start = at;
    at += header.size();
    for (const std::string& r : rows) {
      if (output.compare(at, r.size(), r) == 0) at += r.size();
    }
    if (at < output.size() && !output.substr(at).starts_with(CLEAR_BYTES))
      return false;
    frames.push_back(output.substr(start, at - start));
  }
  return true;
}

// 3,000 entries more than the address space fits, where 1,000 fit: the
// monitor lives on, silent, drawing whole frames or nothing, and draws
// every row again once memory allows, whether the entries go or the limit
// is raised; SIGTERM still ends it in order. The limit comes from the
// monitor's own peak size.
IFPULSE_TEST(MemoryLimit, SurvivesListingsThatDoNotFit,
             "address_limit,mountns,proc_view") {
  IFPULSE_REQUIRE_FAKE_TREE();
  enum class Relief { ENTRIES_REMOVED, LIMIT_RAISED };
  for (const Relief relief : {Relief::ENTRIES_REMOVED, Relief::LIMIT_RAISED}) {
    SCOPED_TRACE(relief == Relief::ENTRIES_REMOVED ? "entries removed"
                                                   : "limit raised");
    TempDir tree;
    TempDir logs;
    const fs::path error_log = logs.path() / "stderr";
    const std::vector<std::string> kept =
        make_plain_entries(tree.path(), 1000, "if");
    std::vector<std::string> all_rows;
    std::transform(kept.begin(), kept.end(), std::back_inserter(all_rows),
                   [](const std::string& name) { return shown_row(name); });
    std::string kept_frame = frame_of("");
    for (const std::string& r : all_rows) kept_frame += r;

    Started started = start_reading_first_frame(tree.path(), kept_frame.size(),
                                                nullptr, error_log);
    ASSERT_TRUE(started.monitor);
    ASSERT_EQ(started.first_frame, kept_frame);
    auto& monitor = started.monitor;
    // A few refreshes more, so that its allocator has settled at its size.
    for (int i = 0; i < 3; ++i)
      ASSERT_EQ(next_refresh(*monitor), kept_frame) << "refresh " << i;

    const auto peak_kib = static_cast<long long>(
        status_field(monitor->pid(), "VmPeak").value_or(0));
    ASSERT_GT(peak_kib, 0);
    // Far less than 3,000 more entries take: their names alone take 750 KiB.
    const long long margin_kib = 256;
    rlimit limit{static_cast<rlim_t>((peak_kib + margin_kib) * 1024),
                 RLIM_INFINITY};
    ASSERT_EQ(::prlimit(monitor->pid(), RLIMIT_AS, &limit, nullptr), 0)
        << std::strerror(errno);

    const std::vector<std::string> added =
        make_plain_entries(tree.path(), 3000, "xf");
    std::transform(added.begin(), added.end(), std::back_inserter(all_rows),
                   [](const std::string& name) { return shown_row(name); });
    std::string full_frame = frame_of("");
    for (const std::string& r : all_rows) full_frame += r;

    // The second of these lists all 4,000 entries, and so does every one
    // after it.
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE("refresh " + std::to_string(i) + " under the limit");
      const std::string output = next_refresh(*monitor);
      std::vector<std::string> frames;
      EXPECT_TRUE(whole_frames(output, all_rows, frames))
          << output.size() << " bytes, not whole frames";
      if (i >= 1) {
        for (const std::string& frame : frames)
          EXPECT_NE(frame, full_frame) << "the limit left room for every row";
      }
      ASSERT_NE(process_state(monitor->pid()), 'Z');
    }

    std::string relieved_frame = full_frame;
    if (relief == Relief::ENTRIES_REMOVED) {
      for (const std::string& name : added) fs::remove(tree.path() / name);
      relieved_frame = kept_frame;
    } else {
      limit.rlim_cur = RLIM_INFINITY;
      ASSERT_EQ(::prlimit(monitor->pid(), RLIMIT_AS, &limit, nullptr), 0)
          << std::strerror(errno);
    }
    // The first refresh that lists what now fits draws every row of it.
    std::string last;
    for (int i = 0; i < 3 && last != relieved_frame; ++i) {
      const std::string output = next_refresh(*monitor);
      std::vector<std::string> frames;
      EXPECT_TRUE(whole_frames(output, all_rows, frames));
      if (!frames.empty()) last = frames.back();
    }
    EXPECT_EQ(last, relieved_frame);
    EXPECT_EQ(next_refresh(*monitor), relieved_frame);

    monitor->send_signal(SIGTERM);
    EXPECT_EQ(monitor->read_to_eof(END_BOUND), PROMISED_EXIT_LINE);
    EXPECT_TRUE(exited_zero(monitor->wait_exit(END_BOUND)));
    std::error_code error;
    EXPECT_EQ(fs::file_size(error_log, error), 0U)
        << std::ifstream(error_log).rdbuf();
  }
}

// Traffic shows its true size with one descriptor free as with many, read
// from the device that each name stands for now: a name that has come to
// stand for another device shows no change, then that device's own.
IFPULSE_TEST(DescriptorLimit, OneFreeDescriptorShowsTrueCounts,
             "mountns,proc_view") {
  IFPULSE_REQUIRE_FAKE_TREE();
  const struct {
    const char* what;
    void (*before_exec)();
    const char* open_files;
  } cases[] = {
      {"descriptors to spare", nullptr, nullptr},
      {"one descriptor free", leave_one_free_descriptor,
       "Max open files            4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tree;
    const TempDir retired;
    make_interface(tree.path(), "eth0", {1000, 2000, 10, 20});
    make_interface(tree.path(), "pa", {5000, 6000, 50, 60});
    const std::string first = frame_of(shown_row("eth0") + shown_row("pa"));
    Started started =
        start_reading_first_frame(tree.path(), first.size(), c.before_exec);
    ASSERT_TRUE(started.monitor);
    ASSERT_EQ(started.first_frame, first);
    auto& monitor = started.monitor;
    if (c.open_files != nullptr) {
      EXPECT_NE(proc_file(monitor->pid(), "limits").find(c.open_files),
                std::string::npos);
    }

    EXPECT_EQ(wait_for_pause(*monitor), "");
    {
      const FrozenMonitor frozen(*monitor);
      set_counters(tree.path(), "eth0", {1000 + 12800, 2000 + 64000, 13, 30});
      // Another device under the name: a directory of its own, made while
      // the old one still holds its inode.
      fs::rename(tree.path() / "pa", retired.path() / "pa");
      make_interface(tree.path(), "pa", {900'000, 900'000, 900, 900});
    }
    monitor->send_signal(SIGUSR1);
    const std::string second = frame_of(
        shown_row("eth0", {500, 100, 600, 10, 3, 13}) + shown_row("pa"));
    EXPECT_EQ(monitor->read_exact(second.size(), EVENT_BOUND), second);

    EXPECT_EQ(wait_for_pause(*monitor), "");
    {
      const FrozenMonitor frozen(*monitor);
      set_counters(tree.path(), "pa",
                   {900'000 + 1280, 900'000 + 2560, 900 + 1, 900 + 2});
    }
    monitor->send_signal(SIGUSR1);
    const std::string third =
        frame_of(shown_row("eth0") + shown_row("pa", {20, 10, 30, 2, 1, 3}));
    EXPECT_EQ(monitor->read_exact(third.size(), EVENT_BOUND), third);

    monitor->send_signal(SIGTERM);
    EXPECT_EQ(monitor->read_to_eof(END_BOUND), PROMISED_EXIT_LINE);
    EXPECT_TRUE(exited_zero(monitor->wait_exit(END_BOUND)));
  }
}

// A name that changes hands while its counters are being read: the rest of
// the set still comes from the device whose statistics directory was
// opened, whether the files are opened beside it or, with one descriptor
// free, through the working directory. The read is held on a FIFO in
// place of tx_bytes while the name goes to another device.
IFPULSE_TEST(DescriptorLimit, ReadsTheDeviceItOpened, "mountns,proc_view") {
  IFPULSE_REQUIRE_FAKE_TREE();
  const struct {
    const char* what;
    void (*before_exec)();
  } cases[] = {
      {"descriptors to spare", nullptr},
      {"one descriptor free", leave_one_free_descriptor},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tree;
    const TempDir retired;
    make_interface(tree.path(), "pa", {5000, 6000, 50, 60});
    const std::string first = frame_of(shown_row("pa"));
    Started started =
        start_reading_first_frame(tree.path(), first.size(), c.before_exec);
    ASSERT_TRUE(started.monitor);
    ASSERT_EQ(started.first_frame, first);
    auto& monitor = started.monitor;

    EXPECT_EQ(wait_for_pause(*monitor), "");
    {
      const FrozenMonitor frozen(*monitor);
      set_counters(tree.path(), "pa", {0, 6000 + 64000, 50 + 3, 60 + 10});
      const fs::path tx = tree.path() / "pa/statistics/tx_bytes";
      fs::remove(tx);
      ASSERT_EQ(::mkfifo(tx.c_str(), 0600), 0) << std::strerror(errno);
    }
    monitor->send_signal(SIGUSR1);
    // A writer may open the FIFO without waiting only once its reader, the
    // monitor, waits in its own open; it then waits in its read for what
    // the test writes.
    const fs::path fifo_path = tree.path() / "pa/statistics/tx_bytes";
    unique_fd fifo;
    std::string output;
    ASSERT_TRUE(collect_until(
        *monitor, output,
        [&] {
          fifo.reset(
              ::open(fifo_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
          return fifo.valid();
        },
        "the monitor to open the FIFO"));
    fs::rename(tree.path() / "pa", retired.path() / "pa");
    make_interface(tree.path(), "pa", {900'000, 900'000, 900, 900});
    if (c.before_exec != nullptr) {
      // Short of descriptors, it reads through its working directory,
      // which is the directory it opened, wherever that has gone.
      struct stat cwd {};
      struct stat opened {};
      const std::string cwd_link =
          "/proc/" + std::to_string(monitor->pid()) + "/cwd";
      ASSERT_EQ(::stat(cwd_link.c_str(), &cwd), 0) << std::strerror(errno);
      ASSERT_EQ(::stat((retired.path() / "pa/statistics").c_str(), &opened), 0);
      EXPECT_EQ(cwd.st_ino, opened.st_ino);
      EXPECT_EQ(cwd.st_dev, opened.st_dev);
    }
    const std::string tx = std::to_string(5000 + 12800) + "\n";
    ASSERT_EQ(::write(fifo.get(), tx.data(), tx.size()),
              static_cast<ssize_t>(tx.size()));
    fifo.reset();
    const std::string second =
        frame_of(shown_row("pa", {500, 100, 600, 10, 3, 13}));
    output += monitor->read_exact(second.size() - output.size(), EVENT_BOUND);
    EXPECT_EQ(output, second);

    // From now on the name counts for the device it stands for now.
    EXPECT_EQ(wait_for_pause(*monitor), "");
    monitor->send_signal(SIGUSR1);
    const std::string third = frame_of(shown_row("pa"));
    EXPECT_EQ(monitor->read_exact(third.size(), EVENT_BOUND), third);

    monitor->send_signal(SIGTERM);
    EXPECT_EQ(monitor->read_to_eof(END_BOUND), PROMISED_EXIT_LINE);
    EXPECT_TRUE(exited_zero(monitor->wait_exit(END_BOUND)));
  }
}

}  // namespace
}  // namespace ifpulse::testing
