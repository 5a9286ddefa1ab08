// The command line that runs the program's binary, as the build made it:
// the binary alone, or through the emulator that IFPULSE_TEST_EMULATOR
// names.

#ifndef IFPULSE_TESTS_SUPPORT_E2E_MONITOR_COMMAND_H_
#define IFPULSE_TESTS_SUPPORT_E2E_MONITOR_COMMAND_H_

#include <string>
#include <vector>

namespace ifpulse::testing {

// The program's binary, as the build made it.
std::string monitor_binary();

// The command line that runs `binary`: the binary alone, or, when
// IFPULSE_TEST_EMULATOR holds an emulator's command such as
// "/usr/bin/qemu-s390x-static" (words split at white space), that command
// followed by the binary. A test binary that itself runs under a
// user-mode emulator needs the latter, since its exec of a foreign binary
// goes to the host's kernel.
std::vector<std::string> monitor_command(const std::string& binary);

}  // namespace ifpulse::testing

#endif  // IFPULSE_TESTS_SUPPORT_E2E_MONITOR_COMMAND_H_
