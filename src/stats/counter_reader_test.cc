#include "stats/counter_reader.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/posix.h"
#include "support/descriptor_shortage.h"
#include "support/fake_tree.h"
#include "support/fifo.h"
#include "support/files.h"
#include "support/proc_view.h"
#include "support/promised_numbers.h"
#include "support/temp_dir.h"
#include "support/test_labels.h"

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

// The file's content reaches its field, and a file that is not a counter
// leaves the field alone.
TEST(CounterReader, ReadsCounterFileIntoItsField) {
  TempDir dir;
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
    CounterSet set{UNTOUCHED, UNTOUCHED, UNTOUCHED, UNTOUCHED};
    read_counter_set("eth0", set, dir.root());
    EXPECT_EQ(set.rx_bytes, c.expected) << c.content;
  }
}

// A counter that arrives in pieces is read whole: reading stops early only
// once the number has visibly ended. Each piece is written only once the
// reader has taken the one before and waits in read again, so that every
// piece comes to it in a read of its own.
IFPULSE_TEST(CounterReader, ReadsCounterDeliveredInPieces, "proc_view") {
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
  CounterSet set{UNTOUCHED, UNTOUCHED, UNTOUCHED, UNTOUCHED};
  read_counter_set("eth0", set, dir.root());
  writer.join();
  EXPECT_EQ(pieces_to_waiting_reader, 3)
      << "the reader did not wait in read before piece "
      << pieces_to_waiting_reader + 1;
  EXPECT_EQ(set.rx_bytes, 123456U);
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

// Names that lead nowhere or cannot form a path leave every field alone,
// and the read tells that it updated none:
// a missing or non-directory statistics entry, counters that are
// directories, a path too long for the buffer and an embedded NUL, which
// would name another file.
TEST(CounterReader, UnreadablePathsKeepValues) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "flat");
  write_file(dir.path() / "flat/statistics", "1\n");
  for (const CounterField& counter : COUNTER_FIELDS)
    std::filesystem::create_directories(dir.path() / "dirs/statistics" /
                                        counter.file);
  testing::make_interface(dir.path(), "eth0", CounterSet{1, 2, 3, 4});
  const std::string unusable[] = {"missing", "flat", "dirs",
                                  std::string(600, 'e'),
                                  std::string("eth0\0x", 6)};
  for (const std::string& name : unusable) {
    CounterSet set{7, 7, 7, 7};
    EXPECT_EQ(read_counter_set(name, set, dir.root()).fields, 0) << name.size();
    EXPECT_EQ(set, (CounterSet{7, 7, 7, 7})) << name.size();
  }
}

