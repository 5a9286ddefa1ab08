// The six signals the monitor catches, five of the user's and the stop
// timer's (base/stop.h), and the pause that the user's cut short.
//
// The function registered with the kernel only records a delivery: it adds
// one to a counter of its signal, a sig_atomic_t, and raises a flag that the
// pause looks at, so recording never needs a descriptor and cannot be lost,
// however many deliveries came before. SIGINT and SIGTERM, the stop
// signals, also request a stop, which reaches every wait as base/stop.h
// tells, and the program ends within STOP_BOUND_MS of the request. The stop
// timer runs on the first real-time signal (SIGRTMIN), so SIGALRM stays the
// user's alone.
//
// A write to the output that fails because its reader or its terminal has
// gone ends the program as SIGPIPE or SIGHUP would have, even where the
// kernel delivers neither: see monitor/lost_output.h.
//
// Everything a delivery causes happens later in the refresh loop, at a
// safe point, after a refresh and when a pause ends: `report_signals`
// writes the lines and reaps the children. The loop alone decides to end:
// once it finds a stop requested, `write_last_words` writes the last words,
// and the loop itself then releases the interface list and exits. This unit
// frees nothing and never exits but as a lost output's signal would. The pause
// waits with the user's five signals blocked and unblocks them atomically while
// it sleeps, so a delivery that comes just before it begins still ends it. Only
// the recording is async-signal-safe; the other functions must be called from
// the loop. None of them takes memory from the allocator.

#ifndef IFPULSE_MONITOR_SIGNALS_H_
#define IFPULSE_MONITOR_SIGNALS_H_

#include <string_view>

namespace ifpulse {

inline constexpr std::string_view SIGCHLD_LINE = "SIGCHLD received !\n";
inline constexpr std::string_view SIGALRM_LINE = "SIGALRM received\n";
inline constexpr std::string_view EXIT_LINE =
    "SIGINT or SIGTERM received. Exiting.\n";

// How long the exit line may wait for the output to take it before it is
// left out, so that a stalled terminal or pipe cannot hold up the exit.
inline constexpr int EXIT_LINE_WAIT_MS = 250;

// The stop timer's kick interval (base/stop.h).
inline constexpr int STOP_KICK_INTERVAL_MS = 200;

// How soon the program ends after SIGINT or SIGTERM, at the latest: a wait
// is cut short within one kick of the stop timer and the last words take at
// most EXIT_LINE_WAIT_MS, which leaves the rest for the reads of the one
// interface under way, after which no call of the refresh runs.
inline constexpr int STOP_BOUND_MS = 1000;
static_assert(STOP_KICK_INTERVAL_MS + EXIT_LINE_WAIT_MS < STOP_BOUND_MS);

// Catches SIGCHLD, SIGTERM, SIGINT, SIGUSR1 and SIGALRM, in that order, and
// the stop timer's SIGRTMIN, which only interrupts: it writes nothing, does not
// cut the pause short and no longer ends the process. The registrations
// stay in force, and each holds back all six signals while one is being
// recorded. None resumes the call it interrupts (no SA_RESTART), so that
// `retry_unless_stopping` is where a call resumes (base/stop.h). SIGPIPE is
// left at (or reset to) its default action, so the monitor ends when the
// reader of its output does. Also prepares the stop (base/stop.h), before
// any handler is installed, and notes the output as it is at start
// (note_output_at_start). None of this needs a free descriptor.
void install_signal_handlers();

// The one function registered for all six signals. It only records the
// delivery of `signal_number`, as described above, and is async-signal-safe;
// the loop acts on it later.
void handle_signal(int signal_number);

// Writes the line of every delivery recorded since the last call: one per
// SIGCHLD, reaping at most one ended child each without blocking, and one
// per SIGALRM. A stop gives the writing up, as it gives up every write, and
// leaves the lines not yet written to write_last_words. After any other
// failure to write, end_if_output_lost decides, and if the program goes on
// the lines taken so far are dropped.
void report_signals();

// Once a stop has been requested, waits at most EXIT_LINE_WAIT_MS for the
// output to take the last words: the lines still owed and those of every
// SIGCHLD and SIGALRM delivered until the output can be written, then the
// exit line, written even by a background job under `stty tostop`. Then
// holds every caught signal back for good, so that nothing is recorded or
// written after the exit line; the caller ends the program.
void write_last_words();

// Waits until a delivery is recorded or `seconds` have passed, whichever
// comes first; does not handle the delivery. Returns at once when one was
// recorded since the last `report_signals`.
void pause_for_signal(unsigned seconds);

}  // namespace ifpulse

#endif  // IFPULSE_MONITOR_SIGNALS_H_
