// A real terminal for the real binary: a tmux server of its own, its socket
// in a temporary directory and no configuration file read, with one
// detached pane of a fixed size. The pane's process gets a test directory
// as its /sys/class/net the way that MonitorProcess does (fake_tree_way.h:
// bound over it in a private mount namespace, or through the preload
// library where the kernel refuses namespaces) and then waits
// for one line typed on its terminal before it executes the binary (through
// the emulator of monitor_command, where one is set) with standard error
// going to a log file, so that a test can set the pane up
// before the first frame is drawn. The pane stays on screen, with its exit
// status, after the binary ends. The owner kills the server and the pane's
// process when it goes, whatever became of the test.
//
// Needs tmux, and on the mount way util-linux's unshare and mount;
// IFPULSE_REQUIRE_TMUX skips the test with the reason where they are missing,
// or fails it under CI=true.

#ifndef IFPULSE_TESTS_SUPPORT_E2E_TMUX_PANE_H_
#define IFPULSE_TESTS_SUPPORT_E2E_TMUX_PANE_H_

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/e2e/monitor_command.h"
#include "support/skip.h"
#include "support/temp_dir.h"

namespace ifpulse::testing {

// Why the pane's tools cannot be run here, or empty when they can.
std::string tmux_unavailable_reason();

#define IFPULSE_REQUIRE_TMUX() \
  IFPULSE_REQUIRE_NO_REASON(::ifpulse::testing::tmux_unavailable_reason())

// The visible lines of a pane, top first, as tmux shows them: blanks at the
// end of each line trimmed and the blank lines below the last written line
// left out.
using Screen = std::vector<std::string>;

class TmuxPane {
 public:
  static constexpr int WIDTH = 100;
  static constexpr int HEIGHT = 30;

  // Starts the server and the pane; reports a failure, leaving started()
  // false, when either cannot be had.
  TmuxPane(const std::filesystem::path& fake_root,
           const std::filesystem::path& error_log,
           const std::string& binary = monitor_binary());
  TmuxPane(const TmuxPane&) = delete;
  TmuxPane& operator=(const TmuxPane&) = delete;
  ~TmuxPane();

  bool started() const { return pane_pid_ > 0; }
  // The pane's process, which the binary replaces once started.
  pid_t pane_pid() const { return pane_pid_; }

  // Types the line that the pane waits for; the binary starts at once.
  void start_binary();

  // Runs one tmux command against this server and returns its standard
  // output, or none, having reported a failure, when the command fails.
  std::optional<std::string> tmux(const std::vector<std::string>& arguments);

  Screen screen();
  // The visible lines with their colours and attributes as escape
  // sequences (capture-pane -e).
  std::string screen_with_attributes();
  // The value of a tmux format for the pane, e.g. "#{pane_title}".
  std::string format(std::string_view text);

  // Captures the screen until it satisfies `wanted` or `timeout` passes;
  // returns the last screen captured.
  Screen wait_for_screen(const std::function<bool(const Screen&)>& wanted,
                         std::chrono::milliseconds timeout);
  Screen wait_for_screen(const Screen& expected,
                         std::chrono::milliseconds timeout);

  // Waits up to `timeout` for the pane's process to end; returns how it
  // ended, as tmux saw it: "status N", "signal N", or "running" when it
  // has not ended yet.
  std::string wait_end(std::chrono::milliseconds timeout);

 private:
  TempDir socket_dir_;
  std::string socket_;
  pid_t server_pid_ = -1;
  pid_t pane_pid_ = -1;
};

}  // namespace ifpulse::testing

#endif  // IFPULSE_TESTS_SUPPORT_E2E_TMUX_PANE_H_
