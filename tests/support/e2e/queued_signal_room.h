// before_exec hooks that leave the monitor no room for a queued signal, as
// `prlimit --sigpending=0` (a container's or a service's limit) does, so
// that it can make no timer and guards its writes instead.

#ifndef IFPULSE_TESTS_SUPPORT_E2E_QUEUED_SIGNAL_ROOM_H_
#define IFPULSE_TESTS_SUPPORT_E2E_QUEUED_SIGNAL_ROOM_H_

namespace ifpulse::testing {

// Sets RLIMIT_SIGPENDING to 0; ends the child with status 127 when it
// cannot.
void no_room_for_queued_signals();

// As no_room_for_queued_signals, for a monitor that will be traced
// (prepare_for_tracing).
void traced_without_queued_signals();

}  // namespace ifpulse::testing

#endif  // IFPULSE_TESTS_SUPPORT_E2E_QUEUED_SIGNAL_ROOM_H_
