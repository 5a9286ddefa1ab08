#include "stats/interfaces.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "base/posix.h"

namespace ifpulse {

std::unique_ptr<InterfaceEntry> interface_list;

namespace {

bool is_dot_or_dot_dot(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// Lists every name of `dir_path` into `names`; the table grows past
// MAX_INTERFACES so that no interface of a large host is dropped. A
// directory that cannot be opened, or an error while reading it, ends the
// listing silently, but false when memory ran out for it: the names are
// then not all there. Throws std::bad_alloc when the table cannot grow.
bool list_names(std::string_view dir_path, std::vector<NameSlot>& names) {
  names.reserve(MAX_INTERFACES);
  const std::string path(dir_path);
  // Not through retry_unless_stopping: opening a directory of sysfs (or of
  // a tmpfs) never waits, so no signal interrupts it; where a file system's
  // open can be interrupted, this refresh lists nothing new and the next
  // lists again.
  const unique_dir dir(::opendir(path.c_str()));
  if (!dir) return errno != ENOMEM;
  for (;;) {
    errno = 0;
    // readdir_r is deprecated; readdir on a stream of our own is safe. Its
    // getdents never waits on such a directory either.
    // cppcheck-suppress readdirCalled
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) return errno != ENOMEM;
    if (is_dot_or_dot_dot(entry->d_name)) continue;
    NameSlot& slot = names.emplace_back();
    // d_name holds at most 255 bytes; the slot keeps its final NUL anyway.
    const std::size_t length = ::strnlen(entry->d_name, NAME_SLOT_SIZE - 1);
    std::memcpy(slot.data(), entry->d_name, length);
  }
}

// The listing of `dir_path` with an order of its names under compare_names,
// or false when it cannot be held. Sorting pointers gives the order of
// sorting the slots themselves without moving 256 bytes at every step.
bool list_sorted_names(std::string_view dir_path, std::vector<NameSlot>& names,
                       std::vector<const NameSlot*>& order) {
  try {
    if (!list_names(dir_path, names)) return false;
    order.reserve(names.size());
  } catch (const std::bad_alloc&) {
    return false;
  }
  std::transform(names.begin(), names.end(), std::back_inserter(order),
                 [](const NameSlot& slot) { return &slot; });
  std::sort(order.begin(), order.end(),
            [](const NameSlot* a, const NameSlot* b) {
              return compare_names(*a, *b) < 0;
            });
  return true;
}

// Appends a zero-filled entry named after `slot` at the tail of the list
// headed by `head`, keeping the head's `prev_entry` on the tail; appends
// nothing when the entry cannot be allocated.
void append_entry(std::unique_ptr<InterfaceEntry>& head, const NameSlot& slot) {
  std::unique_ptr<InterfaceEntry> entry;
  try {
    entry = std::make_unique<InterfaceEntry>();
  } catch (const std::bad_alloc&) {
    return;
  }
  entry->name = slot;
  if (!head) {
    entry->prev_entry = entry.get();
    head = std::move(entry);
    return;
  }
  InterfaceEntry* tail = head->prev_entry;
  entry->prev_entry = tail;
  head->prev_entry = entry.get();
  tail->next_entry = std::move(entry);
}

// Gives a new entry its first baseline: whatever of its counters can be
// read now, from the device behind its name now.
void read_baseline(InterfaceEntry& entry, std::string_view net_class_dir) {
  const CounterSetRead read =
      read_counter_set(slot_name(entry.name), entry.counters, net_class_dir);
  entry.known_fields = read.fields;
  entry.device = read.device;
}

}  // namespace

InterfaceEntry::~InterfaceEntry() {
  std::unique_ptr<InterfaceEntry> rest = std::move(next_entry);
  while (rest) rest = std::move(rest->next_entry);
}

std::string_view slot_name(const NameSlot& slot) {
  return {slot.data(), ::strnlen(slot.data(), slot.size())};
}

int compare_names(const NameSlot& a, const NameSlot& b) {
  return std::strcmp(a.data(), b.data());
}

std::optional<std::unique_ptr<InterfaceEntry>> build_interface_list(
    std::string_view net_class_dir) {
  std::vector<NameSlot> names;
  std::vector<const NameSlot*> order;
  if (!list_sorted_names(net_class_dir, names, order)) return std::nullopt;

  std::unique_ptr<InterfaceEntry> fresh;
  for (const NameSlot* slot : order) append_entry(fresh, *slot);

  // Both lists stand in compare_names order, so one forward walk over the
  // old list finds, for each new entry, the first old entry of an equal
  // name. The cursor never passes an equal name, so a repeated new name
  // finds the same entry again.
  const InterfaceEntry* old = interface_list.get();
  for (InterfaceEntry* entry = fresh.get(); entry != nullptr;
       entry = entry->next_entry.get()) {
    int comparison = -1;
    while (old != nullptr &&
           (comparison = compare_names(old->name, entry->name)) < 0) {
      old = old->next_entry.get();
    }
    if (old != nullptr && comparison == 0) {
      entry->counters = old->counters;
      entry->known_fields = old->known_fields;
      entry->device = old->device;
    } else {
      read_baseline(*entry, net_class_dir);
    }
  }
  return fresh;
}

void replace_interfaces(std::unique_ptr<InterfaceEntry> list) {
  // The old list dies at the end of this scope, after the swap.
  const std::unique_ptr<InterfaceEntry> old_list = std::move(interface_list);
  interface_list = std::move(list);
}

CounterChange sample_interface(InterfaceEntry& entry,
                               std::string_view net_class_dir) {
  CounterSet values{};
  const CounterSetRead read =
      read_counter_set(slot_name(entry.name), values, net_class_dir);
  return take_sample(entry, values, read);
}

CounterChange take_sample(InterfaceEntry& entry, const CounterSet& values,
                          const CounterSetRead& read) {
  const bool other_device =
      read.device && entry.device && *read.device != *entry.device;
  const CounterMask compared =
      other_device ? CounterMask{0} : read.fields & entry.known_fields;
  CounterChange change{entry.counters, entry.counters};
  for (const CounterField& counter : COUNTER_FIELDS) {
    if ((read.fields & counter.bit) != 0)
      change.sample.*counter.field = values.*counter.field;
    if ((compared & counter.bit) == 0)
      change.baseline.*counter.field = change.sample.*counter.field;
  }

  entry.counters = change.sample;
  // A field that could not be read now keeps a value that is not the
  // device's latest, so it is no baseline: the refresh that reads it again
  // starts one.
  entry.known_fields = read.fields;
  // A read that could not tell the device leaves the one known before.
  if (read.device) entry.device = read.device;
  return change;
}

void release_interfaces() {
  // Detached first, then freed when `detached` goes.
  const std::unique_ptr<InterfaceEntry> detached = std::move(interface_list);
}

}  // namespace ifpulse
