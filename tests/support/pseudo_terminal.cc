#include "support/pseudo_terminal.h"

#include <fcntl.h>
#include <stdlib.h>

#include <array>

namespace ifpulse::testing {

unique_fd PseudoTerminal::open_terminal_end() const {
  return unique_fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
}

PseudoTerminal open_pseudo_terminal() {
  PseudoTerminal terminal;
  unique_fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  std::array<char, 64> path{};
  if (!master.valid() || ::grantpt(master.get()) != 0 ||
      ::unlockpt(master.get()) != 0 ||
      ::ptsname_r(master.get(), path.data(), path.size()) != 0)
    return terminal;
  terminal.master = std::move(master);
  terminal.path = path.data();
  return terminal;
}

}  // namespace ifpulse::testing
