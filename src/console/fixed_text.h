// SPDX-License-Identifier: MIT
// A short text built in place, without allocating: the calendar's numbers
// and cells, and the platform layers' escape sequences and lines of the way
// out, which signal handlers and the out-of-memory path build too. What does
// not fit is cut off.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <string_view>

template <std::size_t Capacity>
struct FixedText {
    std::array<char, Capacity> data{};
    std::size_t size = 0;

    void Add(std::string_view text) {
        const std::size_t n = std::min(text.size(), data.size() - size);
        if (n > 0) std::memcpy(data.data() + size, text.data(), n);
        size += n;
    }
    // value: not negative.
    template <typename Integer>
    void AddNumber(Integer value) {
        std::array<char, 24> digits{};
        std::size_t count = 0;
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value > 0 && count < digits.size());
        while (count > 0 && size < data.size()) data[size++] = digits[--count];
    }
    std::size_t Room() const { return data.size() - size; }
    std::string_view View() const { return {data.data(), size}; }
};
