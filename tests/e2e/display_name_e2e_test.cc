// The real binary on a fake /sys/class/net whose names hold characters that
// would reorder or hide a row, or that a terminal would obey.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "monitor/rate_table.h"
#include "support/counter_gate.h"
#include "support/e2e/first_frame.h"
#include "support/e2e/monitor_process.h"
#include "support/fake_tree.h"
#include "support/sysfs_redirect/fake_tree_way.h"
#include "support/table_model.h"
#include "support/temp_dir.h"
#include "support/test_labels.h"

namespace ifpulse::testing {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds FRAME_TIMEOUT(3000);

struct Name {
  std::string raw;
  std::string shown;
};

// Every character that must not reach the terminal as it stands, written
// as UTF-8 bytes, each inside a name of its own, with its shown form: each
// of its bytes as \xNN. The two-digit prefix makes the byte order of the
// names, and so the order of the rows, the order of this table.
std::vector<Name> hostile_names() {
  const struct {
    const char* raw;
    const char* shown;
  } hidden[] = {
      {"\xd8\x9c", R"(\xd8\x9c)"},          // U+061C ARABIC LETTER MARK
      {"\xe2\x80\x8b", R"(\xe2\x80\x8b)"},  // U+200B ZERO WIDTH SPACE
      {"\xe2\x80\x8c", R"(\xe2\x80\x8c)"},  // U+200C ZERO WIDTH NON-JOINER
      {"\xe2\x80\x8d", R"(\xe2\x80\x8d)"},  // U+200D ZERO WIDTH JOINER
      {"\xe2\x80\x8e", R"(\xe2\x80\x8e)"},  // U+200E LEFT-TO-RIGHT MARK
      {"\xe2\x80\x8f", R"(\xe2\x80\x8f)"},  // U+200F RIGHT-TO-LEFT MARK
      {"\xe2\x80\xa8", R"(\xe2\x80\xa8)"},  // U+2028 LINE SEPARATOR
      {"\xe2\x80\xa9", R"(\xe2\x80\xa9)"},  // U+2029 PARAGRAPH SEPARATOR
      {"\xe2\x80\xaa", R"(\xe2\x80\xaa)"},  // U+202A LEFT-TO-RIGHT EMBEDDING
      {"\xe2\x80\xab", R"(\xe2\x80\xab)"},  // U+202B RIGHT-TO-LEFT EMBEDDING
      {"\xe2\x80\xac", R"(\xe2\x80\xac)"},  // U+202C POP DIRECTIONAL FORMATTING
      {"\xe2\x80\xad", R"(\xe2\x80\xad)"},  // U+202D LEFT-TO-RIGHT OVERRIDE
      {"\xe2\x80\xae", R"(\xe2\x80\xae)"},  // U+202E RIGHT-TO-LEFT OVERRIDE
      {"\xe2\x81\xa0", R"(\xe2\x81\xa0)"},  // U+2060 WORD JOINER
      {"\xe2\x81\xa6", R"(\xe2\x81\xa6)"},  // U+2066 LEFT-TO-RIGHT ISOLATE
      {"\xe2\x81\xa7", R"(\xe2\x81\xa7)"},  // U+2067 RIGHT-TO-LEFT ISOLATE
      {"\xe2\x81\xa8", R"(\xe2\x81\xa8)"},  // U+2068 FIRST STRONG ISOLATE
      {"\xe2\x81\xa9", R"(\xe2\x81\xa9)"},  // U+2069 POP DIRECTIONAL ISOLATE
      {"\xef\xbb\xbf", R"(\xef\xbb\xbf)"},  // U+FEFF ZERO WIDTH NO-BREAK SPACE
      {"\r", R"(\x0d)"},    // carriage return: back to the start of the line
      {"\x08", R"(\x08)"},  // backspace
      {"\xc2\x9b", R"(\xc2\x9b)"},          // U+009B, the 8-bit CSI
      {"\xc2\x8d", R"(\xc2\x8d)"},          // U+008D REVERSE LINE FEED
      {"\xc2\xad", R"(\xc2\xad)"},          // U+00AD SOFT HYPHEN
      {"\xcd\x8f", R"(\xcd\x8f)"},          // U+034F COMBINING GRAPHEME JOINER
      {"\xe2\x81\xa1", R"(\xe2\x81\xa1)"},  // U+2061 FUNCTION APPLICATION
      {"\xe2\x81\xaa", R"(\xe2\x81\xaa)"},  // U+206A INHIBIT SYMMETRIC SWAPPING
      {"\xe3\x85\xa4", R"(\xe3\x85\xa4)"},  // U+3164 HANGUL FILLER
      {"\xef\xb8\x8f", R"(\xef\xb8\x8f)"},  // U+FE0F VARIATION SELECTOR-16
      {"\xe2\x80\x87", R"(\xe2\x80\x87)"},  // U+2007 FIGURE SPACE
      {"\xe3\x80\x80", R"(\xe3\x80\x80)"},  // U+3000 IDEOGRAPHIC SPACE
  };
  std::vector<Name> names;
  for (const auto& character : hidden) {
    const std::string prefix =
        (names.size() < 10 ? "n0" : "n") + std::to_string(names.size());
    names.push_back(
        {prefix + character.raw + "x", prefix + character.shown + "x"});
  }
  // Text that a right-to-left override would show reversed, between
  // neighbours that it would otherwise pull into its run.
  names.push_back(
      {"n99-\xe2\x80\xae"
       "0hte\xe2\x80\xac"
       "-z",
       R"(n99-\xe2\x80\xae0hte\xe2\x80\xac-z)"});
  return names;
}

// Every byte of a hostile character shows as \xNN, the padding counts the
// four bytes of each, and each row carries its own interface's values: the
// counters of every interface change by amounts that no other row shares. The
// changes are made while the monitor waits in a gate that sorts last, after
// every other read of its first refresh and before its output.
IFPULSE_TEST(DisplayNameEndToEnd, HostileNamesShowEscapedWithTheirOwnValues,
             "mountns") {
  IFPULSE_REQUIRE_FAKE_TREE();
  TempDir tree;
  const std::vector<Name> names = hostile_names();
  for (const Name& name : names)
    make_interface(tree.path(), name.raw, {0, 0, 0, 0});
  CounterGate gate(tree.path(), "zz_gate");
  const std::string gate_row = shown_row("zz_gate", {});

  auto monitor = MonitorProcess::start(tree.path());
  ASSERT_TRUE(monitor);
  gate.watch_reader(monitor->pid());
  // The first refresh reads every interface twice, once for its baseline.
  ASSERT_TRUE(gate.pass(FRAME_TIMEOUT));
  ASSERT_TRUE(gate.hold(FRAME_TIMEOUT));

  std::string first_rows;
  for (const Name& name : names) first_rows += shown_row(name.shown, {});
  const std::string first = frame_of(first_rows + gate_row);

  std::string second_rows;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto n = static_cast<std::uint32_t>(i);
    const RowValues values{n + 1,        100 + n,      101 + 2 * n,
                           1000 + 3 * n, 2000 + 5 * n, 3000 + 8 * n};
    set_counters(tree.path(), names[i].raw,
                 {128ULL * values.out_kbits, 128ULL * values.in_kbits,
                  values.out_pps, values.in_pps});
    second_rows += shown_row(names[i].shown, values);
  }
  ASSERT_TRUE(gate.release(FRAME_TIMEOUT));
  EXPECT_EQ(monitor->read_exact(first.size(), FRAME_TIMEOUT), first);
  const std::string second = frame_of(second_rows + gate_row);
  ASSERT_TRUE(gate.pass(FRAME_TIMEOUT));
  EXPECT_EQ(monitor->read_exact(second.size(), FRAME_TIMEOUT), second);
}

// Names that a terminal would show alike, or whose shown forms could be
// taken for one another, as three identical rows "eth0?" once were: each
// shows as bytes of its own, so that no row passes for another.
IFPULSE_TEST(DisplayNameEndToEnd, NamesThatLookAlikeShowAsDistinctRows,
             "mountns") {
  IFPULSE_REQUIRE_FAKE_TREE();
  // In byte order, the order of the rows.
  const Name names[] = {
      {"eth0\x01", R"(eth0\x01)"},
      {"eth0?", "eth0?"},
      {R"(eth0\x01)", R"(eth0\\x01)"},
      {"eth0\xe2\x80\x8b", R"(eth0\xe2\x80\x8b)"},  // U+200B ZERO WIDTH SPACE
  };
  TempDir tree;
  std::string rows;
  for (const Name& name : names) {
    make_interface(tree.path(), name.raw, {});
    rows += shown_row(name.shown);
  }
  const std::string frame = frame_of(rows);
  const Started started = start_reading_first_frame(tree.path(), frame.size());
  ASSERT_TRUE(started.monitor);
  EXPECT_EQ(started.first_frame, frame);
}

}  // namespace
}  // namespace ifpulse::testing
