// A signal that lands while a refresh is under way and nothing holds it
// up, at a point the test knows: just past a counter gate (counter_gate.h),
// before anything more of the refresh, seen through the test tracer.

#ifndef IFPULSE_TESTS_SUPPORT_E2E_PAST_THE_GATE_H_
#define IFPULSE_TESTS_SUPPORT_E2E_PAST_THE_GATE_H_

#include <chrono>

#include <gtest/gtest.h>

#include "support/counter_gate.h"
#include "support/e2e/monitor_process.h"

namespace ifpulse::testing {

// With `monitor` held in `gate` (CounterGate::hold), a tracer takes it
// there and the gate is given its value; at the entry to the first call
// after the monitor closed the gate, `signal_number` is sent and the tracer
// lets go, so that the monitor takes the signal as it goes on from there,
// in the refresh, before its next read. Fails, saying why, when the tracer
// cannot follow the monitor that far within `event_bound` for each step (a
// guard against a hang), or sees it write to its output first. Needs the
// right to trace the monitor (tracer.h).
::testing::AssertionResult signal_just_past_gate(
    const MonitorProcess& monitor, CounterGate& gate, int signal_number,
    std::chrono::milliseconds event_bound);

}  // namespace ifpulse::testing

#endif  // IFPULSE_TESTS_SUPPORT_E2E_PAST_THE_GATE_H_
