// The five signals the monitor catches, and the pause that they cut short.
//
// The function registered with the kernel only records a delivery: it writes
// the signal's number as one byte to a non-blocking self-pipe, which also
// wakes the pause. Everything a delivery causes, writing its line, reaping a
// child, releasing the interface list and exiting, happens later in the
// refresh loop, through `handle_signal`, when the loop is at a safe point:
// after a refresh and when a pause ends. Deliveries are handled in the order
// they arrived. Only the recording is async-signal-safe; `handle_signal`,
// `drain_signals` and `pause_for_signal` must be called from the loop.

#ifndef IFPULSE_MONITOR_SIGNALS_H_
#define IFPULSE_MONITOR_SIGNALS_H_

#include <string_view>

namespace ifpulse {

inline constexpr std::string_view SIGCHLD_LINE = "SIGCHLD received !\n";
inline constexpr std::string_view SIGALRM_LINE = "SIGALRM received\n";
inline constexpr std::string_view EXIT_LINE =
    "SIGINT or SIGTERM received. Exiting.\n";

// Catches SIGCHLD, SIGTERM, SIGINT, SIGUSR1 and SIGALRM, in that order. The
// registrations stay in force, hold further deliveries of a signal while its
// own is being recorded, and resume interrupted system calls. SIGPIPE is
// left at (or reset to) its default action, so the monitor ends when the
// reader of its output does.
void install_signal_handlers();

// Carries out one delivery: SIGCHLD writes its line and reaps at most one
// ended child without blocking; SIGALRM writes its line; SIGINT and SIGTERM
// write the exit line, release the interface list and exit with status 0;
// any other number does nothing.
void handle_signal(int signal_number);

// Handles every delivery recorded so far, in arrival order.
void drain_signals();

// Waits until a delivery is recorded or `seconds` have passed, whichever
// comes first; does not handle the delivery.
void pause_for_signal(unsigned seconds);

}  // namespace ifpulse

#endif  // IFPULSE_MONITOR_SIGNALS_H_
