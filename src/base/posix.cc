#include "base/posix.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include "base/signal_mask.h"

namespace ifpulse {

namespace {

// Set from a signal handler, so it is of the one type that is written and
// read whole, without a lock, on every target.
volatile std::sig_atomic_t stop_flag = 0;
// Counted by every handler; see note_delivery.
volatile std::sig_atomic_t delivery_count = 0;

// The timer that cuts waits short once a stop is requested, and its period.
// Set before any handler that requests a stop is installed and never
// changed after, so that request_stop reads them without care.
timer_t kick_timer{};
bool kick_timer_made = false;
int kick_interval_ms = 0;

// timer_settime is async-signal-safe, so request_stop may arm the timer.
void set_stop_kicks(int interval_ms) {
  if (!kick_timer_made) return;
  const timespec interval{0, static_cast<long>(interval_ms) * 1000000};
  const itimerspec kicks{interval, interval};
  ::timer_settime(kick_timer, 0, &kicks, nullptr);
}

// Set once at start, before a stop can be requested, and never changed
// after.
bool writes_guarded = false;
sigset_t guarding_signals;

// Waits until `fd` can be written, for as long as it takes unless the wait
// is given up for a stop.
bool wait_writable(int fd) {
  pollfd writable{fd, POLLOUT, 0};
  return retry_unless_stopping([&] { return ::poll(&writable, 1, -1); }) > 0;
}

// What a guarded wait found.
enum class Guarded { READY, INTERRUPTED, REFUSED };

// One wait of wait_writable_guarded, with the stop signals unblocked
// (`waiting`) as it waits. pselect, not ppoll, for the reason that
// pause_for_signal gives; where pselect is refused (a sandbox's filter),
// ppoll stands in, as atomic: with no timeout it has none of that trouble.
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

// Waits, as guard_writes_against_stops describes, until `fd` takes bytes;
// false, with errno EINTR, once a stop has been requested. A descriptor
// that select cannot name is not waited for; where neither pselect nor
// ppoll can wait, the write that follows waits instead, and a stop that
// comes just before it waits with it for the output.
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
    const Guarded got = wait_guarded_once(fd, waiting);
    if (got != Guarded::INTERRUPTED) return true;
  }
  errno = EINTR;
  return false;
}

// Sleeps `ms`, resumed after every interruption; a stop ends it when
// `ends_on_stop`, its signal by interrupting it, one that came just before
// it by being seen at the next interruption or at its end.
void sleep_ms(long long ms, bool ends_on_stop) {
  const long long deadline = monotonic_ms() + ms;
  for (long long left = ms; left > 0; left = deadline - monotonic_ms()) {
    if (ends_on_stop && stop_requested()) return;
    const timespec wait{static_cast<time_t>(left / 1000),
                        static_cast<long>(left % 1000) * 1000000};
    // Anything but an interruption means the sleep cannot be had: the
    // caller's own bound then ends its retries.
    if (::nanosleep(&wait, nullptr) != 0 && errno != EINTR) return;
  }
}

