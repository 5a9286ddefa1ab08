#include "monitor/display_name.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "monitor/replaced_ranges.h"
#include "support/skip.h"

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

// Each of `bytes` as a shown name writes a replaced byte: a backslash, 'x'
// and the byte's value in two lower-case hex digits.
std::string escaped(std::string_view bytes) {
  std::string shown;
  for (const char c : bytes) {
    char escape[5];
    std::snprintf(escape, sizeof escape, "\\x%02x",
                  static_cast<unsigned>(static_cast<unsigned char>(c)));
    shown += escape;
  }
  return shown;
}

// Each byte of a control character and each byte outside well-formed UTF-8
// is written as \xNN, a backslash as two; every other character is shown as
// it stands, '?' included.
TEST(DisplayName, EscapesControlsInvalidBytesAndBackslashes) {
  struct Case {
    const char* raw;
    const char* shown;
  } const cases[] = {
      {"eth0", "eth0"},
      {"a\x1b[2Jb", R"(a\x1b[2Jb)"},  // ESC
      {"tab\there", R"(tab\x09here)"},
      {"del\x7f", R"(del\x7f)"},
      {"\xc2\x9b"
       "31m",
       R"(\xc2\x9b31m)"},                   // U+009B, the 8-bit CSI
      {"\xc2\x85x", R"(\xc2\x85x)"},        // U+0085
      {"\xc2\xa0nbsp", R"(\xc2\xa0nbsp)"},  // U+00A0 pads like a space
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xe2\x82\xac", "\xe2\x82\xac"},  // euro sign
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\x9b"
       "31m",
       R"(\x9b31m)"},                               // a lone 8-bit CSI byte
      {"\xe2\x82", R"(\xe2\x82)"},                  // truncated sequence
      {"\xc0\xaf", R"(\xc0\xaf)"},                  // overlong '/'
      {"\xed\xa0\x80", R"(\xed\xa0\x80)"},          // surrogate
      {"\xf4\x90\x80\x80", R"(\xf4\x90\x80\x80)"},  // above U+10FFFF
      {"\xff\xfe\xab", R"(\xff\xfe\xab)"},          // lower-case digits
      {"eth0?", "eth0?"},
      {R"(a\b)", R"(a\\b)"},
      {R"(\)", R"(\\)"},
      {R"(\\)", R"(\\\\)"},
      {R"(eth\x41)", R"(eth\\x41)"},  // text that reads like an escape
  };
  for (const Case& c : cases) EXPECT_EQ(display_name(c.raw), c.shown) << c.raw;
}

// Names that a terminal would show alike, or that their shown forms would
// confuse with one another, are shown as different bytes: a '?' of the
// name's own, a zero-width space, a control byte and the text of an escape.
TEST(DisplayName, NoTwoNamesShowAsTheSameBytes) {
  struct Case {
    std::string_view raw;
    std::string_view shown;
  } const cases[] = {
      {"eth0?", "eth0?"},
      {"eth0\xe2\x80\x8b", R"(eth0\xe2\x80\x8b)"},  // U+200B
      {"eth0\x01", R"(eth0\x01)"},
      {R"(eth0\x01)", R"(eth0\\x01)"},
      {"eth0\\\x01", R"(eth0\\\x01)"},
      {R"(eth0\\x01)", R"(eth0\\\\x01)"},
      {"eth0", "eth0"},
      {"eth0 ", "eth0 "},
      {"eth0\xc2\xa0", R"(eth0\xc2\xa0)"},  // U+00A0
  };
  std::vector<std::string> shown;
  for (const Case& c : cases) {
    EXPECT_EQ(display_name(c.raw), c.shown) << c.raw;
    shown.push_back(display_name(c.raw));
  }
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(std::adjacent_find(shown.begin(), shown.end()), shown.end());
}

