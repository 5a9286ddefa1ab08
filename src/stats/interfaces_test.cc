#include "stats/interfaces.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/failing_allocations.h"
#include "support/fake_tree.h"
#include "support/files.h"
#include "support/interface_scan.h"
#include "support/temp_dir.h"

namespace ifpulse {
namespace {

using testing::make_interface;
using testing::scan_interfaces;
using testing::TempDir;
using testing::write_file;

std::vector<std::string> listed_names() {
  std::vector<std::string> names;
  for (const InterfaceEntry* e = interface_list.get(); e != nullptr;
       e = e->next_entry.get()) {
    names.emplace_back(slot_name(e->name));
  }
  return names;
}

class InterfaceList : public ::testing::Test {
 protected:
  void TearDown() override { release_interfaces(); }
  TempDir dir;
};

NameSlot slot(std::string_view name) {
  NameSlot s{};
  std::copy(name.begin(), name.end(), s.begin());
  return s;
}

// Byte order: capitals before small letters, eth10 before eth2, names that
// start with a high byte after every ASCII name; "." and ".." never listed.
TEST_F(InterfaceList, ListsEveryEntryInByteOrder) {
  for (const char* name : {"wlan0", "lo", "eth1", "eth0", "eth10", "eth2",
                           "Eth9", "\xc3\xa9th0", "\x80x", "_x"}) {
    make_interface(dir.path(), name, {});
  }
  write_file(dir.path() / "bonding_masters", "bond0\n");
  scan_interfaces(dir.root());
  EXPECT_EQ(listed_names(),
            (std::vector<std::string>{"Eth9", "_x", "bonding_masters", "eth0",
                                      "eth1", "eth10", "eth2", "lo", "wlan0",
                                      "\x80x", "\xc3\xa9th0"}));
}

// The comparison takes bytes as unsigned, like strcmp, and orders both ways.
TEST(CompareNames, BytesAreUnsigned) {
  const struct {
    const char* lower;
    const char* higher;
  } ordered[] = {
      {"eth0", "eth1"}, {"eth1", "eth10"}, {"eth10", "eth2"},
      {"Z", "a"},       {"z", "\x80"},     {"\x7f", "\xff"},
  };
  for (const auto& c : ordered) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.lower)) + " < " +
                 ::testing::PrintToString(std::string(c.higher)));
    EXPECT_LT(compare_names(slot(c.lower), slot(c.higher)), 0);
    EXPECT_GT(compare_names(slot(c.higher), slot(c.lower)), 0);
  }
  for (const char* name : {"lo", "\xff", ""})
    EXPECT_EQ(compare_names(slot(name), slot(name)), 0) << name;
}

// The links: forward along next_entry, the head's prev_entry on the tail,
// every other prev_entry on its predecessor.
TEST_F(InterfaceList, LinksHeadToTail) {
  for (const char* name : {"a", "b", "c"}) make_interface(dir.path(), name, {});
  scan_interfaces(dir.root());
  InterfaceEntry* a = interface_list.get();
  ASSERT_NE(a, nullptr);
  InterfaceEntry* b = a->next_entry.get();
  InterfaceEntry* c = b->next_entry.get();
  EXPECT_EQ(c->next_entry, nullptr);
  EXPECT_EQ(a->prev_entry, c);
  EXPECT_EQ(b->prev_entry, a);
  EXPECT_EQ(c->prev_entry, b);

  std::filesystem::remove_all(dir.path() / "b");
  std::filesystem::remove_all(dir.path() / "c");
  scan_interfaces(dir.root());
  EXPECT_EQ(interface_list->prev_entry, interface_list.get());
}

