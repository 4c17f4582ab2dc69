// SPDX-License-Identifier: MIT
// The terminal's answer to the cursor query, "ESC [ row ; column R", among
// the bytes read from its input. Pure and allocation-free, so that the run
// and its signal handlers can both use it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace platform {

struct CursorAnswer {
    enum Kind { None, Begun, Complete };
    Kind kind = None;
    std::size_t start = 0;  // Complete: the answer is input[start, end); Begun: input[start..] may become one
    std::size_t end = 0;
    int row = 0;  // Complete only; capped at 100,000
    int column = 0;
};

// The first answer that starts at or after from. Begun when none is complete
// before the input ends inside what could still become one.
constexpr CursorAnswer FindCursorAnswer(std::string_view input, std::size_t from) {
    for (std::size_t start = input.find("\x1b[", from); start != std::string_view::npos;
         start = input.find("\x1b[", start + 1)) {
        CursorAnswer answer{CursorAnswer::Complete, start, start + 2, 0, 0};
        bool malformed = false;
        for (int* value : {&answer.row, &answer.column}) {
            const std::size_t digits = answer.end;
            while (answer.end < input.size() && input[answer.end] >= '0' && input[answer.end] <= '9') {
                *value = std::min(*value * 10 + (input[answer.end++] - '0'), 100000);
            }
            if (answer.end == input.size()) return {CursorAnswer::Begun, start, input.size(), 0, 0};
            const char expected = value == &answer.row ? ';' : 'R';
            if (answer.end == digits || input[answer.end] != expected) {
                malformed = true;
                break;
            }
            ++answer.end;
        }
        if (!malformed) return answer;
    }
    const std::size_t last = input.size() - 1;
    if (!input.empty() && last >= from && input[last] == '\x1b') return {CursorAnswer::Begun, last, input.size(), 0, 0};
    return {};
}

// Takes every complete answer at or after from out of data[0, size), and
// with dropBegun a begun one at its end, which is no key anyone typed while
// an answer is still to come; returns the size left. The other bytes keep
// their order.
constexpr std::size_t RemoveCursorAnswers(char* data, std::size_t size, std::size_t from, bool dropBegun) {
    for (;;) {
        const CursorAnswer answer = FindCursorAnswer({data, size}, from);
        if (answer.kind == CursorAnswer::None || (answer.kind == CursorAnswer::Begun && !dropBegun)) return size;
        std::copy(data + answer.end, data + size, data + answer.start);
        size -= answer.end - answer.start;
        from = answer.start;
    }
}

}  // namespace platform
