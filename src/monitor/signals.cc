#include "monitor/signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <type_traits>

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
// Set by every delivery, cleared when the loop takes the deliveries: a
// pause that finds it set has been cut short already.
volatile std::sig_atomic_t delivered = 0;
static_assert(
    std::is_same_v<decltype(child_deliveries), volatile std::sig_atomic_t>);
static_assert(
    std::is_same_v<decltype(alarm_deliveries), volatile std::sig_atomic_t>);
static_assert(std::is_same_v<decltype(delivered), volatile std::sig_atomic_t>);

// The timer that cuts waits short once a stop is requested, and its signal.
// Both are set before any handler is installed and never change after, so
// the handler reads them without care.
int kick_signal = 0;
timer_t kick_timer{};
bool kick_timer_made = false;

// Settled at start: a terminal that has hung up is no longer one to isatty.
bool output_was_terminal = false;

// A count that cannot overflow, however long the loop is held up.
void count_delivery(volatile std::sig_atomic_t& count) {
  if (count < SIG_ATOMIC_MAX) count = count + 1;
}

// Takes a count and resets it; to be called with the caught signals blocked.
long long take_count(volatile std::sig_atomic_t& count) {
  const long long taken = count;
  count = 0;
  return taken;
}

// timer_settime is async-signal-safe, so the handler may arm the timer.
void set_stop_kicks(int interval_ms) {
  if (!kick_timer_made) return;
  const timespec interval{0, static_cast<long>(interval_ms) * 1000000};
  const itimerspec kicks{interval, interval};
  ::timer_settime(kick_timer, 0, &kicks, nullptr);
}

sigset_t caught_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal_number : CAUGHT_SIGNALS) sigaddset(&set, signal_number);
  return set;
}

// Ends the process by `signal_number` at its default action, unblocked: a
// delivery of it that is pending ends it then, or else the one raised here.
// The kernel delivers neither to the first process of a PID namespace,
// which then exits as a shell reports an end by that signal.
[[noreturn]] void end_by_signal(int signal_number) {
  ::signal(signal_number, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal_number);
  ::_exit(128 + signal_number);
}

// True when `fd` reports a hang-up, as a terminal does once its other side
// has gone; a live terminal that refuses a background job does not.
bool hung_up(int fd) {
  pollfd state{fd, POLLOUT, 0};
  return ::poll(&state, 1, 0) > 0 && (state.revents & POLLHUP) != 0;
}

// True when `signal_number` is ignored; one that the parent blocked counts
// as at its default action.
bool ignored(int signal_number) {
  struct sigaction action {};
  return ::sigaction(signal_number, nullptr, &action) == 0 &&
         action.sa_handler == SIG_IGN;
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
  sigset_t previous_{};
};

// Ignores SIGTTOU for its lifetime, then gives it back the action it had.
// Ignored, not blocked: a terminal lets a background job that ignores it
// write, and a user-mode emulator passes an ignored signal on to the host
// kernel as such, where it keeps a blocked one to itself.
class TerminalStopIgnored {
 public:
  TerminalStopIgnored() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    saved_ = ::sigaction(SIGTTOU, &ignore, &previous_) == 0;
  }
  TerminalStopIgnored(const TerminalStopIgnored&) = delete;
  TerminalStopIgnored& operator=(const TerminalStopIgnored&) = delete;
  ~TerminalStopIgnored() {
    if (saved_) ::sigaction(SIGTTOU, &previous_, nullptr);
  }

 private:
  struct sigaction previous_ {};
  bool saved_ = false;
};

// The lines that the loop owes for the deliveries it has taken, SIGCHLD's
// first, then, once asked for, the exit line. They are handed out as pieces
// of whole lines in a buffer of its own: writing any number of them takes
// no memory from the allocator, which may have none to give. A piece is
// handed out again, less what was written of it, until it is all written.
class OwedText {
 public:
  // Takes every delivery recorded since the last call and owes its line,
  // reaping one ended child, if there is one, for each SIGCHLD.
  void take_deliveries() {
    long long children = 0;
    {
      const CaughtSignalsBlocked blocked;
      delivered = 0;
      children = take_count(child_deliveries);
      alarms_ += take_count(alarm_deliveries);
    }
    children_ += children;
    for (long long i = 0; i < children; ++i)
      retry_unless_stopping([] { return ::waitpid(-1, nullptr, WNOHANG); });
  }

  void owe_exit_line() { exit_lines_ = 1; }

  // The next piece, valid until `written` has taken all of it; empty once
  // everything owed has been handed out.
  std::string_view next() {
    if (!unwritten_.empty()) return unwritten_;
    const struct {
      long long& left;
      std::string_view line;
    } kinds[] = {{children_, SIGCHLD_LINE},
                 {alarms_, SIGALRM_LINE},
                 {exit_lines_, EXIT_LINE}};
    std::size_t used = 0;
    for (const auto& kind : kinds) {
      for (; kind.left > 0; --kind.left) {
        if (buffer_.size() - used < kind.line.size()) return piece(used);
        std::memcpy(buffer_.data() + used, kind.line.data(), kind.line.size());
        used += kind.line.size();
      }
    }
    return piece(used);
  }

  // Records that the first `size` bytes of the last piece were written.
  void written(std::size_t size) {
    unwritten_.remove_prefix(std::min(size, unwritten_.size()));
  }

