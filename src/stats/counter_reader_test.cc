#include "stats/counter_reader.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "base/posix.h"
#include "test_util.h"

namespace ifpulse {
namespace {

using testing::TempDir;
using testing::write_file;

constexpr std::uint64_t UNTOUCHED = 0xDEADBEEF;
constexpr std::uint64_t MAX64 = std::numeric_limits<std::uint64_t>::max();
// How long a test waits for another thread to reach a point, at most.
constexpr std::chrono::milliseconds WAIT_BOUND(10000);

struct ParseCase {
  const char* content;
  bool parsed;
  std::uint64_t value;
};

// File contents as the kernel writes them, and the ways a file can fail to
// hold a counter: only a whole unsigned 64-bit number is taken.
TEST(CounterReader, ParsesLikeUnsignedDecimalConversion) {
  const ParseCase cases[] = {
      {"0\n", true, 0},
      {"123456\n", true, 123456},
      {"18446744073709551615\n", true, MAX64},
      {"  \t\n42", true, 42},
      {"+7\n", true, 7},
      {"12abc\n", true, 12},
      {"007\n", true, 7},
      {"18446744073709551616\n", false, 0},
      {"99999999999999999999999\n", false, 0},
      {"-1\n", false, 0},
      {"", false, 0},
      {"\n", false, 0},
      {"abc\n", false, 0},
      {"+\n", false, 0},
      {"0x10\n", true, 0},
  };
  for (const ParseCase& c : cases) {
    std::uint64_t value = UNTOUCHED;
    EXPECT_EQ(parse_counter(c.content, value), c.parsed) << c.content;
    EXPECT_EQ(value, c.parsed ? c.value : UNTOUCHED) << c.content;
  }
}

// The file's content reaches the destination through the path template,
// and a file that is not a counter leaves the destination alone.
TEST(CounterReader, ReadCounterThroughTemplate) {
  TempDir dir;
  const std::string tmpl = dir.root() + "%s/statistics/rx_bytes";
  std::filesystem::create_directories(dir.path() / "eth0/statistics");
  struct Case {
    const char* content;
    std::uint64_t expected;
  } const cases[] = {
      {"0\n", 0},
      {"18446744073709551615\n", MAX64},
      {"garbage\n", UNTOUCHED},
      {"", UNTOUCHED},
  };
  for (const Case& c : cases) {
    write_file(dir.path() / "eth0/statistics/rx_bytes", c.content);
    std::uint64_t value = UNTOUCHED;
    read_counter(tmpl, "eth0", value);
    EXPECT_EQ(value, c.expected) << c.content;
  }
}

// A counter that arrives in pieces is read whole: reading stops early only
// once the number has visibly ended. Each piece is written only once the
// reader has taken the one before and waits in read again, so that every
// piece comes to it in a read of its own.
TEST(CounterReader, ReadsCounterDeliveredInPieces) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "eth0/statistics");
  const std::filesystem::path fifo = dir.path() / "eth0/statistics/rx_bytes";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string_view pieces[] = {" 12", "34", "56\n"};
  const pid_t reader = ::gettid();
  int pieces_to_waiting_reader = 0;
  std::thread writer([&] {
    const unique_fd fd = testing::open_fifo_when_read(fifo, WAIT_BOUND);
    if (!fd.valid()) return;
    // With the FIFO empty, a read that sleeps on it has begun after the
    // last piece was taken.
    const auto waits_for_more = [&] {
      int unread = -1;
      return ::ioctl(fd.get(), FIONREAD, &unread) == 0 && unread == 0 &&
             testing::thread_waits_in_read(reader, fifo);
    };
    for (const std::string_view piece : pieces) {
      const auto deadline = std::chrono::steady_clock::now() + WAIT_BOUND;
      bool waiting = false;
      while (!(waiting = waits_for_more()) &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // A reader that stopped too early is no longer waiting for the rest.
      if (!waiting || !testing::write_to_reader(fd.get(), piece)) return;
      ++pieces_to_waiting_reader;
    }
  });
  std::uint64_t value = UNTOUCHED;
  read_counter(dir.root() + "%s/statistics/rx_bytes", "eth0", value);
  writer.join();
  EXPECT_EQ(pieces_to_waiting_reader, 3)
      << "the reader did not wait in read before piece "
      << pieces_to_waiting_reader + 1;
  EXPECT_EQ(value, 123456U);
}

// Names that lead nowhere or cannot form a path leave the destination alone.
TEST(CounterReader, UnreadablePathsKeepValue) {
  TempDir dir;
  const std::string tmpl = dir.root() + "%s/statistics/rx_bytes";
  std::filesystem::create_directories(dir.path() / "eth0/statistics/rx_bytes");
  const std::string names[] = {
      "missing",                  // no such interface
      "eth0",                     // the counter is a directory
      std::string(600, 'x'),      // the path would not fit
      std::string("eth0\0x", 6),  // an embedded NUL names another file
  };
  for (const std::string& name : names) {
    std::uint64_t value = UNTOUCHED;
    read_counter(tmpl, name, value);
    EXPECT_EQ(value, UNTOUCHED) << name.size();
  }
}

// A name without statistics leaves a zeroed set at zero; a set with only
// two of its four files gets exactly those two fields.
TEST(CounterReader, SetUpdatesOnlyReadableFields) {
  TempDir dir;
  CounterSet empty{};
  read_counter_set("nothing", empty, dir.root());
  EXPECT_EQ(empty, CounterSet{});

  std::filesystem::create_directories(dir.path() / "eth0/statistics");
  write_file(dir.path() / "eth0/statistics/tx_bytes", "111\n");
  write_file(dir.path() / "eth0/statistics/rx_packets", "444\n");
  CounterSet set{1, 2, 3, 4};
  read_counter_set("eth0", set, dir.root());
  EXPECT_EQ(set, (CounterSet{111, 2, 3, 444}));
}

// A set is read through its statistics directory, but every file still
// fails exactly when its full path would: a missing or non-directory
// statistics entry and a name that cannot form a path leave all four
// fields alone, and a file whose full path would not fit the path buffer
// is not read even though its directory could be opened.
TEST(CounterReader, SetFailsPerFileLikeItsFullPath) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "flat");
  write_file(dir.path() / "flat/statistics", "1\n");
  testing::make_interface(dir.path(), "eth0", CounterSet{1, 2, 3, 4});
  const std::string unusable[] = {"flat", std::string("eth0\0x", 6),
                                  std::string(600, 'e')};
  for (const std::string& name : unusable) {
    CounterSet set{7, 7, 7, 7};
    read_counter_set(name, set, dir.root());
    EXPECT_EQ(set, (CounterSet{7, 7, 7, 7})) << name.size();
  }

  // A root long enough that the longest name's byte counters end exactly
  // at the buffer's last byte (its packet counters are two bytes longer),
  // and one a byte longer still.
  const std::string name(255, 'n');
  const std::size_t tail =
      1 + name.size() + std::strlen("/statistics/tx_bytes");
  const struct {
    std::size_t byte_path_length;
    CounterSet expected;
  } cases[] = {
      {PATH_BUFFER_SIZE - 1, {1, 2, 7, 7}},
      {PATH_BUFFER_SIZE, {7, 7, 7, 7}},
  };
  for (const auto& c : cases) {
    const std::size_t pad =
        c.byte_path_length - tail - dir.path().string().size() - 1;
    ASSERT_LE(pad, 255U);
    const std::filesystem::path root = dir.path() / std::string(pad, 'd');
    testing::make_interface(root, name, CounterSet{1, 2, 3, 4});
    CounterSet set{7, 7, 7, 7};
    read_counter_set(name, set, root.string() + "/");
    EXPECT_EQ(set, c.expected) << c.byte_path_length;
  }
}

