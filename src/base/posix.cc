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

namespace ifpulse {

namespace {

// Waits until `fd` can be written, for as long as it takes unless the wait
// is given up for a stop.
bool wait_writable(int fd) {
  pollfd writable{fd, POLLOUT, 0};
  return retry_unless_stopping([&] { return ::poll(&writable, 1, -1); }) > 0;
}

// Sleeps `ms`, resumed after every interruption; a stop ends it when
// `ends_on_stop`, its signal by interrupting it, one that came just before
// it by being seen at the next interruption or at its end.
void sleep_ms(long long ms, bool ends_on_stop) {
  const long long deadline = monotonic_ms() + ms;
  for (long long left = ms; left > 0; left = deadline - monotonic_ms()) {
    if (ends_on_stop && stop_requested()) return;
    const timespec wait = timespec_of_ms(left);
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

timespec timespec_of_ms(long long ms) {
  return {static_cast<time_t>(ms / 1000),
          static_cast<long>(ms % 1000) * 1000000};
}

std::size_t write_all(int fd, std::string_view data) {
  const std::size_t size = data.size();
  // Whether a wait said `fd` was writable just before this write, and since
  // when the writes that followed such a wait have all failed with EAGAIN.
  bool said_writable = false;
  long long refused_since = -1;
  while (!data.empty()) {
    if (writes_guarded()) {
      if (!wait_writable_guarded(fd)) break;
      said_writable = true;
    }
    // A pipe that polls writable has room for PIPE_BUF bytes at least.
    const std::size_t piece = writes_guarded()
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
    if (!writes_guarded()) {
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
    if (stop_timer_armed()) return true;
    if (fd >= 0 && fd < FD_SETSIZE) {
      fd_set writable_set;
      FD_ZERO(&writable_set);
      FD_SET(fd, &writable_set);
      const timespec wait = timespec_of_ms(left);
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
