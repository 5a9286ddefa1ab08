// Reads the kernel's cumulative traffic counters of one network interface
// from sysfs.
//
// A counter is one decimal number in a file such as
// /sys/class/net/eth0/statistics/rx_bytes. Reading never fails loudly: a
// file that is missing, unreadable or does not hold a number leaves the
// destination exactly as it was, and the caller is not told. The reads keep
// no state between calls and are safe to call with any interface name; the
// name is only ever used as one path component.
//
// A read of a whole set also tells which of its fields it updated and which
// device it read them from, so that a caller can tell a counter that has
// just become readable, or a name that now stands for another device, from
// traffic.

#ifndef IFPULSE_STATS_COUNTER_READER_H_
#define IFPULSE_STATS_COUNTER_READER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ifpulse {

// The four counters of one interface, named after their sysfs files and
// always read in this order.
struct CounterSet {
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_packets = 0;
  std::uint64_t rx_packets = 0;

  friend bool operator==(const CounterSet&, const CounterSet&) = default;
};

// Some fields of a CounterSet as a set of bits, one bit per field in the
// set's order.
using CounterMask = std::uint8_t;
inline constexpr CounterMask TX_BYTES_FIELD = 1U << 0;
inline constexpr CounterMask RX_BYTES_FIELD = 1U << 1;
inline constexpr CounterMask TX_PACKETS_FIELD = 1U << 2;
inline constexpr CounterMask RX_PACKETS_FIELD = 1U << 3;
inline constexpr CounterMask ALL_COUNTER_FIELDS = 0xF;

// Each field of a CounterSet with its bit and the sysfs file it is read
// from, in the set's order.
struct CounterField {
  std::uint64_t CounterSet::*field;
  CounterMask bit;
  const char* file;
};
inline constexpr std::array<CounterField, 4> COUNTER_FIELDS = {{
    {&CounterSet::tx_bytes, TX_BYTES_FIELD, "tx_bytes"},
    {&CounterSet::rx_bytes, RX_BYTES_FIELD, "rx_bytes"},
    {&CounterSet::tx_packets, TX_PACKETS_FIELD, "tx_packets"},
    {&CounterSet::rx_packets, RX_PACKETS_FIELD, "rx_packets"},
}};

// The device behind an interface name, as its statistics directory's file
// system and inode number. The kernel keeps a device's directory, and its
// inode, for the device's whole life, across renames; a device made anew,
// even under an old name, gets a directory of its own.
struct DeviceIdentity {
  std::uint64_t file_system = 0;
  std::uint64_t inode = 0;

  friend bool operator==(const DeviceIdentity&,
                         const DeviceIdentity&) = default;
};

// What one read of a set found.
struct CounterSetRead {
  // The fields that the read updated.
  CounterMask fields = 0;
  // The device read from; none when its statistics directory could not be
  // opened (no field was then updated) or, should that ever happen, could
  // not be examined.
  std::optional<DeviceIdentity> device;

  friend bool operator==(const CounterSetRead&,
                         const CounterSetRead&) = default;
};

// The directory that lists every network interface, with its trailing slash.
inline constexpr std::string_view NET_CLASS_DIR = "/sys/class/net/";

// The path of an interface's statistics directory must fit here,
// terminating NUL included; a longer one counts as a failed read. Under
// NET_CLASS_DIR, whose names are at most 255 bytes, every path fits.
inline constexpr std::size_t PATH_BUFFER_SIZE = 512;

// The most bytes read from one counter file. A counter is at most 20
// digits, but the grammar below allows any run of blanks or zeros before
// it; a file whose number has not ended within this many bytes, such as a
// FIFO that never stops, is taken as holding none. The cap bounds what is
// read, not how long the reads wait: a FIFO holds them for as long as its
// writer holds it open, and only a stop (base/stop.h) ends them sooner.
inline constexpr std::size_t COUNTER_READ_CAP = std::size_t{1} << 20;

// Scans the content of a counter file as its bytes arrive, by the grammar
// of "%llu": white space is skipped, an optional '+' is taken, then as many
// decimal digits as follow; whatever comes after them is ignored. There is
// no counter when there is no digit, when a '-' or any other byte stands
// where the grammar wants a digit, or when the number does not fit in 64
// bits. The scan holds only its state, so content of any length is read
// through one small buffer.
class CounterScanner {
 public:
  // Takes the next bytes of the content. True once more bytes could not
  // change the result: the number has ended, or there can be none. Bytes
  // given after that are not looked at.
  bool feed(std::string_view bytes);

  // Whether the content so far, taken as the whole content, holds a
  // counter; when it does, writes it to `value`, and otherwise leaves
  // `value` untouched.
  bool finish(std::uint64_t& value) const;

 private:
  enum class State : std::uint8_t { SPACE, SIGN, DIGITS, ENDED, NONE };

  State state_ = State::SPACE;
  std::uint64_t value_ = 0;
};

// Parses a whole counter file's content with a CounterScanner. Returns
// false, leaving `value` untouched, when it holds no counter.
bool parse_counter(std::string_view text, std::uint64_t& value);

// Reads tx_bytes, rx_bytes, tx_packets and rx_packets, in that order, each
// into its own field of `set`. The four reads are independent: a field whose
// read fails keeps its value, the others are updated. The files are
// `net_class_dir` NAME "/statistics/" FILE, FILE each field's file in
// COUNTER_FIELDS, opened relative to the interface's statistics directory,
// which is opened once; if it cannot be, no field changes. No file opened
// becomes the process's controlling terminal, whatever it is.
// With a single descriptor free the counters are still read, from that same
// directory; the working directory may then move while they are read, and
// is "/" afterwards.
// Returns the fields updated and the identity of that directory, taken from
// the descriptor already open, at no further lookup. `net_class_dir` is the
// directory holding the interfaces, with its trailing slash.
CounterSetRead read_counter_set(std::string_view interface_name,
                                CounterSet& set,
                                std::string_view net_class_dir);

}  // namespace ifpulse

#endif  // IFPULSE_STATS_COUNTER_READER_H_