// One story of scans: the first reads every interface's files; a known
// interface then carries exactly what was stored in its entry, not what its
// files hold now, while a new one reads its files during the scan; one that
// leaves loses its baseline and is new when it comes back; an empty or
// missing directory empties the list, and the scan after starts over as on
// the first refresh.
TEST_F(InterfaceList, CarriesBaselinesThroughOneStory) {
  // An entry's counters after a scan: read from its files, or, when none,
  // carried from what was stored in the entry of its name before.
  struct Listed {
    std::string name;
    std::optional<CounterSet> read;
  };
  TempDir empty;
  const std::string missing = dir.root() + "missing/";
  const struct {
    const char* what;
    std::function<void()> change;
    std::string root;
    std::vector<Listed> listed;
  } steps[] = {
      {"the first scan",
       [&] {
         make_interface(dir.path(), "eth0", {10, 20, 30, 40});
         make_interface(dir.path(), "lo", {});
       },
       dir.root(),
       {{"eth0", CounterSet{10, 20, 30, 40}}, {"lo", CounterSet{}}}},
      {"a known name's files change, a new name comes",
       [&] {
         testing::set_counters(dir.path(), "eth0", {99, 99, 99, 99});
         make_interface(dir.path(), "eth1", {5, 6, 7, 8});
       },
       dir.root(),
       {{"eth0", {}}, {"eth1", CounterSet{5, 6, 7, 8}}, {"lo", {}}}},
      {"a name leaves",
       [&] { std::filesystem::remove_all(dir.path() / "eth0"); },
       dir.root(),
       {{"eth1", {}}, {"lo", {}}}},
      {"the name returns",
       [&] {
         make_interface(dir.path(), "eth0", {11, 21, 31, 41});
       },
       dir.root(),
       {{"eth0", CounterSet{11, 21, 31, 41}}, {"eth1", {}}, {"lo", {}}}},
      {"the directory is missing", [] {}, missing, {}},
      {"the directory is empty", [] {}, empty.root(), {}},
      {"the directory again",
       [] {},
       dir.root(),
       {{"eth0", CounterSet{11, 21, 31, 41}},
        {"eth1", CounterSet{5, 6, 7, 8}},
        {"lo", CounterSet{}}}},
  };
  std::map<std::string, CounterSet> stored;
  std::uint64_t value = 1;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    scan_interfaces(step.root);
    std::vector<std::string> names;
    std::transform(step.listed.begin(), step.listed.end(),
                   std::back_inserter(names),
                   [](const Listed& l) { return l.name; });
    ASSERT_EQ(listed_names(), names);
    const InterfaceEntry* e = interface_list.get();
    for (const Listed& l : step.listed) {
      EXPECT_EQ(e->counters, l.read.value_or(stored[l.name])) << l.name;
      e = e->next_entry.get();
    }
    // What a refresh stores, different for every entry and step.
    stored.clear();
    for (InterfaceEntry* entry = interface_list.get(); entry != nullptr;
         entry = entry->next_entry.get(), ++value) {
      entry->counters = {value, value + 1, value + 2, value + 3};
      stored[std::string(slot_name(entry->name))] = entry->counters;
    }
  }
}

// With the counters, a scan carries which of them hold a baseline and the
// device they came from; a new entry takes both from its first read.
TEST_F(InterfaceList, CarriesKnownFieldsAndDevice) {
  make_interface(dir.path(), "eth0", {10, 20, 30, 40});
  std::filesystem::remove(dir.path() / "eth0/statistics/rx_bytes");
  write_file(dir.path() / "flat", "not an interface\n");
  scan_interfaces(dir.root());
  ASSERT_EQ(listed_names(), (std::vector<std::string>{"eth0", "flat"}));
  InterfaceEntry* eth0 = interface_list.get();
  EXPECT_EQ(eth0->known_fields,
            TX_BYTES_FIELD | TX_PACKETS_FIELD | RX_PACKETS_FIELD);
  ASSERT_TRUE(eth0->device.has_value());
  EXPECT_EQ(interface_list->next_entry->known_fields, 0);
  EXPECT_FALSE(interface_list->next_entry->device.has_value());

  // What a refresh stored, carried as it stands.
  const DeviceIdentity stored{12345, 67890};
  eth0->known_fields = RX_BYTES_FIELD;
  eth0->device = stored;
  scan_interfaces(dir.root());
  EXPECT_EQ(interface_list->known_fields, RX_BYTES_FIELD);
  EXPECT_EQ(interface_list->device, stored);
}

