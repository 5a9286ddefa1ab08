/*
 * Moves whole files through streams; reading goes on until the end, as the size that /proc files
 * report is zero.
 */
#include "support/files.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ifpulse::testing {

void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string file_content(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream content;
  // When nothing can be read, no characters arrive and the string stays empty.
  content << in.rdbuf();
  return content.str();
}

}  // namespace ifpulse::testing
