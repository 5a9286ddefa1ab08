// How long a test lets the monitor take to end once it is asked to stop,
// and the time since a moment, to hold an end against that bound.

#ifndef IFPULSE_TESTS_SUPPORT_END_BOUND_H_
#define IFPULSE_TESTS_SUPPORT_END_BOUND_H_

#include <chrono>

namespace ifpulse::testing {

// The man page's "within about a second", three times over for a loaded
// machine or an emulator.
inline constexpr std::chrono::milliseconds END_BOUND(3000);

// The time from `start` until now.
std::chrono::milliseconds since(std::chrono::steady_clock::time_point start);

}  // namespace ifpulse::testing

#endif  // IFPULSE_TESTS_SUPPORT_END_BOUND_H_
