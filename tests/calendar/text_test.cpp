// SPDX-License-Identifier: MIT
#include "calendar/text.h"

#include <gtest/gtest.h>

#include <string>

#include "format_error.h"

namespace {

// Checks the text helpers with tables of inputs and exact results, where every blank counts. The
// edge cases lie at the limits of int16_t, at empty texts and on both sides of the length limit. A
// count or length out of range must throw FormatError, not give a shortened text.
TEST(RightTrim, DropsOnlyTrailingBlanks) {
    const std::pair<std::string, std::string> cases[] = {
        {"September", "September"}, {"May      ", "May"}, {"         ", ""},
        {"", ""},                   {"May\t", "May\t"},   {" a b  ", " a b"},
        {std::string("x\0 ", 3), std::string("x\0", 2)},
    };
    for (const auto& [text, trimmed] : cases) EXPECT_EQ(RightTrim(text), trimmed) << '"' << text << '"';
}

TEST(Blanks, GivesCountBlanksAndRefusesNegativeCounts) {
    EXPECT_EQ(Blanks(0), "");
    EXPECT_EQ(Blanks(13), std::string(13, ' '));
    EXPECT_EQ(Blanks(32767).size(), 32767u);
    EXPECT_THROW(Blanks(-1), FormatError);
    EXPECT_THROW(Blanks(-32768), FormatError);
}

TEST(SignedNumberText, PutsASignPositionBeforeTheDigits) {
    const std::pair<int16_t, std::string> cases[] = {
        {1993, " 1993"}, {0, " 0"}, {-5, "-5"}, {32767, " 32767"}, {-32768, "-32768"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(SignedNumberText(value).View(), text) << value;
}

// The number is set in two positions and followed by three blanks. One that needs more is written
// in full behind a percent sign: -9 still fits, while -10 takes three characters and becomes "%-10
// ".
TEST(DayCellText, RightAlignsInTwoPositionsOrMarksTheOverflow) {
    const std::pair<int16_t, std::string> cases[] = {
        {1, " 1   "},     {7, " 7   "},     {9, " 9   "},           {10, "10   "},
        {31, "31   "},    {0, " 0   "},     {99, "99   "},          {100, "%100   "},
        {32767, "%32767   "}, {-1, "-1   "}, {-9, "-9   "},         {-10, "%-10   "},
        {-32768, "%-32768   "},
    };
    for (const auto& [day, cell] : cases) EXPECT_EQ(DayCellText(day).View(), cell) << day;
}

TEST(JoinText, JoinsUpToTheLengthLimit) {
    // The blank before the year is the sign position of SignedNumberText, so the comma is joined
    // without one.
    EXPECT_EQ(JoinText(JoinText(RightTrim("December "), ","), SignedNumberText(1993).View()), "December, 1993");
    EXPECT_EQ(JoinText("", ""), "");
    const std::string half(16384, 'x');
    // 16384 + 16383 gives exactly the limit of 32767 characters; the next line goes one over it.
    EXPECT_EQ(JoinText(half, std::string(16383, 'y')).size(), MaxTextLength);
    EXPECT_THROW(JoinText(half, half), FormatError);
}

}  // namespace
