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
#include <cstring>

#include "base/posix.h"
#include "base/signal_mask.h"

namespace ifpulse {

namespace {

// The user's signals that the handler is registered for, in the order of
// registration, each with whether the kernel resumes a call that it
// interrupts (SA_RESTART) or makes it fail with EINTR, which sends it back
// to retry_unless_stopping: that resumes it only while no stop has been
// requested.
struct CaughtSignal {
  int number;
  bool resumes;
};
constexpr std::array<CaughtSignal, 5> CAUGHT_SIGNALS = {{
    // Resumes: its line and its reaping wait for the loop, so the call it
    // cuts into has nothing to give up for it.
    {SIGCHLD, true},
    // Interrupt: the call that a stop cuts into is given up, not resumed.
    {SIGTERM, false},
    {SIGINT, false},
    // Resumes: it only ends a pause, and pselect ends for it whatever the
    // flag says.
    {SIGUSR1, true},
    // Interrupts: the call then comes back through retry_unless_stopping,
    // which looks for a stop that arrived while this handler held it back
    // before the call is run again, where the kernel's resumption would
    // leave that call waiting until the stop kicks cut it short.
    {SIGALRM, false},
}};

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

// The signal of the timer that cuts waits short once a stop is requested
// (make_stop_kicks). Set before any handler is installed and never changed
// after, so the handler reads it without care.
int kick_signal = 0;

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

sigset_t caught_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const CaughtSignal& caught : CAUGHT_SIGNALS)
    sigaddset(&set, caught.number);
  return set;
}

// Ends the process by `signal_number` at its default action, unblocked: a
// delivery of it that is pending ends it then, or else the one raised here.
// The kernel delivers neither to the first process of a PID namespace,
// which then exits as a shell reports an end by that signal.
[[noreturn]] void end_by_signal(int signal_number) {
  ::signal(signal_number, SIG_DFL);
  unblock_signals(signal_set({signal_number}));
  ::raise(signal_number);
  // cppcheck-suppress unreachableCode ; raise returns in a PID namespace's init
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
      // So that what the handler writes is read and reset as one step.
      const SignalsBlocked blocked(caught_set());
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
    request_stop();
  } else if (signal_number == SIGALRM) {
    count_delivery(alarm_deliveries);
  }
  delivered = 1;
  errno = saved_errno;
}

void install_signal_handlers() {
  // Where the stop kicks cannot be made, a stop still ends every wait that
  // its own signal interrupts, and the writes are guarded so that none
  // begins to wait after it.
  kick_signal = SIGRTMIN;
  if (!make_stop_kicks(kick_signal, STOP_KICK_INTERVAL_MS))
    guard_writes_against_stops(signal_set({SIGINT, SIGTERM}));
  output_was_terminal = ::isatty(STDOUT_FILENO) == 1;

  sigset_t handler_mask = caught_set();
  sigaddset(&handler_mask, kick_signal);
  const auto catch_signal = [&handler_mask](int signal_number, bool resumes) {
    struct sigaction action {};
    action.sa_handler = handle_signal;
    // No handler interrupts another, so that each can count with plain
    // reads and writes, and request_stop's REQUIRES holds.
    action.sa_mask = handler_mask;
    action.sa_flags = resumes ? SA_RESTART : 0;
    ::sigaction(signal_number, &action, nullptr);
  };
  for (const CaughtSignal& caught : CAUGHT_SIGNALS)
    catch_signal(caught.number, caught.resumes);
  // Interrupts: cutting calls short is all that it is for.
  catch_signal(kick_signal, false);
  // A parent may have ignored SIGPIPE or blocked our signals; neither
  // survives into a monitor that must stop with its reader and on request.
  ::signal(SIGPIPE, SIG_DFL);
  sigset_t unblock = handler_mask;
  sigaddset(&unblock, SIGPIPE);
  unblock_signals(unblock);
}

SignalReport report_signals() {
  owed_text.take_deliveries();
  if (stop_requested()) return SignalReport::STOP;
  for (std::string_view piece = owed_text.next(); !piece.empty();
       piece = owed_text.next()) {
    const std::size_t written = write_all(STDOUT_FILENO, piece);
    const int write_error = errno;
    owed_text.written(written);
    if (written < piece.size()) {
      // Lines that a stop kept from the output are still owed, before the
      // exit line; after any other failure the output takes nothing more.
      if (stop_requested()) return SignalReport::STOP;
      end_if_output_lost(write_error);
      owed_text.forget();
      return SignalReport::GO_ON;
    }
  }
  return SignalReport::GO_ON;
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
void write_last_words() {
  block_signals(signal_set({SIGPIPE}));
  const long long deadline = monotonic_ms() + EXIT_LINE_WAIT_MS;
  if (wait_writable_until(STDOUT_FILENO, deadline)) {
    const SignalsBlocked blocked(caught_set());
    owed_text.take_deliveries();
    owed_text.owe_exit_line();
    const TerminalStopIgnored for_the_last_words;
    for (std::string_view piece = owed_text.next(); !piece.empty();
         piece = owed_text.next()) {
      if (!write_until(STDOUT_FILENO, piece, deadline)) break;
      owed_text.written(piece.size());
    }
  }
  end_stop_kicks();
  block_signals(caught_set());
}

void pause_for_signal(unsigned seconds) {
  const SignalsBlocked blocked(caught_set());
  const sigset_t& waiting = blocked.previous();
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
    if (::pselect(0, nullptr, nullptr, nullptr, &wait, &waiting) >= 0 ||
        errno != EINTR)
      break;
  }
}

}  // namespace ifpulse
