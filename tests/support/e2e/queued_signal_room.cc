/*
 * Sets the soft and hard limits to 0 before the exec, which keeps them, so an unprivileged monitor
 * cannot raise them.
 */
#include "support/e2e/queued_signal_room.h"

#include <sys/resource.h>
#include <unistd.h>

#include "support/tracer.h"

namespace ifpulse::testing {

void no_room_for_queued_signals() {
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_SIGPENDING, &none) != 0) ::_exit(127);
}

void traced_without_queued_signals() {
  prepare_for_tracing();
  no_room_for_queued_signals();
}

}  // namespace ifpulse::testing
