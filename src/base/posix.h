// Small owners for the descriptors and directories the monitor opens, the
// one place where interrupted system calls are retried (`write_until`,
// which waits against a clock instead, apart), and the request to stop that
// ends those retries.
//
// Every owner is move-only and closes what it holds exactly once. Closing
// is never retried on EINTR: on Linux the descriptor is gone either way.
//
// A stop is requested from a signal handler. From then on a call that a
// signal interrupts is given up instead of resumed, and once one has been
// given up every later call made through `retry_unless_stopping` fails at
// once with EINTR: work that has begun to wait ends without waiting again.
// Calls that are not interrupted run as before, so work that is not held up
// is finished.

#ifndef IFPULSE_BASE_POSIX_H_
#define IFPULSE_BASE_POSIX_H_

#include <dirent.h>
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

// The one decision behind retry_unless_stopping: whether a call may run;
// `interrupted` tells that its last run failed with EINTR. No once an
// interruption has come after a stop request, and from then on for every
// call, interrupted or not. Leaves errno alone.
bool call_may_run(bool interrupted);

// Runs `call` until it succeeds or fails with something other than EINTR,
// and gives it up, failing with EINTR, as call_may_run decides: once a stop
// has cut a call short, every call fails at once without running.
template <typename Call>
auto retry_unless_stopping(Call call) {
  using Result = decltype(call());
  for (bool interrupted = false; call_may_run(interrupted);
       interrupted = true) {
    const Result result = call();
    if (result != -1 || errno != EINTR) return result;
  }
  errno = EINTR;
  return Result(-1);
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
// stop. Returns how many bytes were written.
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