// A set's read tells exactly the fields it updated, whatever made the others
// fail, and the device only when the statistics directory could be opened.
TEST(CounterReader, SetTellsWhichFieldsItRead) {
  TempDir dir;
  const struct {
    const char* what;
    // tx_bytes, rx_bytes, tx_packets, rx_packets; null: no such file.
    const char* files[4];
    CounterFields fields;
  } cases[] = {
      {"all four", {"1\n", "2\n", "3\n", "4\n"}, ALL_COUNTER_FIELDS},
      {"zero is a value", {"0\n", "0\n", "0\n", "0\n"}, ALL_COUNTER_FIELDS},
      {"two missing",
       {"1\n", nullptr, nullptr, "4\n"},
       TX_BYTES_FIELD | RX_PACKETS_FIELD},
      {"none left", {nullptr, nullptr, nullptr, nullptr}, 0},
      {"not numbers", {"garbage\n", "", "18446744073709551616\n", "-1\n"}, 0},
      {"one good among bad", {"", "x\n", "7\n", nullptr}, TX_PACKETS_FIELD},
  };
  const char* const names[] = {"tx_bytes", "rx_bytes", "tx_packets",
                               "rx_packets"};
  int number = 0;
  for (const auto& c : cases) {
    const std::string name = "if" + std::to_string(number++);
    const std::filesystem::path stats = dir.path() / name / "statistics";
    std::filesystem::create_directories(stats);
    for (int f = 0; f < 4; ++f) {
      if (c.files[f] != nullptr) write_file(stats / names[f], c.files[f]);
    }
    CounterSet set{7, 7, 7, 7};
    const CounterSetRead read = read_counter_set(name, set, dir.root());
    EXPECT_EQ(read.fields, c.fields) << c.what;
    EXPECT_TRUE(read.device.has_value()) << c.what;
  }

  // No statistics directory to open: nothing read, no device.
  std::filesystem::create_directories(dir.path() / "flat");
  write_file(dir.path() / "flat/statistics", "1\n");
  for (const char* name : {"missing", "flat"}) {
    CounterSet set{};
    EXPECT_EQ(read_counter_set(name, set, dir.root()), CounterSetRead{})
        << name;
  }
}

// The device is the statistics directory itself: the same under another
// name after a rename, another one for another directory.
TEST(CounterReader, SetTellsTheDeviceItReadFrom) {
  TempDir dir;
  testing::make_interface(dir.path(), "a", CounterSet{1, 2, 3, 4});
  testing::make_interface(dir.path(), "b", CounterSet{5, 6, 7, 8});
  CounterSet set{};
  const auto a = read_counter_set("a", set, dir.root()).device;
  const auto b = read_counter_set("b", set, dir.root()).device;
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(read_counter_set("a", set, dir.root()).device, a);

  std::filesystem::rename(dir.path() / "a", dir.path() / "renamed");
  EXPECT_EQ(read_counter_set("renamed", set, dir.root()).device, a);
  // A link to the directory, as /sys/class/net holds, leads to the same.
  std::filesystem::create_directory_symlink(dir.path() / "b",
                                            dir.path() / "link");
  EXPECT_EQ(read_counter_set("link", set, dir.root()).device, b);
}

// Each field comes from the file of its own name.
TEST(CounterReader, SetMapsEachFileToItsField) {
  TempDir dir;
  testing::make_interface(dir.path(), "eth0", CounterSet{1, 2, 3, 4});
  CounterSet set{};
  read_counter_set("eth0", set, dir.root());
  EXPECT_EQ(set, (CounterSet{1, 2, 3, 4}));
}

}  // namespace
}  // namespace ifpulse
