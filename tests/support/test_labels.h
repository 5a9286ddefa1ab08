// What a test needs beyond the build, declared where the test is: a test
// written with IFPULSE_TEST instead of TEST (or IFPULSE_TEST_F instead of
// TEST_F) names, beside its own name, the
// ctest labels of what it needs, so that a build that cannot give it leaves
// it out by label (ctest -LE) and says why, instead of running it to fail or
// skip. The test binary lists every such test with its labels when run
// with --ifpulse_list_labels alone, and ctest sets them from that list
// after it discovers the tests: a test that is renamed keeps its labels,
// since its name is written once.
//
// The labels, in a comma-separated string:
//   netns          builds network namespaces with veth pairs
//   mountns        gives the monitor a fake /sys/class/net: bound over it
//                  in a private mount namespace (inside a user namespace
//                  of its own, or as root), or, where the kernel refuses
//                  every namespace, through the tests' preload library
//                  (see sysfs_redirect/fake_tree_way.h)
//   proc_view      watches the monitor through /proc/PID/syscall or
//                  /proc/PID/fd, which show an emulator, not the program,
//                  or traces it (tracer.h), which an emulator cannot
//   address_limit  sets an address-space limit, which ASan and valgrind
//                  cannot run under
//   tmux           runs the monitor on a real terminal in tmux
//   preload        preloads the tests' library into programs of this
//                  machine, which a user-mode emulator's programs are not
// A label that is not one of these ends the test binary at its start.
// Tests written with TEST need nothing but the build.

#ifndef IFPULSE_TESTS_SUPPORT_TEST_LABELS_H_
#define IFPULSE_TESTS_SUPPORT_TEST_LABELS_H_

#include <gtest/gtest.h>

namespace ifpulse::testing {

// Records that the test `name` ("Suite.Test") has `labels`; returns true.
// Ends the process, naming the label, when one is not known.
bool declare_labels(const char* name, const char* labels) noexcept;

// Writes one line per declared test: its name, a space and its labels
// separated by commas.
void list_labels();

}  // namespace ifpulse::testing

#define IFPULSE_DECLARE_LABELS(suite, name, labels)                    \
  [[maybe_unused]] static const bool ifpulse_labels_##suite##_##name = \
      ::ifpulse::testing::declare_labels(#suite "." #name, labels)

#define IFPULSE_TEST(suite, name, labels)      \
  IFPULSE_DECLARE_LABELS(suite, name, labels); \
  TEST(suite, name)

// IFPULSE_TEST for a test of the fixture `fixture`, as TEST_F.
#define IFPULSE_TEST_F(fixture, name, labels)    \
  IFPULSE_DECLARE_LABELS(fixture, name, labels); \
  TEST_F(fixture, name)

#endif  // IFPULSE_TESTS_SUPPORT_TEST_LABELS_H_