// A statistics directory whose path just fits the buffer is read, one a
// byte longer is not.
TEST(CounterReader, ReadsUpToTheLongestPath) {
  TempDir dir;
  const std::string name(255, 'n');
  const std::size_t tail = 1 + name.size() + std::strlen("/statistics");
  const struct {
    std::size_t path_length;
    CounterSet expected;
  } cases[] = {
      {PATH_BUFFER_SIZE - 1, {1, 2, 3, 4}},
      {PATH_BUFFER_SIZE, {7, 7, 7, 7}},
  };
  for (const auto& c : cases) {
    const std::size_t pad =
        c.path_length - tail - dir.path().string().size() - 1;
    ASSERT_LE(pad, 255U);
    const std::filesystem::path root = dir.path() / std::string(pad, 'd');
    testing::make_interface(root, name, CounterSet{1, 2, 3, 4});
    CounterSet set{7, 7, 7, 7};
    read_counter_set(name, set, root.string() + "/");
    EXPECT_EQ(set, c.expected) << c.path_length;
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
    CounterMask fields;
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

// With its default root a set is read from exactly
// /sys/class/net/NAME/statistics/{tx_bytes,rx_bytes,tx_packets,rx_packets},
// in that order: the same files under another root are FIFOs here, each
// opened by the reader only after the one before it has been read.
TEST(CounterReader, OpensExactlyTheSysfsCounterFilesInOrder) {
  const std::string_view expected[] = {
      "/sys/class/net/eth0/statistics/tx_bytes",
      "/sys/class/net/eth0/statistics/rx_bytes",
      "/sys/class/net/eth0/statistics/tx_packets",
      "/sys/class/net/eth0/statistics/rx_packets",
  };
  ASSERT_EQ(NET_CLASS_DIR, "/sys/class/net/");
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "eth0/statistics");
  std::vector<std::filesystem::path> fifos;
  for (const std::string_view path : expected) {
    fifos.push_back(dir.path() / path.substr(NET_CLASS_DIR.size()));
    ASSERT_EQ(::mkfifo(fifos.back().c_str(), 0600), 0) << path;
  }
  std::atomic<bool> read_done{false};
  std::size_t in_order = 0;
  std::thread writer([&] {
    for (; in_order < fifos.size(); ++in_order) {
      const unique_fd fd =
          testing::open_fifo_when_read(fifos[in_order], WAIT_BOUND);
      const std::string value = std::to_string(in_order + 1) + "\n";
      if (!fd.valid() || !testing::write_to_reader(fd.get(), value)) break;
    }
    // A reader that went another way waits in the open of another file:
    // it is let through with nothing to read.
    std::vector<bool> released(fifos.size(), false);
    while (in_order < fifos.size() && !read_done) {
      for (std::size_t i = in_order; i < fifos.size(); ++i) {
        if (!released[i]) {
          released[i] = testing::open_fifo_when_read(
                            fifos[i], std::chrono::milliseconds(1))
                            .valid();
        }
      }
    }
  });
  CounterSet set{};
  const CounterSetRead read = read_counter_set("eth0", set, dir.root());
  read_done = true;
  writer.join();
  ASSERT_EQ(in_order, fifos.size())
      << "not opened in turn: " << expected[in_order];
  EXPECT_EQ(set, (CounterSet{1, 2, 3, 4}));
  EXPECT_EQ(read.fields, ALL_COUNTER_FIELDS);
}

struct LongCase {
  const char* what;
  std::string content;
  bool parsed;
  std::uint64_t value;
};

// Contents longer than any buffer: runs of blanks and zeros of any length
// before the number, and the grammar's refusals after them.
std::vector<LongCase> long_cases() {
  const std::string zeros(5000, '0');
  const std::string blanks(5000, ' ');
  const std::string mixed = blanks + std::string(3000, '\t') + "\n\r\v\f";
  return {
      {"zeros then a number", zeros + "65000\n", true, 65000},
      {"blanks then a number", blanks + "64000\n", true, 64000},
      {"every kind of blank", mixed + "+" + zeros + "42 7\n", true, 42},
      {"zeros alone", zeros + zeros, true, 0},
      {"zeros then the largest value", zeros + "18446744073709551615\n", true,
       MAX64},
      {"zeros then one past it", zeros + "18446744073709551616\n", false, 0},
      {"blanks then a minus", blanks + "-1\n", false, 0},
      {"blanks alone", blanks + mixed, false, 0},
      {"a sign then blanks", "+" + blanks + "5\n", false, 0},
      {"blanks, a sign, a minus", blanks + "+-5\n", false, 0},
      {"blanks then a NUL", blanks + std::string(1, '\0') + "5\n", false, 0},
      {"blanks then letters", blanks + "x65000\n", false, 0},
  };
}

// The grammar holds over any length, whether the content comes whole, in
// pieces of any size, or from a file; pieces after the number has ended
// change nothing.
TEST(CounterReader, ScansAnyRunOfBlanksAndZeros) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "eth0/statistics");
  for (const LongCase& c : long_cases()) {
    SCOPED_TRACE(c.what);
    std::uint64_t whole = UNTOUCHED;
    EXPECT_EQ(parse_counter(c.content, whole), c.parsed);
    EXPECT_EQ(whole, c.parsed ? c.value : UNTOUCHED);

    for (const std::size_t piece : {1, 7, 4096, 4097}) {
      CounterScanner scanner;
      for (std::size_t at = 0; at < c.content.size(); at += piece) {
        if (scanner.feed(std::string_view(c.content).substr(at, piece))) break;
      }
      std::uint64_t value = UNTOUCHED;
      EXPECT_EQ(scanner.finish(value), c.parsed) << piece;
      EXPECT_EQ(value, c.parsed ? c.value : UNTOUCHED) << piece;
    }

    write_file(dir.path() / "eth0/statistics/rx_bytes", c.content);
    CounterSet set{UNTOUCHED, UNTOUCHED, UNTOUCHED, UNTOUCHED};
    read_counter_set("eth0", set, dir.root());
    EXPECT_EQ(set.rx_bytes, c.parsed ? c.value : UNTOUCHED);
  }
}

// A scanner says it is done exactly when more bytes could not change its
// result, and then ignores them.
TEST(CounterReader, ScannerEndsWhenTheNumberHas) {
  const struct {
    const char* fed;
    bool done;
  } cases[] = {
      {"", false},
      {"   ", false},
      {"+", false},
      {"0012", false},
      {"12\n", true},
      {"12x", true},
      {"-", true},
      {"+-", true},
      {"x", true},
      {"+ ", true},
      {"99999999999999999999", true},
  };
  for (const auto& c : cases) {
    CounterScanner scanner;
    EXPECT_EQ(scanner.feed(c.fed), c.done) << c.fed;
    std::uint64_t before = UNTOUCHED;
    const bool had = scanner.finish(before);
    if (c.done) {
      EXPECT_TRUE(scanner.feed("345"));
      std::uint64_t after = UNTOUCHED;
      EXPECT_EQ(scanner.finish(after), had) << c.fed;
      EXPECT_EQ(after, before) << c.fed;
    }
  }
}

