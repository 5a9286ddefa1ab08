#include "monitor/signals.h"

#include <signal.h>
#include <sys/select.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <utility>

#include "base/posix.h"
#include "stats/interfaces.h"

namespace ifpulse {

namespace {

constexpr std::array<int, 5> CAUGHT_SIGNALS = {SIGCHLD, SIGTERM, SIGINT,
                                               SIGUSR1, SIGALRM};

// Written by the handler, read and reset by the loop with the caught signals
// blocked. The one type that every target reads and writes whole without a
// lock; std::atomic is lock-free only on some. The counts are incremented
// by the handler alone, and every handler blocks the others, so no
// increment interrupts another.
volatile std::sig_atomic_t child_deliveries = 0;
volatile std::sig_atomic_t alarm_deliveries = 0;
// Set by every delivery, cleared by drain_signals: a pause that finds it
// set has been cut short already.
volatile std::sig_atomic_t delivered = 0;
static_assert(
    std::is_same_v<decltype(child_deliveries), volatile std::sig_atomic_t>);
static_assert(
    std::is_same_v<decltype(alarm_deliveries), volatile std::sig_atomic_t>);
static_assert(std::is_same_v<decltype(delivered), volatile std::sig_atomic_t>);

// A count that cannot overflow, however long the loop is held up.
void count_delivery(volatile std::sig_atomic_t& count) {
  if (count < SIG_ATOMIC_MAX) count = count + 1;
}

// Takes a count and resets it; to be called with the caught signals blocked.
int take_count(volatile std::sig_atomic_t& count) {
  const int taken = count;
  count = 0;
  return taken;
}

void set_stop_kicks(int interval_ms) {
  const timeval interval{0, static_cast<suseconds_t>(interval_ms) * 1000};
  const itimerval kicks{interval, interval};
  ::setitimer(ITIMER_REAL, &kicks, nullptr);
}

sigset_t caught_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal_number : CAUGHT_SIGNALS) sigaddset(&set, signal_number);
  return set;
}

// Holds the caught signals back for its lifetime, so that the loop reads
// and resets what the handler writes as one step.
class CaughtSignalsBlocked {
 public:
  CaughtSignalsBlocked() {
    const sigset_t caught = caught_set();
    ::sigprocmask(SIG_BLOCK, &caught, &previous_);
  }
  CaughtSignalsBlocked(const CaughtSignalsBlocked&) = delete;
  CaughtSignalsBlocked& operator=(const CaughtSignalsBlocked&) = delete;
  ~CaughtSignalsBlocked() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }

 private:
  sigset_t previous_;
};

void block(int signal_number) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal_number);
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
}

// The signals stay deliverable while the exit line is written, so that the
// timer can cut a write that a stalled terminal holds. A reader that has
// gone makes that write fail instead of ending the process by SIGPIPE: the
// status stays 0.
[[noreturn]] void exit_on_request(std::string owed_lines) {
  block(SIGPIPE);
  owed_lines.append(EXIT_LINE);
  write_within(STDOUT_FILENO, owed_lines, EXIT_LINE_WAIT_MS);
  set_stop_kicks(0);
  const sigset_t caught = caught_set();
  ::sigprocmask(SIG_BLOCK, &caught, nullptr);
  release_interfaces();
  std::exit(0);
}

}  // namespace

void handle_signal(int signal_number) {
  const int saved_errno = errno;
  if (signal_number == SIGCHLD) {
    count_delivery(child_deliveries);
  } else if (signal_number == SIGTERM || signal_number == SIGINT) {
    // setitimer is one system call, as safe here as alarm, which
    // async-signal-safe functions include.
    if (request_stop()) set_stop_kicks(STOP_KICK_INTERVAL_MS);
  } else if (signal_number == SIGALRM) {
    // Once the program is ending, SIGALRM is its own timer, or comes too
    // late to be reported before the exit line.
    if (!stop_requested()) count_delivery(alarm_deliveries);
  }
  delivered = 1;
  errno = saved_errno;
}

void install_signal_handlers() {
  for (const int signal_number : CAUGHT_SIGNALS) {
    struct sigaction action {};
    action.sa_handler = handle_signal;
    // No handler interrupts another, so that each can count and request a
    // stop with plain reads and writes.
    action.sa_mask = caught_set();
    const bool resumes = signal_number == SIGCHLD || signal_number == SIGUSR1;
    action.sa_flags = resumes ? SA_RESTART : 0;
    ::sigaction(signal_number, &action, nullptr);
  }
  // A parent may have ignored SIGPIPE or blocked our signals; neither
  // survives into a monitor that must stop with its reader and on request.
  ::signal(SIGPIPE, SIG_DFL);
  sigset_t unblock = caught_set();
  sigaddset(&unblock, SIGPIPE);
  ::sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
}

void drain_signals() {
  int children = 0;
  int alarms = 0;
  {
    const CaughtSignalsBlocked blocked;
    delivered = 0;
    children = take_count(child_deliveries);
    alarms = take_count(alarm_deliveries);
  }
  std::string lines;
  for (int i = 0; i < children; ++i) {
    lines.append(SIGCHLD_LINE);
    retry_on_eintr([] { return ::waitpid(-1, nullptr, WNOHANG); });
  }
  for (int i = 0; i < alarms; ++i) lines.append(SIGALRM_LINE);
  if (!stop_requested()) {
    write_all(STDOUT_FILENO, lines);
    return;
  }
  exit_on_request(std::move(lines));
}

void pause_for_signal(unsigned seconds) {
  const sigset_t caught = caught_set();
  sigset_t previous;
  ::sigprocmask(SIG_BLOCK, &caught, &previous);
  const long long deadline =
      monotonic_ms() + static_cast<long long>(seconds) * 1000;
  // With the signals blocked, a delivery is either recorded already or
  // waits for pselect to unblock them; none can slip in between.
  while (delivered == 0) {
    const long long left = deadline - monotonic_ms();
    if (left <= 0) break;
    const timespec wait{static_cast<time_t>(left / 1000),
                        static_cast<long>(left % 1000) * 1000000};
    // An interruption by any other signal resumes the pause. Not ppoll:
    // glibc before 2.37 sends a fortified ppoll to its 32-bit time entry
    // even under _TIME_BITS=64, which then reads the seconds' high half as
    // the nanoseconds and ends a pause of less than a second at once.
    if (::pselect(0, nullptr, nullptr, nullptr, &wait, &previous) >= 0 ||
        errno != EINTR)
      break;
  }
  ::sigprocmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace ifpulse
