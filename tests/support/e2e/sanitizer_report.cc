/*
 * Searches a monitor's saved standard error for text that sanitizers print and fails on the first
 * match.
 */
#include "support/e2e/sanitizer_report.h"

#include <string>

#include "support/files.h"

namespace ifpulse::testing {

::testing::AssertionResult no_sanitizer_report(
    const std::filesystem::path& error_log) {
  const std::string errors = file_content(error_log);
  // UndefinedBehaviorSanitizer's messages say "runtime error" without naming the tool.
  for (const char* sign :
       {"ERROR: AddressSanitizer", "LeakSanitizer", "runtime error"}) {
    if (errors.find(sign) != std::string::npos)
      return ::testing::AssertionFailure()
             << "a sanitizer reported (" << sign << "): " << errors;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace ifpulse::testing
