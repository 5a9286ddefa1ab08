// The namespaces that a test or a benchmark makes itself, without
// GoogleTest, so that the benchmark builds where GoogleTest is missing;
// namespaces.h decides which way a test takes.

#ifndef IFPULSE_TESTS_SUPPORT_OWN_NAMESPACES_H_
#define IFPULSE_TESTS_SUPPORT_OWN_NAMESPACES_H_

namespace ifpulse::testing {

// Makes the calling process new namespaces of `kinds` (CLONE_NEWNS, with
// CLONE_NEWNET or not), inside a user namespace of its own first when
// `own_user_namespace`, and makes /sys and every mount under it private.
// Returns the step that failed (errno set), or null. Allocates nothing, so
// that the child of a threaded test may call it between fork and exec.
const char* make_own_namespaces(int kinds, bool own_user_namespace);

}  // namespace ifpulse::testing

#endif  // IFPULSE_TESTS_SUPPORT_OWN_NAMESPACES_H_
