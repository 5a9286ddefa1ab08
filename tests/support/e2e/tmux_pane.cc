#include "support/e2e/tmux_pane.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/posix.h"
#include "support/e2e/monitor_command.h"
#include "support/exec_array.h"
#include "support/exec_child.h"
#include "support/poll_until.h"
#include "support/proc_view.h"
#include "support/retry.h"
#include "support/sysfs_redirect/fake_tree_way.h"
#include "support/wait_status.h"

namespace ifpulse::testing {

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A tmux command answers in milliseconds; this only ends a client that
// hangs.
constexpr milliseconds COMMAND_TIMEOUT(10000);
constexpr milliseconds POLL_INTERVAL(20);
constexpr milliseconds END_TIMEOUT(2000);
constexpr milliseconds REAP_GRACE(200);

struct CommandResult {
  int status = -1;  // the wait status; -1 when it was given up on
  std::string out;
  std::string err;

  bool succeeded() const { return exited_zero(status); }
};

// The environment for tmux clients, without the variables that would point
// them at a server that the test did not start.
std::vector<std::string> client_environment() {
  std::vector<std::string> kept;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    if (variable.starts_with("TMUX=") || variable.starts_with("TMUX_PANE="))
      continue;
    kept.emplace_back(variable);
  }
  return kept;
}

