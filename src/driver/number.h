// SPDX-License-Identifier: MIT
// The lenient number reader.
//
// ParseNumber reads the longest beginning of a text that forms a number and
// ignores the rest. Unlike strtod it
//   - never depends on the locale;
//   - passes over blanks, tabs, CR and LF anywhere inside a decimal number;
//   - looks at no more than 255 characters after the leading blanks and the
//     "&H"/"&O"/"&" base prefix;
//   - reads base-16 ("&H1F") and base-8 ("&O17", "&17") whole numbers, with
//     values 32768..65535 taken as signed 16-bit unless the "&" mark follows;
//   - accepts one type mark after the number: "!" and "#" change nothing,
//     "%" demands a 16-bit integer and "&" a 32-bit integer;
//   - gives 0 for a text that holds no number.
// The digits go into a 64-bit accumulator while it is below 6553 x 2^48, so
// at least 19 significant digits count at their value; each later digit only
// raises the decimal exponent and, when it is not 0, sets the accumulator's
// lowest bit. The result is accumulator x 10^exponent rounded to the nearest
// double (ties to even), the same on every target. For a text of at most 19
// significant digits that is the double nearest to the text; a longer one may
// end one unit in the last place away from it ("1875000000000000.1251" gives
// 1875000000000000.0, the nearest double being 1875000000000000.25).
// The result is never NaN, infinite, subnormal or negative zero: a value that
// rounds below 2^-1022 gives 0. Throws FormatError on overflow (the value
// rounds to 2^1024 or more, or all digits are zero and the exponent sum
// exceeds 400) and on a type mark that does not fit the number.
// Pure: no state survives a call.
#pragma once

#include <cstdint>
#include <string_view>

double ParseNumber(std::string_view text);

// Rounds to the nearest integer, exact halves to the even neighbour, judged on
// the exact binary value. Throws FormatError when the result lies outside
// -32768..32767.
int16_t RoundToInt16(double value);
