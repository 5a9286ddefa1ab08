// The real binary as a background job of an interactive bash in a real
// terminal (tmux), on a fake /sys/class/net: under `stty tostop` its first
// frame stops it, as job control means, and the shell's `kill %1` must
// still end it promptly, with its exit line on the terminal.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/e2e/monitor_command.h"
#include "support/e2e/sanitizer_report.h"
#include "support/e2e/tmux_pane.h"
#include "support/end_bound.h"
#include "support/fake_tree.h"
#include "support/files.h"
#include "support/poll_until.h"
#include "support/proc_view.h"
#include "support/promised_text.h"
#include "support/sysfs_redirect/fake_tree_way.h"
#include "support/temp_dir.h"
#include "support/test_labels.h"

namespace ifpulse::testing {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr milliseconds EVENT_TIMEOUT(10000);

// Waits until `path` holds a whole line, and returns it without its newline;
// empty when none came in time.
std::string wait_for_line(const fs::path& path) {
  std::string line;
  poll_until(
      [&] {
        const std::string content = file_content(path);
        const std::size_t end = content.find('\n');
        if (end == std::string::npos) return false;
        line = content.substr(0, end);
        return true;
      },
      EVENT_TIMEOUT);
  return line;
}

// The state of a process that has been reaped, or never was.
constexpr char GONE = 0;

// Waits until `pid` is in `state` ('T', ...); `ENDED` stands for any state
// of a process that has ended, reaped or not. True when it came in time.
constexpr char ENDED = 'E';
bool wait_for_state(pid_t pid, char state, milliseconds timeout) {
  bool reached = false;
  poll_until(
      [&] {
        const char now = process_state(pid);
        const bool ended = now == GONE || now == 'Z' || now == 'X';
        reached = state == ENDED ? ended : now == state;
        return reached || ended;
      },
      timeout);
  return reached;
}

// The exit status of `pid` if it has ended and is not yet reaped, from
// /proc/PID/stat (its 52nd field, in the form waitpid gives); else empty.
std::string zombie_status(pid_t pid) {
  const std::vector<std::string> field = stat_fields(pid);
  // The state is the third field.
  constexpr std::size_t EXIT_CODE = 52 - 3;
  if (field.size() <= EXIT_CODE || field[0] != "Z") return {};
  const int wait_status = std::stoi(field[EXIT_CODE]);
  if (!WIFEXITED(wait_status))
    return "signal " + std::to_string(WTERMSIG(wait_status));
  return std::to_string(WEXITSTATUS(wait_status));
}

// Quotes `word` for the shell.
std::string quoted(const std::string& word) {
  std::string q = "'";
  for (const char c : word)
    q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The lines of the shell's window, blanks at their ends trimmed.
Screen shell_screen(TmuxPane& pane) {
  Screen shown;
  std::istringstream capture(
      pane.tmux({"capture-pane", "-p", "-t", "shell"}).value_or(""));
  for (std::string line; std::getline(capture, line);) {
    line.erase(line.find_last_not_of(' ') + 1);
    shown.push_back(line);
  }
  return shown;
}

// Runs one job as StoppedBackgroundJobEndsOnKill describes, with `before`
// typed on the line before `kill %1`.
void ended_after_kill(const std::string& before) {
  TempDir tree;
  make_interface(tree.path(), "eth0", {1, 2, 3, 4});
  TempDir files;
  // The helper's own pane waits for a line that never comes; the shell runs
  // in a window of its own on the same server, which the helper ends.
  TmuxPane pane(tree.path(), files.path() / "unused.log");
  ASSERT_TRUE(pane.started());
  std::vector<std::string> window = {"new-window", "-d", "-n", "shell", "--"};
  const std::vector<std::string> shell =
      fake_tree_command(tree.path(), {"env", "PS1=$ ", "HISTFILE=/dev/null",
                                      "bash", "--norc", "--noprofile", "-i"});
  window.insert(window.end(), shell.begin(), shell.end());
  ASSERT_TRUE(pane.tmux(window));

  std::string command;
  for (const std::string& word : monitor_command(monitor_binary()))
    command += quoted(word) + " ";
  const fs::path pid_file = files.path() / "pid";
  const fs::path status_file = files.path() / "status";
  const fs::path error_log = files.path() / "stderr";
  const auto type = [&](const std::string& line) {
    return pane.tmux({"send-keys", "-t", "shell", "-l", line}) &&
           pane.tmux({"send-keys", "-t", "shell", "Enter"});
  };
  ASSERT_TRUE(type("stty tostop; " + command + "2>" + quoted(error_log) +
                   " & echo $! >" + quoted(pid_file)));
  const std::string pid_line = wait_for_line(pid_file);
  ASSERT_FALSE(pid_line.empty()) << "bash did not start the job";
  const pid_t pid = std::stoi(pid_line);
  ASSERT_TRUE(wait_for_state(pid, 'T', EVENT_TIMEOUT))
      << "the job did not stop for its first frame; state "
      << process_state(pid);

  const auto killed = Clock::now();
  ASSERT_TRUE(type(before + "kill %1"));
  const bool ended = wait_for_state(pid, ENDED, END_BOUND);
  const auto took = since(killed);
  EXPECT_TRUE(ended) << "still in state " << process_state(pid) << " after "
                     << took.count() << " ms";
  if (!ended) ::kill(pid, SIGKILL);
  EXPECT_LT(took, END_BOUND);
  // The status as the kernel holds it for bash to reap; or, once bash has
  // reaped it, as bash keeps it for `wait`. Not asked of bash earlier: until
  // it has reaped the job its table may still hold it as stopped.
  std::string status = zombie_status(pid);
  if (status.empty() && process_state(pid) == GONE) {
    ASSERT_TRUE(
        type("wait " + pid_line + "; echo \"$?\" >" + quoted(status_file)));
    status = wait_for_line(status_file);
  }
  EXPECT_EQ(status, "0") << "the job's exit status";

  const std::string exit_line(
      PROMISED_EXIT_LINE.substr(0, PROMISED_EXIT_LINE.size() - 1));
  // Written at the cursor, which may stand after a prompt that bash drew
  // in the meantime.
  const auto shows_exit_line = [&](const Screen& shown) {
    return std::any_of(shown.begin(), shown.end(), [&](const std::string& l) {
      return l.ends_with(exit_line);
    });
  };
  Screen shown;
  poll_until(
      [&] {
        shown = shell_screen(pane);
        return shows_exit_line(shown);
      },
      EVENT_TIMEOUT);
  std::string screen;
  for (const std::string& line : shown) screen += line + "\n";
  EXPECT_TRUE(shows_exit_line(shown)) << screen;
  EXPECT_TRUE(no_sanitizer_report(error_log));
}

// `ifpulse &` in a terminal with `stty tostop`: the first frame stops the
// job, and bash's `kill %1` (SIGTERM, then SIGCONT) ends it within the
// bound, with status 0 and the exit line written to the terminal; so too
// after SIGUSR1 or SIGALRM sent to the stopped job, which the kernel
// delivers before SIGTERM, a lower number, once the job goes on.
IFPULSE_TEST(JobControl, StoppedBackgroundJobEndsOnKill, "mountns,tmux") {
  IFPULSE_REQUIRE_FAKE_TREE();
  IFPULSE_REQUIRE_TMUX();
  for (const char* before : {"", "kill -USR1 %1; ", "kill -ALRM %1; "}) {
    SCOPED_TRACE(std::string("\"") + before + "kill %1\"");
    ended_after_kill(before);
    if (::testing::Test::HasFatalFailure()) return;
  }
}
}  // namespace
}  // namespace ifpulse::testing
