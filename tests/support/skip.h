// The one way a test skips: at the top of its body, naming why what it
// needs cannot be had here. Whether a skip is allowed is not the test's to
// judge: the run's check for skips (tests/list_skips.sh) lists each with
// its reason, and fails the run under CI=true.

#ifndef IFPULSE_TESTS_SUPPORT_SKIP_H_
#define IFPULSE_TESTS_SUPPORT_SKIP_H_

#include <string>

#include <gtest/gtest.h>

// Skips the current test when `reason`, a string saying why what the test
// needs cannot be had here, is not empty.
#define IFPULSE_REQUIRE_NO_REASON(reason)  \
  do {                                     \
    const std::string why = (reason);      \
    if (!why.empty()) GTEST_SKIP() << why; \
  } while (0)

#endif  // IFPULSE_TESTS_SUPPORT_SKIP_H_
