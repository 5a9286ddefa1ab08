// A lost output: a write to it that failed because its reader or its
// terminal has gone ends the program as SIGPIPE or SIGHUP would have, even
// where the kernel delivers neither, as to the first process of a PID
// namespace; any other failed write lets the program go on.

#ifndef IFPULSE_MONITOR_LOST_OUTPUT_H_
#define IFPULSE_MONITOR_LOST_OUTPUT_H_

namespace ifpulse {

// Notes whether the output is a terminal, which a terminal that has hung up
// no longer tells.
// REQUIRES: called once, at start, before any write to the output.
void note_output_at_start();

// Ends the program as the signal would have when a write to the output
// failed with `write_error` and no stop has been requested: EPIPE as
// SIGPIPE; EIO, on an output that was a terminal at start and now polls
// POLLHUP (it has hung up), as SIGHUP, unless SIGHUP is ignored, as under
// nohup, which goes on. The signal is raised at its default action and
// unblocked, one that the parent blocked included. The first process of a
// PID namespace, to which the kernel delivers no signal at its default
// action, then exits with status 128 plus the signal's number, 141 or 129.
// Nothing is written, the exit line included. Returns on any other
// failure, such as ENOSPC on /dev/full or the EIO of an orphaned background
// job under `stty tostop` on a live terminal: the loop goes on.
void end_if_output_lost(int write_error);

}  // namespace ifpulse

#endif  // IFPULSE_MONITOR_LOST_OUTPUT_H_
