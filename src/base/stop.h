// How a stop request reaches every wait. A stop is requested from the
// handler of a stop signal (SIGINT or SIGTERM, which the caller names). From
// then on every call made through `retry_unless_stopping` fails at once
// with EINTR without running, and one that a signal interrupts is given up
// instead of resumed: work that has begun to wait ends, and no new wait
// begins. The request's own signal interrupts the call under way; what it
// cannot reach is a call whose retry looked for a request just before the
// request came and that begins to wait only after the handler has run,
// which nothing would interrupt. That window is the stop timer's: made at
// start and armed by the request, it sends its signal every kick interval
// (each a kick) until end_stop_timer, so such a call is cut short within
// one. Where the stop timer cannot be made (a RLIMIT_SIGPENDING of 0, as a
// container's or a service's limit can set), the writes to the output are
// guarded instead: each waits for its descriptor in a call that unblocks
// the stop signals as it begins, after a look at the request made with them
// held back, and is small enough that a pipe that says it is writable takes
// it whole. The open or read of a counter file that is a FIFO, begun in the
// window, is then the one call that still waits, for a writer that may
// never come.
//
// Every handler of the program's signals counts its delivery
// (note_delivery): a call that fails with EINTR is resumed only when that
// count moved while it ran, since an EINTR that none of the program's own
// signals caused (a file system's answer, a sandbox's) would come again at
// once, for ever, and is the call's failure.

#ifndef IFPULSE_BASE_STOP_H_
#define IFPULSE_BASE_STOP_H_

#include <signal.h>

#include <cerrno>
#include <csignal>

namespace ifpulse {

// Which of the two ways prepare_stop found to reach a call in the window
// that the request's own signal cannot reach.
enum class StopReach { TIMER, GUARDED_WRITES };

// Makes the stop timer, which once a stop has been requested sends
// `kick_signal` every `kick_interval_ms`; or, where it cannot be made,
// guards the writes of write_all against `stop_signals`. The timer is made
// now and armed only by the request, since making it then could fail and a
// handler may not make it.
// REQUIRES: called once, before any handler that requests a stop is
// installed.
// REQUIRES: 0 < kick_interval_ms < 1000 (the writes are guarded otherwise).
// REQUIRES: `stop_signals` are exactly the signals whose handlers call
// request_stop.
StopReach prepare_stop(const sigset_t& stop_signals, int kick_signal,
                       int kick_interval_ms);

// Asks every waiting call to give up, as described above, and arms the
// stop timer where it was made. Async-signal-safe. True for the first
// request only.
// REQUIRES: called only from signal handlers, or with every caught signal
// blocked, each handler holding back all the others while it runs (its
// sa_mask), so that no call interrupts another: the look at the request and
// its setting are then one step without being atomic.
bool request_stop();

// True once a stop has been requested.
bool stop_requested();

// Counts one delivery of one of the program's signals, the stop timer's
// included. Async-signal-safe.
// REQUIRES: called by every handler, as request_stop is.
void note_delivery();

// The count of deliveries so far, which wraps: only a change tells.
std::sig_atomic_t deliveries_noted();

// True when a call that failed, with errno as it left it, failed on its
// own: with anything but an EINTR that one of the program's signals caused
// since deliveries_noted() gave `before`. Such a call is not to be resumed.
bool failed_on_its_own(std::sig_atomic_t before);

// True while the stop timer is armed: a stop was requested and the timer
// was made, so any wait begun now is cut short within a kick interval.
bool stop_timer_armed();

// Disarms the stop timer, once nothing is left for it to cut short.
void end_stop_timer();

// Runs `call` until it succeeds or fails with something other than an
// EINTR that one of the program's signals caused, and gives it up, failing
// with EINTR, once a stop has been requested: a call interrupted after the
// request is not run again, and a call made after it does not run at all.
// Every caught signal interrupts (none has SA_RESTART), so this is the one
// place where a call that one of them cut into is resumed.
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

// True once prepare_stop has guarded the writes.
bool writes_guarded();

// Waits, as guarded writes do, until `fd` takes bytes: with the stop
// signals blocked a stop is looked for, then pselect waits with them
// unblocked, atomically, so that one delivered at any point before the
// wait still ends it. Where pselect is refused, ppoll waits as atomically;
// where that is refused too, or `fd` is beyond what select can name, this
// returns at once and the write itself waits, a stop that comes just before
// it with it. False, with errno EINTR, once a stop has been requested.
// REQUIRES: writes_guarded().
bool wait_writable_guarded(int fd);

}  // namespace ifpulse

#endif  // IFPULSE_BASE_STOP_H_
