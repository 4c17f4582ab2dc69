// SPDX-License-Identifier: MIT
// ParseNumber's and RoundToInt16's results with FormatError as no value, as
// the tables of cases hold them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "driver/number.h"
#include "format_error.h"

template <typename Function>
auto UnlessFormatError(Function call) -> std::optional<decltype(call())> {
    try {
        return call();
    } catch (const FormatError&) {
        return std::nullopt;
    }
}

inline std::optional<double> Parse(const std::string& text) {
    return UnlessFormatError([&] { return ParseNumber(text); });
}

inline std::optional<int16_t> Round(double value) {
    return UnlessFormatError([&] { return RoundToInt16(value); });
}
