/*
 * Makes the interfaces on disk and composes the expected rows from the same names in sorted order,
 * so that the frame's size can serve as the count of bytes to read.
 */
#include "support/e2e/canned_trees.h"

#include <array>
#include <cstdio>

#include "support/fake_tree.h"
#include "support/table_model.h"

namespace ifpulse::testing {

QuietTree::QuietTree() {
  make_interface(tree.path(), "eth0", {1, 2, 3, 4});
  make_interface(tree.path(), "lo", {5, 6, 7, 8});
  rows = shown_row("eth0") + shown_row("lo");
  frame = frame_of(rows);
}

Started QuietTree::start(void (*before_exec)()) const {
  return start_reading_first_frame(tree.path(), frame.size(), before_exec);
}

LargeTree::LargeTree() {
  std::string rows;
  for (int i = 0; i < 900; ++i) {
    // "if899" needs 6 bytes with its terminator; the zero padding keeps the order of creation the
    // order of names.
    std::array<char, 16> name;
    std::snprintf(name.data(), name.size(), "if%03d", i);
    make_interface(tree.path(), name.data(), {1, 2, 3, 4});
    rows += shown_row(name.data());
  }
  frame = frame_of(rows);
}

}  // namespace ifpulse::testing
