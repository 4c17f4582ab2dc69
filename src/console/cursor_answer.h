// SPDX-License-Identifier: MIT
// The cursor query's decisions, apart from the calls that act on them: the
// terminal's answer, "ESC [ row ; column R", among the bytes read from its
// input; the clock of every bounded wait; each round of the wait for the
// answer; and the keys given back afterwards. Pure and allocation-free, so
// that the run and its signal handlers can both use it.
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

// Takes the bytes of too long an answer out of data[0, size) as they come:
// with swallowing, the digits and semicolons at data[from..] and the R
// that ends them are the rest of one; else one that runs past
// MaxAnswerLength at or after answerFrom begins to be. Returns the size
// left; `ended` becomes true when one has come to its end, which makes it
// no answer.
constexpr std::size_t SwallowTooLongAnswer(char* data, std::size_t size, std::size_t from, std::size_t answerFrom,
                                           bool& swallowing, bool& ended) {
    if (swallowing) {
        std::size_t rest = from;
        while (rest < size && ((data[rest] >= '0' && data[rest] <= '9') || data[rest] == ';')) ++rest;
        if (rest < size) {
            swallowing = false;
            ended = true;
            if (data[rest] == 'R') ++rest;
        }
        std::copy(data + rest, data + size, data + from);
        size -= rest - from;
    }
    const CursorAnswer answer = FindCursorAnswer({data, size}, answerFrom);
    if (answer.kind != CursorAnswer::None && answer.end - answer.start > MaxAnswerLength) {
        const bool whole = answer.kind == CursorAnswer::Complete;
        std::copy(data + answer.end, data + size, data + answer.start);
        size -= answer.end - answer.start;
        swallowing = !whole;
        ended = ended || whole;
    }
    return size;
}

// ---- the clock of a bounded wait

// The step of a wait that can rely neither on select nor on the clock.
constexpr long SliceMs = 10;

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
    constexpr void Spent(long milliseconds) { surelyMs += milliseconds; }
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
// Bounds the wait even if the clock lies and select returns at once.
constexpr int MaxWaitRounds = 10000;
// A continue may follow a stop, after which the screen may have changed:
// the terminal is asked again, this often at the most.
constexpr int MaxQueries = 3;

// How a wait for the descriptor ended.
enum class Readiness { Ready, RanOut, Interrupted, Unusable };

// What a round of the wait finds before it waits.
struct WaitRound {
    CursorAnswer::Kind answer = CursorAnswer::None;  // the answer to the last query, as FindAnswerTo has it
    int asked = 1;                                   // queries sent
    bool continued = false;                          // a continue came since the last query went out
    bool inForeground = true;                        // false: continued in the background, the input is not ours
    bool keptFull = false;                           // no room left for what is still to come
    bool tooLong = false;                            // an answer too long to be real came: no answer
};

struct AnswerWait {
    WaitClock clock;
    int rounds = 0;
};

constexpr AnswerWait StartAnswerWait(std::optional<int64_t> nowMs) { return {StartWait(AnswerWaitMs, nowMs), 0}; }

enum class WaitStep { Found, GiveUp, AskAgain, Wait };

// The decision of a round, from what it found and the clock read for it; on
// Wait, the wait's next pause is clock.NextPause(ModeCheckMs). No answer
// from before a continue is taken; the terminal is asked again, within the
// same time.
constexpr WaitStep DecideRound(AnswerWait& wait, const WaitRound& round) {
    if (round.continued) {
        if (!round.inForeground) return WaitStep::GiveUp;
        if (round.asked < MaxQueries && !wait.clock.RanOut()) return WaitStep::AskAgain;
        // Asked often enough: the queries out are still answered, so the
        // wait goes on for the last one's answer, within its time, lest it
        // reach the shell; none of them is taken.
        if (round.answer == CursorAnswer::Complete) return WaitStep::GiveUp;
    } else if (round.answer == CursorAnswer::Complete) {
        return WaitStep::Found;
    }
    if (round.tooLong || ++wait.rounds > MaxWaitRounds) return WaitStep::GiveUp;
    if (wait.clock.RanOut()) {
        const bool extended = wait.clock.limitMs != AnswerWaitMs;
        if (extended || round.answer != CursorAnswer::Begun) return WaitStep::GiveUp;
        wait.clock.limitMs += AnswerRestMs;
    }
    if (!round.inForeground || round.keptFull) return WaitStep::GiveUp;
    return WaitStep::Wait;
}

