// The program: the loop that refreshes the rate table once a second and acts
// on the signals between refreshes.
//
// A refresh runs whole before any delivery is acted on, but for a stop,
// which abandons it; the pause after it is cut short by every caught
// signal, and the next refresh follows at once. SIGINT and SIGTERM end the
// program within STOP_BOUND_MS, 1 s, of the request, wherever it waits. A
// frame or line that cannot be written because the reader or the terminal
// has gone ends it as SIGPIPE or SIGHUP would (end_if_output_lost).

#ifndef IFPULSE_MONITOR_MONITOR_H_
#define IFPULSE_MONITOR_MONITOR_H_

namespace ifpulse {

inline constexpr unsigned REFRESH_INTERVAL_SECONDS = 1;

// Opens /dev/null on any standard descriptor that is closed, installs the
// signal handlers, then refreshes once a second for ever; SIGINT or SIGTERM
// end it with status 0, a lost output as its signal would.
[[noreturn]] void run_monitor();

}  // namespace ifpulse

#endif  // IFPULSE_MONITOR_MONITOR_H_
