// SPDX-License-Identifier: MIT
// ParseNumber and RoundToInt16 on arbitrary bytes. Checks what must hold for
// every text: FormatError is the only failure; the result is never NaN,
// infinite, subnormal or negative zero; the same text gives the same result;
// what follows the 255-character window changes nothing; a rounded result is
// within one half of the value.

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "driver/number.h"
#include "format_error.h"

namespace {

std::optional<double> Parse(std::string_view text) {
    try {
        return ParseNumber(text);
    } catch (const FormatError&) {
        return std::nullopt;
    }
}

bool Same(const std::optional<double>& a, const std::optional<double>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || std::memcmp(&*a, &*b, sizeof(double)) == 0;
}

// Where the window ends: after the leading blanks, the base prefix and 255
// characters.
std::size_t WindowEnd(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t' || text[start] == '\n')) ++start;
    if (start < text.size() && text[start] == '&') {
        ++start;
        if (start < text.size() && std::strchr("HhOo", text[start]) != nullptr && text[start] != '\0') ++start;
    }
    return start + 255;
}

void Require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<double> result = Parse(text);
    Require(Same(result, Parse(text)));
    if (result) {
        const double value = *result;
        Require(std::isfinite(value));
        Require(value == 0 || std::fabs(value) >= DBL_MIN);
        Require(!(value == 0 && std::signbit(value)));
        try {
            const int16_t rounded = RoundToInt16(value);
            Require(std::fabs(rounded - value) <= 0.5);
        } catch (const FormatError&) {
            Require(!(value > -32768.5 && value < 32767.5));
        }
    }
    const std::size_t end = WindowEnd(text);
    if (text.size() >= end) {
        const std::string_view window = text.substr(0, end);
        Require(Same(result, Parse(window)));
        Require(Same(result, Parse(std::string(window) + "9.9E9%")));
    }
    return 0;
}
