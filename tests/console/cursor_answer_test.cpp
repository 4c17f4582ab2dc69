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

// One row of the table: the bytes given to FindCursorAnswer and what must come back. Row and
// column count only for a Complete answer, start for a Begun one too, so the zeros in the other
// rows are fillers that the test does not compare.
struct FindCase {
    const char* name;
    // A literal is split after \x9b where a digit follows, because a hex escape takes in every hex
    // digit behind it.
    std::string input;
    // The search begins here, and bytes before it are keys even if they look like an answer.
    // Offsets in the result still count from the start of input: with from 6, the answer behind
    // "keys" starts at 10.
    std::size_t from;
    CursorAnswer::Kind kind;
    // Half-open: in "ls\x1b[3;45Rx" the ESC is at 2 and the R at 8, so start is 2 and end is 9.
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
        // A Begun answer has a start but no numbers yet; the end in its row is not compared.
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
        // How many queries went out. With 2 asked, a single whole answer belongs to the first
        // query, so the result is None; with 1 asked, the first of two answers is taken.
        int asked;
        CursorAnswer::Kind kind;
        // Compared for every kind here, so it must stay 0 unless the answer is Complete.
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

// A select set of 1024 holds descriptors 0 to 1023. Setting a bit outside it is undefined
// behaviour, so both edges and a negative descriptor are tried.
TEST(Select, TakesOnlyTheDescriptorsItsSetHolds) {
    const struct {
        int fd;
        bool fits;
    } cases[] = {{-1, false}, {0, true}, {1023, true}, {1024, false}, {5000, false}};
    for (const auto& c : cases) EXPECT_EQ(platform::FitsSelect(c.fd, 1024), c.fits) << c.fd;
}

}  // namespace
