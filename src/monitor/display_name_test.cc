#include "monitor/display_name.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace ifpulse {
namespace {

// The UTF-8 bytes of `code_point`, written out from the bit layout.
std::string utf8(std::uint32_t code_point) {
  std::string bytes;
  const auto put = [&](std::uint32_t value) {
    bytes.push_back(static_cast<char>(value));
  };
  if (code_point < 0x80) {
    put(code_point);
  } else if (code_point < 0x800) {
    put(0xC0 | (code_point >> 6));
    put(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    put(0xE0 | (code_point >> 12));
    put(0x80 | ((code_point >> 6) & 0x3F));
    put(0x80 | (code_point & 0x3F));
  } else {
    put(0xF0 | (code_point >> 18));
    put(0x80 | ((code_point >> 12) & 0x3F));
    put(0x80 | ((code_point >> 6) & 0x3F));
    put(0x80 | (code_point & 0x3F));
  }
  return bytes;
}

// Control characters and bytes outside well-formed UTF-8 each become one
// '?'; every other character is shown as it stands.
TEST(DisplayName, ReplacesControlsAndInvalidBytes) {
  struct Case {
    const char* raw;
    const char* shown;
  } const cases[] = {
      {"eth0", "eth0"},
      {"a\x1b[2Jb", "a?[2Jb"},  // ESC
      {"tab\there", "tab?here"},
      {"del\x7f", "del?"},
      {"\xc2\x9b"
       "31m",
       "?31m"},                          // U+009B, the 8-bit CSI
      {"\xc2\x85x", "?x"},               // U+0085
      {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},  // U+00A0 is no control
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xe2\x82\xac", "\xe2\x82\xac"},  // euro sign
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\x9b"
       "31m",
       "?31m"},                      // a lone 8-bit CSI byte
      {"\xe2\x82", "??"},            // truncated sequence
      {"\xc0\xaf", "??"},            // overlong '/'
      {"\xed\xa0\x80", "???"},       // surrogate
      {"\xf4\x90\x80\x80", "????"},  // above U+10FFFF
      {"\xff\xfe", "??"},
  };
  for (const Case& c : cases) EXPECT_EQ(display_name(c.raw), c.shown) << c.raw;
}

// Each character that reorders or hides the text around it becomes one
// '?', wherever it stands, so that a row reads in the order of its bytes.
TEST(DisplayName, ReplacesCharactersThatReorderOrHideText) {
  struct Case {
    std::uint32_t code_point;
    const char* what;
  } const cases[] = {
      {0x061C, "ARABIC LETTER MARK"},
      {0x200B, "ZERO WIDTH SPACE"},
      {0x200C, "ZERO WIDTH NON-JOINER"},
      {0x200D, "ZERO WIDTH JOINER"},
      {0x200E, "LEFT-TO-RIGHT MARK"},
      {0x200F, "RIGHT-TO-LEFT MARK"},
      {0x2028, "LINE SEPARATOR"},
      {0x2029, "PARAGRAPH SEPARATOR"},
      {0x202A, "LEFT-TO-RIGHT EMBEDDING"},
      {0x202B, "RIGHT-TO-LEFT EMBEDDING"},
      {0x202C, "POP DIRECTIONAL FORMATTING"},
      {0x202D, "LEFT-TO-RIGHT OVERRIDE"},
      {0x202E, "RIGHT-TO-LEFT OVERRIDE"},
      {0x2060, "WORD JOINER"},
      {0x2066, "LEFT-TO-RIGHT ISOLATE"},
      {0x2067, "RIGHT-TO-LEFT ISOLATE"},
      {0x2068, "FIRST STRONG ISOLATE"},
      {0x2069, "POP DIRECTIONAL ISOLATE"},
      {0xFEFF, "ZERO WIDTH NO-BREAK SPACE"},
  };
  for (const Case& c : cases) {
    const std::string hidden = utf8(c.code_point);
    EXPECT_EQ(display_name(hidden), "?") << c.what;
    EXPECT_EQ(display_name("eth" + hidden + "0"), "eth?0") << c.what;
    std::string run = hidden;
    run.append(hidden).append("x").append(hidden);
    EXPECT_EQ(display_name(run), "??x?") << c.what;
    // Cut short, it is no character at all: one '?' per byte.
    EXPECT_EQ(display_name(hidden.substr(0, hidden.size() - 1)),
              std::string(hidden.size() - 1, '?'))
        << c.what;
  }
  // A name that would read "eth0-backup" on a screen if the override took
  // effect, but holds the bytes in another order.
  EXPECT_EQ(display_name("eth0-" + utf8(0x202E) + "pukcab" + utf8(0x202C)),
            "eth0-?pukcab?");
}

// The characters next to the replaced ones are ordinary text and stay.
TEST(DisplayName, KeepsNeighboursOfReplacedCharacters) {
  const std::uint32_t kept[] = {
      0x061B,  // ARABIC SEMICOLON
      0x061D,  // ARABIC END OF TEXT MARK
      0x200A,  // HAIR SPACE
      0x2010,  // HYPHEN
      0x2027,  // HYPHENATION POINT
      0x202F,  // NARROW NO-BREAK SPACE
      0x205F,  // MEDIUM MATHEMATICAL SPACE
      0x2061,  // FUNCTION APPLICATION
      0x206A,  // INHIBIT SYMMETRIC SWAPPING
      0xFEFE,  // ARABIC LIGATURE LAM WITH ALEF FINAL FORM
  };
  for (const std::uint32_t code_point : kept) {
    // Appended in place: GCC 12 at -O3 takes `"a" + std::string` for an
    // overlapping memcpy and warns (-Wrestrict), wrongly.
    std::string name = "a";
    name += utf8(code_point);
    name += 'b';
    EXPECT_EQ(display_name(name), name) << std::hex << code_point;
  }
}

}  // namespace
}  // namespace ifpulse
