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

std::string SignedNumberText(int16_t value) { return (value < 0 ? "-" : " ") + MagnitudeDigits(value); }

std::string DayCellText(int16_t day) {
    constexpr std::size_t FieldWidth = 2;
    const std::string number = (day < 0 ? "-" : "") + MagnitudeDigits(day);
    const std::string field =
        number.size() <= FieldWidth ? std::string(FieldWidth - number.size(), ' ') + number : "%" + number;
    return field + "   ";
}

std::string JoinText(std::string_view first, std::string_view second) {
    if (first.size() + second.size() > MaxTextLength) throw FormatError{};
    std::string joined;
    joined.reserve(first.size() + second.size());
    joined.append(first).append(second);
    return joined;
}
