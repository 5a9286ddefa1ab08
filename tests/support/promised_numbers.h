// The numbers that the man page promises, written here from its text, so
// that no expected number comes from the program's own constants.

#ifndef IFPULSE_TESTS_SUPPORT_PROMISED_NUMBERS_H_
#define IFPULSE_TESTS_SUPPORT_PROMISED_NUMBERS_H_

#include <chrono>
#include <cstddef>

namespace ifpulse::testing {

// "redraws once a second": the pause between two refreshes.
inline constexpr std::chrono::milliseconds PROMISED_REFRESH_INTERVAL(1000);

// "SIGINT and SIGTERM end the program within a second wherever it waits".
inline constexpr std::chrono::milliseconds PROMISED_STOP_BOUND(1000);

// "written only if the output takes it within a quarter of a second".
inline constexpr std::chrono::milliseconds PROMISED_EXIT_LINE_WAIT(250);

// "At most 1 MiB is read of one file".
inline constexpr std::size_t PROMISED_COUNTER_READ_CAP =
    std::size_t{1024} * 1024;

// "tried again every 10 ms, and given up after a second".
inline constexpr std::chrono::milliseconds PROMISED_REFUSED_WRITE_RETRY(10);
inline constexpr std::chrono::milliseconds PROMISED_REFUSED_WRITE_GIVE_UP(1000);

// "a separator of 86 dashes"; "The table is 86 columns wide".
inline constexpr std::size_t PROMISED_TABLE_WIDTH = 86;

// "A shown name is left-aligned in 12 bytes".
inline constexpr std::size_t PROMISED_NAME_WIDTH = 12;

}  // namespace ifpulse::testing

#endif  // IFPULSE_TESTS_SUPPORT_PROMISED_NUMBERS_H_
