#include "monitor/rate_table.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "stats/counter_reader.h"
#include "support/promised_numbers.h"

namespace ifpulse {
namespace {

constexpr std::uint32_t MAX32 = 0xFFFFFFFFU;
constexpr std::uint64_t BIG = 1'000'000'000'000ULL;  // keeps falls positive

struct RateCase {
  const char* what;
  CounterSet baseline;  // tx_bytes, rx_bytes, tx_packets, rx_packets
  CounterSet sample;
  RowValues shown;  // in, out, sum kbit/s; in, out, sum pps
};

// The arithmetic of a row: byte changes shifted right by 7, the byte sum
// shifted once, every value cut to 32 bits, falls shown modulo 2^64.
TEST(RateTable, ComputesRowValues) {
  const RateCase cases[] = {
      {"64,000 bytes in",
       {0, 0, 0, 0},
       {0, 64000, 0, 0},
       {500, 0, 500, 0, 0, 0}},
      {"1,000 bytes in", {0, 0, 0, 0}, {0, 1000, 0, 0}, {7, 0, 7, 0, 0, 0}},
      {"12,800 bytes in",
       {0, 0, 0, 0},
       {0, 12800, 0, 0},
       {100, 0, 100, 0, 0, 0}},
      {"100 each way", {0, 0, 0, 0}, {100, 100, 0, 0}, {0, 0, 1, 0, 0, 0}},
      {"packets", {0, 0, 5, 7}, {0, 0, 8, 17}, {0, 0, 0, 10, 3, 13}},
      {"bytes fell by 1 to 128",
       {0, 129, 0, 0},
       {0, 128, 0, 0},
       {MAX32, 0, MAX32, 0, 0, 0}},
      {"bytes fell by 129 to 256",
       {0, 385, 0, 0},
       {0, 256, 0, 0},
       {MAX32 - 1, 0, MAX32 - 1, 0, 0, 0}},
      {"bytes fell by 1,000",
       {BIG, 0, 0, 0},
       {BIG - 1000, 0, 0, 0},
       {0, MAX32 - 7, MAX32 - 7, 0, 0, 0}},
      {"packets fell by 5",
       {0, 0, 0, BIG},
       {0, 0, 0, BIG - 5},
       {0, 0, 0, MAX32 - 4, 0, MAX32 - 4}},
      {"rx bytes down 1,000, tx up 12,800",
       {BIG, BIG, 0, 0},
       {BIG + 12800, BIG - 1000, 0, 0},
       {MAX32 - 7, 100, 92, 0, 0, 0}},
      {"rx packets down 5, tx up 10",
       {0, 0, BIG, BIG},
       {0, 0, BIG + 10, BIG - 5},
       {0, 0, 0, MAX32 - 4, 10, 5}},
      {"tx bytes down 1, rx up 1",
       {BIG, BIG, 0, 0},
       {BIG - 1, BIG + 1, 0, 0},
       {0, MAX32, 0, 0, 0, 0}},
      {"2^32 packets", {0, 0, 0, 0}, {0, 0, 0, 1ULL << 32}, {0, 0, 0, 0, 0, 0}},
      {"no change", {1, 2, 3, 4}, {1, 2, 3, 4}, {0, 0, 0, 0, 0, 0}},
  };
  for (const RateCase& c : cases) {
    EXPECT_EQ(compute_row(c.baseline, c.sample), c.shown) << c.what;
  }
}

// The header and the separator are each 86 characters wide.
TEST(RateTable, HeaderBytes) {
  std::string frame;
  append_header(frame);
  EXPECT_EQ(frame,
            "Iface          In(kbit/s)  Out(kbit/s)   Sum(kbit/s)    In(pps)"
            "   Out(pps)    Sum(pps)\n" +
                std::string(86, '-') + "\n");
}

// Rows keep the columns of the header; the widest values still fit, and a
// name longer than 12 bytes pushes its row right. Padding counts the bytes
// of the name as shown: each control byte, and each byte of a three-byte
// override, shows as four and is padded as four, a backslash as two, and
// UTF-8 text keeps all its bytes.
TEST(RateTable, RowBytes) {
  // The values of a row that shows no change, after its name's column.
  const std::string zeros =
      "            0            0             0          0          0"
      "           0\n";
  struct Case {
    const char* name;
    RowValues values;
    std::string row;
  } const cases[] = {
      {"eth0",
       {500, 7, 507, 10, 3, 13},
       "eth0                  500            7           507         10"
       "          3          13\n"},
      {"veth0123456a",
       {MAX32, MAX32, MAX32, MAX32, MAX32, MAX32},
       "veth0123456a   4294967295   4294967295    4294967295 4294967295"
       " 4294967295  4294967295\n"},
      {"averyveryverylongname",
       {1, 2, 3, 4, 5, 6},
       "averyveryverylongname            1            2             3"
       "          4          5           6\n"},
      {"\x1b\x1b", {}, R"(\x1b\x1b    )" + zeros},
      {"a\\b", {}, R"(a\\b        )" + zeros},
      {"caf\xc3\xa9", {}, "caf\xc3\xa9       " + zeros},
      {"a\xe2\x80\xae"
       "b",
       {},
       R"(a\xe2\x80\xaeb)" + zeros},
  };
  for (const Case& c : cases) {
    std::string frame;
    append_row(frame, c.name, c.values);
    EXPECT_EQ(frame, c.row) << c.name;
  }
  std::string widest;
  append_row(widest, "x", {MAX32, MAX32, MAX32, MAX32, MAX32, MAX32});
  EXPECT_EQ(widest.size(), testing::PROMISED_TABLE_WIDTH + 1);
}

}  // namespace
}  // namespace ifpulse
