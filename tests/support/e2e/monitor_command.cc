/*
 * Composes the monitor's argument list from the environment and the binary's path.
 */
#include "support/e2e/monitor_command.h"

#include <cstdlib>
#include <sstream>

namespace ifpulse::testing {

std::string monitor_binary() { return IFPULSE_BINARY; }

std::vector<std::string> monitor_command(const std::string& binary) {
  std::vector<std::string> command;
  const char* emulator = std::getenv("IFPULSE_TEST_EMULATOR");
  // An unset variable becomes an empty string, which yields no words and so leaves the binary
  // alone.
  std::istringstream words(emulator != nullptr ? emulator : "");
  for (std::string word; words >> word;) command.push_back(word);
  command.push_back(binary);
  return command;
}

}  // namespace ifpulse::testing
