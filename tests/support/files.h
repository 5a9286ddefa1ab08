// A whole file written or read in one call: what a test puts in a file of
// its own tree, and what it reads back of one, /proc's included.

#ifndef IFPULSE_TESTS_SUPPORT_FILES_H_
#define IFPULSE_TESTS_SUPPORT_FILES_H_

#include <filesystem>
#include <string>
#include <string_view>

namespace ifpulse::testing {

// Makes the file at `path` hold exactly `content`; throws when it cannot.
void write_file(const std::filesystem::path& path, std::string_view content);

// The whole of the file at `path`, or empty when it cannot be read.
std::string file_content(const std::filesystem::path& path);

}  // namespace ifpulse::testing

#endif  // IFPULSE_TESTS_SUPPORT_FILES_H_
