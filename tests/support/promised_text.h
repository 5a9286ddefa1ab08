// The bytes that the man page promises the monitor writes, spelled out
// here as it writes them, so that no expected text comes from the
// program's own constants: the three signal lines and the clear sequence.

#ifndef IFPULSE_TESTS_SUPPORT_PROMISED_TEXT_H_
#define IFPULSE_TESTS_SUPPORT_PROMISED_TEXT_H_

#include <string_view>

namespace ifpulse::testing {

// After SIGINT or SIGTERM, the last thing written.
inline constexpr std::string_view PROMISED_EXIT_LINE =
    "SIGINT or SIGTERM received. Exiting.\n";

// Once per delivery of SIGCHLD.
inline constexpr std::string_view PROMISED_SIGCHLD_LINE =
    "SIGCHLD received !\n";

// Once per delivery of SIGALRM.
inline constexpr std::string_view PROMISED_SIGALRM_LINE = "SIGALRM received\n";

// What opens every frame, ESC "[H" ESC "[J": the cursor home, the screen
// cleared.
inline constexpr std::string_view CLEAR_BYTES = "\x1b[H\x1b[J";

}  // namespace ifpulse::testing

#endif  // IFPULSE_TESTS_SUPPORT_PROMISED_TEXT_H_
