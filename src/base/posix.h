// Small owners for the descriptors and directories the monitor opens, the
// one place where interrupted system calls are retried (`write_until`,
// which waits against a clock instead, apart), and the request to stop that
// ends those retries.
//
// Every owner is move-only and closes what it holds exactly once. Closing
// is never retried on EINTR: on Linux the descriptor is gone either way.
//
// A stop is requested from a signal handler. From then on a call that a
// signal interrupts is given up instead of resumed, and every later call
// made through `retry_unless_stopping` fails at once with EINTR without
// running: work that has begun to wait ends, and no new wait begins.
//
// A process that has nothing to cut short a call begun just before the
// request can have its writes guarded (`guard_writes_against_stops`): each
// write then waits for its descriptor in a call that the stop signals alone
// can interrupt, after a look at the request made with those signals held
// back, and is small enough that a pipe that polls writable takes it whole.

#ifndef IFPULSE_BASE_POSIX_H_
#define IFPULSE_BASE_POSIX_H_

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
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

// Runs `call` until it succeeds or fails with something other than EINTR,
// and gives it up, failing with EINTR, once a stop has been requested: a
// call interrupted after the request is not run again, and a call made
// after it does not run at all.
template <typename Call>
auto retry_unless_stopping(Call call) {
  using Result = decltype(call());
  while (!stop_requested()) {
    const Result result = call();
    if (result != -1 || errno != EINTR) return result;
  }
  errno = EINTR;
  return Result(-1);
}

// From now on every write of write_all is guarded, as described above, by
// `stop_signals`, the signals whose handlers request a stop: with them
// blocked, a stop is looked for, then pselect waits for `fd` to take bytes
// with them unblocked, atomically, so that one delivered at any point
// before the wait still ends it; then at most PIPE_BUF bytes are written.
// For a process that has no timer to cut short a write that began just
// before the request. Not async-signal-safe; to be called once, at start.
void guard_writes_against_stops(const sigset_t& stop_signals);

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
// here. Writes it in one call when it can, in pieces where writes are
// guarded. Stops at the first real error, and when the writing is given up
// for a stop. Returns how many bytes were written; when that is fewer than
// all, errno tells why (EINTR for a stop).
std::size_t write_all(int fd, std::string_view data);

// Waits until `fd` can be written or the monotonic clock (monotonic_ms)
// reaches `deadline_ms`, whatever interrupts the wait and whether or not a
// stop has been requested: for a last word that must not hold up the
// process. True when `fd` can be written.
bool wait_writable_until(int fd, long long deadline_ms);

// Writes `data` to `fd` if `fd` takes all of it before `deadline_ms`, as
// wait_writable_until waits. True when all of `data` was written.
bool write_until(int fd, std::string_view data, long long deadline_ms);

// Opens /dev/null on each of the standard descriptors 0, 1 and 2 that is
// closed, so that no descriptor opened later becomes one of them. To be
// called before anything else is opened.
void claim_standard_descriptors();

}  // namespace ifpulse

#endif  // IFPULSE_BASE_POSIX_H_
