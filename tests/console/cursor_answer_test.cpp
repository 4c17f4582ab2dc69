// SPDX-License-Identifier: MIT
#include "console/cursor_answer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

namespace {

using platform::CursorAnswer;
using platform::FindCursorAnswer;
using platform::RemoveCursorAnswers;

struct FindCase {
    const char* name;
    std::string input;
    std::size_t from;
    CursorAnswer::Kind kind;
    std::size_t start, end;
    int row, column;
};

// The bytes read from the terminal: keys typed ahead, the answer whole or in
// part, things that only look like one.
const FindCase FindCases[] = {
    {"alone", "\x1b[12;1R", 0, CursorAnswer::Complete, 0, 7, 12, 1},
    {"between keys", "ls\x1b[3;45Rx", 0, CursorAnswer::Complete, 2, 9, 3, 45},
    {"split: only ESC yet", "ab\x1b", 0, CursorAnswer::Begun, 2, 3, 0, 0},
    {"ESC before from", "ab\x1b", 3, CursorAnswer::None, 0, 0, 0, 0},
    {"split: ESC [", "ab\x1b[", 0, CursorAnswer::Begun, 2, 4, 0, 0},
    {"split: row and semicolon", "\x1b[12;", 0, CursorAnswer::Begun, 0, 5, 0, 0},
    {"split: before the R", "\x1b[12;80", 0, CursorAnswer::Begun, 0, 7, 0, 0},
    {"an arrow key is none", "\x1b[A\x1b[B", 0, CursorAnswer::None, 0, 0, 0, 0},
    {"no column", "\x1b[12;R", 0, CursorAnswer::None, 0, 0, 0, 0},
    {"no row", "\x1b[;1R", 0, CursorAnswer::None, 0, 0, 0, 0},
    {"malformed, then a real one", "\x1b[1x\x1b[7;2R", 0, CursorAnswer::Complete, 4, 10, 7, 2},
    {"the first of two", "\x1b[5;1R\x1b[6;1R", 0, CursorAnswer::Complete, 0, 6, 5, 1},
    {"one before from is a key", "\x1b[1;2Rkeys\x1b[9;9R", 6, CursorAnswer::Complete, 10, 16, 9, 9},
    {"Shift+F3 before from, nothing after", "\x1b[1;2R", 6, CursorAnswer::None, 0, 0, 0, 0},
    {"huge numbers are capped", "\x1b[99999999999;3R", 0, CursorAnswer::Complete, 0, 16, 100000, 3},
    {"8-bit CSI", "\x9b" "12;1R", 0, CursorAnswer::Complete, 0, 6, 12, 1},
    {"8-bit CSI between keys", "ls\x9b" "3;45Rx", 0, CursorAnswer::Complete, 2, 8, 3, 45},
    {"split: only the 8-bit CSI yet", "ab\x9b", 0, CursorAnswer::Begun, 2, 3, 0, 0},
    {"split: 8-bit CSI and row", "\x9b" "12;", 0, CursorAnswer::Begun, 0, 4, 0, 0},
    {"9Bh ending a UTF-8 character is none", "\xc3\x9b" "12;1R", 0, CursorAnswer::None, 0, 0, 0, 0},
    {"9Bh ending a UTF-8 character, then an answer", "\xc3\x9b\x1b[4;4R", 0, CursorAnswer::Complete, 2, 8, 4, 4},
};

TEST(CursorAnswer, FoundWholeBegunOrNotAtAll) {
    for (const FindCase& c : FindCases) {
        const CursorAnswer answer = FindCursorAnswer(c.input, c.from);
        EXPECT_EQ(answer.kind, c.kind) << c.name;
        if (c.kind == CursorAnswer::None) continue;
        EXPECT_EQ(answer.start, c.start) << c.name;
        if (c.kind != CursorAnswer::Complete) continue;
        EXPECT_EQ(answer.end, c.end) << c.name;
        EXPECT_EQ(answer.row, c.row) << c.name;
        EXPECT_EQ(answer.column, c.column) << c.name;
    }
}

// Asked again, the run takes the answer to its last query.
TEST(CursorAnswer, TheAnswerToTheLastQueryIsTheLastToCome) {
    struct Case {
        std::string input;
        int asked;
        CursorAnswer::Kind kind;
        int row;
    };
    const Case cases[] = {
        {"\x1b[5;1R\x1b[12;1R", 2, CursorAnswer::Complete, 12},
        {"\x1b[5;1R\x1b[12;1R", 1, CursorAnswer::Complete, 5},
        {"\x1b[5;1R", 2, CursorAnswer::None, 0},
        {"\x1b[5;1Rls\x1b[1", 2, CursorAnswer::Begun, 0},
        {"\x1b[5;1R\x1b[6;1R\x1b[7;1R", 3, CursorAnswer::Complete, 7},
    };
    for (const Case& c : cases) {
        const CursorAnswer answer = platform::FindAnswerTo(c.input, 0, c.asked);
        EXPECT_EQ(answer.kind, c.kind) << c.input << ", asked " << c.asked;
        EXPECT_EQ(answer.row, c.row) << c.input << ", asked " << c.asked;
    }
}

TEST(CursorAnswer, RemovingLeavesTheKeysInOrder) {
    struct Case {
        std::string input;
        std::size_t from;
        int answers;  // the queries sent
        bool dropBegun;
        std::string left;
    };
    const Case cases[] = {
        {"ab\x1b[12;1Rcd", 0, 1, false, "abcd"},
        {"\x1b[1;1R\x1b[2;2Rx\x1b[3;3R", 0, 3, false, "x"},
        {"\x1b[12;1R\x1b[1;2R", 0, 1, false, "\x1b[1;2R"},       // Shift+F3 right behind the answer
        {"\x1b[12;1R\x1b[1;2R", 0, 2, false, ""},                // asked twice
        {"keys\x1b[12", 0, 1, true, "keys"},                     // the answer still to come
        {"keys\x1b", 0, 1, true, "keys"},
        {"keys\x1b[12", 0, 1, false, "keys\x1b[12"},            // the answer taken: these are keys
        {"\x1b[1;2Rls\x1b[4;4R", 6, 1, false, "\x1b[1;2Rls"},    // typed ahead before the query stays
        {"\x1b[A\x1b[B", 0, 1, true, "\x1b[A\x1b[B"},
        {"\x1b[12;1R", 0, 0, false, "\x1b[12;1R"},                // nothing asked: a key
        {"ab\x9b" "12;1Rcd", 0, 1, false, "abcd"},
        {"ls\x9b" "12", 0, 1, true, "ls"},
    };
    for (const Case& c : cases) {
        std::string bytes = c.input;
        bytes.resize(RemoveCursorAnswers(bytes.data(), bytes.size(), c.from, c.answers, c.dropBegun));
        EXPECT_EQ(bytes, c.left) << c.input;
    }
}

// Too long an answer is dropped as it comes, in as many reads as it takes.
TEST(CursorAnswer, TooLongAnAnswerIsDroppedAsItComes) {
    const std::string digits(40, '7');
    struct Case {
        const char* name;
        std::vector<std::string> reads;
        std::string left;
        bool ended;
    };
    const Case cases[] = {
        {"whole in one read", {"ls\x1b[" + digits + ";1Rx"}, "lsx", true},
        {"in three reads", {"ls\x1b[" + digits, digits + ";" + digits, "12R", "cd"}, "lscd", true},
        {"its semicolon in a read of its own", {"\x1b[" + digits, ";", "9Rz"}, "z", true},
        {"not ended yet", {"\x1b[" + digits, digits}, "", false},
        {"ended by another byte", {"\x1b[" + digits, "12x"}, "x", true},
        {"a real answer stays", {"ls\x1b[12;1R"}, "ls\x1b[12;1R", false},
        {"a long run of keys is no answer", {"\x1b" + digits + ";1R"}, "\x1b" + digits + ";1R", false},
    };
    for (const Case& c : cases) {
        std::string kept;
        bool swallowing = false;
        bool ended = false;
        for (const std::string& read : c.reads) {
            const std::size_t from = kept.size();
            kept += read;
            kept.resize(platform::SwallowTooLongAnswer(kept.data(), kept.size(), from, 0, swallowing, ended));
        }
        EXPECT_EQ(kept, c.left) << c.name;
        EXPECT_EQ(ended, c.ended) << c.name;
    }
}

// A NUL that ended a line in line mode stood for the end-of-input key;
// where the count of finished bytes leaves room for a typed NUL, none is
// taken for one.
TEST(CursorAnswer, EndsOfInputAreToldFromTypedNuls) {
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::string read;
        std::size_t finished;  // as line mode counts its finished lines
        std::string restored;
    };
    const Case cases[] = {
        {"Ctrl-D alone", "\0"s, 0, "\x04"},
        {"ls, Ctrl-D", "ls\0"s, 2, "ls\x04"},
        {"two lines, one ended by Ctrl-D", "ls\0pwd\n"s, 6, "ls\x04pwd\n"},
        {"Ctrl-D, then a line begun", "ls\0ab"s, 2, "ls\x04" "ab"},
        {"no Ctrl-D", "ls\nab"s, 3, "ls\nab"},
        {"a typed NUL in a finished line", "a\0b\n"s, 4, "a\0b\n"s},
        {"a typed NUL in the line begun", "ls\nx\0"s, 3, "ls\nx\0"s},
    };
    const std::array<std::optional<char>, 3> lineEnds{'\n', std::nullopt, std::nullopt};
    for (const Case& c : cases) {
        std::string bytes = c.read;
        std::array<std::size_t, platform::MaxInputEnds> places{};
        const std::size_t count =
            platform::RestoreInputEnds(bytes.data(), bytes.size(), c.finished, lineEnds, '\x04', places);
        EXPECT_EQ(bytes, c.restored) << c.name;
        EXPECT_EQ(count, static_cast<std::size_t>(std::count(c.restored.begin(), c.restored.end(), '\x04'))) << c.name;
    }
}

