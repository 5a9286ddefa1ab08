/*
 * Writes counters as decimal text with a newline, one file each, below an interface's statistics
 * directory, and puts empty files beside such directories. The four files are rewritten one after
 * another, so a reader in between sees old and new counters mixed.
 */
#include "support/fake_tree.h"

#include <array>
#include <cstdio>

#include "support/files.h"

namespace ifpulse::testing {

void make_interface(const std::filesystem::path& root, std::string_view name,
                    const CounterSet& set) {
  std::filesystem::create_directories(root / name / "statistics");
  set_counters(root, name, set);
}

void set_counters(const std::filesystem::path& root, std::string_view name,
                  const CounterSet& set) {
  // The directory must exist already: write_file makes no directories and throws without one.
  const std::filesystem::path stats = root / name / "statistics";
  write_file(stats / "tx_bytes", std::to_string(set.tx_bytes) + "\n");
  write_file(stats / "rx_bytes", std::to_string(set.rx_bytes) + "\n");
  write_file(stats / "tx_packets", std::to_string(set.tx_packets) + "\n");
  write_file(stats / "rx_packets", std::to_string(set.rx_packets) + "\n");
}

std::vector<std::string> make_plain_entries(const std::filesystem::path& root,
                                            int count,
                                            std::string_view prefix) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    std::array<char, 16> number;
    // Zero padding makes the order of creation the sorted order too, up to 99999.
    std::snprintf(number.data(), number.size(), "%05d", i);
    names.push_back(std::string(prefix) + number.data());
    write_file(root / names.back(), "");
  }
  return names;
}

}  // namespace ifpulse::testing