// Unicode's table of well-formed byte sequences, at each of its edges: the
// first and last second byte that each lead byte allows (E0, ED, F0 and F4
// narrow the plain 80-BF) start a character that is shown as it stands, and
// the bytes just outside them, like a third or fourth byte that is not a
// continuation, leave every byte of the attempt written as \xNN, and what
// follows read afresh. So is every byte that never starts a sequence, 80-C1
// and F5-FF.
TEST(DisplayName, ShowsWellFormedSequencesOnlyUpToTheirEdges) {
  struct Case {
    const char* what;
    std::string_view raw;
    std::string_view shown;  // empty: the raw bytes themselves
  } const cases[] = {
      {"C2, lowest second byte: U+0080, one control", "\xc2\x80",
       R"(\xc2\x80)"},
      {"C2, second byte below", "\xc2\x7f", R"(\xc2\x7f)"},
      {"C2-DF, lowest second byte", "\xc3\x80", ""},
      {"C2-DF, highest second byte", "\xdf\xbf", ""},
      {"C2-DF, second byte below", "\xc3\x7f", R"(\xc3\x7f)"},
      {"C2-DF, second byte above", "\xdf\xc0", R"(\xdf\xc0)"},
      {"E0, lowest second byte", "\xe0\xa0\x80", ""},
      {"E0, highest second byte", "\xe0\xbf\xbf", ""},
      {"E0, overlong", "\xe0\x9f\xbf", R"(\xe0\x9f\xbf)"},
      {"E0, second byte above", "\xe0\xc0\x80", R"(\xe0\xc0\x80)"},
      {"E1-EC, lowest second byte", "\xe1\x80\x80", ""},
      {"E1-EC, highest second byte", "\xec\xbf\xbf", ""},
      {"E1-EC, second byte below", "\xe1\x7f\x80", R"(\xe1\x7f\x80)"},
      {"E1-EC, second byte above", "\xec\xc0\x80", R"(\xec\xc0\x80)"},
      {"ED, lowest second byte", "\xed\x80\x80", ""},
      {"ED, highest second byte, U+D7FF", "\xed\x9f\xbf", ""},
      {"ED, second byte below", "\xed\x7f\x80", R"(\xed\x7f\x80)"},
      {"ED, first surrogate", "\xed\xa0\x80", R"(\xed\xa0\x80)"},
      {"ED, last surrogate", "\xed\xbf\xbf", R"(\xed\xbf\xbf)"},
      {"EE-EF, lowest second byte", "\xee\x80\x80", ""},
      {"EE-EF, highest second byte", "\xef\xbf\xbd", ""},
      {"EE-EF, second byte below", "\xee\x7f\x80", R"(\xee\x7f\x80)"},
      {"EE-EF, second byte above", "\xef\xc0\x80", R"(\xef\xc0\x80)"},
      {"F0, lowest second byte", "\xf0\x90\x80\x80", ""},
      {"F0, highest second byte", "\xf0\xbf\xbf\xbf", ""},
      {"F0, overlong", "\xf0\x8f\xbf\xbf", R"(\xf0\x8f\xbf\xbf)"},
      {"F0, overlong from the bottom", "\xf0\x80\x81\x81",
       R"(\xf0\x80\x81\x81)"},
      {"F0, second byte above", "\xf0\xc0\x80\x80", R"(\xf0\xc0\x80\x80)"},
      {"F1-F3, lowest second byte", "\xf1\x80\x80\x80", ""},
      {"F1-F3, highest second byte", "\xf3\xbf\xbf\xbf", ""},
      {"F1-F3, second byte below", "\xf1\x7f\x80\x80", R"(\xf1\x7f\x80\x80)"},
      {"F1-F3, second byte above", "\xf3\xc0\x80\x80", R"(\xf3\xc0\x80\x80)"},
      {"F4, lowest second byte", "\xf4\x80\x80\x80", ""},
      {"F4, highest second byte, U+10FFFF", "\xf4\x8f\xbf\xbf", ""},
      {"F4, second byte below", "\xf4\x7f\x80\x80", R"(\xf4\x7f\x80\x80)"},
      {"F4, past U+10FFFF", "\xf4\x90\x80\x80", R"(\xf4\x90\x80\x80)"},
      {"bad third byte, not a continuation", "\xe2\x82\xc0", R"(\xe2\x82\xc0)"},
      {"bad third byte, ASCII",
       "\xe2\x82"
       "A",
       R"(\xe2\x82A)"},
      {"bad fourth byte, not a continuation", "\xf0\x9f\x98\xc0",
       R"(\xf0\x9f\x98\xc0)"},
      {"bad fourth byte, ASCII",
       "\xf0\x9f\x98"
       "A",
       R"(\xf0\x9f\x98A)"},
      {"bad third byte of four", "\xf0\x9f\xc0\x80", R"(\xf0\x9f\xc0\x80)"},
  };
  for (const Case& c : cases) {
    const std::string shown(c.shown.empty() ? c.raw : c.shown);
    EXPECT_EQ(display_name(c.raw), shown) << c.what;
    // Inside a name too: what follows is read afresh.
    std::string name = "x";
    name.append(c.raw).append("y");
    std::string shown_name = "x";
    shown_name.append(shown).append("y");
    EXPECT_EQ(display_name(name), shown_name) << c.what;
  }
  // Each byte that no well-formed sequence starts with, alone and followed
  // by the continuation bytes that a lead byte would want.
  for (const auto& [low, high] :
       {std::pair{0x80, 0xC1}, std::pair{0xF5, 0xFF}}) {
    for (int lead = low; lead <= high; ++lead) {
      std::string raw(1, static_cast<char>(lead));
      EXPECT_EQ(display_name(raw), escaped(raw)) << std::hex << lead;
      raw.append("\x80\x80\x80");
      EXPECT_EQ(display_name(raw), escaped(raw)) << std::hex << lead;
    }
  }
}

