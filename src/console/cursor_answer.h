// SPDX-License-Identifier: MIT
// The terminal's answer to the cursor query, "ESC [ row ; column R", among
// the bytes read from its input, and the clock of every bounded wait. Pure
// and allocation-free, so that the run and its signal handlers can both use
// them.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace platform {

// ---- the answer

// An answer begins with CSI, as ESC [ or, from a terminal that sends 8-bit
// controls, as the one byte 9Bh.
constexpr char Csi8 = '\x9b';

struct CursorAnswer {
    enum Kind { None, Begun, Complete };
    Kind kind = None;
    std::size_t start = 0;  // Complete: the answer is input[start, end); Begun: input[start..] may become one
    std::size_t end = 0;
    int row = 0;  // Complete only; capped at 100,000
    int column = 0;
};

// Where the CSI at input[at] ends; at when there is none. A 9Bh right
// behind another byte above 7Fh is part of a character (in UTF-8, "Û" ends
// in it), not a control.
constexpr std::size_t AfterCsi(std::string_view input, std::size_t at) {
    if (input.substr(at, 2) == "\x1b[") return at + 2;
    const bool eightBit = input[at] == Csi8 && (at == 0 || static_cast<unsigned char>(input[at - 1]) < 0x80);
    return eightBit ? at + 1 : at;
}

// The first answer that starts at or after from. Begun when none is complete
// before the input ends inside what could still become one.
constexpr CursorAnswer FindCursorAnswer(std::string_view input, std::size_t from) {
    for (std::size_t start = input.find_first_of("\x1b\x9b", from); start != std::string_view::npos;
         start = input.find_first_of("\x1b\x9b", start + 1)) {
        const std::size_t digitsFrom = AfterCsi(input, start);
        if (digitsFrom == start) continue;
        CursorAnswer answer{CursorAnswer::Complete, start, digitsFrom, 0, 0};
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

// The answer to the last of `asked` queries: terminals answer in order, so
// the asked-th at or after from.
constexpr CursorAnswer FindAnswerTo(std::string_view input, std::size_t from, int asked) {
    CursorAnswer answer = FindCursorAnswer(input, from);
    for (int skipped = 1; skipped < asked && answer.kind == CursorAnswer::Complete; ++skipped) {
        answer = FindCursorAnswer(input, answer.end);
    }
    return answer;
}

// Longer than any real answer (ESC [ 65535 ; 65535 R is 14 bytes): what
// starts as one and runs on past this is a terminal answering too much.
constexpr std::size_t MaxAnswerLength = 32;

// ---- the clock of a bounded wait

// The step of a wait that can rely neither on select nor on the clock.
constexpr long SliceMs = 10;

// Whether select can wait on fd, for sets of setSize descriptors: a larger
// one would be written past the end of the set.
constexpr bool FitsSelect(int fd, int setSize) { return fd >= 0 && fd < setSize; }

// How a pause ended: a wait for a descriptor, or a plain one (RanOut when it
// took its whole length).
enum class Readiness { Ready, RanOut, Interrupted, Unusable };

// A wait of at most limitMs. The time it has taken is the larger of the
// clock's and what its own pauses surely took, so that neither a failing or
// lying clock nor a select that returns at once can make it unbounded. A
// clock that fails once is not read again.
struct WaitClock {
    long limitMs = 0;
    std::optional<int64_t> startMs;  // the clock at the start; none when it failed
    long measuredMs = 0;             // the clock's time since then
    long surelyMs = 0;               // what the pauses surely took

    constexpr long Waited() const { return std::max(measuredMs, surelyMs); }
    constexpr bool RanOut() const { return Waited() >= limitMs; }
    // The next pause: step or less, never past the limit; a slice when only
    // the pauses count the time, since select may not wait at all.
    constexpr long NextPause(long step) const {
        return std::max(0L, std::min(limitMs - Waited(), startMs ? step : SliceMs));
    }
    // The one rule for every pause: it surely took its whole length only when
    // it ran out; cut short by a signal, ready at once, or unusable, it
    // counts nothing, and the clock and the rounds bound those.
    constexpr void Charge(long pauseMs, Readiness how, std::optional<int64_t> nowMs) {
        if (how == Readiness::RanOut) surelyMs += pauseMs;
        Read(nowMs);
    }
    // nowMs: a reading of a monotonic clock; none when it failed.
    constexpr void Read(std::optional<int64_t> nowMs) {
        if (!startMs) return;
        if (!nowMs) {
            startMs.reset();
            return;
        }
        measuredMs = static_cast<long>(std::clamp<int64_t>(*nowMs - *startMs, 0, limitMs));
    }
};

constexpr WaitClock StartWait(long limitMs, std::optional<int64_t> nowMs) { return {limitMs, nowMs, 0, 0}; }

// ---- the wait for the answer

// Long enough for an ssh session across a continent; a terminal that never
// answers costs this once.
constexpr long AnswerWaitMs = 1000;
// An answer that has begun by then gets this much longer to end, once.
constexpr long AnswerRestMs = 1000;
// How often the wait makes sure that its modes are still on the terminal,
// which another process of the job may change.
constexpr long ModeCheckMs = 20;
// Bounds the wait even if the clock lies and select returns at once, cut
// short by signals each time: well under a second of rounds. A true clock
// ends it first, however many signals come.
constexpr int MaxWaitRounds = 100000;
// A continue may follow a stop, after which the screen may have changed:
// the terminal is asked again, this often at the most.
constexpr int MaxQueries = 3;

}  // namespace platform
