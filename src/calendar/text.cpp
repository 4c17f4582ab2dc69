// SPDX-License-Identifier: MIT
#include "calendar/text.h"

#include <cstdlib>

#include "format_error.h"

namespace {

// The digits of the magnitude, taken in 32 bits so that -32768 has one.
std::string MagnitudeDigits(int16_t value) { return std::to_string(std::abs(static_cast<int32_t>(value))); }

}  // namespace

std::string RightTrim(std::string_view text) {
    const std::size_t last = text.find_last_not_of(' ');
    return std::string(last == std::string_view::npos ? std::string_view{} : text.substr(0, last + 1));
}

std::string Blanks(int16_t count) {
    if (count < 0) throw FormatError{};
    return std::string(static_cast<std::size_t>(count), ' ');
}

// Built by appending: GCC 12 misreports operator+ on strings as overlapping copies.
std::string SignedNumberText(int16_t value) {
    std::string text(1, value < 0 ? '-' : ' ');
    text += MagnitudeDigits(value);
    return text;
}

std::string DayCellText(int16_t day) {
    constexpr std::size_t FieldWidth = 2;
    std::string number(day < 0 ? "-" : "");
    number += MagnitudeDigits(day);
    std::string cell = number.size() <= FieldWidth ? std::string(FieldWidth - number.size(), ' ') : std::string("%");
    cell += number;
    cell += "   ";
    return cell;
}

std::string JoinText(std::string_view first, std::string_view second) {
    if (first.size() + second.size() > MaxTextLength) throw FormatError{};
    std::string joined;
    joined.reserve(first.size() + second.size());
    joined.append(first).append(second);
    return joined;
}
