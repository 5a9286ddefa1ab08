// Whether a test can run the monitor on a fake tree here, and the skip
// when it cannot: a normal user needs unprivileged user namespaces
// (Debian's default), root nothing more. Where the kernel refuses,
// IFPULSE_REQUIRE_NAMESPACES skips the test naming the failed step and what
// explains it; under CI=true the run's check for skips then fails it.

#ifndef IFPULSE_TESTS_SUPPORT_E2E_REQUIRE_NAMESPACES_H_
#define IFPULSE_TESTS_SUPPORT_E2E_REQUIRE_NAMESPACES_H_

#include <string>

#include "support/skip.h"

namespace ifpulse::testing {

// Why namespaces cannot be used here, or empty when they can: the very
// steps that a start over a fake tree takes, tried on a directory of the
// same kind.
std::string namespaces_unavailable_reason();

}  // namespace ifpulse::testing

// Skips the current test unless namespaces can be made here. Use at the
// top of a test body.
#define IFPULSE_REQUIRE_NAMESPACES() \
  IFPULSE_REQUIRE_NO_REASON(::ifpulse::testing::namespaces_unavailable_reason())

#endif  // IFPULSE_TESTS_SUPPORT_E2E_REQUIRE_NAMESPACES_H_
