// Fuzz target for parse_counter: for any file content it must agree with
// strtoull, the C library's own reading of an unsigned decimal number, on
// whether there is a counter and on its value, except that a negative
// number or one past 64 bits is refused rather than wrapped or clamped.
// A refused parse must leave the destination untouched. The same content
// fed to a CounterScanner in pieces, of sizes that the input's first byte
// chooses, must give the same result as the whole, and once the scanner
// says the number has ended, the bytes after it must not change that.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "stats/counter_reader.h"

namespace {

void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "parse_counter: %s\n", what);
  std::abort();
}

bool is_c_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// The entry point that libFuzzer, or the corpus replay, calls.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // strtoull stops at a NUL, and so must parse_counter, for which a NUL is
  // neither space nor digit.
  const std::string text(input);
  const char* start = text.c_str();
  while (is_c_space(*start)) ++start;
  const bool negative = *start == '-';
  const char* digits = start;
  if (*digits == '+' || *digits == '-') ++digits;
  const bool has_digit = is_digit(*digits);
  errno = 0;
  char* end = nullptr;
  const unsigned long long reference = std::strtoull(start, &end, 10);
  const bool out_of_range = errno == ERANGE;
  const bool expect_counter = has_digit && !negative && !out_of_range;

  constexpr std::uint64_t UNTOUCHED = 0xDEADBEEFCAFEF00DULL;
  std::uint64_t value = UNTOUCHED;
  const bool parsed = ifpulse::parse_counter(input, value);
  check(parsed == expect_counter,
        "disagrees with strtoull on whether there is a counter");
  if (parsed) {
    check(value == reference, "disagrees with strtoull on the value");
  } else {
    check(value == UNTOUCHED, "a refused parse changed the destination");
  }

  // Pieces of 1 to 256 bytes, then whatever follows once the scanner says
  // it is done.
  std::size_t piece = 1;
  if (size != 0) piece += data[0];
  ifpulse::CounterScanner scanner;
  std::size_t at = 0;
  bool done = false;
  while (at < input.size() && !done) {
    done = scanner.feed(input.substr(at, piece));
    at += piece;
  }
  std::uint64_t scanned = UNTOUCHED;
  const bool scanned_counter = scanner.finish(scanned);
  check(scanned_counter == parsed, "pieces and whole on whether there is one");
  check(scanned == value, "pieces and whole on the value");
  if (done) {
    scanner.feed(input);
    std::uint64_t again = UNTOUCHED;
    check(scanner.finish(again) == parsed && again == value,
          "bytes after the end changed the result");
  }
  return 0;
}
