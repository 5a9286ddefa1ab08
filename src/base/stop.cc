#include "base/stop.h"

#include <poll.h>
#include <signal.h>
#include <sys/select.h>
#include <time.h>

#include <csignal>
#include <cstdint>

#include "base/signal_mask.h"

namespace ifpulse {

namespace {

// Set from a signal handler, so it is of the one type that is written and
// read whole, without a lock, on every target.
volatile std::sig_atomic_t stop_flag = 0;
// Counted by every handler; see note_delivery.
volatile std::sig_atomic_t delivery_count = 0;

// The stop timer and its period, or the signals that guard the writes. Set
// by prepare_stop before any handler that requests a stop is installed and
// never changed after, so that request_stop reads them without care.
timer_t stop_timer{};
bool stop_timer_made = false;
int kick_interval_ms = 0;
bool guarding = false;
sigset_t guarding_signals;

// Sets the stop timer to kick every `interval_ms`, or disarms it for 0.
// timer_settime is async-signal-safe, so request_stop may arm the timer.
// REQUIRES: 0 <= interval_ms < 1000, the bound of a timespec's nanoseconds.
void set_stop_timer(int interval_ms) {
  if (!stop_timer_made) return;
  const timespec interval{0, static_cast<long>(interval_ms) * 1000000};
  const itimerspec kicks{interval, interval};
  ::timer_settime(stop_timer, 0, &kicks, nullptr);
}

// What a guarded wait found.
enum class Guarded { READY, INTERRUPTED, REFUSED };

// One wait of wait_writable_guarded, with the stop signals unblocked
// (`waiting`) as it waits. pselect first; where it is refused (a sandbox's
// filter), ppoll, as atomic. Either has no timeout, so neither meets the
// fortified ppoll's trouble with 64-bit times that the pause avoids.
Guarded wait_guarded_once(int fd, const sigset_t& waiting) {
  fd_set writable;
  FD_ZERO(&writable);
  FD_SET(fd, &writable);
  std::sig_atomic_t before = deliveries_noted();
  if (::pselect(fd + 1, nullptr, &writable, nullptr, nullptr, &waiting) > 0)
    return Guarded::READY;
  if (!failed_on_its_own(before)) return Guarded::INTERRUPTED;
  pollfd state{fd, POLLOUT, 0};
  before = deliveries_noted();
  if (::ppoll(&state, 1, nullptr, &waiting) > 0) return Guarded::READY;
  return failed_on_its_own(before) ? Guarded::REFUSED : Guarded::INTERRUPTED;
}

}  // namespace

StopReach prepare_stop(const sigset_t& stop_signals, int kick_signal,
                       int interval_ms) {
  if (interval_ms > 0 && interval_ms < 1000) {
    sigevent event{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = kick_signal;
    kick_interval_ms = interval_ms;
    stop_timer_made = ::timer_create(CLOCK_MONOTONIC, &event, &stop_timer) == 0;
  }
  if (stop_timer_made) return StopReach::TIMER;
  guarding_signals = stop_signals;
  guarding = true;
  return StopReach::GUARDED_WRITES;
}

bool request_stop() {
  if (stop_flag != 0) return false;
  stop_flag = 1;
  set_stop_timer(kick_interval_ms);
  return true;
}

bool stop_requested() { return stop_flag != 0; }

void note_delivery() {
  delivery_count = delivery_count == SIG_ATOMIC_MAX ? 0 : delivery_count + 1;
}

std::sig_atomic_t deliveries_noted() { return delivery_count; }

bool failed_on_its_own(std::sig_atomic_t before) {
  return errno != EINTR || delivery_count == before;
}

bool stop_timer_armed() { return stop_timer_made && stop_requested(); }

void end_stop_timer() { set_stop_timer(0); }

bool writes_guarded() { return guarding; }

bool wait_writable_guarded(int fd) {
  if (fd < 0 || fd >= FD_SETSIZE) return true;
  const SignalsBlocked blocked(guarding_signals);
  sigset_t waiting = blocked.previous();
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (sigismember(&guarding_signals, signal_number) == 1)
      sigdelset(&waiting, signal_number);
  }
  // With the stop signals blocked, a request is either seen here or waits
  // for the wait to unblock them; none can slip in between.
  while (!stop_requested()) {
    if (wait_guarded_once(fd, waiting) != Guarded::INTERRUPTED) return true;
  }
  errno = EINTR;
  return false;
}

}  // namespace ifpulse