// How a sample becomes the entry's counters, and what its row is shown
// against: only a field read now that was read of the same device at the
// entry's previous read shows a change, a fall included.
TEST(TakeSample, ComparesOnlyFieldsWithABaselineOfTheSameDevice) {
  constexpr DeviceIdentity A{1, 100};
  constexpr DeviceIdentity B{1, 200};
  constexpr CounterSet OLD{10, 20, 30, 40};
  constexpr CounterSet SAMPLE{15, 25, 35, 45};
  const struct {
    const char* what;
    CounterMask known;
    std::optional<DeviceIdentity> device;  // the entry's, before
    CounterSetRead read;
    CounterSet sample;
    CounterSet baseline;
    CounterMask known_after;
    std::optional<DeviceIdentity> device_after;
  } cases[] = {
      {"all read, same device",
       ALL_COUNTER_FIELDS,
       A,
       {ALL_COUNTER_FIELDS, A},
       SAMPLE,
       OLD,
       ALL_COUNTER_FIELDS,
       A},
      {"a fall on the same device still shows",
       ALL_COUNTER_FIELDS,
       A,
       {ALL_COUNTER_FIELDS, A},
       {5, 20, 30, 0},
       OLD,
       ALL_COUNTER_FIELDS,
       A},
      {"first read of two fields",
       TX_BYTES_FIELD | TX_PACKETS_FIELD,
       A,
       {ALL_COUNTER_FIELDS, A},
       SAMPLE,
       {10, 25, 30, 45},
       ALL_COUNTER_FIELDS,
       A},
      {"a field that failed keeps its value but is no baseline",
       ALL_COUNTER_FIELDS,
       A,
       {TX_BYTES_FIELD | TX_PACKETS_FIELD | RX_PACKETS_FIELD, A},
       {15, 20, 35, 45},
       {10, 20, 30, 40},
       TX_BYTES_FIELD | TX_PACKETS_FIELD | RX_PACKETS_FIELD,
       A},
      {"a field read again after it failed",
       TX_BYTES_FIELD | TX_PACKETS_FIELD | RX_PACKETS_FIELD,
       A,
       {ALL_COUNTER_FIELDS, A},
       SAMPLE,
       {10, 25, 30, 40},
       ALL_COUNTER_FIELDS,
       A},
      {"another device behind the name",
       ALL_COUNTER_FIELDS,
       A,
       {ALL_COUNTER_FIELDS, B},
       SAMPLE,
       SAMPLE,
       ALL_COUNTER_FIELDS,
       B},
      {"another device, one field unread",
       ALL_COUNTER_FIELDS,
       A,
       {RX_BYTES_FIELD | TX_PACKETS_FIELD | RX_PACKETS_FIELD, B},
       {10, 25, 35, 45},
       {10, 25, 35, 45},
       RX_BYTES_FIELD | TX_PACKETS_FIELD | RX_PACKETS_FIELD,
       B},
      {"the first device ever read",
       0,
       std::nullopt,
       {ALL_COUNTER_FIELDS, A},
       SAMPLE,
       SAMPLE,
       ALL_COUNTER_FIELDS,
       A},
      {"nothing could be read",
       ALL_COUNTER_FIELDS,
       A,
       {0, std::nullopt},
       OLD,
       OLD,
       0,
       A},
      {"read again after nothing could be",
       0,
       A,
       {ALL_COUNTER_FIELDS, A},
       SAMPLE,
       SAMPLE,
       ALL_COUNTER_FIELDS,
       A},
      {"read, but the device could not be told",
       ALL_COUNTER_FIELDS,
       A,
       {ALL_COUNTER_FIELDS, std::nullopt},
       SAMPLE,
       OLD,
       ALL_COUNTER_FIELDS,
       A},
  };
  for (const auto& c : cases) {
    InterfaceEntry entry;
    entry.counters = OLD;
    entry.known_fields = c.known;
    entry.device = c.device;
    // What the read left in the fields it did not update is never taken.
    CounterSet values = c.sample;
    for (const CounterField& counter : COUNTER_FIELDS) {
      if ((c.read.fields & counter.bit) == 0) values.*counter.field = 999;
    }
    EXPECT_EQ(take_sample(entry, values, c.read),
              (CounterChange{c.baseline, c.sample}))
        << c.what;
    EXPECT_EQ(entry.counters, c.sample) << c.what;
    EXPECT_EQ(entry.known_fields, c.known_after) << c.what;
    EXPECT_EQ(entry.device, c.device_after) << c.what;
  }
}

// Sampling reads the entry's own files: the change since the last sample,
// which becomes the next baseline, a file that cannot be read now keeping
// its counter with no change, and the same file, readable again, starting
// over from what it then holds.
TEST_F(InterfaceList, SampleReadsTheEntrysCounters) {
  make_interface(dir.path(), "eth0", {10, 20, 30, 40});
  make_interface(dir.path(), "eth1", {90, 90, 90, 90});
  scan_interfaces(dir.root());
  ASSERT_EQ(listed_names(), (std::vector<std::string>{"eth0", "eth1"}));
  InterfaceEntry& eth0 = *interface_list;

  testing::set_counters(dir.path(), "eth0", {15, 25, 35, 45});
  EXPECT_EQ(sample_interface(eth0, dir.root()),
            (CounterChange{{10, 20, 30, 40}, {15, 25, 35, 45}}));
  EXPECT_EQ(eth0.counters, (CounterSet{15, 25, 35, 45}));

  testing::set_counters(dir.path(), "eth0", {16, 26, 36, 46});
  std::filesystem::remove(dir.path() / "eth0/statistics/rx_bytes");
  EXPECT_EQ(sample_interface(eth0, dir.root()),
            (CounterChange{{15, 25, 35, 45}, {16, 25, 36, 46}}));
  EXPECT_EQ(eth0.counters, (CounterSet{16, 25, 36, 46}));
  EXPECT_EQ(interface_list->next_entry->counters, (CounterSet{90, 90, 90, 90}));

  // Back, it shows no change, however far it went meanwhile, and then
  // shows the change from there.
  testing::set_counters(dir.path(), "eth0", {17, 77, 37, 47});
  EXPECT_EQ(sample_interface(eth0, dir.root()),
            (CounterChange{{16, 77, 36, 46}, {17, 77, 37, 47}}));
  testing::set_counters(dir.path(), "eth0", {18, 78, 38, 48});
  EXPECT_EQ(sample_interface(eth0, dir.root()),
            (CounterChange{{17, 77, 37, 47}, {18, 78, 38, 48}}));
}

