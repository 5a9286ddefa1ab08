/*
 * Wraps sigprocmask, as scoped changes that nest when undone in reverse order and as plain lasting
 * calls.
 */
#include "base/signal_mask.h"

#include <signal.h>

#include <cerrno>

namespace ifpulse {

sigset_t signal_set(std::initializer_list<int> signals) {
  sigset_t set;
  // An uninitialised set must be emptied before sigaddset.
  sigemptyset(&set);
  for (const int signal_number : signals) sigaddset(&set, signal_number);
  return set;
}

ScopedMask::ScopedMask(int how, const sigset_t& signals) {
  ::sigprocmask(how, &signals, &previous_);
}

ScopedMask::~ScopedMask() {
  // wait_writable_guarded sets EINTR just before this runs, and that must survive the restore.
  const int error = errno;
  ::sigprocmask(SIG_SETMASK, &previous_, nullptr);
  errno = error;
}

void block_signals(const sigset_t& signals) {
  ::sigprocmask(SIG_BLOCK, &signals, nullptr);
}

void unblock_signals(const sigset_t& signals) {
  ::sigprocmask(SIG_UNBLOCK, &signals, nullptr);
}

}  // namespace ifpulse
