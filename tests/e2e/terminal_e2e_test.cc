// The real binary in a real terminal, tmux, on a fake /sys/class/net: what
// a person sees on the screen, read back with capture-pane.

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/counter_gate.h"
#include "support/e2e/sanitizer_report.h"
#include "support/e2e/tmux_pane.h"
#include "support/fake_tree.h"
#include "support/files.h"
#include "support/sysfs_redirect/fake_tree_way.h"
#include "support/temp_dir.h"
#include "support/test_labels.h"

namespace ifpulse::testing {
namespace {

using std::chrono::milliseconds;
namespace fs = std::filesystem;

// A frame comes every second; this allows for a slow sanitizer build.
constexpr milliseconds SCREEN_TIMEOUT(5000);

const std::string HEADER =
    "Iface          In(kbit/s)  Out(kbit/s)   Sum(kbit/s)    In(pps)   "
    "Out(pps)    Sum(pps)";
const std::string SEPARATOR(86, '-');

// A row as the screen shows it: the name left-aligned in 12 columns (a
// longer one pushes the rest to the right), then the six values.
std::string row(std::string_view shown_name, std::string_view values) {
  std::string r(shown_name);
  if (r.size() < 12) r.append(12 - r.size(), ' ');
  return r + std::string(values);
}

constexpr std::string_view NO_CHANGE =
    "            0            0             0          0          0"
    "           0";

std::string quiet_row(std::string_view shown_name) {
  return row(shown_name, NO_CHANGE);
}

Screen table(std::initializer_list<std::string> rows) {
  Screen screen = {HEADER, SEPARATOR};
  screen.insert(screen.end(), rows);
  return screen;
}

// Replaces the file whole, so that a refresh reads either the old value or
// the new one.
void replace_counter(const fs::path& root, std::string_view name,
                     std::string_view counter, std::uint64_t value) {
  const fs::path stats = root / name / "statistics";
  write_file(stats / "replacement", std::to_string(value) + "\n");
  fs::rename(stats / "replacement", stats / counter);
}

class TerminalEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    IFPULSE_REQUIRE_FAKE_TREE();
    IFPULSE_REQUIRE_TMUX();
  }

  void TearDown() override { EXPECT_TRUE(no_sanitizer_report(error_log())); }

  const fs::path& root() const { return tree_.path(); }
  fs::path error_log() const { return logs_.path() / "stderr"; }

 private:
  TempDir tree_;
  TempDir logs_;
};

// The screen holds exactly the header, the separator and one row per
// interface, each on its own line and nothing else, and a change of a
// counter shows in its columns under the captions. A gate that sorts last
// holds each refresh after its reads: the change is made while one is held,
// and the screen that shows it stays while the next is held.
IFPULSE_TEST_F(TerminalEndToEnd, ScreenHoldsTheTableOnly, "mountns,tmux") {
  make_interface(root(), "eth0", {1000, 5000, 10, 20});
  make_interface(root(), "lo", {0, 0, 0, 0});
  make_interface(root(), "wireless_long0", {0, 0, 0, 0});
  CounterGate gate(root(), "zz_gate");
  TmuxPane pane(root(), error_log());
  ASSERT_TRUE(pane.started());
  // The pane's process becomes the monitor: the shell in it execs it.
  gate.watch_reader(pane.pane_pid());
  pane.start_binary();

  // The first refresh reads every interface twice, once for its baseline.
  ASSERT_TRUE(gate.pass(SCREEN_TIMEOUT));
  ASSERT_TRUE(gate.pass(SCREEN_TIMEOUT));
  const Screen quiet =
      table({quiet_row("eth0"), quiet_row("lo"), quiet_row("wireless_long0"),
             quiet_row("zz_gate")});
  EXPECT_EQ(pane.wait_for_screen(quiet, SCREEN_TIMEOUT), quiet);

  ASSERT_TRUE(gate.hold(SCREEN_TIMEOUT));
  replace_counter(root(), "eth0", "rx_bytes", 5000 + 64000);
  ASSERT_TRUE(gate.release(SCREEN_TIMEOUT));
  // The refresh after draws the change; the one after that is held before
  // it could draw over it.
  ASSERT_TRUE(gate.pass(SCREEN_TIMEOUT));
  ASSERT_TRUE(gate.hold(SCREEN_TIMEOUT));
  const Screen busy = table(
      {row("eth0",
           "          500            0           500          0          0"
           "           0"),
       quiet_row("lo"), quiet_row("wireless_long0"), quiet_row("zz_gate")});
  EXPECT_EQ(pane.wait_for_screen(busy, SCREEN_TIMEOUT), busy);
}

