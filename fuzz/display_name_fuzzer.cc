// Fuzz target for display_name: whatever bytes an interface name holds,
// what reaches the terminal is well-formed UTF-8 without a single control
// character and without a character that reorders, hides or pads text; it
// reads back to exactly the name's bytes, so that no two names are shown
// alike; and every input byte is accounted for: a safe character is copied
// as it stands, a backslash is doubled, and each byte of a replaced
// character, like each byte that starts no well-formed sequence, is written
// as a backslash, 'x' and two lower-case hex digits.
//
// The checks decode UTF-8 on their own, bit by bit, rather than with the
// second-byte ranges of the code under test, read the escapes back with a
// reader of their own, and walk the generated table of replaced characters
// from end to end rather than searching it. Besides the table they name the
// controls by their bits and list the best-known hiding characters one by
// one, so that a table generated wrongly cannot let those through. That the
// table is Unicode's own set is for the unit tests to hold.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "monitor/display_name.h"
#include "monitor/replaced_ranges.h"

namespace {

void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "display_name invariant broken: %s\n", what);
  std::abort();
}

struct Decoded {
  std::size_t length = 0;  // 0: no well-formed sequence starts here
  std::uint32_t code_point = 0;
};

// Decodes the sequence at the start of `text` from its bit patterns, then
// rejects overlong forms, surrogates and values past U+10FFFF.
Decoded decode(std::string_view text) {
  const auto byte = [&](std::size_t i) {
    return static_cast<unsigned char>(text[i]);
  };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  std::uint32_t code_point = 0;
  if ((lead & 0x80U) == 0) return {1, lead};
  if ((lead & 0xE0U) == 0xC0U) {
    length = 2;
    code_point = lead & 0x1FU;
  } else if ((lead & 0xF0U) == 0xE0U) {
    length = 3;
    code_point = lead & 0x0FU;
  } else if ((lead & 0xF8U) == 0xF0U) {
    length = 4;
    code_point = lead & 0x07U;
  } else {
    return {};
  }
  if (text.size() < length) return {};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0U) != 0x80U) return {};
    code_point = (code_point << 6) | (byte(i) & 0x3FU);
  }
  constexpr std::uint32_t SMALLEST[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code_point < SMALLEST[length]) return {};
  if (code_point >= 0xD800 && code_point <= 0xDFFF) return {};
  if (code_point > 0x10FFFF) return {};
  return {length, code_point};
}

bool is_control(std::uint32_t code_point) {
  return code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F);
}

// The bidirectional controls, the zero-width characters, the line and
// paragraph separators, and characters that kernels accept in a name and
// terminals draw as nothing or as blank space: each can make a row read
// other than its bytes.
constexpr std::uint32_t REORDERS_HIDES_OR_PADS[] = {
    0x00A0, 0x00AD, 0x034F, 0x061C, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
    0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x200B, 0x200C, 0x200D,
    0x200E, 0x200F, 0x2028, 0x2029, 0x202A, 0x202B, 0x202C, 0x202D, 0x202E,
    0x202F, 0x205F, 0x2060, 0x2061, 0x2062, 0x2063, 0x2064, 0x2066, 0x2067,
    0x2068, 0x2069, 0x206A, 0x3000, 0x3164, 0xFE0F, 0xFEFF,
};

bool in_replaced_ranges(std::uint32_t code_point) {
  return std::ranges::any_of(
      ifpulse::REPLACED_RANGES, [&](const ifpulse::CodePointRange& range) {
        return code_point >= range.first && code_point <= range.last;
      });
}

bool must_be_replaced(std::uint32_t code_point) {
  return is_control(code_point) ||
         std::ranges::find(REORDERS_HIDES_OR_PADS, code_point) !=
             std::end(REORDERS_HIDES_OR_PADS) ||
         in_replaced_ranges(code_point);
}

// The value of a lower-case hex digit, or none for any other byte.
std::optional<unsigned> hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return std::nullopt;
}

// The byte that an escape at the start of `text` stands for: \\ for a
// backslash, \x and two lower-case hex digits for any byte. None when
// `text` starts with no escape.
std::optional<char> escaped_byte(std::string_view text) {
  if (text.size() < 2 || text[0] != '\\') return std::nullopt;
  if (text[1] == '\\') return '\\';
  if (text[1] != 'x' || text.size() < 4) return std::nullopt;
  const std::optional<unsigned> high = hex_digit(text[2]);
  const std::optional<unsigned> low = hex_digit(text[3]);
  if (!high || !low) return std::nullopt;
  return static_cast<char>(*high * 16 + *low);
}

// The name that a shown form stands for: each escape read back to its
// byte, every other byte as it stands. None when a backslash starts no
// escape.
std::optional<std::string> read_back(std::string_view shown) {
  std::string name;
  while (!shown.empty()) {
    if (shown.front() != '\\') {
      name.push_back(shown.front());
      shown.remove_prefix(1);
      continue;
    }
    const std::optional<char> byte = escaped_byte(shown);
    if (!byte) return std::nullopt;
    name.push_back(*byte);
    shown.remove_prefix(shown[1] == '\\' ? 2 : 4);
  }
  return name;
}

}  // namespace

// The entry point that libFuzzer, or the corpus replay, calls.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string shown = ifpulse::display_name(input);
  check(shown.size() <= 4 * input.size(), "output more than four bytes a byte");
  check(read_back(shown) == std::string(input),
        "output does not read back to the input");

  // Walk both at once: each output character must match what the input
  // holds at the same point.
  std::string_view output = shown;
  while (!output.empty()) {
    check(!input.empty(), "output goes on after the input is used up");
    const Decoded out = decode(output);
    check(out.length != 0, "output is not well-formed UTF-8");
    check(!must_be_replaced(out.code_point),
          "output holds a control or a character that reorders, hides or pads");
    const Decoded in = decode(input);
    if (out.code_point != '\\') {
      check(input.substr(0, out.length) == output.substr(0, out.length),
            "a character that is shown is not the input's");
      check(in.length == out.length, "a character was shown in part");
      input.remove_prefix(out.length);
      output.remove_prefix(out.length);
    } else if (input.front() == '\\') {
      check(output.starts_with("\\\\"), "a backslash is not doubled");
      input.remove_prefix(1);
      output.remove_prefix(2);
    } else {
      // A stray byte, or a replaced character, each of its bytes escaped.
      check(in.length == 0 || must_be_replaced(in.code_point),
            "a safe character was escaped");
      const std::size_t length = std::max<std::size_t>(in.length, 1);
      for (std::size_t i = 0; i < length; ++i) {
        check(escaped_byte(output) == input[i] && output[1] == 'x',
              "a replaced byte is not written as its escape");
        output.remove_prefix(4);
      }
      input.remove_prefix(length);
    }
  }
  check(input.empty(), "input bytes were dropped");
  return 0;
}
