#include "base/posix.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <type_traits>

namespace ifpulse {

namespace {

// Set from a signal handler, so it is of the one type that is written and
// read whole, without a lock, on every target.
volatile std::sig_atomic_t stop_flag = 0;
static_assert(std::is_same_v<decltype(stop_flag), volatile std::sig_atomic_t>);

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

// Waits, as guard_writes_against_stops describes, until `fd` takes bytes;
// false, with errno EINTR, once a stop has been requested. Not ppoll, for
// the reason that pause_for_signal gives. A descriptor that select cannot
// name is not waited for.
bool wait_writable_guarded(int fd) {
  if (fd < 0 || fd >= FD_SETSIZE) return true;
  sigset_t previous;
  ::sigprocmask(SIG_BLOCK, &guarding_signals, &previous);
  sigset_t waiting = previous;
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (sigismember(&guarding_signals, signal_number) == 1)
      sigdelset(&waiting, signal_number);
  }
  bool ready = false;
  // With the stop signals blocked, a request is either seen here or waits
  // for pselect to unblock them; none can slip in between.
  while (!stop_requested()) {
    fd_set writable;
    FD_ZERO(&writable);
    FD_SET(fd, &writable);
    const int got =
        ::pselect(fd + 1, nullptr, &writable, nullptr, nullptr, &waiting);
    if (got > 0) {
      ready = true;
      break;
    }
    if (got < 0 && errno != EINTR) break;
  }
  if (!ready && stop_requested()) errno = EINTR;
  const int error = errno;
  ::sigprocmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return ready;
}

}  // namespace

long long monotonic_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool request_stop() {
  // Not atomic as a whole, and need not be: only handlers call this, and
  // no handler of the monitor interrupts another.
  if (stop_flag != 0) return false;
  stop_flag = 1;
  return true;
}

bool stop_requested() { return stop_flag != 0; }

void guard_writes_against_stops(const sigset_t& stop_signals) {
  guarding_signals = stop_signals;
  writes_guarded = true;
}

std::size_t write_all(int fd, std::string_view data) {
  const std::size_t size = data.size();
  while (!data.empty()) {
    if (writes_guarded && !wait_writable_guarded(fd)) break;
    // A pipe that polls writable has room for PIPE_BUF bytes at least.
    const std::size_t piece = writes_guarded
                                  ? std::min<std::size_t>(data.size(), PIPE_BUF)
                                  : data.size();
    const ssize_t written =
        retry_unless_stopping([&] { return ::write(fd, data.data(), piece); });
    if (written > 0) {
      data.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (written == 0) {
      // Takes nothing, for no reason that the monitor could act on.
      errno = 0;
      break;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    if (!writes_guarded && !wait_writable(fd)) break;
  }
  return size - data.size();
}

bool wait_writable_until(int fd, long long deadline_ms) {
  for (;;) {
    const long long left = deadline_ms - monotonic_ms();
    if (left <= 0) return false;
    // An interruption only sends the loop back to the clock, so this does
    // not go through retry_unless_stopping, which gives up after a stop.
    pollfd writable{fd, POLLOUT, 0};
    const int ready = ::poll(&writable, 1, static_cast<int>(left));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

bool write_until(int fd, std::string_view data, long long deadline_ms) {
  while (!data.empty()) {
    if (!wait_writable_until(fd, deadline_ms)) return false;
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written > 0) {
      data.remove_prefix(static_cast<std::size_t>(written));
    } else if (written == 0 ||
               (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
      return false;
    }
  }
  return true;
}

void claim_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is `fd`, since every one below it is open.
    // These stay open for the life of the process, like the standard
    // descriptors they stand in for, so they have no owner.
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd != fd && null_fd >= 0) ::close(null_fd);
  }
}

}  // namespace ifpulse