// Interfaces that go away between refreshes take their rows with them: the
// next screen shows the remaining rows only, with nothing left below them
// or at the end of a line that a longer row filled before.
IFPULSE_TEST_F(TerminalEndToEnd, VanishedRowsLeaveNothingBehind,
               "mountns,tmux") {
  for (const char* name : {"a_long_interface_name0", "eth0", "lo", "wlan0"})
    make_interface(root(), name, {0, 0, 0, 0});
  TmuxPane pane(root(), error_log());
  ASSERT_TRUE(pane.started());
  pane.start_binary();

  const Screen all =
      table({quiet_row("a_long_interface_name0"), quiet_row("eth0"),
             quiet_row("lo"), quiet_row("wlan0")});
  ASSERT_EQ(pane.wait_for_screen(all, SCREEN_TIMEOUT), all);

  fs::remove_all(root() / "a_long_interface_name0");
  fs::remove_all(root() / "wlan0");
  const Screen left = table({quiet_row("eth0"), quiet_row("lo")});
  EXPECT_EQ(pane.wait_for_screen(left, SCREEN_TIMEOUT), left);

  fs::remove_all(root() / "eth0");
  fs::remove_all(root() / "lo");
  const Screen none = table({});
  EXPECT_EQ(pane.wait_for_screen(none, SCREEN_TIMEOUT), none);
}

// Interface names that carry escape and control sequences reach the
// terminal as text: no title, window name, colour, attribute, screen switch
// or cursor movement takes effect, and each row stays on its own line with
// \xNN for each control byte and \\ for a backslash.
IFPULSE_TEST_F(TerminalEndToEnd, EscapeSequencesInNamesStayText,
               "mountns,tmux") {
  struct Case {
    const char* name;
    const char* shown;
  };
  // In name order, with a plain interface after them all.
  const Case cases[] = {
      {"alt\x1b[?1049h", R"(alt\x1b[?1049h)"},  // alternate screen
      {"bold\x1b[1;7m", R"(bold\x1b[1;7m)"},    // bold, reverse video
      {"c1\xc2\x9b"
       "31m",
       R"(c1\xc2\x9b31m)"},       // CSI as a UTF-8 C1 control
      {"cr\rXX", R"(cr\x0dXX)"},  // carriage return
      {"k\x1bkpwned\x1b\\", R"(k\x1bkpwned\x1b\\)"},      // window name
      {"osc\x1b]2;pwned\x07", R"(osc\x1b]2;pwned\x07)"},  // title, ended by BEL
      {"red\x1b[31m", R"(red\x1b[31m)"},                  // foreground colour
      {"up\x1b[5A", R"(up\x1b[5A)"},                      // cursor up
      {"zz9", "zz9"},
  };
  Screen expected = table({});
  for (const Case& c : cases) {
    make_interface(root(), c.name, {0, 0, 0, 0});
    expected.push_back(quiet_row(c.shown));
  }
  TmuxPane pane(root(), error_log());
  ASSERT_TRUE(pane.started());
  ASSERT_TRUE(pane.tmux({"select-pane", "-T", "before the monitor"}));
  const std::string title = pane.format("#{pane_title}");
  const std::string window = pane.format("#{window_name}");
  ASSERT_EQ(title, "before the monitor");
  pane.start_binary();

  EXPECT_EQ(pane.wait_for_screen(expected, SCREEN_TIMEOUT), expected);
  EXPECT_EQ(pane.format("#{pane_title}"), title);
  EXPECT_EQ(pane.format("#{window_name}"), window);
  EXPECT_EQ(pane.format("#{alternate_on}"), "0");
  const std::string attributes = pane.screen_with_attributes();
  EXPECT_EQ(attributes.find('\x1b'), std::string::npos) << attributes;
}

// The terminal's interrupt key ends the monitor with status 0 and leaves
// its exit line last on the screen, under the last table drawn.
IFPULSE_TEST_F(TerminalEndToEnd, InterruptKeyLeavesTheExitLineLast,
               "mountns,tmux") {
  make_interface(root(), "eth0", {0, 0, 0, 0});
  make_interface(root(), "lo", {0, 0, 0, 0});
  TmuxPane pane(root(), error_log());
  ASSERT_TRUE(pane.started());
  pane.start_binary();
  const Screen running = table({quiet_row("eth0"), quiet_row("lo")});
  ASSERT_EQ(pane.wait_for_screen(running, SCREEN_TIMEOUT), running);

  ASSERT_TRUE(pane.tmux({"send-keys", "C-c"}));
  EXPECT_EQ(pane.wait_end(SCREEN_TIMEOUT), "status 0");

  // The terminal itself echoes the key as "^C" where the cursor stood.
  Screen shown = pane.screen();
  if (!shown.empty() && shown.back().starts_with("^C"))
    shown.back().erase(0, 2);
  Screen expected = running;
  expected.emplace_back("SIGINT or SIGTERM received. Exiting.");
  EXPECT_EQ(shown, expected);
}

}  // namespace
}  // namespace ifpulse::testing
