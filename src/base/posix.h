// Small owners for the descriptors and directories the monitor opens, the
// one place where interrupted system calls are retried (`write_until`,
// which waits against a clock instead, apart), and the request to stop that
// ends those retries.
//
// Every owner is move-only and closes what it holds exactly once. Closing
// is never retried on EINTR: on Linux the descriptor is gone either way.
//
// Every handler of the program's signals counts its delivery
// (note_delivery): a call that fails with EINTR is resumed only when that
// count moved while it ran, since an EINTR that none of the program's own
// signals caused (a file system's answer, a sandbox's) would come again at
// once, for ever, and is the call's failure.
//
// A stop is requested from a signal handler. From then on a call that a
// signal interrupts is given up instead of resumed, and every later call
// made through `retry_unless_stopping` fails at once with EINTR without
// running: work that has begun to wait ends, and no new wait begins. A
// call that began just before the request, and that nothing would
// interrupt, is cut short by the stop kicks: a timer made at start and
// armed by the request (make_stop_kicks).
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
#include <csignal>
#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

namespace ifpulse {

// Milliseconds on the monotonic clock, which no change of the wall clock
// moves: the time base of every deadline.
long long monotonic_ms();

// Asks every waiting call to give up, as described above, and arms the
// stop kicks when they were made. Async-signal-safe. True for the first
// request only.
// REQUIRES: called only from signal handlers, each of which holds back the
// signals of all the others while it runs (their sa_mask), so that no call
// interrupts another: the look at the request and its setting are then one
// step without being atomic.
bool request_stop();

// True once a stop has been requested.
bool stop_requested();

// Counts one delivery of one of the program's signals, the stop timer's
// included. Async-signal-safe; to be called by every handler, under the
// same REQUIRES as request_stop.
void note_delivery();

// The count of deliveries so far, which wraps: only a change tells.
std::sig_atomic_t deliveries_noted();

// True when a call that failed, with errno as it left it, failed on its
// own: with anything but an EINTR that one of the program's signals caused
// since deliveries_noted() gave `before`. Such a call is not to be resumed.
bool failed_on_its_own(std::sig_atomic_t before);

// True while the stop kicks are armed: a stop was requested and the timer
// was made, so any wait begun now is cut short within a kick interval.
bool stop_kicks_armed();

// Makes the timer that, once a stop has been requested, sends
// `kick_signal` every `interval_ms`, so that a call begun just before the
// request, which nothing else would interrupt, is cut short and then given
// up. Made now and armed only by the request, since making it then could
// fail and a handler may not make it. False when it cannot be made, for
// want of room for a queued signal (a RLIMIT_SIGPENDING of 0). To be called
// once, at start, before any handler that requests a stop is installed.
bool make_stop_kicks(int kick_signal, int interval_ms);

// Disarms the stop kicks, once nothing is left for them to cut short.
void end_stop_kicks();

// Runs `call` until it succeeds or fails with something other than an
// EINTR that one of the program's signals caused, and gives it up, failing
// with EINTR, once a stop has been requested: a call interrupted after the
// request is not run again, and a call made after it does not run at all.
// Every caught signal interrupts (none has SA_RESTART), so this is where a
// call that one of them cut into is resumed.
template <typename Call>
auto retry_unless_stopping(Call call) {
  using Result = decltype(call());
  while (!stop_requested()) {
    const std::sig_atomic_t before = deliveries_noted();
    const Result result = call();
    if (result != -1 || failed_on_its_own(before)) return result;
  }
  errno = EINTR;
  return Result(-1);
}

// How long a write that fails with EAGAIN, although its descriptor was just
// said to be writable, waits before it is tried again, and how long it is
// tried before it is given up like any failed write: an output that answers
// so would otherwise be asked again at once, for ever.
inline constexpr int REFUSED_WRITE_RETRY_MS = 10;
inline constexpr int REFUSED_WRITE_GIVE_UP_MS = 1000;

// From now on every write of write_all is guarded, as described above, by
// `stop_signals`, the signals whose handlers request a stop: with them
// blocked, a stop is looked for, then pselect waits for `fd` to take bytes
// with them unblocked, atomically, so that one delivered at any point
// before the wait still ends it; then at most PIPE_BUF bytes are written.
// Where pselect is refused, ppoll waits as atomically; where that is
// refused too, the write itself waits, and a stop that comes just before it
// waits with it.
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
// guarded. An EAGAIN right after a wait said `fd` was writable is tried
// again every REFUSED_WRITE_RETRY_MS, in a sleep that a stop ends, for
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
// where poll is refused (a sandbox's filter), while the stop kicks are armed,
// since they cut a write that waits; else after a wait in pselect; else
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