// Keys read out of a line being edited go back quoted when the editor would
// act on them again; keys that came after the query were read in the answer
// mode, unedited, and go back as they are.
TEST(CursorAnswer, OnlyEditingKeysReadFromTheLineAreQuoted) {
    const platform::EditingKeys editing{true, '\x16', {'\x7f', '\x17', '\x15', '\x12', '\x16', '\x04'}};
    platform::EditingKeys noQuote = editing;
    noQuote.quote.reset();
    platform::EditingKeys raw = editing;
    raw.lineEditing = false;
    struct Case {
        const char* name;
        const platform::EditingKeys& keys;
        std::size_t index;
        char c;
        bool quoted;
    };
    const Case cases[] = {
        {"erase", editing, 0, '\x7f', true},
        {"end of input", editing, 2, '\x04', true},
        {"the quoting key itself", editing, 1, '\x16', true},
        {"a letter", editing, 0, 'l', false},
        {"erase after the query", editing, 3, '\x7f', false},
        {"no quoting key", noQuote, 0, '\x7f', false},
        {"no line editing", raw, 0, '\x7f', false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::NeedsQuoting(c.keys, c.index, 3, c.c), c.quoted) << c.name;
    }
}

// ---- the wait for the answer, against a simulated terminal and clock

namespace wait {

using platform::AnswerWait;
using platform::DecideRound;
using platform::PauseAfter;
using platform::Readiness;
using platform::ReadsAfter;
using platform::RoundTook;
using platform::WaitRound;
using platform::WaitStep;

constexpr long Never = -1;

enum class Clock { True, Frozen, Failing, FailsAt500, Backwards };
enum class Select { Waits, Fails, Interrupted, HangUp };

struct World {
    Clock clock = Clock::True;
    Select select = Select::Waits;
    long begunAt = Never;     // the first answer's first bytes arrive then
    long completeAt = Never;  // ... and its last
    long backgroundAt = Never;
    bool keptFull = false;
    std::vector<long> continuesAt{};  // SIGCONT, with or without a stop
    long answersAgainAfter = 50;      // each later query is answered this long after it, and after the one before
};

struct Outcome {
    WaitStep step;
    long endedAt;  // true milliseconds
    int rounds;
    int asked;
};

// The wait as the platform runs it, with the calls played by the world.
Outcome Simulate(const World& world) {
    long now = 0;
    const auto reading = [&]() -> std::optional<int64_t> {
        switch (world.clock) {
            case Clock::True: return 5000 + now;
            case Clock::Frozen: return 5000;
            case Clock::Failing: return std::nullopt;
            case Clock::FailsAt500: return now < 500 ? std::optional<int64_t>(5000 + now) : std::nullopt;
            case Clock::Backwards: return 5000 - now;
        }
        return std::nullopt;
    };
    const auto arrived = [](long at, long by) { return at != Never && at <= by; };
    struct Arrival {
        long begunAt, completeAt;
    };
    std::vector<Arrival> answers{{world.begunAt, world.completeAt}};  // one a query, in order
    const auto kind = [&](long by) {
        const Arrival& last = answers.back();
        if (arrived(last.completeAt, by)) return CursorAnswer::Complete;
        return arrived(last.begunAt, by) ? CursorAnswer::Begun : CursorAnswer::None;
    };
    const auto continues = [&](long by) {
        return std::count_if(world.continuesAt.begin(), world.continuesAt.end(), [&](long at) { return at <= by; });
    };
    long readUpTo = -1;  // what has been read: the bytes that arrived by then
    auto continuesAtQuery = continues(now);
    AnswerWait wait = platform::StartAnswerWait(reading());
    for (int round = 1;; ++round) {
        wait.clock.Read(reading());
        const int asked = static_cast<int>(answers.size());
        const WaitRound seen{kind(readUpTo), asked, continues(now) != continuesAtQuery,
                             !arrived(world.backgroundAt, now), world.keptFull};
        const WaitStep step = DecideRound(wait, seen);
        if (step == WaitStep::AskAgain) {
            continuesAtQuery = continues(now);
            const long previous = answers.back().completeAt;
            const long at = previous == Never ? Never : std::max(now + world.answersAgainAfter, previous);
            answers.push_back({at, at});
            continue;
        }
        // Wait as the outcome: the wait would not have ended.
        if (step != WaitStep::Wait || round > 10 * platform::MaxWaitRounds) return {step, now, round, asked};
        const long pause = wait.clock.NextPause(platform::ModeCheckMs);
        long next = Never;  // the next bytes to arrive
        for (const long at : {answers.back().begunAt, answers.back().completeAt}) {
            if (at != Never && !arrived(at, readUpTo) && (next == Never || at < next)) next = at;
        }
        long signal = Never;  // the next continue
        for (const long at : world.continuesAt) {
            if (at > now && (signal == Never || at < signal)) signal = at;
        }
        Readiness ready = Readiness::RanOut;
        switch (world.select) {
            case Select::Waits:
                if (signal != Never && signal <= now + pause && (next == Never || signal < next)) {
                    now = signal;
                    ready = Readiness::Interrupted;
                } else if (next != Never && next <= now + pause) {
                    now = std::max(now, next);
                    ready = Readiness::Ready;
                } else {
                    now += pause;
                }
                break;
            case Select::Fails: ready = Readiness::Unusable; break;
            case Select::Interrupted: ready = Readiness::Interrupted; break;
            case Select::HangUp: ready = Readiness::Ready; break;
        }
        bool gotBytes = false;
        if (ReadsAfter(ready)) {
            gotBytes = kind(now) != kind(readUpTo);
            readUpTo = now;
        }
        now += PauseAfter(ready, gotBytes);
        wait.clock.Spent(RoundTook(ready, pause, gotBytes));
    }
}

TEST(AnswerWait, EndsAsTheRulesSayWhateverTheClockAndSelectDo) {
    struct Case {
        const char* name;
        World world;
        WaitStep step;
        long earliest, latest;  // when the wait ends, in true milliseconds
        int asked = 1;          // queries sent by then
    };
    const Case cases[] = {
        {"answer at 300 ms", {.begunAt = 300, .completeAt = 300}, WaitStep::Found, 300, 300},
        {"no answer", {}, WaitStep::GiveUp, 1000, 1000},
        {"frozen clock", {.clock = Clock::Frozen}, WaitStep::GiveUp, 1000, 1000},
        {"failing clock", {.clock = Clock::Failing}, WaitStep::GiveUp, 1000, 1000},
        {"clock that fails half-way", {.clock = Clock::FailsAt500}, WaitStep::GiveUp, 1000, 1000},
        {"clock running backwards", {.clock = Clock::Backwards}, WaitStep::GiveUp, 1000, 1000},
        {"failing select", {.select = Select::Fails}, WaitStep::GiveUp, 1000, 1000},
        {"failing select and clock", {.clock = Clock::Failing, .select = Select::Fails}, WaitStep::GiveUp, 1000, 1000},
        {"failing select, answer at 300 ms", {.select = Select::Fails, .begunAt = 300, .completeAt = 300},
         WaitStep::Found, 300, 310},
        {"answer begun at 900 ms, ended at 1400", {.begunAt = 900, .completeAt = 1400}, WaitStep::Found, 1400, 1400},
        {"answer begun at 900 ms that never ends", {.begunAt = 900}, WaitStep::GiveUp, 2000, 2000},
        {"answer begun after the second", {.begunAt = 1100, .completeAt = 1200}, WaitStep::GiveUp, 1000, 1000},
        // A select that returns with bytes counts for nothing without a clock.
        {"frozen clock, answer begun at 900 ms that never ends", {.clock = Clock::Frozen, .begunAt = 900},
         WaitStep::GiveUp, 2000, 2000 + platform::ModeCheckMs},
        {"continued in the background at 200 ms", {.backgroundAt = 200}, WaitStep::GiveUp, 200, 220},
        {"in the background from the start", {.backgroundAt = 0}, WaitStep::GiveUp, 0, 0},
        {"no room for more input", {.keptFull = true}, WaitStep::GiveUp, 0, 0},
        {"a hang-up: readable, nothing read", {.select = Select::HangUp}, WaitStep::GiveUp, 1000, 1000},
        {"a hang-up with a frozen clock", {.clock = Clock::Frozen, .select = Select::HangUp}, WaitStep::GiveUp, 1000,
         1000},
        // No answer from before a continue is taken: the terminal is asked
        // again, and its answer to that is.
        {"a continue before the answer", {.begunAt = 300, .completeAt = 300, .continuesAt = {100}}, WaitStep::Found,
         300, 300, 2},
        {"a continue after the answer came, before it was taken",
         {.select = Select::Fails, .begunAt = 300, .completeAt = 300, .continuesAt = {300}}, WaitStep::Found, 350,
         360, 2},
        {"a continue, later queries unanswered", {.begunAt = 300, .completeAt = 300, .continuesAt = {100},
         .answersAgainAfter = 5000}, WaitStep::GiveUp, 1000, 1000, 2},
        // Asked often enough, it waits for the answers out, takes none and
        // gives up once the last has come, so that none reaches the shell.
        {"a storm of continues", {.begunAt = 300, .completeAt = 300, .continuesAt = {100, 110, 120, 130, 140}},
         WaitStep::GiveUp, 300, 300, platform::MaxQueries},
        {"a storm of continues, the later queries unanswered", {.begunAt = 300, .completeAt = 300,
         .continuesAt = {100, 110, 120, 130, 140}, .answersAgainAfter = 5000}, WaitStep::GiveUp, 1000, 1000,
         platform::MaxQueries},
        {"a continue after the second", {.begunAt = 1500, .continuesAt = {1000}}, WaitStep::GiveUp, 1000, 1000},
        {"a continue in the background", {.begunAt = 300, .completeAt = 300, .backgroundAt = 100,
         .continuesAt = {100}}, WaitStep::GiveUp, 100, 100},
    };
    for (const Case& c : cases) {
        const Outcome outcome = Simulate(c.world);
        EXPECT_EQ(outcome.step, c.step) << c.name;
        EXPECT_GE(outcome.endedAt, c.earliest) << c.name;
        EXPECT_LE(outcome.endedAt, c.latest) << c.name;
        EXPECT_EQ(outcome.asked, c.asked) << c.name;
    }
}

// Neither the clock nor select takes any time: the rounds alone end it.
TEST(AnswerWait, SignalsWithAFrozenClockCannotMakeItEndless) {
    const Outcome outcome = Simulate({.clock = Clock::Frozen, .select = Select::Interrupted});
    EXPECT_EQ(outcome.step, WaitStep::GiveUp);
    EXPECT_EQ(outcome.rounds, platform::MaxWaitRounds + 1);
}

}  // namespace wait

}  // namespace
