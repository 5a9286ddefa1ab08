// The test's end of a FIFO that the monitor reads: opened once a reader
// has the other end, and written without a reader that went ending the test
// by SIGPIPE.

#ifndef IFPULSE_TESTS_SUPPORT_FIFO_H_
#define IFPULSE_TESTS_SUPPORT_FIFO_H_

#include <chrono>
#include <filesystem>
#include <string_view>

#include "base/posix.h"

namespace ifpulse::testing {

// The write end of the FIFO `fifo`, opened once some reader has it open (a
// reader blocked in its open included, which the open then releases), or an
// invalid owner when none has within `timeout`. Polls: a FIFO tells a writer
// of its reader only by letting a non-blocking open succeed.
unique_fd open_fifo_when_read(const std::filesystem::path& fifo,
                              std::chrono::milliseconds timeout);

// Writes `data` to `fd`; true when all of it went. A reader that has gone
// makes it fail instead of ending the test by SIGPIPE.
bool write_to_reader(int fd, std::string_view data);

}  // namespace ifpulse::testing

#endif  // IFPULSE_TESTS_SUPPORT_FIFO_H_
