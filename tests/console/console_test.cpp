// SPDX-License-Identifier: MIT
#include "console/console.h"
#include "console/console_testing.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "fake_screen.h"
#include "format_error.h"

namespace {

using fake::Row;
using fake::TheScreen;

// Drives the console against a simulated screen and compares both the console's own record of the
// cursor and what the screen holds. A test resets the screen, opens the console, writes or moves,
// then looks at the rows. Dots mark cells nobody has touched, so a blank shows that a cell was
// cleared or scrolled in. Rows and columns count from 1, and column 81 stands for a row that is
// full but not yet left.
const std::string Dots(80, '.');
const std::string BlankRow(80, ' ');

// The terminal is filled with dots and its cursor stands at (row, column)
// when the console opens.
class ConsoleTest : public ::testing::Test {
protected:
    // The screen must be reset before OpenConsole. ResetScreen takes the size first and the cursor
    // last, the reverse of the order here.
    static void Open(int row, int column, int rows = 25, int columns = 80, bool toStandardOutput = false) {
        fake::ResetScreen(rows, columns, toStandardOutput, row, column);
        OpenConsole();
    }
    static void ExpectCursor(int row, int column) {
        EXPECT_EQ(CurrentConsole().row, row);
        EXPECT_EQ(CurrentConsole().column, column);
    }
    // The text may hold at most 80 characters, because the subtraction is unsigned. A dot fill
    // describes a row that was partly overwritten, a blank fill one that scrolling had emptied
    // first.
    static std::string Padded(const std::string& text, char fill = ' ') {
        return text + std::string(80 - text.size(), fill);
    }
};

TEST_F(ConsoleTest, ClearScreenBlanksEveryRowAndHomesTheCursor) {
    Open(7, 30);
    WriteText("some text");
    ClearScreen();
    for (int row = 1; row <= 25; ++row) EXPECT_EQ(Row(row), BlankRow) << row;
    ExpectCursor(1, 1);
    EXPECT_EQ(TheScreen().cursorRow, 1);
    EXPECT_EQ(TheScreen().cursorColumn, 1);
}

// After a clear the cursor is known to be at (1, 1), so its old position is not needed.
TEST_F(ConsoleTest, RunThatBeginsByClearingDoesNotAskForTheCursor) {
    Open(7, 30);
    ClearScreen();
    EXPECT_EQ(TheScreen().queriesAsked, 0);
}

// WriteLine("HELLO") on a screen of dots with the cursor at (row, 1), moved
// to moveTo first when that is not 0.
struct HelloCase {
    const char* name;
    int rows;
    int row;
    int moveTo;
    int movedTo;  // the console's row after the move
    std::vector<std::pair<int, std::string>> screen;  // rows and what they hold afterwards
    int endRow;   // the cursor afterwards, in column 1
};

// Lines scroll only in the region above the bottom row. From row 24 of 25, HELLO moves up to row
// 23 and row 24 becomes blank, while row 25 keeps its dots. A line end on the bottom row also
// scrolls the region, and the cursor goes on in the region's last row.
TEST_F(ConsoleTest, LineEndMovesDownOrScrollsTheRegionButNeverTheBottomRow) {
    const HelloCase cases[] = {
        {"inside the region", 25, 12, 0, 0, {{12, Padded("HELLO", '.')}, {11, Dots}}, 13},
        {"on the region's last row", 25, 24, 0, 0,
         {{23, Padded("HELLO", '.')}, {24, BlankRow}, {25, Dots}}, 24},
        {"on the bottom row, which stays", 25, 5, 25, 25, {{25, Padded("HELLO", '.')}, {24, BlankRow}}, 24},
        {"rows below a short terminal's bottom count as its bottom row", 24, 5, 25, 24,
         {{24, Padded("HELLO", '.')}}, 23},
    };
    for (const HelloCase& c : cases) {
        SCOPED_TRACE(c.name);
        Open(c.row, 1, c.rows);
        if (c.moveTo != 0) {
            MoveCursor(static_cast<int16_t>(c.moveTo), 1);
            ExpectCursor(c.movedTo, 1);
        }
        WriteLine("HELLO");
        for (const auto& [row, text] : c.screen) EXPECT_EQ(Row(row), text) << "row " << row;
        ExpectCursor(c.endRow, 1);
    }
}

TEST_F(ConsoleTest, CursorStartingOnTheBottomRowScrollsOnceBeforeTheFirstText) {
    Open(25, 1);
    // The cells count from 0, so these two are rows 1 and 2. The scroll drops TOP and brings
    // SECOND to row 1.
    TheScreen().cells[0] = Padded("TOP", '.');
    TheScreen().cells[1] = Padded("SECOND", '.');
    WriteText("FIRST");
    EXPECT_EQ(Row(1), Padded("SECOND", '.'));
    EXPECT_EQ(Row(24), Padded("FIRST"));
    EXPECT_EQ(Row(25), Dots);
    ExpectCursor(24, 6);
}

TEST_F(ConsoleTest, TerminalThatDoesNotAnswerIsTakenToBeOnTheBottomRow) {
    fake::ResetScreen(25, 80, false, 10, 10);
    // Set after the reset and before the console opens, which is why Open is not used here. The
    // true cursor at (10, 10) must have no effect.
    TheScreen().answersQuery = false;
    OpenConsole();
    TheScreen().cells[23] = Padded("ROW 24", '.');
    WriteText("X");
    EXPECT_EQ(Row(23), Padded("ROW 24", '.'));  // the region scrolled once
    EXPECT_EQ(Row(24), Padded("X"));
    ExpectCursor(24, 2);
}

struct WrapCase {
    const char* name;
    int row, column;       // where the text starts
    int length;            // a text of this many letters A
    int endRow, endColumn; // the cursor afterwards
    int firstRow, firstColumn;  // where the first letter landed
};

// A text too long for the rest of its row first gets a line end, unless it already starts in
// column 1, and then wraps every 80 letters. From (3, 50), 100 letters start at (4, 1), fill row 4
// and put 20 on row 5, so the cursor ends at column 21.
TEST_F(ConsoleTest, TextThatDoesNotFitStartsOnANewLineAndWraps) {
    const WrapCase cases[] = {
        {"five letters from column 78", 3, 78, 5, 4, 6, 4, 1},
        {"80 letters from column 1", 3, 1, 80, 3, 81, 3, 1},
        {"81 letters from column 1", 3, 1, 81, 4, 2, 3, 1},
        {"100 letters from column 50", 3, 50, 100, 5, 21, 4, 1},
        {"300 letters never fit", 3, 2, 300, 7, 61, 4, 1},
        {"just fits at column 79", 3, 79, 2, 3, 81, 3, 79},
    };
    for (const WrapCase& c : cases) {
        SCOPED_TRACE(c.name);
        Open(c.row, c.column);
        WriteText(std::string(static_cast<std::size_t>(c.length), 'A'));
        ExpectCursor(c.endRow, c.endColumn);
        EXPECT_EQ(Row(c.firstRow)[static_cast<std::size_t>(c.firstColumn - 1)], 'A');
        if (c.firstColumn > 1) {
            // The cell to the left is still a dot, so the text did not start any earlier.
            EXPECT_EQ(Row(c.firstRow)[static_cast<std::size_t>(c.firstColumn - 2)], '.');
        }
        EXPECT_FALSE(TheScreen().putOutsideRow);
    }
}

TEST_F(ConsoleTest, FullRowTakesTheNextCharacterOnANewLine) {
    Open(3, 79);
    WriteText("AB");
    ExpectCursor(3, 81);
    WriteText("Z");
    EXPECT_EQ(Row(3).substr(78), "AB");
    EXPECT_EQ(Row(4)[0], 'Z');
    ExpectCursor(4, 2);
}

// Filling column 80 leaves the cursor at column 81 of the same row, and the line end then makes
// the one move down. Moving down as soon as the row was full would leave an empty row after each
// full line.
TEST_F(ConsoleTest, LineEndAfterAFullRowMovesDownOnlyOnce) {
    Open(3, 1);
    WriteLine(std::string(80, 'A'));
    ExpectCursor(4, 1);
    WriteText(std::string(80, 'B'));
    WriteLine("");
    ExpectCursor(5, 1);
}

TEST_F(ConsoleTest, MoveCursorRefusesPositionsOffTheGridAndChangesNothing) {
    Open(9, 9);
    MoveCursor(25, 1);
    ExpectCursor(25, 1);
    MoveCursor(24, 80);
    ExpectCursor(24, 80);
    // Column 81 is refused here although the cursor can stand there after a full row: writing
    // reaches it, a move may not.
    const std::pair<int16_t, int16_t> refused[] = {{26, 1}, {25, 81}, {0, 1}, {1, 0}, {-1, -1}, {32767, 1}};
    for (const auto& [row, column] : refused) {
        EXPECT_THROW(MoveCursor(row, column), FormatError) << row << ',' << column;
        ExpectCursor(24, 80);
    }
}

// Row 25 is accepted on 24 rows and lands on row 24, so callers can use the same final row on a
// short terminal. Row 26 is refused, not cut down in the same way.
TEST_F(ConsoleTest, ShortTerminalTakesTheFinalRowButRefusesRowsBelowIt) {
    Open(5, 1, 24);
    MoveCursor(25, 1);
    EXPECT_THROW(MoveCursor(26, 1), FormatError);
    ExpectCursor(24, 1);
}

TEST_F(ConsoleTest, StandardOutputGetsBytesWithCrLfAndTheDisplayOnlyClearsAndMoves) {
    Open(9, 9, 25, 80, true);
    WriteLine("Hi");
    EXPECT_EQ(TheScreen().output, "Hi\r\n");
    EXPECT_EQ(CurrentConsole().outputColumn, 1);
    WriteText("there");
    EXPECT_EQ(TheScreen().output, "Hi\r\nthere");
    EXPECT_EQ(CurrentConsole().outputColumn, 6);
    // Text sent to standard output must not start up the display, whose rows therefore keep their
    // dots. Clearing and moving still act on the display and add no bytes to the output.
    EXPECT_FALSE(CurrentConsole().active);
    for (int row = 1; row <= 25; ++row) EXPECT_EQ(Row(row), Dots);

    ClearScreen();
    EXPECT_EQ(Row(1), BlankRow);
    EXPECT_EQ(TheScreen().output, "Hi\r\nthere");
    MoveCursor(25, 1);
    CloseConsole();
    EXPECT_EQ(TheScreen().cursorRow, 25);
    EXPECT_EQ(TheScreen().output, "Hi\r\nthere");
}

// The column carries over between calls. After 78 letters the next column is 79, and "bcd" would
// need 79 to 81, so a line end comes first. The 300 letters get one line end before them and none
// inside.
TEST_F(ConsoleTest, StandardOutputFitsTextsToTheGridWidthWithoutWrapping) {
    Open(1, 1, 25, 80, true);
    WriteText(std::string(78, 'a'));
    WriteText("bcd");                 // does not fit: a line end first
    WriteText(std::string(300, 'e')); // never fits: a line end first, then all of it
    WriteText("");                    // past the width even the empty text starts a line
    EXPECT_EQ(TheScreen().output,
              std::string(78, 'a') + "\r\nbcd\r\n" + std::string(300, 'e') + "\r\n");
}

// An empty text at a column within the width must not count as a first write. The cursor is
// neither asked for, hidden nor moved, yet closing still has to close the terminal.
TEST_F(ConsoleTest, UntouchedDisplayIsLeftExactlyAsFound) {
    Open(9, 9);
    WriteText("");
    CloseConsole();
    EXPECT_FALSE(CurrentConsole().active);
    EXPECT_TRUE(TheScreen().cursorVisible);
    EXPECT_EQ(TheScreen().cursorRow, 9);
    EXPECT_EQ(TheScreen().cursorColumn, 9);
    EXPECT_EQ(TheScreen().queriesAsked, 0);
    EXPECT_EQ(Row(9), Dots);
    EXPECT_TRUE(TheScreen().closed);
}

TEST_F(ConsoleTest, CloseShowsTheCursorAtTheFinalPositionAndKeepsTheText) {
    Open(9, 1);
    WriteLine("KEEP");
    EXPECT_FALSE(TheScreen().cursorVisible);
    MoveCursor(25, 1);
    CloseConsole();
    EXPECT_TRUE(TheScreen().cursorVisible);
    EXPECT_EQ(TheScreen().cursorRow, 25);
    EXPECT_EQ(TheScreen().cursorColumn, 1);
    // The region must span all 25 rows again, or the bottom row would stay out of the scrolling
    // after the run.
    EXPECT_EQ(TheScreen().regionBottom, 25);
    EXPECT_EQ(Row(9), Padded("KEEP", '.'));
}

}  // namespace
