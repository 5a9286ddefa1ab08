// Hundreds of interfaces on a fake /sys/class/net whose counter files are
// empty, hold garbage or numbers too large for 64 bits, or vanish and come
// back while the monitor reads them. Every good interface counts by amounts
// of its own, so a value that strays into another row shows.

#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/e2e/monitor_command.h"
#include "support/e2e/monitor_process.h"
#include "support/e2e/sanitizer_report.h"
#include "support/files.h"
#include "support/kernel/refresh_watch.h"
#include "support/poll_until.h"
#include "support/promised_text.h"
#include "support/sysfs_redirect/fake_tree_way.h"
#include "support/table_frames.h"
#include "support/temp_dir.h"
#include "support/test_labels.h"
#include "support/tracer.h"
#include "support/wait_status.h"

namespace ifpulse::testing {
namespace {

using std::chrono::milliseconds;
namespace fs = std::filesystem;

constexpr milliseconds FRAME_TIMEOUT(5000);
// Far longer than a pass of the flicker over a few hundred entries takes.
constexpr milliseconds FLICKER_TIMEOUT(20000);

enum class Kind {
  GOOD,              // four numbers that grow by amounts of its own
  EMPTY,             // four empty files
  GARBAGE,           // words, signs, hex, blanks
  ABOVE_2_64,        // 2^64 and just above: one past what 64 bits hold
  THIRTY_DIGITS,     // a number far too long
  MIXED,             // tx_bytes and rx_packets good, the other two bad
  VANISHING,         // its counter files are deleted and made again
  COMING_AND_GOING,  // the whole entry leaves the directory and comes back
};
constexpr int KINDS = 8;
// One more than a whole number of each kind, so that the last in name
// order, if480, is a good one: listed exactly once in every frame, its row
// ends each.
constexpr int INTERFACES = 481;
constexpr std::string_view LAST_NAME = "if480";

const char* const GARBAGE[] = {"garbage\n", "-1\n",     "0x1f\n", " \n",
                               "+\n",       "\x01\x02", "one\n",  "- 5\n"};
const char* const ABOVE[] = {"18446744073709551616\n", "18446744073709551617\n",
                             "18446744073709551620\n",
                             "99999999999999999999\n"};
const char* const THIRTY = "123456789012345678901234567890\n";

const char* const FILES[] = {"tx_bytes", "rx_bytes", "tx_packets",
                             "rx_packets"};

struct Interface {
  std::string name;
  Kind kind;
  int index;
};

std::vector<Interface> interfaces() {
  std::vector<Interface> all;
  for (int i = 0; i < INTERFACES; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "if%03d", i);
    all.push_back({name, static_cast<Kind>(i % KINDS), i});
  }
  return all;
}

// The counters of a good (or mixed) interface after `round` rounds: large
// starting values, and increments that no two interfaces share.
CounterSet good_counters(int index, int round) {
  const auto i = static_cast<std::uint64_t>(index);
  const auto r = static_cast<std::uint64_t>(round);
  return {(1ULL << 40) + i * 1000003 + r * (1000 + 131 * i),
          (1ULL << 50) + i * 999983 + r * (7000 + 257 * i),
          (1ULL << 33) + i * 7919 + r * (3 + 2 * i),
          (1ULL << 35) + i * 7907 + r * (5 + 3 * i)};
}

// The fixed counters of a vanishing interface, unlike any good one's.
CounterSet vanishing_counters(int index) {
  const auto i = static_cast<std::uint64_t>(index);
  return {128 * (50000 + i) + 17, 128 * (70000 + i) + 33, 900000 + i,
          800000 + i};
}

std::string text_of(std::uint64_t value) {
  return std::to_string(value) + "\n";
}

// The four file contents of `interface` after `round` rounds.
std::array<std::string, 4> contents(const Interface& interface, int round) {
  const int i = interface.index;
  switch (interface.kind) {
    case Kind::GOOD: {
      const CounterSet c = good_counters(i, round);
      return {text_of(c.tx_bytes), text_of(c.rx_bytes), text_of(c.tx_packets),
              text_of(c.rx_packets)};
    }
    case Kind::EMPTY:
      return {"", "", "", ""};
    case Kind::GARBAGE:
      return {GARBAGE[i % 8], GARBAGE[(i + 1) % 8], GARBAGE[(i + 2) % 8],
              GARBAGE[(i + 3) % 8]};
    case Kind::ABOVE_2_64:
      return {ABOVE[i % 4], ABOVE[(i + 1) % 4], ABOVE[(i + 2) % 4],
              ABOVE[(i + 3) % 4]};
    case Kind::THIRTY_DIGITS:
      return {THIRTY, THIRTY, THIRTY, THIRTY};
    case Kind::MIXED: {
      const CounterSet c = good_counters(i, round);
      return {text_of(c.tx_bytes), ABOVE[i % 4], GARBAGE[i % 8],
              text_of(c.rx_packets)};
    }
    case Kind::VANISHING:
    case Kind::COMING_AND_GOING: {
      const CounterSet c = vanishing_counters(i);
      return {text_of(c.tx_bytes), text_of(c.rx_bytes), text_of(c.tx_packets),
              text_of(c.rx_packets)};
    }
  }
  return {};
}

// Writes a file whole, under another name first, so that a reader sees it
// either absent or complete, never half written.
void replace_file(const fs::path& path, const std::string& content) {
  const fs::path staged = path.string() + ".new";
  write_file(staged, content);
  fs::rename(staged, path);
}

void write_interface(const fs::path& root, const Interface& interface,
                     int round) {
  const auto files = contents(interface, round);
  fs::create_directories(root / interface.name / "statistics");
  for (int f = 0; f < 4; ++f)
    replace_file(root / interface.name / "statistics" / FILES[f], files[f]);
}

// What the row of `interface` must show in the frame of round `round`.
// Counters that come and go never change their values: whichever of their
// reads fail, and whichever find a file for the first time, they show none.
RowValues expected_row(const Interface& interface, int round) {
  if (round == 0) return {};
  const CounterSet before = good_counters(interface.index, round - 1);
  const CounterSet after = good_counters(interface.index, round);
  switch (interface.kind) {
    case Kind::GOOD:
      return shown_change(before, after);
    case Kind::MIXED:
      return shown_change({before.tx_bytes, 0, 0, before.rx_packets},
                          {after.tx_bytes, 0, 0, after.rx_packets});
    default:
      return {};
  }
}

// Splits the monitor's output into the frames of its refreshes. A frame
// ends with the row of the interface that sorts last; whatever comes after
// it is kept for the next frame, so that one begun early is never lost.
class FrameReader {
 public:
  explicit FrameReader(MonitorProcess& monitor) : monitor_(monitor) {}

