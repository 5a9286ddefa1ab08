// Small owners for the descriptors and directories the monitor opens, the
// monotonic clock that every deadline is taken on, and the writes to the
// output: write_all, which waits as long as it takes unless a stop gives it
// up (base/stop.h), and write_until, which waits against a deadline
// instead, for the last words.
//
// Every owner is move-only and closes what it holds exactly once. Closing
// is never retried on EINTR: on Linux the descriptor is gone either way.

#ifndef IFPULSE_BASE_POSIX_H_
#define IFPULSE_BASE_POSIX_H_

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

#include "base/stop.h"

namespace ifpulse {

// Milliseconds on the monotonic clock, which no change of the wall clock
// moves: the time base of every deadline.
long long monotonic_ms();

// `ms` milliseconds, of any length, as the timespec of a relative timeout.
// REQUIRES: ms >= 0.
timespec timespec_of_ms(long long ms);

// How long a write that fails with EAGAIN, although its descriptor was just
// said to be writable, waits before it is tried again, and how long it is
// tried before it is given up like any failed write: an output that answers
// so would otherwise be asked again at once, for ever.
inline constexpr int REFUSED_WRITE_RETRY_MS = 10;
inline constexpr int REFUSED_WRITE_GIVE_UP_MS = 1000;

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
// here. Writes it in one call when it can, in pieces of at most PIPE_BUF
// bytes, each after wait_writable_guarded, where writes are guarded. An EAGAIN
// right after a wait said `fd` was writable is tried again every
// REFUSED_WRITE_RETRY_MS, in a sleep that a stop ends, for
// REFUSED_WRITE_GIVE_UP_MS at most. Stops at the first real error, and when
// the writing is given up for a stop. Returns how many bytes were written;
// when that is fewer than all, errno tells why: EINTR for a stop, or for an
// EINTR that none of the program's signals caused; EAGAIN for an output
// that kept refusing bytes it said it would take.
std::size_t write_all(int fd, std::string_view data);

// Waits until `fd` can be written or the monotonic clock (monotonic_ms)
// reaches `deadline_ms`, whatever interrupts the wait and whether or not a
// stop has been requested: for a last word that must not hold up the
// process. True when `fd` can be written, or may be written all the same:
// where poll is refused (a sandbox's filter), while the stop timer is armed,
// since it cuts a write that waits; else after a wait in pselect; else
// only when `fd` is a regular file, which never holds up a write.
bool wait_writable_until(int fd, long long deadline_ms);

// Writes `data` to `fd` as far as `fd` takes it before `deadline_ms`, as
// wait_writable_until waits. Returns how many bytes were written.
std::size_t write_until(int fd, std::string_view data, long long deadline_ms);

// Opens /dev/null on each of the standard descriptors 0, 1 and 2 that is
// closed, so that no descriptor opened later becomes one of them. To be
// called before anything else is opened.
void claim_standard_descriptors();

}  // namespace ifpulse

#endif  // IFPULSE_BASE_POSIX_H_
