// SPDX-License-Identifier: MIT
// The text console: a grid of W columns by H rows with a cursor, the bottom
// row kept out of the scrolling region, and a standard-output mode for when
// standard output is not the terminal.
//
// OpenConsole runs once before anything else and CloseConsole once at the end,
// on every path. In between, ClearScreen and MoveCursor act on the display (the
// terminal, when there is one) and WriteText/WriteLine write either to the
// display, wrapping and scrolling, or to standard output as bytes with CR LF
// line ends.
#pragma once

#include <cstdint>
#include <string_view>

struct ConsoleState {
    uint8_t row = 1;                 // 1..H
    uint8_t column = 1;              // 1..W+1; W+1 means the row is full
    uint8_t width = 80;              // W
    uint8_t height = 25;             // H
    bool toStandardOutput = false;   // text goes to standard output, not the display
    uint8_t outputColumn = 1;        // column count of standard output
    bool active = false;             // the display has been prepared for drawing
};

// The row the driver parks the cursor on at the end of every run. On a
// terminal with fewer rows it stands for the bottom row.
constexpr int16_t FinalRow = 25;

// Reads the display's size and decides where text goes. Changes nothing that
// is shown.
void OpenConsole();

// All H rows blank in default colours, cursor at row 1, column 1. Writes
// nothing to standard output.
void ClearScreen();

// Cursor to (row, column). Throws FormatError, changing nothing, unless row
// lies in 1..H and column in 1..W; a row from H to FinalRow counts as row H.
void MoveCursor(int16_t row, int16_t column);

// Makes the display ready as the first operation that touches it does
// (which may ask the terminal where its cursor is and wait for the answer),
// then gives the console's row.
int16_t ActivateAndGetRow();

// The text at the cursor, with a line end first when it does not fit the rest
// of the row. On the display a long text runs on into the next row.
void WriteText(std::string_view text);

// WriteText, then a line end.
void WriteLine(std::string_view text);

// Leaves the display as the run left it, with the cursor visible at the
// console's position; a run that never touched the display leaves it exactly
// as it was found.
void CloseConsole();

// After CloseConsole: a line on standard error for each thing that went
// wrong outside the run's own messages (output lost, a terminal that could
// not be restored). True when there was any, so the run must fail.
bool ReportConsoleFailures();

// "calpage: out of memory" on standard error, for a run that ran out.
void ReportOutOfMemory();