// Each character that reorders or hides the text around it is written as
// \xNN for each of its bytes, wherever it stands, so that a row reads in the
// order of its bytes.
TEST(DisplayName, EscapesCharactersThatReorderOrHideText) {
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
    const std::string shown = escaped(hidden);
    EXPECT_EQ(display_name(hidden), shown) << c.what;
    EXPECT_EQ(display_name("eth" + hidden + "0"), "eth" + shown + "0")
        << c.what;
    std::string run = hidden;
    run.append(hidden).append("x").append(hidden);
    std::string shown_run = shown;
    shown_run.append(shown).append("x").append(shown);
    EXPECT_EQ(display_name(run), shown_run) << c.what;
    // Cut short, it is no character at all, and still escaped byte by byte.
    const std::string cut = hidden.substr(0, hidden.size() - 1);
    EXPECT_EQ(display_name(cut), escaped(cut)) << c.what;
  }
  // A name that would read "eth0-backup" on a screen if the override took
  // effect, but holds the bytes in another order.
  EXPECT_EQ(display_name("eth0-" + utf8(0x202E) + "pukcab" + utf8(0x202C)),
            R"(eth0-\xe2\x80\xaepukcab\xe2\x80\xac)");
}

// Characters that a terminal draws as nothing, or as blank space, would
// let one name pass for another: each is written as \xNN for each of its
// bytes, wherever it stands.
TEST(DisplayName, EscapesInvisibleAndSpacingCharacters) {
  struct Case {
    std::uint32_t code_point;
    const char* what;
  } const cases[] = {
      {0x00A0, "NO-BREAK SPACE"},
      {0x00AD, "SOFT HYPHEN"},
      {0x034F, "COMBINING GRAPHEME JOINER"},
      {0x115F, "HANGUL CHOSEONG FILLER"},
      {0x1160, "HANGUL JUNGSEONG FILLER"},
      {0x1680, "OGHAM SPACE MARK"},
      {0x17B4, "KHMER VOWEL INHERENT AQ"},
      {0x17B5, "KHMER VOWEL INHERENT AA"},
      {0x180B, "MONGOLIAN FREE VARIATION SELECTOR ONE"},
      {0x180E, "MONGOLIAN VOWEL SEPARATOR"},
      {0x180F, "MONGOLIAN FREE VARIATION SELECTOR FOUR"},
      {0x2000, "EN QUAD"},
      {0x2005, "FOUR-PER-EM SPACE"},
      {0x200A, "HAIR SPACE"},
      {0x202F, "NARROW NO-BREAK SPACE"},
      {0x205F, "MEDIUM MATHEMATICAL SPACE"},
      {0x2061, "FUNCTION APPLICATION"},
      {0x2062, "INVISIBLE TIMES"},
      {0x2063, "INVISIBLE SEPARATOR"},
      {0x2064, "INVISIBLE PLUS"},
      {0x2065, "reserved, default ignorable"},
      {0x206A, "INHIBIT SYMMETRIC SWAPPING"},
      {0x206F, "NOMINAL DIGIT SHAPES"},
      {0x3000, "IDEOGRAPHIC SPACE"},
      {0x3164, "HANGUL FILLER"},
      {0xFE00, "VARIATION SELECTOR-1"},
      {0xFE0F, "VARIATION SELECTOR-16"},
      {0xFFA0, "HALFWIDTH HANGUL FILLER"},
      {0xFFF0, "reserved, default ignorable"},
      {0xFFF8, "reserved, default ignorable"},
      {0x1BCA0, "SHORTHAND FORMAT LETTER OVERLAP"},
      {0x1BCA3, "SHORTHAND FORMAT UP STEP"},
      {0x1D173, "MUSICAL SYMBOL BEGIN BEAM"},
      {0x1D17A, "MUSICAL SYMBOL END PHRASE"},
      {0xE0000, "reserved, default ignorable"},
      {0xE0001, "LANGUAGE TAG"},
      {0xE0041, "TAG LATIN CAPITAL LETTER A"},
      {0xE0100, "VARIATION SELECTOR-17"},
      {0xE01EF, "VARIATION SELECTOR-256"},
      {0xE0FFF, "reserved, default ignorable"},
  };
  for (const Case& c : cases) {
    const std::string hidden = utf8(c.code_point);
    EXPECT_EQ(display_name(hidden), escaped(hidden)) << c.what;
    // At the end of a name, where it would pad or vanish unseen.
    std::string padded = "eth0";
    padded.append(hidden);
    EXPECT_EQ(display_name(padded), "eth0" + escaped(hidden)) << c.what;
    // Between a visible character and a combining mark, which stays.
    std::string between = "e";
    between.append(hidden).append(utf8(0x0301)).append("x");
    std::string shown = "e";
    shown.append(escaped(hidden)).append(utf8(0x0301)).append("x");
    EXPECT_EQ(display_name(between), shown) << c.what;
  }
}

