// Small owners for the descriptors and directories the monitor opens, the
// one place where interrupted system calls are retried (`write_within`,
// which waits against a clock instead, apart), and the request to stop that
// ends those retries.
//
// Every owner is move-only and closes what it holds exactly once. Closing
// is never retried on EINTR: on Linux the descriptor is gone either way.
//
// A stop is requested from a signal handler. From then on a call that a
// signal interrupts is given up instead of resumed, and once one has been
// given up every later call made through `retry_on_eintr` fails at once
// with EINTR: work that has begun to wait ends without waiting again. Calls
// that are not interrupted run as before, so work that is not held up is
// finished.

#ifndef IFPULSE_BASE_POSIX_H_
#define IFPULSE_BASE_POSIX_H_

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>
#include <utility>

namespace ifpulse {

// Milliseconds on the monotonic clock, which no change of the wall clock
// moves: the time base of every deadline.
long long monotonic_ms();

// Asks every waiting call to give up, as described above. Async-signal-safe,
// to be called from handlers that block each other. True for the first
// request only.
bool request_stop();

// True once a stop has been requested.
bool stop_requested();

// True once a call has been given up because of a stop.
bool waits_abandoned();

// Records that a call has been given up because of a stop.
void abandon_waits();

// Runs `call` until it fails with something other than EINTR, or until it
// is interrupted after a stop has been requested. Once a call has been
// given up, fails at once with EINTR without running `call`.
template <typename Call>
auto retry_on_eintr(Call call) {
  using Result = decltype(call());
  for (;;) {
    if (waits_abandoned()) {
      errno = EINTR;
      return Result(-1);
    }
    const Result result = call();
    if (result != -1 || errno != EINTR) return result;
    if (stop_requested()) {
      abandon_waits();
      return result;
    }
  }
}

class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  unique_fd(unique_fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  unique_fd& operator=(unique_fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  ~unique_fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using unique_dir = std::unique_ptr<DIR, DirCloser>;

// Writes all of `data` to `fd`, resuming after interruptions and short
// writes, and waiting for `fd` to become writable when it is non-blocking:
// its status flags are shared with other processes and are never changed
// here. Stops silently at the first real error, the monitor has nowhere to
// report it and simply goes on, and when the writing is given up for a
// stop.
void write_all(int fd, std::string_view data);

// Writes `data` to `fd` if `fd` takes all of it within `timeout_ms`, for a
// last word that must not hold up the process: waits for `fd` to become
// writable at most until then, whatever interrupts it and whether or not a
// stop has been requested. True when all of `data` was written.
bool write_within(int fd, std::string_view data, int timeout_ms);

// Opens /dev/null on each of the standard descriptors 0, 1 and 2 that is
// closed, so that no descriptor opened later becomes one of them. To be
// called before anything else is opened.
void claim_standard_descriptors();

}  // namespace ifpulse

#endif  // IFPULSE_BASE_POSIX_H_
