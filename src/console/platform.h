// SPDX-License-Identifier: MIT
// The one layer that talks to the operating system and the terminal. The
// console above it thinks in grid cells; everything here is bytes, escape
// sequences, file descriptors and signals.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

// The grid both layers offer: at most this size, since the console keeps its
// position in 8-bit fields, and at least MinRows, since a scrolling region
// needs two rows above the bottom one.
constexpr int MaxColumns = 254;
constexpr int MaxRows = 255;
constexpr int MinRows = 3;

// The byte a display shows for c: only printable ASCII reaches it, since other
// bytes could be taken as controls.
constexpr char ShownByte(char c) { return c < 32 || c > 126 ? '?' : c; }

struct Terminal {
    bool outputIsDisplay = false;  // standard output is the terminal drawn on
    int columns = 80;              // the grid: the terminal's size up to 254 x 255, else 80 x 25
    int rows = 25;
};

// Finds the terminal (standard output, else the controlling terminal) and its
// size. Shows nothing and changes nothing.
Terminal OpenTerminal();

// The terminal's cursor position, 1-based, from its answer to the cursor
// query; rows and columns become the grid as it is then, since the terminal
// may have been resized since OpenTerminal. False, with row and column
// unchanged, when there is no terminal or it did not answer in time. Keys
// typed meanwhile reach the terminal's input again, as they were.
bool ReadCursorPosition(int& row, int& column, int& rows, int& columns);

// Hides the cursor until EndDrawing and draws in the default colours; from
// here on a fatal signal restores the terminal before the process ends.
void BeginDrawing();
// Confines scrolling to rows 1..scrollBottom. Moves the terminal's cursor.
void ConfineScrolling(int scrollBottom);
// All cells blank in default colours; the cursor at (1, 1).
void BlankScreen();
// Where the next PutText lands.
void PlaceCursor(int row, int column);
// Characters from the placed cursor on; the caller keeps them within one row.
void PutText(std::string_view text);
// Scrolls the region up by one line; the cursor ends at its bottom, column 1.
void ScrollRegionUp();
// Full scrolling region again, the cursor visible at (row, column).
void EndDrawing(int row, int column);

// Bytes for standard output.
void WriteOutput(std::string_view bytes);

// Writes out everything still buffered, then gives back every terminal mode
// and every key read from it.
void CloseTerminal();

// After CloseTerminal: one line on standard error for each thing that went
// wrong outside the run's own messages ("calpage: write error: ..." for output
// that was lost, "calpage: cannot restore the terminal: ..."). True when
// there was any, so the run must fail. A reader that left early is no failure.
bool ReportFailures();

// "calpage: out of memory" on standard error; for a run that ran out.
void ReportOutOfMemory();

}  // namespace platform