  // Reads the next frame whole and parses it into `rows`.
  ::testing::AssertionResult next(std::vector<TableRow>& rows) {
    const auto deadline = std::chrono::steady_clock::now() + FRAME_TIMEOUT;
    std::size_t end;
    while ((end = end_of_frame()) == 0) {
      const auto left = std::chrono::duration_cast<milliseconds>(
          deadline - std::chrono::steady_clock::now());
      const auto got = left.count() > 0 ? monitor_.read_available(left)
                                        : std::optional<std::string>("");
      if (!got || got->empty()) {
        return ::testing::AssertionFailure()
               << (got ? "waited " + std::to_string(FRAME_TIMEOUT.count()) +
                             " ms for"
                       : "the output closed before")
               << " the row of " << LAST_NAME << " that ends a frame; got "
               << ::testing::PrintToString(pending_.substr(0, 300));
      }
      pending_ += *got;
    }
    Transcript transcript;
    auto parsed =
        parse_output(std::string_view(pending_).substr(0, end), transcript);
    pending_.erase(0, end);
    if (!parsed) return parsed;
    if (transcript.frames.size() != 1 || transcript.ends_with_exit_line)
      return ::testing::AssertionFailure()
             << "wanted one frame, got " << transcript.frames.size();
    rows = std::move(transcript.frames[0]);
    return ::testing::AssertionSuccess();
  }

  // What has come after the last frame read.
  const std::string& rest() const { return pending_; }

 private:
  // The size of the first frame in what has come, or 0 while it is not
  // whole.
  std::size_t end_of_frame() const {
    // Appended, not "\n" + ...: GCC 12 at -O3 misreads that as an
    // overlapping copy (-Wrestrict).
    std::string row_start = "\n";
    row_start += LAST_NAME;
    row_start += ' ';
    const std::size_t row = pending_.find(row_start);
    if (row == std::string::npos) return 0;
    const std::size_t newline = pending_.find('\n', row + 1);
    return newline == std::string::npos ? 0 : newline + 1;
  }