// Baselines follow their names across scans that add and drop names in
// every place of the order, including names that are prefixes of others and
// names with high bytes: each new entry gets exactly what the first old
// entry of its name held, and only a name new to the list reads its files.
TEST_F(InterfaceList, CarriesBaselinesAcrossInsertsAndRemovals) {
  const std::vector<std::vector<std::string>> listings = {
      {"eth1", "eth10", "lo"},
      {"eth0", "eth1", "eth10", "eth2", "lo", "\x80x"},
      {"Eth9", "eth1", "eth2", "lo", "wlan0", "\x80x", "\xc3\xa9th0"},
      {"eth", "eth1", "eth11", "\xc3\xa9th0"},
      {"a"},
      {"a", "eth1", "zz", "\xff"},
      {"\xff"},
  };
  std::uint64_t stored = 1;
  for (std::size_t step = 0; step < listings.size(); ++step) {
    std::vector<std::pair<std::string, CounterSet>> before;
    for (const InterfaceEntry* e = interface_list.get(); e != nullptr;
         e = e->next_entry.get()) {
      before.emplace_back(slot_name(e->name), e->counters);
    }
    for (const auto& [name, counters] : before) {
      std::filesystem::remove_all(dir.path() / name);
    }
    const std::uint64_t on_disk = 1000 * (step + 1);
    for (const std::string& name : listings[step]) {
      make_interface(dir.path(), name, {on_disk, on_disk, on_disk, on_disk});
    }
    scan_interfaces(dir.root());
    for (InterfaceEntry* e = interface_list.get(); e != nullptr;
         e = e->next_entry.get()) {
      const std::string_view name = slot_name(e->name);
      CounterSet expected{on_disk, on_disk, on_disk, on_disk};
      for (const auto& [old_name, counters] : before) {
        if (old_name == name) {
          expected = counters;
          break;
        }
      }
      EXPECT_EQ(e->counters, expected) << "step " << step << ": " << name;
      // What a refresh stores, different for every entry.
      e->counters = {stored, stored, stored, stored};
      ++stored;
    }
  }
}

// Of several old entries of one name, the scan takes the first; the entries
// around them keep theirs.
TEST_F(InterfaceList, RepeatedOldNamesGiveTheFirstBaseline) {
  const std::pair<const char*, std::uint64_t> old_entries[] = {
      {"a", 1}, {"b", 2}, {"b", 3}, {"c", 4}, {"c", 5}, {"d", 6}};
  std::unique_ptr<InterfaceEntry>* link = &interface_list;
  InterfaceEntry* previous = nullptr;
  for (const auto& [name, value] : old_entries) {
    *link = std::make_unique<InterfaceEntry>();
    (*link)->name = slot(name);
    (*link)->counters = {value, value, value, value};
    (*link)->prev_entry = previous;
    previous = link->get();
    link = &(*link)->next_entry;
  }
  interface_list->prev_entry = previous;

  for (const char* name : {"b", "bb", "c", "d"})
    make_interface(dir.path(), name, {9, 9, 9, 9});
  scan_interfaces(dir.root());
  ASSERT_EQ(listed_names(), (std::vector<std::string>{"b", "bb", "c", "d"}));
  std::vector<std::uint64_t> baselines;
  for (const InterfaceEntry* e = interface_list.get(); e != nullptr;
       e = e->next_entry.get()) {
    baselines.push_back(e->counters.tx_bytes);
  }
  EXPECT_EQ(baselines, (std::vector<std::uint64_t>{2, 9, 4, 6}));
}

