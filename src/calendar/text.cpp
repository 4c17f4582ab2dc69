// SPDX-License-Identifier: MIT
#include "calendar/text.h"

#include <cstdlib>

#include "format_error.h"

namespace {

// The value in decimal behind its sign: "-" for a negative value, else
// nonNegativeSign. The magnitude is taken in 32 bits so that -32768 has one.
ShortText NumberText(int16_t value, std::string_view nonNegativeSign) {
    ShortText text;
    text.Add(value < 0 ? "-" : nonNegativeSign);
    text.AddNumber(std::abs(static_cast<int32_t>(value)));
    return text;
}

}  // namespace

std::string_view RightTrim(std::string_view text) {
    const std::size_t last = text.find_last_not_of(' ');
    return last == std::string_view::npos ? std::string_view{} : text.substr(0, last + 1);
}

std::string Blanks(int16_t count) {
    if (count < 0) throw FormatError{};
    return std::string(static_cast<std::size_t>(count), ' ');
}

ShortText SignedNumberText(int16_t value) { return NumberText(value, " "); }

ShortText DayCellText(int16_t day) {
    // From -9 to 99 the sign and the digits fit the field: they stand
    // right-aligned in the first two of five blanks. Every day of a page is one.
    if (day >= -9 && day <= 99) {
        ShortText cell{{' ', ' ', ' ', ' ', ' '}, 5};
        const int magnitude = std::abs(day);
        cell.data[1] = static_cast<char>('0' + magnitude % 10);
        if (magnitude >= 10) cell.data[0] = static_cast<char>('0' + magnitude / 10);
        if (day < 0) cell.data[0] = '-';
        return cell;
    }
    ShortText cell;
    cell.Add("%");  // the field grows beyond its two positions, and says so
    cell.Add(NumberText(day, "").View());
    cell.Add("   ");
    return cell;
}

std::string JoinText(std::string_view first, std::string_view second) {
    if (first.size() + second.size() > MaxTextLength) throw FormatError{};
    std::string joined(first);
    joined += second;
    return joined;
}
