#include "monitor/signals.h"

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
#include "base/stop.h"
#include "monitor/lost_output.h"
#include "monitor/output.h"

namespace ifpulse {

namespace {

// The user's signals that the handler is registered for, in the order of
// registration. None resumes a call that it interrupts (no SA_RESTART): the
// call fails with EINTR and goes back to retry_unless_stopping, the one
// place where a call resumes (base/stop.h), which looks for a stop before
// it runs the call again. The kernel's resumption would run the call again
// first: a write that a background job's terminal stops with SIGTTOU would
// stop the job again, for ever, when SIGUSR1 or SIGALRM, lower numbers than
// SIGTERM, come before it; any other call would wait on until the stop
// timer cut it. The stop signals are those whose handling requests a stop.
constexpr std::array<int, 2> STOP_SIGNALS = {SIGTERM, SIGINT};
constexpr std::array<int, 5> CAUGHT_SIGNALS = {
    SIGCHLD, STOP_SIGNALS[0], STOP_SIGNALS[1], SIGUSR1, SIGALRM};

bool is_stop_signal(int signal_number) {
  return std::ranges::find(STOP_SIGNALS, signal_number) != STOP_SIGNALS.end();
}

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

// The stop timer's signal (base/stop.h). Set before any handler is installed
// and never changed after, so the handler reads it without care.
int kick_signal = 0;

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

// The signals of STOP_SIGNALS, the one list that the handler's branch and
// the stop's set-up both read.
sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal_number : STOP_SIGNALS) sigaddset(&set, signal_number);
  return set;
}

sigset_t caught_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal_number : CAUGHT_SIGNALS) sigaddset(&set, signal_number);
  return set;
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
    // A handler that has run has raised the flag; one that runs after this
    // look is taken at the next take, and the pause ends at once for it.
    // So a refresh with nothing delivered changes no mask.
    if (delivered == 0) return;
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

// How one of the pause's waits ended: its time ran out, a signal cut it
// short (the pause looks whether it was one of the caught ones), or the
// call was refused, as a sandbox's filter refuses it.
enum class PauseWait { ENDED, INTERRUPTED, REFUSED };

PauseWait pause_wait_failed(std::sig_atomic_t before) {
  return failed_on_its_own(before) ? PauseWait::REFUSED
                                   : PauseWait::INTERRUPTED;
}

// The pause's own wait: pselect unblocks the caught signals (the mask
// `waiting`) as it begins, atomically. Not ppoll: glibc before 2.37 sends a
// fortified ppoll to its 32-bit time entry even under _TIME_BITS=64, which
// then reads the seconds' high half as the nanoseconds and ends a pause of
// less than a second at once.
PauseWait wait_in_pselect(const timespec& wait, const sigset_t& waiting) {
  const std::sig_atomic_t before = deliveries_noted();
  if (::pselect(0, nullptr, nullptr, nullptr, &wait, &waiting) >= 0)
    return PauseWait::ENDED;
  return pause_wait_failed(before);
}

// Where pselect is refused: sigtimedwait takes a caught signal with the
// signals still blocked, so nothing slips in between either; it takes the
// signal without its handler, so the delivery is recorded here as the
// handler records it.
PauseWait wait_in_sigtimedwait(const timespec& wait, const sigset_t& waiting) {
  sigset_t taken = caught_set();
  for (const int signal_number : CAUGHT_SIGNALS) {
    if (sigismember(&waiting, signal_number) == 1)
      sigdelset(&taken, signal_number);
  }
  const std::sig_atomic_t before = deliveries_noted();
  const int signal_number = ::sigtimedwait(&taken, nullptr, &wait);
  if (signal_number > 0) {
    handle_signal(signal_number);
    return PauseWait::INTERRUPTED;
  }
  if (errno == EAGAIN) return PauseWait::ENDED;
  return pause_wait_failed(before);
}

// Where sigtimedwait is refused too: a sleep with the caught signals
// unblocked just before it. That loses the atomic unblock: a delivery
// between the unblock and the sleep ends the pause only when its time runs
// out, up to a second late.
PauseWait wait_in_sleep(const timespec& wait, const sigset_t& waiting) {
  // cppcheck-suppress unreadVariable ; a scoped mask: its lifetime is the point
  const MaskReplaced unblocked(waiting);
  if (delivered != 0) return PauseWait::INTERRUPTED;
  const std::sig_atomic_t before = deliveries_noted();
  if (::nanosleep(&wait, nullptr) == 0) return PauseWait::ENDED;
  return pause_wait_failed(before);
}

}  // namespace

void handle_signal(int signal_number) {
  const int saved_errno = errno;
  note_delivery();
  if (signal_number == kick_signal) {
    // Only interrupts; the pause does not end for it.
    errno = saved_errno;
    return;
  }
  if (signal_number == SIGCHLD) {
    count_delivery(child_deliveries);
  } else if (is_stop_signal(signal_number)) {
    request_stop();
  } else if (signal_number == SIGALRM) {
    count_delivery(alarm_deliveries);
  }
  delivered = 1;
  errno = saved_errno;
}