// Entries without counters keep the zero baseline of a fresh entry.
TEST_F(InterfaceList, EntriesWithoutCountersStartAtZero) {
  write_file(dir.path() / "bonding_masters", "bond0\n");
  std::filesystem::create_directory(dir.path() / "nocounters");
  scan_interfaces(dir.root());
  ASSERT_EQ(listed_names().size(), 2U);
  EXPECT_EQ(interface_list->counters, CounterSet{});
  EXPECT_EQ(interface_list->next_entry->counters, CounterSet{});
}

// No entry is dropped when the directory holds far more than the table's
// initial room, and a long list is freed without trouble.
TEST_F(InterfaceList, ListsBeyondInitialTable) {
  std::vector<std::string> expected;
  for (int i = 0; i < 3000; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "veth%05d", i);
    write_file(dir.path() / name, "");
    expected.emplace_back(name);
  }
  scan_interfaces(dir.root());
  EXPECT_EQ(listed_names(), expected);
  scan_interfaces(dir.root());
  EXPECT_EQ(listed_names(), expected);
}

// The longest name a directory can hold fits its slot whole.
TEST_F(InterfaceList, KeepsLongestName) {
  const std::string longest(255, 'n');
  write_file(dir.path() / longest, "");
  scan_interfaces(dir.root());
  EXPECT_EQ(listed_names(), std::vector<std::string>{longest});
}

// Release empties the list and is harmless when it is already empty.
TEST_F(InterfaceList, ReleaseEmptiesList) {
  release_interfaces();
  EXPECT_EQ(interface_list, nullptr);
  make_interface(dir.path(), "eth0", {});
  scan_interfaces(dir.root());
  ASSERT_NE(interface_list, nullptr);
  release_interfaces();
  EXPECT_EQ(interface_list, nullptr);
  release_interfaces();
  EXPECT_EQ(interface_list, nullptr);
}

// A scan for which one allocation fails, whichever it is, either keeps the
// old list whole and says so, or puts in place the new list without the
// one name whose entry could not be had; every entry it holds carries its
// baseline. build_interface_list never touches the list in place.
TEST_F(InterfaceList, ScanThatRunsOutOfMemoryKeepsOrDropsWhole) {
  const std::vector<std::string> names = {"a", "b", "c"};
  for (const std::string& name : names) make_interface(dir.path(), name, {});
  const std::string root = dir.root();
  scan_interfaces(root);
  std::uint64_t stored = 1;
  for (InterfaceEntry* e = interface_list.get(); e != nullptr;
       e = e->next_entry.get())
    e->counters.rx_bytes = stored++;

  std::size_t kept = 0;
  std::size_t dropped = 0;
  for (std::size_t first = 0;; ++first) {
    SCOPED_TRACE("allocation " + std::to_string(first));
    const InterfaceEntry* old_list = interface_list.get();
    bool scanned = false;
    {
      const testing::FailingAllocations failing(first, false);
      scanned = scan_interfaces(root);
    }
    if (testing::FailingAllocations::failed() == 0) {
      EXPECT_TRUE(scanned);
      EXPECT_EQ(listed_names(), names);
      break;
    }
    std::vector<std::string> missing;
    for (const std::string& name : names) {
      const std::vector<std::string> listed = listed_names();
      if (std::find(listed.begin(), listed.end(), name) == listed.end())
        missing.push_back(name);
    }
    if (!scanned) {
      ++kept;
      EXPECT_EQ(interface_list.get(), old_list);
      EXPECT_EQ(missing, std::vector<std::string>{});
    } else {
      ++dropped;
      EXPECT_EQ(missing.size(), 1U);
    }
    // Each baseline is the one stored for its name, or, for a name that an
    // earlier scan dropped and this one found again, a fresh read.
    for (const InterfaceEntry* e = interface_list.get(); e != nullptr;
         e = e->next_entry.get()) {
      const auto index = static_cast<std::uint64_t>(
          std::find(names.begin(), names.end(), slot_name(e->name)) -
          names.begin());
      EXPECT_TRUE(e->counters.rx_bytes == index + 1 ||
                  e->counters.rx_bytes == 0)
          << slot_name(e->name);
    }
  }
  EXPECT_GE(kept, 1U);
  EXPECT_EQ(dropped, names.size());

  const InterfaceEntry* in_place = interface_list.get();
  const auto built = build_interface_list(root);
  ASSERT_TRUE(built);
  EXPECT_EQ(interface_list.get(), in_place);
  EXPECT_NE(built->get(), in_place);
}

}  // namespace
}  // namespace ifpulse