// Runs `arguments` (the program looked up in PATH) with no input and
// collects both of its outputs.
CommandResult run_command(std::vector<std::string> arguments) {
  CommandResult result;
  std::vector<std::string> environment = client_environment();
  const std::vector<char*> argv = exec_array(arguments);
  const std::vector<char*> envp = exec_array(environment);
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    result.err = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  unique_fd out_read(out[0]);
  unique_fd out_write(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) {
    result.err = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  unique_fd err_read(err[0]);
  unique_fd err_write(err[1]);
  const pid_t child = ::fork();
  if (child < 0) {
    result.err = std::string("fork: ") + std::strerror(errno);
    return result;
  }
  if (child == 0) {
    const int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull < 0 || ::dup2(devnull, STDIN_FILENO) < 0 ||
        ::dup2(out_write.get(), STDOUT_FILENO) < 0 ||
        ::dup2(err_write.get(), STDERR_FILENO) < 0)
      child_fail(err_write.get(), "redirect");
    ::execvpe(argv[0], argv.data(), envp.data());
    child_fail(STDERR_FILENO, argv[0]);
  }
  out_write.reset();
  err_write.reset();

  const auto deadline = Clock::now() + COMMAND_TIMEOUT;
  pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  bool given_up = false;
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const auto left =
        std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    const int ready =
        left.count() <= 0 ? 0 : ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      given_up = true;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = retry_on_eintr(
          [&] { return ::read(fds[i].fd, buffer, sizeof buffer); });
      if (n <= 0) {
        fds[i].fd = -1;  // negative: poll skips it
      } else {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  // A client that cannot be waited for any longer is ended, so that
  // reaping it cannot hang the test.
  if (given_up) ::kill(child, SIGKILL);
  int status = 0;
  if (retry_on_eintr([&] { return ::waitpid(child, &status, 0); }) == child &&
      !given_up)
    result.status = status;
  if (given_up) result.err += "(no answer in time; killed)";
  return result;
}

std::string command_line(const std::vector<std::string>& arguments) {
  std::string line;
  for (const std::string& argument : arguments) {
    if (!line.empty()) line += ' ';
    line += argument;
  }
  return line;
}

// True once `pid` has ended, whether or not it has been reaped: the
// process that reaps it may well not be this one.
bool process_ended(pid_t pid) {
  const char state = process_state(pid);
  return state == 0 || state == 'Z' || state == 'X';
}

// Ends `pid`, which this test started, if it outlives its server by more
// than a moment.
void make_sure_ended(pid_t pid) {
  if (pid <= 0) return;
  if (!poll_until([&] { return process_ended(pid); }, END_TIMEOUT))
    ::kill(pid, SIGKILL);
}

Screen lines_of(const std::string& capture) {
  Screen lines;
  std::istringstream in(capture);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

}  // namespace

std::string tmux_unavailable_reason() {
  if (!run_command({"tmux", "-V"}).succeeded())
    return "needs tmux to give the binary a real terminal; install tmux";
  if (fake_tree_plan().way == FakeTreeWay::MOUNT &&
      !run_command({"unshare", "--version"}).succeeded())
    return "needs unshare from util-linux to give the pane a mount namespace";
  return {};
}

TmuxPane::TmuxPane(const std::filesystem::path& fake_root,
                   const std::filesystem::path& error_log,
                   const std::string& binary)
    : socket_((socket_dir_.path() / "tmux").string()) {
  // Positional parameters carry the path and then the command that runs
  // the binary, so that no quoting can go wrong.
  std::vector<std::string> pane_command = {
      "sh", "-c", R"(log=$1 && shift && read -r go && exec "$@" 2>"$log")",
      "sh", error_log.string()};
  const std::vector<std::string> binary_command = monitor_command(binary);
  pane_command.insert(pane_command.end(), binary_command.begin(),
                      binary_command.end());
  // The pane is kept when its process ends, without tmux's own note about
  // it, which would scroll the screen. Renaming by the program is allowed
  // and tmux's own renaming is off, so that only an escape sequence that
  // reaches the terminal can change the window's name.
  std::vector<std::string> arguments = {
      "start-server",
      ";",
      "set-option",
      "-g",
      "remain-on-exit",
      "on",
      ";",
      "set-option",
      "-g",
      "remain-on-exit-format",
      "",
      ";",
      "set-option",
      "-g",
      "allow-rename",
      "on",
      ";",
      "set-option",
      "-g",
      "automatic-rename",
      "off",
      ";",
      "new-session",
      "-d",
      "-s",
      "ifpulse",
      "-n",
      "ifpulse",
      "-x",
      std::to_string(WIDTH),
      "-y",
      std::to_string(HEIGHT),
      "--",
  };
  const std::vector<std::string> command =
      fake_tree_command(fake_root, pane_command);
  arguments.insert(arguments.end(), command.begin(), command.end());
  const std::optional<std::string> made = tmux(arguments);
  if (!made) return;
  const std::string expected_size =
      std::to_string(WIDTH) + "x" + std::to_string(HEIGHT);
  const std::string size = format("#{pane_width}x#{pane_height}");
  if (size != expected_size) {
    ADD_FAILURE() << "the pane is " << size << ", not " << expected_size;
    return;
  }
  std::istringstream pids(format("#{pid} #{pane_pid}"));
  pid_t server = -1;
  pid_t pane = -1;
  pids >> server >> pane;
  server_pid_ = server;
  pane_pid_ = pane;
  if (server <= 0 || pane <= 0) {
    ADD_FAILURE() << "tmux did not tell the server's and the pane's process";
    pane_pid_ = -1;
  }
}

TmuxPane::~TmuxPane() {
  // The server hangs up on the pane's process as it goes, which ends the
  // binary; whatever lingers is ended by its id.
  run_command({"tmux", "-S", socket_, "kill-server"});
  make_sure_ended(pane_pid_);
  make_sure_ended(server_pid_);
}

std::optional<std::string> TmuxPane::tmux(
    const std::vector<std::string>& arguments) {
  std::vector<std::string> command = {"tmux", "-S", socket_, "-f", "/dev/null"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  CommandResult result = run_command(command);
  if (!result.succeeded()) {
    ADD_FAILURE() << command_line(command) << " failed: " << result.err;
    return std::nullopt;
  }
  return std::move(result.out);
}

void TmuxPane::start_binary() { tmux({"send-keys", "Enter"}); }

Screen TmuxPane::screen() {
  return lines_of(tmux({"capture-pane", "-p"}).value_or(""));
}

std::string TmuxPane::screen_with_attributes() {
  return tmux({"capture-pane", "-e", "-p"}).value_or("");
}

std::string TmuxPane::format(std::string_view text) {
  std::string value =
      tmux({"display-message", "-p", std::string(text)}).value_or("");
  if (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

Screen TmuxPane::wait_for_screen(
    const std::function<bool(const Screen&)>& wanted, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    Screen shown = screen();
    if (wanted(shown) || Clock::now() >= deadline) return shown;
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
}

Screen TmuxPane::wait_for_screen(const Screen& expected, milliseconds timeout) {
  return wait_for_screen([&](const Screen& shown) { return shown == expected; },
                         timeout);
}

std::string TmuxPane::wait_end(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::optional<Clock::time_point> seen_dead;
  for (;;) {
    // tmux marks the pane dead when its terminal closes and learns how the
    // process ended when it reaps it; one of the two values is then set.
    const std::string end =
        format("#{pane_dead}:#{pane_dead_status}:#{pane_dead_signal}");
    if (end.starts_with("1:") && end != "1::") {
      const std::size_t colon = end.find(':', 2);
      const std::string status = end.substr(2, colon - 2);
      if (!status.empty()) return "status " + status;
      return "signal " + end.substr(colon + 1);
    }
    // Now and then tmux 3.3 misses the SIGCHLD of a pane whose process
    // ends just as its terminal closes, and leaves it unreaped for good;
    // one more SIGCHLD, harmless to it otherwise, makes it reap.
    if (end == "1::") {
      if (!seen_dead) seen_dead = Clock::now();
      if (Clock::now() - *seen_dead >= REAP_GRACE && server_pid_ > 0)
        ::kill(server_pid_, SIGCHLD);
    }
    if (Clock::now() >= deadline) return "running";
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
}

}  // namespace ifpulse::testing
