// The tests' main: GoogleTest's own, and the list of the tests' labels
// that ctest asks for after it discovers the tests (see test_labels.h).

#include <cstring>

#include <gtest/gtest.h>

#include "support/test_labels.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--ifpulse_list_labels") == 0) {
    ifpulse::testing::list_labels();
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
