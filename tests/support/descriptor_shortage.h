// A shortage of descriptors on request: the process's limit on open files
// lowered and its descriptor table filled up to it, all but a few, for as
// long as the owner lives. Shared by the tests and the benchmark, so it
// depends on nothing but the library: it reports what went wrong instead
// of failing a test itself.

#ifndef IFPULSE_TESTS_SUPPORT_DESCRIPTOR_SHORTAGE_H_
#define IFPULSE_TESTS_SUPPORT_DESCRIPTOR_SHORTAGE_H_

#include <sys/resource.h>

#include <string>
#include <vector>

#include "base/posix.h"

namespace ifpulse::testing {

// Takes every free descriptor of this process but `spare`, by lowering its
// limit and filling the table; gives them all back, and the limit, when it
// goes.
class DescriptorShortage {
 public:
  explicit DescriptorShortage(int spare);
  DescriptorShortage(const DescriptorShortage&) = delete;
  DescriptorShortage& operator=(const DescriptorShortage&) = delete;
  ~DescriptorShortage();

  // Why the shortage is not as asked (the limit could not be lowered, or
  // the table stopped filling for another reason than the limit); empty
  // when it is.
  const std::string& failure() const { return failure_; }
  bool holds() const { return failure_.empty(); }

 private:
  rlimit saved_{};
  std::vector<unique_fd> taken_;
  std::string failure_;
};

}  // namespace ifpulse::testing

#endif  // IFPULSE_TESTS_SUPPORT_DESCRIPTOR_SHORTAGE_H_
