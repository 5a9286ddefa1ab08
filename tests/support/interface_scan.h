// A whole scan of the interface list (stats/interfaces.h) for the tests
// that need nothing between its two halves: the new list is built, then
// put in place of the old one.

#ifndef IFPULSE_TESTS_SUPPORT_INTERFACE_SCAN_H_
#define IFPULSE_TESTS_SUPPORT_INTERFACE_SCAN_H_

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "stats/interfaces.h"

namespace ifpulse::testing {

// Replaces `interface_list` by what build_interface_list gives for
// `net_class_dir`; false, the old list kept, when it gives none.
inline bool scan_interfaces(std::string_view net_class_dir) {
  std::optional<std::unique_ptr<InterfaceEntry>> list =
      build_interface_list(net_class_dir);
  if (!list) return false;
  replace_interfaces(std::move(*list));
  return true;
}

}  // namespace ifpulse::testing

#endif  // IFPULSE_TESTS_SUPPORT_INTERFACE_SCAN_H_
