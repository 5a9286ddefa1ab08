// A fake /sys/class/net tree in a directory of the test's: interfaces with
// the four counter files that the monitor reads, their counters rewritten,
// and plain files that are listed like interfaces but have no counters.

#ifndef IFPULSE_TESTS_SUPPORT_FAKE_TREE_H_
#define IFPULSE_TESTS_SUPPORT_FAKE_TREE_H_

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "stats/counter_reader.h"

namespace ifpulse::testing {

// Creates `root/name/statistics/` holding the four counter files of `set`.
void make_interface(const std::filesystem::path& root, std::string_view name,
                    const CounterSet& set);

// Rewrites the four counter files of an interface made by make_interface.
void set_counters(const std::filesystem::path& root, std::string_view name,
                  const CounterSet& set);

// Fills `root` with `count` plain files named `prefix` and a number of five
// digits (if00000, if00001, ...), which are listed like interfaces but have
// no counters, and returns their names in the order made: enough of them
// make a refresh take a while.
std::vector<std::string> make_plain_entries(const std::filesystem::path& root,
                                            int count,
                                            std::string_view prefix = "if");

}  // namespace ifpulse::testing

#endif  // IFPULSE_TESTS_SUPPORT_FAKE_TREE_H_
