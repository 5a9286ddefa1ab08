// Whether a monitor's standard error holds a report from AddressSanitizer,
// LeakSanitizer or UndefinedBehaviorSanitizer: such a report need not show
// in the exit status.

#ifndef IFPULSE_TESTS_SUPPORT_E2E_SANITIZER_REPORT_H_
#define IFPULSE_TESTS_SUPPORT_E2E_SANITIZER_REPORT_H_

#include <filesystem>

#include <gtest/gtest.h>

namespace ifpulse::testing {

// Succeeds when `error_log` holds no sanitizer's report; fails with the
// whole log when it does.
::testing::AssertionResult no_sanitizer_report(
    const std::filesystem::path& error_log);

}  // namespace ifpulse::testing

#endif  // IFPULSE_TESTS_SUPPORT_E2E_SANITIZER_REPORT_H_
