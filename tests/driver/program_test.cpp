// SPDX-License-Identifier: MIT
#include "driver/program.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/console.h"
#include "console/console_testing.h"
#include "expected_output.h"
#include "fake_screen.h"

namespace {

using fake::Row;
using fake::TheScreen;
using expected::BadFormat;
using expected::BadMonth;
using expected::BadYear;
using expected::Banner;
using expected::December1993;
using expected::Lines;

// The screen a run starts on: filled with dots, 80 columns wide, the cursor
// at (row, column).
struct Start {
    // Tests name these fields with designated initializers, which must follow declaration order:
    // .rows before .row before .column. A reordering here breaks those calls.
    int rows = 25;
    int row = 10;
    int column = 1;
    // When set, the page or messages are read back as bytes from TheScreen().output. When clear,
    // tests look at the rows and cursor of the fake screen.
    bool toStandardOutput = false;
};

// Whole runs as main makes them, between OpenConsole and CloseConsole.
class RunProgramTest : public ::testing::Test {
protected:
    // Each call resets the fake screen before OpenConsole, so runs inside a loop don't see one
    // another's rows, cursor or output. The exit code is held until CloseConsole has run, so
    // assertions that follow see the screen as the program leaves it.
    static int Run(const std::string& argumentText, const Start& start = {}) {
        fake::ResetScreen(start.rows, 80, start.toStandardOutput, start.row, start.column);
        OpenConsole();
        const int exitCode = RunProgram(argumentText);
        CloseConsole();
        return exitCode;
    }
    // The whole run with standard output sent elsewhere: the bytes it gets.
    static std::string RunToOutput(const std::string& argumentText) {
        // An ASSERT_ macro returns from a void function and would not compile here, so a wrong
        // exit code is recorded and the output is still returned for the caller to compare.
        EXPECT_EQ(Run(argumentText, {.toStandardOutput = true}), 0);
        return TheScreen().output;
    }
};

// A day takes five columns, two for the number and three blanks, so a week is 35 wide and a month
// starting on Saturday is indented 6 x 5 = 30. The title is centred in those 35, rounding down:
// "May, 2021" has 9 characters and gets (35 - 9) / 2 = 13 blanks. A month that ends on a Saturday,
// such as January 1998, leaves an empty line before the banner.
TEST_F(RunProgramTest, DrawsTheWholePageByteForByte) {
    const std::pair<const char*, std::string> pages[] = {
        {"1 2000", Lines({"           January, 2000", "", "Su    M   Tu    W   Th    F   Sa",
                          std::string(30, ' ') + " 1   ", " 2    3    4    5    6    7    8   ",
                          " 9   10   11   12   13   14   15   ", "16   17   18   19   20   21   22   ",
                          "23   24   25   26   27   28   29   ", "30   31   ", Banner})},
        {"2 2000", Lines({"          February, 2000", "", "Su    M   Tu    W   Th    F   Sa",
                          "           1    2    3    4    5   ", " 6    7    8    9   10   11   12   ",
                          "13   14   15   16   17   18   19   ", "20   21   22   23   24   25   26   ",
                          "27   28   29   ", Banner})},
        {"2 2015", Lines({"          February, 2015", "", "Su    M   Tu    W   Th    F   Sa",
                          " 1    2    3    4    5    6    7   ", " 8    9   10   11   12   13   14   ",
                          "15   16   17   18   19   20   21   ", "22   23   24   25   26   27   28   ", "",
                          Banner})},
        {"1 1998", Lines({"           January, 1998", "", "Su    M   Tu    W   Th    F   Sa",
                          "                     1    2    3   ", " 4    5    6    7    8    9   10   ",
                          "11   12   13   14   15   16   17   ", "18   19   20   21   22   23   24   ",
                          "25   26   27   28   29   30   31   ", "", Banner})},
        {"12 1993", December1993},
        {"9 1999", Lines({"          September, 1999", "", "Su    M   Tu    W   Th    F   Sa",
                          std::string(15, ' ') + " 1    2    3    4   ", " 5    6    7    8    9   10   11   ",
                          "12   13   14   15   16   17   18   ", "19   20   21   22   23   24   25   ",
                          "26   27   28   29   30   ", Banner})},
        {"5 2021", Lines({"             May, 2021", "", "Su    M   Tu    W   Th    F   Sa",
                          std::string(30, ' ') + " 1   ", " 2    3    4    5    6    7    8   ",
                          " 9   10   11   12   13   14   15   ", "16   17   18   19   20   21   22   ",
                          "23   24   25   26   27   28   29   ", "30   31   ", Banner})},
    };
    for (const auto& [argumentText, page] : pages) EXPECT_EQ(RunToOutput(argumentText), page) << argumentText;
}

TEST_F(RunProgramTest, AnswersEachArgumentTextWithItsPageOrMessages) {
    // The rows pin the order of the checks. "32768 1500" is a format error, so the month must fit
    // 16 bits before the year's range matters; "13 1500" complains of the year, so the year is
    // judged before the month. "012" and "1.5" are refused as months although ParseNumber reads 12
    // and 1.5 from them. The text is a std::string with an explicit length of 10 in the NUL case,
    // since a plain literal would end at the NUL.
    const std::pair<std::string, std::string> cases[] = {
        {"", BadYear},              {"   ", BadYear},             {"12", BadYear},
        {"  12   1993", December1993}, {"12 19 93", December1993}, {"13 1500", BadYear},
        {"0 1993", BadMonth},       {"-1 1993", BadMonth},        {"13 1993", BadMonth},
        {"012 1993", BadMonth},     {"12 1898", BadYear},         {"1 3000", BadYear},
        {"32768 1993", BadFormat},  {"32768 1500", BadFormat},    {"1 32768", BadFormat},
        {"1 32767", BadYear},       {"12\t1993", BadFormat},      {".5 1993", BadMonth},
        {"1.5 1993", BadMonth},     {"12 1E3", BadYear},          {"12 &H7C9", December1993},
        {"12 1993\r junk", December1993}, {std::string("12 1993\0 x", 10), December1993},
        {"12 1993 <x", December1993}, {"1E309 1993", BadFormat},  {"12 1993%%", December1993},
        {"12 -1993", BadYear},      {"\t12 1993", BadMonth},      {"12 1E309", BadFormat},
    };
    for (const auto& [argumentText, output] : cases) EXPECT_EQ(RunToOutput(argumentText), output) << argumentText;
}

// 1899 and 2999 are the outermost years accepted; the table above has 1898 and 3000 refused. Each
// title line is 24 characters plus CR and LF, hence 26 bytes.
TEST_F(RunProgramTest, DrawsTheFirstAndLastMonthsAndRoundsToEven) {
    EXPECT_EQ(RunToOutput("1 1899").substr(0, 26), "           January, 1899\r\n");
    EXPECT_EQ(RunToOutput("12 2999").substr(0, 26), "          December, 2999\r\n");
    // .9 rounds to month 1, and the tie 1993.5 goes to the even 1994.
    EXPECT_EQ(RunToOutput(".9 1993").substr(0, 26), "           January, 1993\r\n");
    EXPECT_EQ(RunToOutput("12 1993.5").substr(0, 26), "          December, 1994\r\n");
}

// A '|' or '>' anywhere ends the run with exit code 0 and no message, even where the date is wrong
// too, as in "13 1500 |".
TEST_F(RunProgramTest, RefusesPipeAndRedirectionWithoutTouchingAnything) {
    for (const char* argumentText : {"12 1993 >X", "12|1993", "|", "  >", "13 1500 |", "x\x01|"}) {
        // Column 7 rather than the default 1, where other runs leave the cursor, so that a moved
        // cursor shows.
        EXPECT_EQ(Run(argumentText, {.column = 7}), 0);
        EXPECT_FALSE(CurrentConsole().active) << argumentText;
        EXPECT_EQ(TheScreen().queriesAsked, 0);
        EXPECT_EQ(TheScreen().cursorRow, 10);
        EXPECT_EQ(TheScreen().cursorColumn, 7);
        EXPECT_TRUE(TheScreen().cursorVisible);
        EXPECT_EQ(TheScreen().output, "");
    }
}

TEST_F(RunProgramTest, WritesMessagesFromTheCursorAndParksItOnTheBottomRow) {
    Run("13 1993");
    EXPECT_EQ(Row(9), std::string(80, '.'));
    // Rows count from 1. The two messages take rows 10 and 11, and the dots left in rows 9 and 12
    // show that nothing around them was cleared.
    EXPECT_EQ(Row(10).substr(0, 23), "Sorry Month is invalid.");
    EXPECT_EQ(Row(11).substr(0, 21), "Format is Month Year.");
    EXPECT_EQ(Row(12), std::string(80, '.'));
    EXPECT_EQ(TheScreen().cursorRow, 25);
    EXPECT_EQ(TheScreen().cursorColumn, 1);
    EXPECT_TRUE(TheScreen().cursorVisible);
}

// The run ends on row 25, or below its own text when that is further down.
TEST_F(RunProgramTest, EndsBelowItsOwnTextOnATallTerminal) {
    struct Case {
        int rows, startRow;
        const char* argumentText;
        int finalRow;
    };
    // The final row is the larger of 25 and the row below the text. From row 30 the messages fill
    // 30 and 31, so the cursor ends on 32; from row 12 they end on 13, so 25 wins.
    const Case cases[] = {
        {40, 40, "13 1993", 39},  // messages on rows 37 and 38 after the region scrolls
        {40, 30, "13 1993", 32},
        {40, 12, "13 1993", 25},
        {50, 50, "12 1993", 25},  // the page stands at the top
        {60, 60, "1 1500", 59},
        {24, 24, "13 1993", 24},  // fewer than 25 rows: the bottom row
    };
    for (const Case& c : cases) {
        Run(c.argumentText, {.rows = c.rows, .row = c.startRow});
        EXPECT_EQ(TheScreen().cursorRow, c.finalRow) << c.rows << "x80 from row " << c.startRow;
        EXPECT_EQ(TheScreen().cursorColumn, 1);
    }
    // Run again because the loop leaves the 24-row screen of its last case behind.
    Run("13 1993", {.rows = 40, .row = 40});
    EXPECT_EQ(Row(37).substr(0, 22), "Sorry Month is invalid");
    EXPECT_EQ(Row(38).substr(0, 20), "Format is Month Year");
    // Blanks instead of dots: the row below the messages was emptied by the scrolling.
    EXPECT_EQ(Row(39), std::string(80, ' '));
}

TEST_F(RunProgramTest, DrawsThePageFromTheTopOfAClearedScreen) {
    // Starting on the bottom row shows that the page's place does not depend on the cursor.
    Run("12 1993", {.row = 25});
    EXPECT_EQ(Row(1), "          December, 1993" + std::string(56, ' '));
    // December 1993 starts on a Wednesday and spans five weeks: title, empty line and weekday
    // names on rows 1 to 3, weeks on rows 4 to 8, banner on row 9.
    EXPECT_EQ(Row(8), "26   27   28   29   30   31   " + std::string(50, ' '));
    EXPECT_EQ(Row(9), Banner + std::string(48, ' '));
    // The dots must be gone below the page as well, so the whole screen was cleared and not just
    // the rows written.
    for (int row = 10; row <= 25; ++row) EXPECT_EQ(Row(row), std::string(80, ' ')) << row;
    EXPECT_EQ(TheScreen().cursorRow, 25);
    EXPECT_EQ(TheScreen().cursorColumn, 1);
}

TEST(ReadCommandTail, SkipsLeadingBlanksUpperCasesAndStopsAtCrOrNul) {
    // A leading tab stays, as only spaces count as blanks here, and the byte 0xE1 passes through
    // unchanged between upper-cased letters.
    const std::pair<std::string, std::string> cases[] = {
        {"  12 1993", "12 1993"}, {"\t12", "\t12"},     {"ab\xe1z", "AB\xe1Z"},
        {"12\r1993", "12"},       {std::string("1\0 2", 4), "1"}, {"", ""},
    };
    for (const auto& [text, tail] : cases) EXPECT_EQ(ReadCommandTail(text), tail);
}

TEST(SplitTail, SplitsAtTheFirstBlankAndDropsTheRestOfTheBlanks) {
    // Without a blank the year text is empty, which a whole run answers with the year message. A
    // tab does not split, so "12\t1993" stays one month text; ParseNumber skips the tab, reads
    // 121993 and the run reports a format error.
    const std::pair<std::string, SplitText> cases[] = {
        {"12 1993", {"12", "1993"}}, {"12 19 93", {"12", "1993"}}, {"12", {"12", ""}},
        {"", {"", ""}},              {"12\t1993", {"12\t1993", ""}}, {"1  2 ", {"1", "2"}},
    };
    for (const auto& [tail, split] : cases) {
        const SplitText got = SplitTail(tail);
        EXPECT_EQ(got.monthText, split.monthText) << tail;
        EXPECT_EQ(got.yearText, split.yearText) << tail;
    }
}

TEST_F(RunProgramTest, TakesAMegabyteOfAnyBytesInStride) {
    std::string every;
    for (int c = 1; c < 256; ++c) {
        // '|' and '>' would make the run refuse the text, and CR would end it early. NUL, which
        // also ends it, is left out by starting at 1.
        if (c != '|' && c != '>' && c != '\r') every += static_cast<char>(c);
    }
    std::string huge(1 << 20, '7');
    // ParseNumber stops after 255 characters, so the sevens give about 7.8E254: a valid double,
    // but far too large for 16 bits.
    EXPECT_EQ(RunToOutput(huge), BadFormat);
    EXPECT_EQ(RunToOutput("12 " + huge), BadFormat);
    // The blanks between month and year are all dropped, however many, leaving "1993".
    EXPECT_EQ(RunToOutput("12 " + std::string(1 << 20, ' ') + "1993"), December1993);
    // The space among these bytes splits the text, so the year text begins with '!' and has no
    // number at its start.
    EXPECT_EQ(RunToOutput(every + huge), BadYear);
    // A '|' as the very last byte still has to be found, so the search for it must cover the whole
    // text.
    huge.back() = '|';
    EXPECT_EQ(RunToOutput(huge), "");
}

}  // namespace
