// Reads a test's pseudo-terminal (pseudo_terminal.h) from its master until
// a text has been drawn on it.

#ifndef IFPULSE_TESTS_SUPPORT_TERMINAL_TEXT_H_
#define IFPULSE_TESTS_SUPPORT_TERMINAL_TEXT_H_

#include <chrono>
#include <string_view>

#include "base/posix.h"

namespace ifpulse::testing {

// Reads `master` until `text` has come, or `limit` has passed, a bound
// against a hang; true once it has. The terminal turns each newline it is
// given into a carriage return and a newline.
bool wait_for_terminal_text(const unique_fd& master, std::string_view text,
                            std::chrono::milliseconds limit);

}  // namespace ifpulse::testing

#endif  // IFPULSE_TESTS_SUPPORT_TERMINAL_TEXT_H_
