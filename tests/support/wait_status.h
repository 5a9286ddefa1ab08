// A wait status read as a test states it: whether the process exited with
// status 0, and the status in words for a message.

#ifndef IFPULSE_TESTS_SUPPORT_WAIT_STATUS_H_
#define IFPULSE_TESTS_SUPPORT_WAIT_STATUS_H_

#include <optional>
#include <string>

namespace ifpulse::testing {

// True for the status of a process that exited with status 0.
bool exited_zero(std::optional<int> status);

// The status in words: "exit status 1", "killed by Terminated", or "still
// running" for none.
std::string describe_status(std::optional<int> status);

}  // namespace ifpulse::testing

#endif  // IFPULSE_TESTS_SUPPORT_WAIT_STATUS_H_