void install_signal_handlers() {
  kick_signal = SIGRTMIN;
  prepare_stop(stop_set(), kick_signal, STOP_KICK_INTERVAL_MS);
  note_output_at_start();

  sigset_t handler_mask = caught_set();
  sigaddset(&handler_mask, kick_signal);
  const auto catch_signal = [&handler_mask](int signal_number) {
    struct sigaction action {};
    action.sa_handler = handle_signal;
    // No handler interrupts another, so that each can count with plain
    // reads and writes, and request_stop's REQUIRES holds. No SA_RESTART:
    // see CAUGHT_SIGNALS; for the stop timer's signal, cutting calls short is
    // all that it is for.
    action.sa_mask = handler_mask;
    action.sa_flags = 0;
    ::sigaction(signal_number, &action, nullptr);
  };
  for (const int signal_number : CAUGHT_SIGNALS) catch_signal(signal_number);
  catch_signal(kick_signal);
  // A parent may have ignored SIGPIPE or blocked our signals; neither
  // survives into a monitor that must stop with its reader and on request.
  ::signal(SIGPIPE, SIG_DFL);
  sigset_t unblock = handler_mask;
  sigaddset(&unblock, SIGPIPE);
  unblock_signals(unblock);
}

void report_signals() {
  owed_text.take_deliveries();
  for (std::string_view piece = owed_text.next(); !piece.empty();
       piece = owed_text.next()) {
    const std::size_t written = write_output(STDOUT_FILENO, piece);
    const int write_error = errno;
    owed_text.written(written);
    if (written < piece.size()) {
      // Lines that a stop kept from the output are still owed, before the
      // exit line; after any other failure the output takes nothing more.
      if (!stop_requested()) {
        end_if_output_lost(write_error);
        owed_text.forget();
      }
      return;
    }
  }
}

// The lines owed are written with the caught signals deliverable, so that
// every SIGALRM or SIGCHLD that comes meanwhile still gets its line. Once
// they are all written and the output can take the exit line, the
// deliveries are taken a last time with those signals blocked, and the
// lines that this take owes are written, then the exit line, with the
// signals blocked for good. The timer's signal
// stays deliverable throughout, so that it cuts a write that a stalled
// terminal holds. A reader that has gone makes a write fail instead of
// ending the process by SIGPIPE: the status stays 0. SIGTTOU is ignored for
// the last words alone: a background job under `stty tostop`, stopped by a
// frame and then sent SIGTERM and SIGCONT, as a shell's `kill %1` does, must
// not stop again for its exit line.
void write_last_words() {
  block_signals(signal_set({SIGPIPE}));
  const long long deadline = monotonic_ms() + EXIT_LINE_WAIT_MS;
  const TerminalStopIgnored for_the_last_words;
  // Writes what is owed, as far as the output takes it before the deadline;
  // true when all of it was written.
  const auto write_owed = [deadline] {
    for (std::string_view piece = owed_text.next(); !piece.empty();
         piece = owed_text.next()) {
      const std::size_t written =
          write_output_until(STDOUT_FILENO, piece, deadline);
      owed_text.written(written);
      if (written < piece.size()) return false;
    }
    return true;
  };
  owed_text.take_deliveries();
  const bool owed_written = write_owed();
  // The repair of a cut line is not the exit line's: written before the
  // last take, as a line is.
  if (owed_written) write_output_until(STDOUT_FILENO, {}, deadline);
  if (owed_written && wait_writable_until(STDOUT_FILENO, deadline)) {
    // The last take: what was delivered until now gets its line before the
    // exit line, and with the signals held back from here on, nothing is
    // delivered between the two. Not a loop back to the deliverable write
    // above, which a storm of signals would keep from the exit line.
    const SignalsBlocked blocked(caught_set());
    owed_text.take_deliveries();
    owed_text.owe_exit_line();
    write_owed();
  }
  end_stop_timer();
  block_signals(caught_set());
}

void pause_for_signal(unsigned seconds) {
  const SignalsBlocked blocked(caught_set());
  const sigset_t& waiting = blocked.previous();
  const long long deadline =
      monotonic_ms() + static_cast<long long>(seconds) * 1000;
  // With the signals blocked, a delivery is either recorded already or
  // waits for the wait to unblock them; none can slip in between.
  while (delivered == 0) {
    const long long left = deadline - monotonic_ms();
    if (left <= 0) break;
    const timespec wait = timespec_of_ms(left);
    // Each wait stands in for the one before where a sandbox refuses that.
    PauseWait got = wait_in_pselect(wait, waiting);
    if (got == PauseWait::REFUSED) got = wait_in_sigtimedwait(wait, waiting);
    if (got == PauseWait::REFUSED) got = wait_in_sleep(wait, waiting);
    // An interruption resumes the pause; nothing is left to wait in where
    // all three are refused.
    if (got != PauseWait::INTERRUPTED) break;
  }
}

}  // namespace ifpulse
