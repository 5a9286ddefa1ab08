// A pseudo-terminal of the test's own: the master end stays with the test,
// which reads what is drawn on the terminal and hangs it up by closing the
// master; the terminal itself is opened by path, as a program's output or
// controlling terminal.

#ifndef IFPULSE_TESTS_SUPPORT_PSEUDO_TERMINAL_H_
#define IFPULSE_TESTS_SUPPORT_PSEUDO_TERMINAL_H_

#include <string>

#include "base/posix.h"

namespace ifpulse::testing {

struct PseudoTerminal {
  // Opens the terminal's own end, not as a controlling terminal; an invalid
  // owner (errno set) when it cannot.
  unique_fd open_terminal_end() const;

  unique_fd master;
  // The terminal's path, such as /dev/pts/3.
  std::string path;
};

// A new pseudo-terminal, unlocked; its master is invalid (errno set) when
// one cannot be had.
PseudoTerminal open_pseudo_terminal();

}  // namespace ifpulse::testing

#endif  // IFPULSE_TESTS_SUPPORT_PSEUDO_TERMINAL_H_
