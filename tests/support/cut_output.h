// What the program promises after a write of a frame or line that was cut
// short: the next bytes it writes are preceded by CAN (0x18) where the cut
// fell inside the clear sequence ESC [ H ESC [ J, else by a newline where
// it fell after the start of a line, and by nothing where it fell at the
// start of a line, the end of the clear sequence included.

#ifndef IFPULSE_TESTS_SUPPORT_CUT_OUTPUT_H_
#define IFPULSE_TESTS_SUPPORT_CUT_OUTPUT_H_

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace ifpulse::testing {

// The bytes owed after a frame or line of which only `written` came: CAN,
// a newline, or nothing.
std::string repair_after(std::string_view written);

// Succeeds when `output` is a part of `frame` cut short (not all of it, but
// maybe none), then the bytes that the cut owes, then `tail`; fails saying
// what differs otherwise.
::testing::AssertionResult cut_frame_then(std::string_view output,
                                          std::string_view frame,
                                          std::string_view tail);

}  // namespace ifpulse::testing

#endif  // IFPULSE_TESTS_SUPPORT_CUT_OUTPUT_H_
