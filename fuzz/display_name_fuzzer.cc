// Fuzz target for display_name: whatever bytes an interface name holds,
// what reaches the terminal is well-formed UTF-8 without a single control
// character and without a character that reorders or hides text, and every
// input byte is accounted for: a safe character is copied as it stands, a
// replaced character becomes exactly one '?', and so does each byte that
// starts no well-formed sequence.
//
// The checks decode UTF-8 on their own, bit by bit, rather than with the
// range tables of the code under test, and list the replaced characters one
// by one rather than as ranges, so that a shared mistake cannot hide.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>

#include "monitor/display_name.h"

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

// The bidirectional controls, the zero-width characters and the line and
// paragraph separators: each can make a row read other than its bytes.
constexpr std::uint32_t REORDERS_OR_HIDES[] = {
    0x061C, 0x200B, 0x200C, 0x200D, 0x200E, 0x200F, 0x2028,
    0x2029, 0x202A, 0x202B, 0x202C, 0x202D, 0x202E, 0x2060,
    0x2066, 0x2067, 0x2068, 0x2069, 0xFEFF,
};

bool must_be_replaced(std::uint32_t code_point) {
  return is_control(code_point) ||
         std::ranges::find(REORDERS_OR_HIDES, code_point) !=
             std::end(REORDERS_OR_HIDES);
}

}  // namespace

// The entry point that libFuzzer, or the corpus replay, calls.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string shown = ifpulse::display_name(input);
  check(shown.size() <= input.size(), "output longer than input");

  // Walk both at once: each output character must match what the input
  // holds at the same point.
  std::string_view output = shown;
  while (!output.empty()) {
    check(!input.empty(), "output goes on after the input is used up");
    const Decoded out = decode(output);
    check(out.length != 0, "output is not well-formed UTF-8");
    check(!must_be_replaced(out.code_point),
          "output holds a control or a character that reorders or hides");
    const Decoded in = decode(input);
    std::size_t consumed = 0;
    if (out.code_point != '?') {
      check(input.substr(0, out.length) == output.substr(0, out.length),
            "a character that is shown is not the input's");
      consumed = out.length;
    } else if (input.front() == '?' || in.length == 0) {
      consumed = 1;  // a '?' of the name's own, or a stray byte
    } else {
      check(must_be_replaced(in.code_point),
            "a safe character was replaced by '?'");
      consumed = in.length;  // one character, however long, one '?'
    }
    input.remove_prefix(consumed);
    output.remove_prefix(out.length);
  }
  check(input.empty(), "input bytes were dropped");

  // What is shown is already safe, so showing it again changes nothing.
  check(ifpulse::display_name(shown) == shown,
        "display_name is not idempotent");
  return 0;
}
