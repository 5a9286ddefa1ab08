/*
 * Keeps the list of labelled tests, filled by declare_labels as the static objects of the test
 * macros are initialized and printed by list_labels once main asks for it.
 */
#include "support/test_labels.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace ifpulse::testing {
namespace {

constexpr std::array<std::string_view, 6> KNOWN_LABELS = {
    "netns", "mountns", "proc_view", "address_limit", "tmux", "preload"};

// Each declared test and its labels, in the order declared.
std::vector<std::pair<std::string, std::string>>& declared() {
  // Built on first use, so it is ready for declarations in other source files, whose static
  // initializers may run in any order.
  static std::vector<std::pair<std::string, std::string>> tests;
  return tests;
}

}  // namespace

bool declare_labels(const char* name, const char* labels) noexcept {
  std::string_view rest = labels;
  while (!rest.empty()) {
    // For "netns,tmux" the comma is at 5: "netns" is checked and 6 bytes are dropped. Without a
    // comma, npos makes substr take all the rest.
    const std::size_t comma = rest.find(',');
    const std::string_view label = rest.substr(0, comma);
    if (std::find(KNOWN_LABELS.begin(), KNOWN_LABELS.end(), label) ==
        KNOWN_LABELS.end()) {
      std::fprintf(stderr, "%s: unknown test label \"%.*s\"\n", name,
                   static_cast<int>(label.size()), label.data());
      std::abort();
    }
    rest.remove_prefix(comma == std::string_view::npos ? rest.size()
                                                       : comma + 1);
  }
  declared().emplace_back(name, labels);
  return true;
}

void list_labels() {
  for (const auto& [name, labels] : declared())
    std::printf("%s %s\n", name.c_str(), labels.c_str());
}

}  // namespace ifpulse::testing
