#include "monitor/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "base/posix.h"
#include "stats/interfaces.h"

namespace ifpulse {

namespace {

constexpr std::array<int, 5> CAUGHT_SIGNALS = {SIGCHLD, SIGTERM, SIGINT,
                                               SIGUSR1, SIGALRM};

// The self-pipe lives as long as the process. The handler sees only the
// write end's number, which is set once before any handler is installed.
unique_fd signal_pipe_read;
unique_fd signal_pipe_write;
volatile sig_atomic_t signal_pipe_write_fd = -1;

void record_signal(int signal_number) {
  const int saved_errno = errno;
  const auto byte = static_cast<unsigned char>(signal_number);
  // A full pipe drops the byte: the deliveries already recorded still wake
  // the loop, and a signal that is lost here could as well have merged with
  // a pending one in the kernel.
  [[maybe_unused]] const ssize_t ignored =
      ::write(signal_pipe_write_fd, &byte, 1);
  errno = saved_errno;
}

long long now_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Nothing may be written after the exit line, not even by a signal that
// arrives while the process is ending.
void block_caught_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal_number : CAUGHT_SIGNALS) sigaddset(&set, signal_number);
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

void install_signal_handlers() {
  int ends[2];
  if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return;
  signal_pipe_read.reset(ends[0]);
  signal_pipe_write.reset(ends[1]);
  signal_pipe_write_fd = ends[1];

  sigset_t unblock;
  sigemptyset(&unblock);
  for (const int signal_number : CAUGHT_SIGNALS) {
    struct sigaction action {};
    action.sa_handler = record_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(signal_number, &action, nullptr);
    sigaddset(&unblock, signal_number);
  }
  // A parent may have ignored SIGPIPE or blocked our signals; neither
  // survives into a monitor that must stop with its reader and on request.
  ::signal(SIGPIPE, SIG_DFL);
  sigaddset(&unblock, SIGPIPE);
  ::sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
}

void handle_signal(int signal_number) {
  if (signal_number == SIGCHLD) {
    write_all(STDOUT_FILENO, SIGCHLD_LINE);
    retry_on_eintr([] { return ::waitpid(-1, nullptr, WNOHANG); });
  } else if (signal_number == SIGTERM || signal_number == SIGINT) {
    block_caught_signals();
    write_all(STDOUT_FILENO, EXIT_LINE);
    release_interfaces();
    std::exit(0);
  } else if (signal_number == SIGALRM) {
    write_all(STDOUT_FILENO, SIGALRM_LINE);
  }
}

void drain_signals() {
  if (!signal_pipe_read.valid()) return;
  std::array<unsigned char, 256> recorded;
  for (;;) {
    const ssize_t count = retry_on_eintr([&] {
      return ::read(signal_pipe_read.get(), recorded.data(), recorded.size());
    });
    if (count <= 0) return;
    for (ssize_t i = 0; i < count; ++i)
      handle_signal(recorded[static_cast<std::size_t>(i)]);
  }
}

void pause_for_signal(unsigned seconds) {
  if (!signal_pipe_read.valid()) {
    timespec pause{static_cast<time_t>(seconds), 0};
    ::nanosleep(&pause, nullptr);
    return;
  }
  const long long deadline = now_ms() + static_cast<long long>(seconds) * 1000;
  for (;;) {
    const long long left = deadline - now_ms();
    if (left <= 0) return;
    pollfd recorded{signal_pipe_read.get(), POLLIN, 0};
    const int ready = ::poll(&recorded, 1, static_cast<int>(left));
    // An interruption by one of our own signals leaves its byte behind, so
    // polling again returns at once; any other interruption resumes the
    // pause.
    if (ready < 0 && errno == EINTR) continue;
    return;
  }
}

}  // namespace ifpulse
