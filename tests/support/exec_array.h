// The argument and environment arrays that execv, execve and their kin
// take, made from strings that the caller keeps: made before a fork, so
// that the child of a threaded test need not allocate.

#ifndef IFPULSE_TESTS_SUPPORT_EXEC_ARRAY_H_
#define IFPULSE_TESTS_SUPPORT_EXEC_ARRAY_H_

#include <algorithm>
#include <string>
#include <vector>

namespace ifpulse::testing {

// A pointer to each of `words`, in order, then a null pointer.
// REQUIRES: `words` outlives the array and does not change meanwhile.
inline std::vector<char*> exec_array(std::vector<std::string>& words) {
  std::vector<char*> array(words.size() + 1, nullptr);
  std::transform(words.begin(), words.end(), array.begin(),
                 [](std::string& word) { return word.data(); });
  return array;
}

}  // namespace ifpulse::testing

#endif  // IFPULSE_TESTS_SUPPORT_EXEC_ARRAY_H_