// Runs `read` on a thread of its own and returns the bytes that thread read
// from files, as the kernel counts them; the thread is asked only once
// `read` has returned, and ends only after that.
template <typename Read>
std::uint64_t bytes_read_by(Read read) {
  std::promise<pid_t> read_done;
  std::promise<void> counted;
  std::thread reader([&] {
    read();
    read_done.set_value(::gettid());
    counted.get_future().wait();
  });
  const pid_t tid = read_done.get_future().get();
  std::ifstream io("/proc/self/task/" + std::to_string(tid) + "/io");
  std::string key;
  std::uint64_t value = 0;
  bool found = false;
  while (!found && io >> key >> value) found = key == "rchar:";
  counted.set_value();
  reader.join();
  EXPECT_TRUE(found) << "no rchar for thread " << tid;
  return value;
}

// No file is read past the cap: a number that has not ended within it is
// not taken, and a FIFO that never stops sending zeros ends the read at the
// cap, having read exactly that much.
TEST(CounterReader, ReadsNoMoreThanTheCap) {
  constexpr std::size_t CAP = testing::PROMISED_COUNTER_READ_CAP;
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "eth0/statistics");
  const std::filesystem::path file = dir.path() / "eth0/statistics/rx_bytes";
  const struct {
    const char* what;
    std::size_t zeros;
    bool parsed;
  } cases[] = {
      {"ends on the cap's last byte", CAP - 2, true},
      {"ends one byte past the cap", CAP - 1, false},
      {"goes on well past the cap", 3 * CAP, false},
  };
  for (const auto& c : cases) {
    write_file(file, std::string(c.zeros, '0') + "5\n");
    CounterSet set{7, 7, 7, 7};
    CounterSetRead read;
    EXPECT_EQ(bytes_read_by(
                  [&] { read = read_counter_set("eth0", set, dir.root()); }),
              std::min(c.zeros + 2, CAP))
        << c.what;
    EXPECT_EQ(set.rx_bytes, c.parsed ? 5U : 7U) << c.what;
    EXPECT_EQ((read.fields & RX_BYTES_FIELD) != 0, c.parsed) << c.what;
  }

  std::filesystem::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  std::thread writer([&] {
    // The reader's leaving ends the writing with EPIPE, not the process.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    const std::string zeros(65536, '0');
    while (::write(fd, zeros.data(), zeros.size()) > 0) {
    }
    ::close(fd);
  });
  CounterSet set{7, 7, 7, 7};
  const std::uint64_t read =
      bytes_read_by([&] { read_counter_set("eth0", set, dir.root()); });
  writer.join();
  EXPECT_EQ(set, (CounterSet{7, 7, 7, 7}));
  EXPECT_EQ(read, CAP);
}

std::filesystem::path working_directory() {
  return std::filesystem::read_symlink("/proc/self/cwd");
}

// With one descriptor to spare a set is still read whole, from the same
// device as with many, and afterwards the working directory is "/" and no
// descriptor is left taken; with none to spare, nothing is read.
TEST(CounterReader, ReadsSetWithOneDescriptorFree) {
  TempDir dir;
  testing::make_interface(dir.path(), "eth0", CounterSet{1, 2, 3, 4});
  // A partial set: the shortage must not change which fields are read.
  testing::make_interface(dir.path(), "eth1", CounterSet{5, 6, 7, 8});
  std::filesystem::remove(dir.path() / "eth1/statistics/rx_bytes");
  const std::filesystem::path start = working_directory();
  std::filesystem::current_path(dir.path());

  struct Case {
    const char* name;
    CounterSet expected;
    CounterMask fields;
  } const cases[] = {
      {"eth0", {1, 2, 3, 4}, ALL_COUNTER_FIELDS},
      {"eth1", {5, 0, 7, 8}, ALL_COUNTER_FIELDS & ~RX_BYTES_FIELD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CounterSet plenty{};
    const CounterSetRead with_plenty =
        read_counter_set(c.name, plenty, dir.root());
    ASSERT_TRUE(with_plenty.device);
    // Plenty of descriptors: the working directory is never touched.
    EXPECT_EQ(working_directory(), dir.path());

    CounterSet one{};
    CounterSetRead with_one;
    {
      const testing::DescriptorShortage shortage(1);
      EXPECT_EQ(shortage.failure(), "");
      with_one = read_counter_set(c.name, one, dir.root());
      const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      EXPECT_GE(probe, 0) << "the read left a descriptor taken";
      if (probe >= 0) ::close(probe);
    }
    EXPECT_EQ(one, c.expected);
    EXPECT_EQ(one, plenty);
    EXPECT_EQ(with_one, (CounterSetRead{c.fields, with_plenty.device}));
    EXPECT_EQ(working_directory(), "/");
    std::filesystem::current_path(dir.path());

    CounterSet none{9, 9, 9, 9};
    CounterSetRead with_none;
    {
      const testing::DescriptorShortage shortage(0);
      EXPECT_EQ(shortage.failure(), "");
      with_none = read_counter_set(c.name, none, dir.root());
    }
    EXPECT_EQ(none, (CounterSet{9, 9, 9, 9}));
    EXPECT_EQ(with_none, CounterSetRead{});
  }
  std::filesystem::current_path(start);
}

}  // namespace
}  // namespace ifpulse
