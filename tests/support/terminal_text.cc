/*
 * Gathers what the master of a pseudo-terminal yields, at most one read per try of poll_until,
 * until the text is found in it.
 */
#include "support/terminal_text.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <string>

#include "support/poll_until.h"

namespace ifpulse::testing {

bool wait_for_terminal_text(const unique_fd& master, std::string_view text,
                            std::chrono::milliseconds limit) {
  // Kept across tries, so a text split between two reads is still found.
  std::string shown;
  return poll_until(
      [&] {
        pollfd ready{master.get(), POLLIN, 0};
        // The zero timeout keeps a try from waiting when nothing has been drawn.
        if (::poll(&ready, 1, 0) > 0) {
          std::array<char, 4096> buffer;
          const ssize_t n = ::read(master.get(), buffer.data(), buffer.size());
          if (n > 0) shown.append(buffer.data(), static_cast<std::size_t>(n));
        }
        return shown.find(text) != std::string::npos;
      },
      limit);
}

}  // namespace ifpulse::testing
