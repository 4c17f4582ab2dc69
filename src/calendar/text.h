// SPDX-License-Identifier: MIT
// The small text operations of the calendar page. All are pure: they return a
// new text and leave their arguments alone. A text holds at most MaxTextLength
// characters.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "console/fixed_text.h"

constexpr std::size_t MaxTextLength = 32767;

// A text of at most 15 characters, held in place: what the number and the
// cell operations return, so that the thirty-odd cells of a page are built
// without a string each.
using ShortText = FixedText<15>;

// The text without its trailing blanks (character 32 only; a tab stays): the
// beginning of the argument, valid as long as the argument is.
std::string_view RightTrim(std::string_view text);

// count blanks. Throws FormatError for a negative count.
std::string Blanks(int16_t count);

// A sign position (blank or "-") followed by the decimal digits of the value.
ShortText SignedNumberText(int16_t value);

// The grid cell of a day, made with the template "##_   ": the number
// right-aligned in two positions, then three blanks. A number that needs more
// than two positions (sign included) is written in full behind a "%".
ShortText DayCellText(int16_t day);

// first followed by second. Throws FormatError when the result would be longer
// than MaxTextLength.
std::string JoinText(std::string_view first, std::string_view second);
