#include "monitor/lost_output.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "base/signal_mask.h"
#include "base/stop.h"

namespace ifpulse {

namespace {

// Settled at start: a terminal that has hung up is no longer one to isatty.
bool output_was_terminal = false;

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
  // A timeout of 0: it never waits, so no signal interrupts it.
  return ::poll(&state, 1, 0) > 0 && (state.revents & POLLHUP) != 0;
}

// True when `signal_number` is ignored; one that the parent blocked counts
// as at its default action.
bool ignored(int signal_number) {
  struct sigaction action {};
  return ::sigaction(signal_number, nullptr, &action) == 0 &&
         action.sa_handler == SIG_IGN;
}

}  // namespace

void note_output_at_start() {
  output_was_terminal = ::isatty(STDOUT_FILENO) == 1;
}

void end_if_output_lost(int write_error) {
  if (stop_requested()) return;
  if (write_error == EPIPE) end_by_signal(SIGPIPE);
  if (write_error == EIO && output_was_terminal && hung_up(STDOUT_FILENO) &&
      !ignored(SIGHUP))
    end_by_signal(SIGHUP);
}

}  // namespace ifpulse
