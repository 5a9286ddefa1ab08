// The program's writes to its output, frames and signal lines alike, and
// the one record of what a write that was cut short left open there.
//
// A frame begins with the clear sequence and every frame and line ends with
// a newline. A write cut inside the clear sequence leaves a terminal in the
// middle of an escape sequence, which would take the next bytes for its
// own ("ESC [" then "S..." scrolls); one cut after the start of a line
// leaves the next bytes on the end of that line. So the next bytes written,
// whatever they are (a frame, a signal's line, the exit line), are preceded
// by the repair: CAN (0x18), which ends any sequence under way, where the
// cut fell inside the clear sequence, else a newline where it fell after
// the start of a line. Where nothing was cut nothing is added, and the bytes
// are exactly those given. A cut UTF-8 character needs nothing: a terminal
// drops the fragment or shows U+FFFD, and reads the next byte afresh. What
// the program cannot see it cannot repair: a terminal that discards output
// it had queued (Ctrl-C does) may cut a frame unseen.
//
// To be used by the loop alone, never by a handler.

#ifndef IFPULSE_MONITOR_OUTPUT_H_
#define IFPULSE_MONITOR_OUTPUT_H_

#include <cstddef>
#include <string_view>

namespace ifpulse {

// Writes the repair owed, if any, then `text` (a frame, or whole lines), to
// `fd` through write_all, and records where the write of `text` was cut, if
// it was. Returns how many bytes of `text` were written, none when the
// repair was not; errno as write_all leaves it when that is fewer than all.
std::size_t write_output(int fd, std::string_view text);

// As write_output, through write_until with `deadline_ms`. With `text`
// empty, writes the repair owed alone.
std::size_t write_output_until(int fd, std::string_view text,
                               long long deadline_ms);

}  // namespace ifpulse

#endif  // IFPULSE_MONITOR_OUTPUT_H_
