// The one way a test waits for a state that nothing announces: it asks
// again every millisecond, up to a bound that only guards against a hang,
// and the test then fails saying what it waited for, never because a guess
// at a delay was short.

#ifndef IFPULSE_TESTS_SUPPORT_POLL_UNTIL_H_
#define IFPULSE_TESTS_SUPPORT_POLL_UNTIL_H_

#include <chrono>
#include <functional>

namespace ifpulse::testing {

// Asks `done` again every millisecond until it answers true or `limit`
// has passed; returns its last answer.
bool poll_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit);

}  // namespace ifpulse::testing

#endif  // IFPULSE_TESTS_SUPPORT_POLL_UNTIL_H_