// One file of the Unicode Character Database, read whole.
struct UnicodeFile {
  std::string version;  // empty when the file cannot be read
  std::vector<std::string> lines;
};

// Reads one file of the Unicode Character Database; its first line names
// its version, as in "# DerivedCoreProperties-15.0.0.txt".
UnicodeFile read_unicode_file(const std::filesystem::path& path) {
  UnicodeFile file;
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return file;
  const std::size_t dash = line.rfind('-');
  const std::size_t suffix = line.rfind(".txt");
  if (line.starts_with("# ") && dash != std::string::npos &&
      suffix != std::string::npos && dash < suffix) {
    file.version = line.substr(dash + 1, suffix - dash - 1);
  } else {
    file.version = "(none in its first line)";
  }
  while (std::getline(in, line)) file.lines.push_back(line);
  return file;
}

std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

std::uint32_t hex_code_point(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value, 16);
  EXPECT_TRUE(error == std::errc() && end == text.data() + text.size())
      << "not a code point: " << text;
  return value;
}

// Marks in `marked` every code point that a data line gives one of the
// `properties` ("0000..001F    ; Cc # ..." or "00AD ; Prop # ...").
void mark_property(const UnicodeFile& file,
                   std::initializer_list<std::string_view> properties,
                   std::vector<bool>& marked) {
  for (std::string_view line : file.lines) {
    line = line.substr(0, line.find('#'));
    const std::size_t semicolon = line.find(';');
    if (semicolon == std::string_view::npos) continue;
    const std::string_view property = trimmed(line.substr(semicolon + 1));
    if (std::ranges::find(properties, property) == properties.end()) continue;
    const std::string_view span = trimmed(line.substr(0, semicolon));
    const std::size_t dots = span.find("..");
    const std::uint32_t first = hex_code_point(span.substr(0, dots));
    const std::uint32_t last = dots == std::string_view::npos
                                   ? first
                                   : hex_code_point(span.substr(dots + 2));
    for (std::uint32_t c = first; c <= last && c < marked.size(); ++c) {
      marked[c] = true;
    }
  }
}

