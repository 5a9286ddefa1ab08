// The list of network interfaces, rebuilt from /sys/class/net/ at every
// refresh, each entry carrying the counters sampled at the previous one.
//
// The list is a chain of `InterfaceEntry` records in ascending name order
// under `compare_names`, one per directory entry (links, directories and
// plain files alike, "." and ".." aside). The global head `interface_list`
// owns every entry; `next_entry` links own the rest of the chain and
// `prev_entry` links only point back: the head's designates the tail.
//
// A scan keeps the baseline of every interface it saw last time and reads a
// fresh one for every interface that is new. `interface_list` never
// designates a freed entry: a scan swaps the new list in before it frees the
// old one, and a release detaches the list before it frees any entry.
//
// None of this is safe to call from a signal handler.

#ifndef IFPULSE_STATS_INTERFACES_H_
#define IFPULSE_STATS_INTERFACES_H_

#include <array>
#include <cstddef>
#include <memory>
#include <string_view>

#include "stats/counter_reader.h"

namespace ifpulse {

// A name slot holds a name of at most 255 bytes and its terminating NUL.
inline constexpr std::size_t NAME_SLOT_SIZE = 256;

// The name table of one scan starts with room for this many names and grows
// when a directory holds more.
inline constexpr std::size_t MAX_INTERFACES = 128;

using NameSlot = std::array<char, NAME_SLOT_SIZE>;

struct InterfaceEntry {
  InterfaceEntry() = default;
  InterfaceEntry(const InterfaceEntry&) = delete;
  InterfaceEntry& operator=(const InterfaceEntry&) = delete;
  // Unlinks the chain behind this entry one entry at a time, so that a list
  // of any length is freed without deep recursion.
  ~InterfaceEntry();

  NameSlot name{};
  CounterSet counters{};
  std::unique_ptr<InterfaceEntry> next_entry;
  InterfaceEntry* prev_entry = nullptr;
};

// The first entry of the latest scan, or none before the first scan, after a
// scan that found no names, and after `release_interfaces`.
extern std::unique_ptr<InterfaceEntry> interface_list;

// Orders two names byte by byte, each byte taken as unsigned; negative, zero
// or positive like strcmp.
int compare_names(const NameSlot& a, const NameSlot& b);

// Replaces `interface_list` by a list built from a fresh listing of
// `net_class_dir` (with its trailing slash), giving every entry a baseline.
// A directory that cannot be opened yields an empty list.
void scan_interfaces(std::string_view net_class_dir = NET_CLASS_DIR);

// The first entry from `list` along `next_entry` whose name equals `name`
// exactly, or none.
InterfaceEntry* find_interface(InterfaceEntry* list, std::string_view name);

// Clears `interface_list` and frees every entry it designated.
void release_interfaces();

// The name stored in a slot, up to its terminating NUL.
std::string_view slot_name(const NameSlot& slot);

}  // namespace ifpulse

#endif  // IFPULSE_STATS_INTERFACES_H_
