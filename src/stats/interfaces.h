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
// fresh one for every interface that is new. A baseline is per field and per
// device: a field that could not be read at the latest read has none, nor
// has a name that has come to stand for another device (by a rename, or a
// deletion and a new device under the same name); the next sample becomes
// the baseline, so neither shows as traffic. `interface_list` never
// designates a freed entry: a scan swaps the new list in before it frees
// the old one, and a release detaches the list before it frees any entry.
//
// Memory may run out at any refresh. A listing that cannot be held leaves
// the old list in place, baselines and all, and an entry that cannot be
// allocated is left out of its list; no allocation failure escapes.
//
// None of this is safe to call from a signal handler.

#ifndef IFPULSE_STATS_INTERFACES_H_
#define IFPULSE_STATS_INTERFACES_H_

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "stats/counter_reader.h"

namespace ifpulse {

// A name slot holds a name of at most 255 bytes and its terminating NUL.
inline constexpr std::size_t NAME_SLOT_SIZE = 256;

// A starting capacity, not a maximum: the name table of one scan starts
// with room for this many names and grows when a directory holds more, so
// that no interface is left out.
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
  // The fields of `counters` that the latest read of `device` updated: the
  // only ones that are a baseline.
  CounterMask known_fields = 0;
  // The device that `counters` were read from; none until one could be.
  std::optional<DeviceIdentity> device;
  std::unique_ptr<InterfaceEntry> next_entry;
  InterfaceEntry* prev_entry = nullptr;
};

// The first entry of the latest scan, or none before the first scan, after a
// scan that found no names, and after `release_interfaces`.
extern std::unique_ptr<InterfaceEntry> interface_list;

// Orders two names byte by byte, each byte taken as unsigned; negative, zero
// or positive like strcmp.
int compare_names(const NameSlot& a, const NameSlot& b);

// A scan is the pair that follows: build_interface_list makes the new list
// while `interface_list` still holds the old one, then replace_interfaces
// puts it in place. A caller makes ready between the two whatever must be
// ready before the old list goes; when the build gives none, the old list
// stays, baselines and all.

// Builds the list of a fresh listing of `net_class_dir` (with its trailing
// slash), giving every entry a baseline: the one its name held in
// `interface_list`, or a fresh read. Leaves `interface_list` as it is. A
// directory that cannot be opened yields an empty list. None when the
// listing cannot be held in memory, the directory's own buffer included
// (opendir failing with ENOMEM). An entry that cannot be allocated is left
// out, so its name is missing from the list until it can be. Throws
// nothing.
std::optional<std::unique_ptr<InterfaceEntry>> build_interface_list(
    std::string_view net_class_dir);

// Puts `list` in place of `interface_list`, then frees the list that was
// there.
void replace_interfaces(std::unique_ptr<InterfaceEntry> list);

// What sampling an interface gives its row: the counters the row is shown
// against and the counters read now.
struct CounterChange {
  CounterSet baseline;
  CounterSet sample;

  friend bool operator==(const CounterChange&, const CounterChange&) = default;
};

// Reads the counters of `entry` from `net_class_dir` (see read_counter_set)
// and keeps them as its baseline for the next sample. Returns them, as the
// sample, with the baseline its row is shown against, as take_sample makes
// them: a counter that cannot be read now keeps its value and shows no
// change, and a counter that could not be read at the previous refresh
// shows no change on the refresh that reads it again, and is that
// refresh's baseline from then on.
CounterChange sample_interface(InterfaceEntry& entry,
                               std::string_view net_class_dir);

// The step of sample_interface that follows its read, which found `read`
// and put its values in `values`. The sample holds `values` in the fields
// that were read and the entry's counters in every other field. The
// baseline holds the entry's counters in the fields that were read now and
// at the entry's previous read, of the same device; in every other field
// it holds the sample itself, a change of 0: a field that could not be
// read at the previous refresh (or never was), one that could not be read
// now, and every field when the name now stands for another device. The
// sample becomes the entry's counters, and the fields read now its known
// fields.
CounterChange take_sample(InterfaceEntry& entry, const CounterSet& values,
                          const CounterSetRead& read);

// Clears `interface_list` and frees every entry it designated.
void release_interfaces();

// The name stored in a slot, up to its terminating NUL.
std::string_view slot_name(const NameSlot& slot);

}  // namespace ifpulse

#endif  // IFPULSE_STATS_INTERFACES_H_
