// Whether a fake tree can be bound over /sys/class/net for the monitor
// here, in a private mount namespace (inside a user namespace of its own
// for a normal user, which needs unprivileged user namespaces, Debian's
// default; root needs nothing more): the mount way of fake_tree_way.h,
// which asks this first and takes another way only where it is refused.

#ifndef IFPULSE_TESTS_SUPPORT_E2E_REQUIRE_NAMESPACES_H_
#define IFPULSE_TESTS_SUPPORT_E2E_REQUIRE_NAMESPACES_H_

#include <string>

namespace ifpulse::testing {

// Why namespaces cannot be used here, or empty when they can: the very
// steps that a start over a fake tree takes, tried on a directory of the
// same kind. The reason names the failed step and what explains it.
std::string namespaces_unavailable_reason();

}  // namespace ifpulse::testing

#endif  // IFPULSE_TESTS_SUPPORT_E2E_REQUIRE_NAMESPACES_H_