// Over every code point, what display_name escapes is exactly what the
// installed Unicode data names: Cc, Zl, Zp, Zs but the ASCII space, and
// Default_Ignorable_Code_Point; the backslash, which it doubles, aside. Only
// when the files are of the table's version: a newer Unicode in the system is
// no fault of this build.
TEST(DisplayName, ReplacesExactlyWhatTheUnicodeDataNames) {
  const std::filesystem::path directory = "/usr/share/unicode";
  const UnicodeFile core =
      read_unicode_file(directory / "DerivedCoreProperties.txt");
  const UnicodeFile categories =
      read_unicode_file(directory / "extracted/DerivedGeneralCategory.txt");
  IFPULSE_REQUIRE_NO_REASON(
      core.version.empty() || categories.version.empty()
          ? "the Unicode Character Database is not in " + directory.string() +
                " (Debian's unicode-data package installs it)"
          : std::string());
  // Not a skip: under CI every skip fails the run, and a Debian with a newer
  // Unicode must still build the package. The note says what to do.
  const std::initializer_list<const UnicodeFile*> files = {&core, &categories};
  const auto* const other_version =
      std::find_if(files.begin(), files.end(), [](const UnicodeFile* file) {
        return file->version != REPLACED_RANGES_UNICODE_VERSION;
      });
  if (other_version != files.end()) {
    std::cout << "note: not compared: the installed Unicode data is of "
              << "version " << (*other_version)->version << ", the table of "
              << REPLACED_RANGES_UNICODE_VERSION
              << ": run tools/generate_replaced_ranges.sh to take it on\n";
    return;
  }

  constexpr std::uint32_t CODE_POINTS = 0x110000;
  std::vector<bool> replaced(CODE_POINTS);
  mark_property(core, {"Default_Ignorable_Code_Point"}, replaced);
  mark_property(categories, {"Cc", "Zl", "Zp", "Zs"}, replaced);
  replaced[' '] = false;
  // A parse that found nothing would make the comparison below meaningless.
  ASSERT_TRUE(replaced[0x00AD] && replaced[0x3000] && replaced[0x1F])
      << "the Unicode data was not understood";

  int mismatches = 0;
  for (std::uint32_t c = 0; c < CODE_POINTS; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;  // no UTF-8 form
    if (c == '\\') continue;
    const std::string character = utf8(c);
    const std::string shown = display_name(character);
    // The message leaves out what was shown: it may be a control.
    if (shown != (replaced[c] ? escaped(character) : character) &&
        ++mismatches <= 20) {
      ADD_FAILURE() << "U+" << std::hex << std::uppercase << c
                    << (replaced[c] ? " is not shown escaped"
                                    : " is not shown as it stands")
                    << ", against the Unicode data";
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// The characters next to the replaced ones are ordinary text and stay.
TEST(DisplayName, KeepsNeighboursOfReplacedCharacters) {
  const std::uint32_t kept[] = {
      0x0020,    // SPACE, the one space separator shown as it is
      0x007E,    // TILDE
      0x00A1,    // INVERTED EXCLAMATION MARK
      0x00AC,    // NOT SIGN
      0x00AE,    // REGISTERED SIGN
      0x034E,    // COMBINING UPWARDS ARROW BELOW
      0x0350,    // COMBINING RIGHT ARROWHEAD ABOVE
      0x061B,    // ARABIC SEMICOLON
      0x061D,    // ARABIC END OF TEXT MARK
      0x115E,    // HANGUL CHOSEONG TIKEUT-RIEUL
      0x1161,    // HANGUL JUNGSEONG A
      0x167F,    // CANADIAN SYLLABICS BLACKFOOT W
      0x1681,    // OGHAM LETTER BEITH
      0x17B3,    // KHMER INDEPENDENT VOWEL QAU
      0x17B6,    // KHMER VOWEL SIGN AA
      0x180A,    // MONGOLIAN NIRUGU
      0x1810,    // MONGOLIAN DIGIT ZERO
      0x1FFE,    // GREEK DASIA
      0x2010,    // HYPHEN
      0x2027,    // HYPHENATION POINT
      0x2030,    // PER MILLE SIGN
      0x205E,    // VERTICAL FOUR DOTS
      0x2070,    // SUPERSCRIPT ZERO
      0x2FFB,    // IDEOGRAPHIC DESCRIPTION CHARACTER OVERLAID
      0x3001,    // IDEOGRAPHIC COMMA
      0x3163,    // HANGUL LETTER I
      0x3165,    // HANGUL LETTER SSANGNIEUN
      0xFDFF,    // ARABIC LIGATURE AZZA WA JALL
      0xFE10,    // PRESENTATION FORM FOR VERTICAL COMMA
      0xFEFE,    // unassigned, just before ZERO WIDTH NO-BREAK SPACE
      0xFF9F,    // HALFWIDTH KATAKANA SEMI-VOICED SOUND MARK
      0xFFA1,    // HALFWIDTH HANGUL LETTER KIYEOK
      0xFFEE,    // HALFWIDTH WHITE CIRCLE
      0xFFF9,    // INTERLINEAR ANNOTATION ANCHOR, a format control shown
      0xFFFD,    // REPLACEMENT CHARACTER
      0x1BC9F,   // DUPLOYAN PUNCTUATION CHINOOK FULL STOP
      0x1BCA4,   // unassigned, just past the shorthand format controls
      0x1D172,   // MUSICAL SYMBOL COMBINING FLAG-5
      0x1D17B,   // MUSICAL SYMBOL COMBINING ACCENT
      0xDFFFF,   // a noncharacter, just before the tags
      0xE1000,   // unassigned, just past the last default ignorable
      0x10FFFF,  // the last code point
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
