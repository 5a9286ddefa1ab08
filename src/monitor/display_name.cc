#include "monitor/display_name.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "monitor/replaced_ranges.h"

namespace ifpulse {

namespace {

bool in_range(std::uint32_t value, std::uint32_t low, std::uint32_t high) {
  return value >= low && value <= high;
}

// One well-formed UTF-8 sequence at the start of a text.
struct Sequence {
  std::size_t length = 0;  // 0 when no well-formed sequence starts there
  std::uint32_t code_point = 0;
};

// The well-formed UTF-8 sequence that starts `text`, if there is one. The
// ranges for the second byte rule out overlong forms, UTF-16 surrogates and
// values past U+10FFFF, so no decoded value needs checking afterwards.
Sequence utf8_sequence(std::string_view text) {
  const auto byte = [&](std::size_t i) {
    return static_cast<unsigned char>(text[i]);
  };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {1, lead};
  std::size_t length = 0;
  std::uint32_t code_point = 0;
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xBF;
  if (in_range(lead, 0xC2, 0xDF)) {
    length = 2;
    code_point = lead & 0x1FU;
  } else if (in_range(lead, 0xE0, 0xEF)) {
    length = 3;
    code_point = lead & 0x0FU;
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;  // no UTF-16 surrogates
  } else if (in_range(lead, 0xF0, 0xF4)) {
    length = 4;
    code_point = lead & 0x07U;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;  // nothing above U+10FFFF
  } else {
    return {};
  }
  if (text.size() < length) return {};
  if (!in_range(byte(1), second_low, second_high)) return {};
  for (std::size_t i = 1; i < length; ++i) {
    if (!in_range(byte(i), 0x80, 0xBF)) return {};
    code_point = (code_point << 6) | (byte(i) & 0x3FU);
  }
  return {length, code_point};
}

// The table's promise that makes a binary search sound: each range is well
// formed and ends before the next one starts, with a gap between them, so
// that no two ranges could both hold a code point.
constexpr bool ranges_are_sorted_and_apart() {
  for (std::size_t i = 0; i < std::size(REPLACED_RANGES); ++i) {
    if (REPLACED_RANGES[i].first > REPLACED_RANGES[i].last) return false;
    if (i > 0 && REPLACED_RANGES[i - 1].last + 1 >= REPLACED_RANGES[i].first)
      return false;
  }
  return true;
}
static_assert(ranges_are_sorted_and_apart());

// The table's verdict on each ASCII character, worked out while compiling:
// names are mostly ASCII, and a search for each of their bytes would cost
// more than the rest of showing them.
constexpr std::array<bool, 0x80> ASCII_REPLACED = [] {
  std::array<bool, 0x80> replaced{};
  for (const CodePointRange& range : REPLACED_RANGES) {
    for (std::uint32_t c = range.first; c <= range.last && c < 0x80; ++c) {
      replaced[c] = true;
    }
  }
  return replaced;
}();

// Characters that a terminal obeys rather than shows, or that reorder, hide
// or pad the text around them, so that a row would not read as it is.
bool must_be_replaced(std::uint32_t code_point) {
  if (code_point < ASCII_REPLACED.size()) return ASCII_REPLACED[code_point];
  // Only the last range that starts at or before the code point can hold it.
  const CodePointRange* const after = std::upper_bound(
      std::begin(REPLACED_RANGES), std::end(REPLACED_RANGES), code_point,
      [](std::uint32_t value, const CodePointRange& range) {
        return value < range.first;
      });
  return after != std::begin(REPLACED_RANGES) &&
         code_point <= std::prev(after)->last;
}

// Writes each byte of `bytes` as \x and two lower-case hex digits.
void append_escaped(std::string& shown, std::string_view bytes) {
  constexpr std::string_view HEX_DIGITS = "0123456789abcdef";
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    shown.append("\\x");
    shown.push_back(HEX_DIGITS[byte >> 4]);
    shown.push_back(HEX_DIGITS[byte & 0xFU]);
  }
}

}  // namespace

std::string display_name(std::string_view name) {
  std::string shown;
  shown.reserve(name.size());
  while (!name.empty()) {
    const Sequence sequence = utf8_sequence(name);
    // A byte that starts no well-formed sequence is a character of its own.
    const std::string_view character =
        name.substr(0, std::max<std::size_t>(sequence.length, 1));
    if (sequence.length == 0 || must_be_replaced(sequence.code_point)) {
      append_escaped(shown, character);
    } else if (character == "\\") {
      shown.append("\\\\");
    } else {
      shown.append(character);
    }
    name.remove_prefix(character.size());
  }
  return shown;
}

}  // namespace ifpulse
