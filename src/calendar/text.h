// SPDX-License-Identifier: MIT
// The small text operations of the calendar page. All are pure: they return a
// new text and leave their arguments alone. A text holds at most MaxTextLength
// characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

constexpr std::size_t MaxTextLength = 32767;

// The text without its trailing blanks (character 32 only; a tab stays).
std::string RightTrim(std::string_view text);

// count blanks. Throws FormatError for a negative count.
std::string Blanks(int16_t count);

// A sign position (blank or "-") followed by the decimal digits of the value.
std::string SignedNumberText(int16_t value);

// The grid cell of a day, made with the template "##_   ": the number
// right-aligned in two positions, then three blanks. A number that needs more
// than two positions (sign included) is written in full behind a "%".
std::string DayCellText(int16_t day);

// first followed by second. Throws FormatError when the result would be longer
// than MaxTextLength.
std::string JoinText(std::string_view first, std::string_view second);