// Whether a write to `fd` can never wait: a regular file's cannot.
bool never_blocks(int fd) {
  struct stat status {};
  // fstat never fails with EINTR: it waits for nothing.
  return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

long long monotonic_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool request_stop() {
  if (stop_flag != 0) return false;
  stop_flag = 1;
  set_stop_kicks(kick_interval_ms);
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

bool stop_kicks_armed() { return kick_timer_made && stop_requested(); }

bool make_stop_kicks(int kick_signal, int interval_ms) {
  sigevent event{};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = kick_signal;
  kick_interval_ms = interval_ms;
  kick_timer_made = ::timer_create(CLOCK_MONOTONIC, &event, &kick_timer) == 0;
  return kick_timer_made;
}

void end_stop_kicks() { set_stop_kicks(0); }

void guard_writes_against_stops(const sigset_t& stop_signals) {
  guarding_signals = stop_signals;
  writes_guarded = true;
}

std::size_t write_all(int fd, std::string_view data) {
  const std::size_t size = data.size();
  // Whether a wait said `fd` was writable just before this write, and since
  // when the writes that followed such a wait have all failed with EAGAIN.
  bool said_writable = false;
  long long refused_since = -1;
  while (!data.empty()) {
    if (writes_guarded) {
      if (!wait_writable_guarded(fd)) break;
      said_writable = true;
    }
    // A pipe that polls writable has room for PIPE_BUF bytes at least.
    const std::size_t piece = writes_guarded
                                  ? std::min<std::size_t>(data.size(), PIPE_BUF)
                                  : data.size();
    const ssize_t written =
        retry_unless_stopping([&] { return ::write(fd, data.data(), piece); });
    if (written > 0) {
      data.remove_prefix(static_cast<std::size_t>(written));
      refused_since = -1;
      continue;
    }
    if (written == 0) {
      // Takes nothing, for no reason that the monitor could act on.
      errno = 0;
      break;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    if (said_writable) {
      const long long now = monotonic_ms();
      if (refused_since < 0) refused_since = now;
      if (now - refused_since >= REFUSED_WRITE_GIVE_UP_MS) {
        errno = EAGAIN;
        break;
      }
      // A stop ends the sleep: its signal interrupts it, and one that came
      // just before it is seen when it ends.
      sleep_ms(REFUSED_WRITE_RETRY_MS, true);
      if (stop_requested()) {
        errno = EINTR;
        break;
      }
    }
    if (!writes_guarded) {
      if (!wait_writable(fd)) break;
      said_writable = true;
    }
  }
  return size - data.size();
}

// Not through retry_unless_stopping, which gives up after a stop: an
// interruption by one of the program's signals sends the wait back to the
// clock, for the last words that are written after a stop.
bool wait_writable_until(int fd, long long deadline_ms) {
  for (;;) {
    const long long left = deadline_ms - monotonic_ms();
    if (left <= 0) return false;
    pollfd writable{fd, POLLOUT, 0};
    std::sig_atomic_t before = deliveries_noted();
    const int ready = ::poll(&writable, 1, static_cast<int>(left));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (!failed_on_its_own(before)) continue;
    if (stop_kicks_armed()) return true;
    if (fd >= 0 && fd < FD_SETSIZE) {
      fd_set writable_set;
      FD_ZERO(&writable_set);
      FD_SET(fd, &writable_set);
      const timespec wait{static_cast<time_t>(left / 1000),
                          static_cast<long>(left % 1000) * 1000000};
      before = deliveries_noted();
      const int got =
          ::pselect(fd + 1, nullptr, &writable_set, nullptr, &wait, nullptr);
      if (got > 0) return true;
      if (got == 0) return false;
      if (!failed_on_its_own(before)) continue;
    }
    return never_blocks(fd);
  }
}

std::size_t write_until(int fd, std::string_view data, long long deadline_ms) {
  const std::size_t size = data.size();
  while (!data.empty()) {
    if (!wait_writable_until(fd, deadline_ms)) break;
    const std::sig_atomic_t before = deliveries_noted();
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written > 0) {
      data.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (written == 0) break;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Said writable and refused all the same: asked again no sooner than
      // a plain write would be, until the deadline.
      sleep_ms(std::min<long long>(REFUSED_WRITE_RETRY_MS,
                                   deadline_ms - monotonic_ms()),
               false);
      continue;
    }
    // An interruption by one of the program's signals sends the write back
    // to the clock; any other failure, an EINTR that none of them caused
    // included, ends it.
    if (failed_on_its_own(before)) break;
  }
  return size - data.size();
}

void claim_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is `fd`, since every one below it is open.
    // These stay open for the life of the process, like the standard
    // descriptors they stand in for, so they have no owner. Made before any
    // handler is installed, so no caught signal can interrupt it.
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd != fd && null_fd >= 0) ::close(null_fd);
  }
}

}  // namespace ifpulse