// Whether the round reads after its wait: select that cannot take the
// descriptor says nothing, so the round reads anyway.
constexpr bool ReadsAfter(Readiness ready) { return ready == Readiness::Ready || ready == Readiness::Unusable; }

// The pause after a round that would otherwise come straight back: select
// that cannot wait, or a terminal readable with nothing to read (one that
// hangs up).
constexpr long PauseAfter(Readiness ready, bool gotBytes) {
    return ready == Readiness::Unusable || (ready == Readiness::Ready && !gotBytes) ? SliceMs : 0;
}

// What a round surely took: select's whole pause when it ran out, and the
// pause after it. An interrupted one counts nothing; the clock and the
// rounds bound those.
constexpr long RoundTook(Readiness ready, long pauseMs, bool gotBytes) {
    return (ready == Readiness::RanOut ? pauseMs : 0) + PauseAfter(ready, gotBytes);
}

// ---- the keys given back

// Takes the first `answers` complete answers at or after from out of
// data[0, size), one for each query sent: what looks like one beyond them is
// a key (Shift+F3 is ESC [ 1 ; 2 R). With dropBegun, a begun one at the end
// goes too, as no key anyone typed while an answer is still to come. Returns
// the size left; the other bytes keep their order.
constexpr std::size_t RemoveCursorAnswers(char* data, std::size_t size, std::size_t from, int answers,
                                          bool dropBegun) {
    for (int removed = 0; removed < answers; ++removed) {
        const CursorAnswer answer = FindCursorAnswer({data, size}, from);
        if (answer.kind == CursorAnswer::None || (answer.kind == CursorAnswer::Begun && !dropBegun)) break;
        std::copy(data + answer.end, data + size, data + answer.start);
        size -= answer.end - answer.start;
        from = answer.start;
    }
    return size;
}

// The lines typed ahead that the end-of-input key ended, at the most, for
// RestoreInputEnds.
constexpr std::size_t MaxInputEnds = 16;

// Read outside line mode, a line finished with the end-of-input key has a
// NUL where the key was; line mode counted finished bytes in its finished
// lines, without those. When the NULs in data[0, size) make that count come
// out at a line end, they are the ends: each becomes endOfInput and its
// place goes into places. Returns how many; none when a NUL may be a typed
// one (the count does not come out) or there are more than places hold.
constexpr std::size_t RestoreInputEnds(char* data, std::size_t size, std::size_t finished,
                                       const std::array<std::optional<char>, 3>& lineEnds, char endOfInput,
                                       std::array<std::size_t, MaxInputEnds>& places) {
    std::size_t nuls = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const bool nul = data[i] == '\0';
        nuls += nul ? 1 : 0;
        const std::size_t counted = i + 1 - nuls;
        if (counted > finished || nuls > places.size()) return 0;
        const bool lineEnd = nul || std::find(lineEnds.begin(), lineEnds.end(), data[i]) != lineEnds.end();
        if (!lineEnd || counted != finished) continue;
        if (nuls == 0) return 0;
        std::size_t count = 0;
        for (std::size_t at = 0; at <= i; ++at) {
            if (data[at] != '\0') continue;
            data[at] = endOfInput;
            places[count++] = at;
        }
        return count;
    }
    return 0;
}

// The line editor's keys, from the terminal's modes, for the keys given
// back. A key is none when disabled.
struct EditingKeys {
    bool lineEditing = false;  // line mode with its extended editing keys
    std::optional<char> quote;
    std::array<std::optional<char>, 6> editing{};  // erase, word erase, kill, reprint, quote, end of input
};

// Read out of the line being edited before the query (kept[0, queryAt)),
// an editing key is quoted when given back, so that it stays a byte.
constexpr bool NeedsQuoting(const EditingKeys& keys, std::size_t index, std::size_t queryAt, char c) {
    if (!keys.lineEditing || !keys.quote || index >= queryAt) return false;
    return std::any_of(keys.editing.begin(), keys.editing.end(), [c](std::optional<char> key) { return key == c; });
}

}  // namespace platform
