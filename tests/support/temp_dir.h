// A temporary directory, made fresh under the system's temporary directory,
// that removes itself and all it holds when its owner goes.

#ifndef IFPULSE_TESTS_SUPPORT_TEMP_DIR_H_
#define IFPULSE_TESTS_SUPPORT_TEMP_DIR_H_

#include <filesystem>
#include <string>

namespace ifpulse::testing {

class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }
  // The directory as a net class root, with its trailing slash.
  std::string root() const { return path_.string() + "/"; }

 private:
  std::filesystem::path path_;
};

}  // namespace ifpulse::testing

#endif  // IFPULSE_TESTS_SUPPORT_TEMP_DIR_H_