  // Owes nothing more of what has been taken so far.
  void forget() {
    unwritten_ = {};
    children_ = 0;
    alarms_ = 0;
    exit_lines_ = 0;
  }

 private:
  std::string_view piece(std::size_t used) {
    unwritten_ = {buffer_.data(), used};
    return unwritten_;
  }

  std::array<char, 4096> buffer_{};
  std::string_view unwritten_;
  long long children_ = 0;
  long long alarms_ = 0;
  long long exit_lines_ = 0;
};

// Used by the loop alone, never by the handler.
OwedText owed_text;

}  // namespace

void handle_signal(int signal_number) {
  const int saved_errno = errno;
  if (signal_number == kick_signal) {
    // Only interrupts; the pause does not end for it.
    errno = saved_errno;
    return;
  }
  if (signal_number == SIGCHLD) {
    count_delivery(child_deliveries);
  } else if (signal_number == SIGTERM || signal_number == SIGINT) {
    if (request_stop()) set_stop_kicks(STOP_KICK_INTERVAL_MS);
  } else if (signal_number == SIGALRM) {
    count_delivery(alarm_deliveries);
  }
  delivered = 1;
  errno = saved_errno;
}

void install_signal_handlers() {
  // Made now, armed only when a stop is requested: making it later could
  // fail, and the handler may not make it. Where it cannot be made, a stop
  // still ends every wait that its own signal interrupts, and the writes
  // are guarded so that none begins to wait after it.
  kick_signal = SIGRTMIN;
  sigevent event{};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = kick_signal;
  kick_timer_made = ::timer_create(CLOCK_MONOTONIC, &event, &kick_timer) == 0;
  if (!kick_timer_made) {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    guard_writes_against_stops(stop_signals);
  }
  output_was_terminal = ::isatty(STDOUT_FILENO) == 1;

  sigset_t handler_mask = caught_set();
  sigaddset(&handler_mask, kick_signal);
  std::array<int, CAUGHT_SIGNALS.size() + 1> handled{};
  std::copy(CAUGHT_SIGNALS.begin(), CAUGHT_SIGNALS.end(), handled.begin());
  handled.back() = kick_signal;
  for (const int signal_number : handled) {
    struct sigaction action {};
    action.sa_handler = handle_signal;
    // No handler interrupts another, so that each can count and request a
    // stop with plain reads and writes.
    action.sa_mask = handler_mask;
    const bool resumes = signal_number == SIGCHLD || signal_number == SIGUSR1;
    action.sa_flags = resumes ? SA_RESTART : 0;
    ::sigaction(signal_number, &action, nullptr);
  }
  // A parent may have ignored SIGPIPE or blocked our signals; neither
  // survives into a monitor that must stop with its reader and on request.
  ::signal(SIGPIPE, SIG_DFL);
  sigset_t unblock = handler_mask;
  sigaddset(&unblock, SIGPIPE);
  ::sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
}

bool report_signals() {
  owed_text.take_deliveries();
  if (stop_requested()) return false;
  for (std::string_view piece = owed_text.next(); !piece.empty();
       piece = owed_text.next()) {
    const std::size_t written = write_all(STDOUT_FILENO, piece);
    const int write_error = errno;
    owed_text.written(written);
    if (written < piece.size()) {
      // Lines that a stop kept from the output are still owed, before the
      // exit line; after any other failure the output takes nothing more.
      if (stop_requested()) return false;
      end_if_output_lost(write_error);
      owed_text.forget();
      return true;
    }
  }
  return true;
}

void end_if_output_lost(int write_error) {
  if (stop_requested()) return;
  if (write_error == EPIPE) end_by_signal(SIGPIPE);
  if (write_error == EIO && output_was_terminal && hung_up(STDOUT_FILENO) &&
      !ignored(SIGHUP))
    end_by_signal(SIGHUP);
}

// Until the output can be written, the signals stay deliverable and every
// SIGALRM or SIGCHLD still gets its line; from the first byte on, what is
// written is settled. The timer's signal stays deliverable throughout, so
// that it cuts a write that a stalled terminal holds. A reader that has
// gone makes that write fail instead of ending the process by SIGPIPE: the
// status stays 0. SIGTTOU is ignored for that write alone: a background job
// under `stty tostop`, stopped by a frame and then sent SIGTERM and
// SIGCONT, as a shell's `kill %1` does, must not stop again for its exit
// line.
void exit_on_stop() {
  {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    ::sigprocmask(SIG_BLOCK, &pipe_set, nullptr);
  }
  const long long deadline = monotonic_ms() + EXIT_LINE_WAIT_MS;
  if (wait_writable_until(STDOUT_FILENO, deadline)) {
    const CaughtSignalsBlocked blocked;
    owed_text.take_deliveries();
    owed_text.owe_exit_line();
    const TerminalStopIgnored for_the_last_words;
    for (std::string_view piece = owed_text.next(); !piece.empty();
         piece = owed_text.next()) {
      if (!write_until(STDOUT_FILENO, piece, deadline)) break;
      owed_text.written(piece.size());
    }
  }
  set_stop_kicks(0);
  const sigset_t caught = caught_set();
  ::sigprocmask(SIG_BLOCK, &caught, nullptr);
  release_interfaces();
  std::exit(0);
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
