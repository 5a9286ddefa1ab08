// The code points that display_name shows escaped, each of their bytes as
// \xNN, as sorted ranges.
//
// They are the characters that a terminal obeys rather than shows, or
// that reorder, hide or pad the text around them: the controls (General
// Category Cc), the line and paragraph separators (Zl, Zp), every space
// separator but the ASCII space (Zs) and every Default_Ignorable_Code_Point
// of the Unicode Character Database. The ranges are sorted, disjoint and
// never adjacent, so that a binary search finds the one that holds a code
// point, if any does.
//
// Generated from Unicode 15.0.0 by tools/generate_replaced_ranges.sh;
// run it again rather than editing this file.

#ifndef IFPULSE_MONITOR_REPLACED_RANGES_H_
#define IFPULSE_MONITOR_REPLACED_RANGES_H_

#include <cstdint>
#include <string_view>

namespace ifpulse {

struct CodePointRange {
  std::uint32_t first;
  std::uint32_t last;
};

// The version of the Unicode Character Database the ranges come from.
inline constexpr std::string_view REPLACED_RANGES_UNICODE_VERSION = "15.0.0";

inline constexpr CodePointRange REPLACED_RANGES[] = {
    {0x0000, 0x001F},    // Cc
    {0x007F, 0x00A0},    // Cc, Zs
    {0x00AD, 0x00AD},    // Default_Ignorable_Code_Point
    {0x034F, 0x034F},    // Default_Ignorable_Code_Point
    {0x061C, 0x061C},    // Default_Ignorable_Code_Point
    {0x115F, 0x1160},    // Default_Ignorable_Code_Point
    {0x1680, 0x1680},    // Zs
    {0x17B4, 0x17B5},    // Default_Ignorable_Code_Point
    {0x180B, 0x180F},    // Default_Ignorable_Code_Point
    {0x2000, 0x200F},    // Zs, Default_Ignorable_Code_Point
    {0x2028, 0x202F},    // Zl, Zp, Default_Ignorable_Code_Point, Zs
    {0x205F, 0x206F},    // Zs, Default_Ignorable_Code_Point
    {0x3000, 0x3000},    // Zs
    {0x3164, 0x3164},    // Default_Ignorable_Code_Point
    {0xFE00, 0xFE0F},    // Default_Ignorable_Code_Point
    {0xFEFF, 0xFEFF},    // Default_Ignorable_Code_Point
    {0xFFA0, 0xFFA0},    // Default_Ignorable_Code_Point
    {0xFFF0, 0xFFF8},    // Default_Ignorable_Code_Point
    {0x1BCA0, 0x1BCA3},  // Default_Ignorable_Code_Point
    {0x1D173, 0x1D17A},  // Default_Ignorable_Code_Point
    {0xE0000, 0xE0FFF},  // Default_Ignorable_Code_Point
};

}  // namespace ifpulse

#endif  // IFPULSE_MONITOR_REPLACED_RANGES_H_