  MonitorProcess& monitor_;
  std::string pending_;
};

// Bad counter files of every kind, at scale, some deleted and made again
// while the monitor reads them: it never crashes, and every row shows
// exactly its own changes, never another interface's; counters that come
// and go keep their values, so a read that finds one for the first time
// shows no change, like every other read of it.
IFPULSE_TEST(BadCounters, RowsNeverShowAnotherInterfacesValues,
             "mountns,netns") {
  IFPULSE_REQUIRE_FAKE_TREE();
  IFPULSE_REQUIRE_NO_REASON(tracing_forbidden_reason());
  TempDir tree;
  TempDir aside;
  const fs::path& root = tree.path();
  const std::vector<Interface> all = interfaces();
  for (const Interface& interface : all) write_interface(root, interface, 0);

  RefreshWatch refreshes(root);
  TempDir logs;
  const fs::path error_log = logs.path() / "stderr";
  auto monitor =
      MonitorProcess::start(root, monitor_binary(), nullptr, error_log);
  ASSERT_TRUE(monitor);
  FrameReader reader(*monitor);
  std::uint64_t frames = 0;
  // A frame of a refresh that the test did not ask for, while nothing
  // changed: every row shows no change.
  const auto read_unchanged = [&]() -> ::testing::AssertionResult {
    std::vector<TableRow> rows;
    if (auto read = reader.next(rows); !read) return read;
    return shows_no_change(rows);
  };

  // Deletes and remakes the files, or the whole entries, of the interfaces
  // that come and go, for as long as the monitor runs: away for one pass,
  // back for the next, so that refreshes find them in every state.
  std::atomic<int> passes = 0;
  std::jthread flicker([&](const std::stop_token& stop) {
    std::mt19937 random(7);
    for (int pass = 0; !stop.stop_requested(); passes = ++pass) {
      const bool away = pass % 2 == 0;
      for (const Interface& interface : all) {
        const fs::path entry = root / interface.name;
        const fs::path moved = aside.path() / interface.name;
        if (interface.kind == Kind::VANISHING) {
          const int f = (interface.index + pass / 2) % 4;
          const fs::path file = entry / "statistics" / FILES[f];
          if (away) {
            fs::remove(file);
          } else {
            replace_file(file, contents(interface, 0)[f]);
          }
        } else if (interface.kind == Kind::COMING_AND_GOING) {
          fs::rename(away ? entry : moved, away ? moved : entry);
        }
      }
      // Not a wait for anything: passes spaced unevenly meet the refreshes
      // at every point of a pass, and leave the monitor a core.
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
    }
  });

  constexpr int ROUNDS = 8;
  for (int round = 0; round <= ROUNDS; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round > 0) {
      // Held between two refreshes, so that its own one-second refresh
      // cannot show half a round on a busy machine; then a refresh at once.
      // Each round also waits for the flicker to go away and come back.
      std::uint64_t begun = 0;
      ASSERT_TRUE(refreshes.while_paused(*monitor, begun, [&] {
        const int seen = passes;
        EXPECT_TRUE(
            poll_until([&] { return passes >= seen + 2; }, FLICKER_TIMEOUT))
            << "waited " << FLICKER_TIMEOUT.count()
            << " ms for two passes of the flicker after pass " << seen
            << ", still at " << passes;
        for (const Interface& interface : all) {
          if (interface.kind == Kind::GOOD || interface.kind == Kind::MIXED)
            write_interface(root, interface, round);
        }
        monitor->send_signal(SIGUSR1);
      }));
      // Refreshes of its own began before the hold: whatever they read
      // predates the change, so their frames show none.
      for (; frames < begun; ++frames)
        ASSERT_TRUE(read_unchanged()) << "a refresh begun before the hold";
    }
    std::vector<TableRow> rows;
    ASSERT_TRUE(reader.next(rows));
    ++frames;

    const std::vector<std::string> names = names_of(rows);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    std::map<std::string, std::vector<const TableRow*>> shown;
    for (const TableRow& row : rows) shown[row.name].push_back(&row);
    // Every name shown is one of the tree's, and every one that stays in
    // the directory is shown.
    std::set<std::string> made;
    std::set<std::string> staying;
    for (const Interface& interface : all) {
      made.insert(interface.name);
      if (interface.kind != Kind::COMING_AND_GOING)
        staying.insert(interface.name);
    }
    std::set<std::string> listed;
    for (const auto& [name, found] : shown) listed.insert(name);
    std::vector<std::string> strays;
    std::set_difference(listed.begin(), listed.end(), made.begin(), made.end(),
                        std::back_inserter(strays));
    EXPECT_TRUE(strays.empty())
        << "rows for no interface: " << ::testing::PrintToString(strays);
    std::vector<std::string> missing;
    std::set_difference(staying.begin(), staying.end(), listed.begin(),
                        listed.end(), std::back_inserter(missing));
    EXPECT_TRUE(missing.empty())
        << "interfaces without a row: " << ::testing::PrintToString(missing);
    for (const Interface& interface : all) {
      const auto found = shown.find(interface.name);
      if (found == shown.end()) continue;
      // A listing taken while an entry moves out and back may see it
      // twice, or not at all; every other entry is listed exactly once.
      if (interface.kind != Kind::COMING_AND_GOING) {
        EXPECT_EQ(found->second.size(), 1U) << interface.name;
      }
      for (const TableRow* row : found->second) {
        EXPECT_EQ(row_text(*row),
                  row_text({row->name, expected_row(interface, round)}));
      }
    }
  }
  EXPECT_GT(passes, ROUNDS);

  // In a pause, so that the exit line is all that comes.
  std::uint64_t begun = 0;
  ASSERT_TRUE(refreshes.while_paused(*monitor, begun,
                                     [&] { monitor->send_signal(SIGTERM); }));
  for (; frames < begun; ++frames)
    ASSERT_TRUE(read_unchanged()) << "a refresh begun before the hold";
  EXPECT_EQ(reader.rest() + monitor->read_to_eof(FRAME_TIMEOUT),
            PROMISED_EXIT_LINE);
  EXPECT_TRUE(exited_zero(monitor->wait_exit(FRAME_TIMEOUT)));
  flicker.request_stop();
  flicker.join();
  EXPECT_TRUE(no_sanitizer_report(error_log));
}

}  // namespace
}  // namespace ifpulse::testing
