// The program: the loop that refreshes the rate table once a second and acts
// on the signals between refreshes, and the refresh itself.
//
// A refresh rescans the interfaces, then samples every one and draws one
// frame of the rate table. A frame is built whole in memory and handed to
// the output in one piece, so a terminal never shows half a table and a
// pipe receives every frame as it is drawn.
//
// A refresh runs whole before any delivery is acted on. A stop requested
// meanwhile reaches it as base/stop.h says: from then on no counter is
// opened or read and nothing of its frame is written, in the scan's
// baselines and in the drawing alike, and after the refresh the loop ends.
// The pause after a refresh is cut short by every caught signal, and the
// next refresh follows at once. SIGINT and SIGTERM end the program within
// STOP_BOUND_MS (monitor/signals.h), wherever it waits, but in a read that
// a user-space file system's server holds, which ends only when the server
// answers. A frame or line that cannot be written because the reader or the
// terminal has gone ends it as SIGPIPE or SIGHUP would (end_if_output_lost).
//
// When memory runs out, a refresh draws a whole frame or nothing: a
// listing, or a frame, that cannot be held leaves the old list and its
// baselines in place and writes nothing; an entry, or the shown form of a
// name, that cannot be allocated leaves out its row. No allocation failure
// escapes, and the next refresh tries again.

#ifndef IFPULSE_MONITOR_MONITOR_H_
#define IFPULSE_MONITOR_MONITOR_H_

#include <unistd.h>

#include <string>
#include <string_view>

#include "stats/counter_reader.h"

namespace ifpulse {

inline constexpr unsigned REFRESH_INTERVAL_SECONDS = 1;

// Opens /dev/null on any standard descriptor that is closed, installs the
// signal handlers, then refreshes once a second for ever; SIGINT or SIGTERM
// end it with status 0, a lost output as its signal would.
[[noreturn]] void run_monitor();

// One refresh without the pause: builds the new list, takes the room of
// its frame, puts the new list in place of the old one, samples and draws
// every entry, and writes the frame on `output_fd`. The new list replaces
// the old only once its frame can be held, so that a frame that cannot be
// held leaves the old list and its baselines in place. Returns 0,
// or the error with which the write of the frame failed, as write_all
// reports it: EINTR when a stop gave the write up or when the output failed
// it with an EINTR that none of the program's signals caused, EAGAIN when
// the output kept refusing bytes that it said it would take.
int refresh_once(std::string_view net_class_dir = NET_CLASS_DIR,
                 int output_fd = STDOUT_FILENO);

// Samples every entry of the current `interface_list` from `net_class_dir`
// and appends the whole frame, each row the change that sample_interface
// gives for its entry: a counter that cannot be read and every counter of a
// name that now stands for another device show no change, and a counter
// that could not be read at the previous refresh shows no change on the
// refresh that reads it again, and is that refresh's baseline from then
// on. Sampling makes the values read each entry's
// baseline for the next refresh. A row that cannot be appended for want of
// memory is left out whole, its sample taken all the same.
void sample_and_append_frame(std::string& frame,
                             std::string_view net_class_dir);

}  // namespace ifpulse

#endif  // IFPULSE_MONITOR_MONITOR_H_
