// SPDX-License-Identifier: MIT
// The one layer that talks to the operating system and the terminal. The
// console above it thinks in grid cells; everything here is bytes, escape
// sequences, file descriptors and signals.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "console/cell.h"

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

// The terminal's size up to MaxColumns x MaxRows, else 80 x 25.
struct Grid {
    int rows = 25;
    int columns = 80;
};

// Finds the terminal drawn on (standard output, else the controlling
// terminal) and its grid. Gives toStandardOutput: true when the text goes to
// standard output, which is not that terminal. Shows nothing and changes
// nothing.
bool OpenTerminal();

// The grid as last read: by OpenTerminal, and again by AskCursorPosition,
// since the terminal may have been resized meanwhile.
Grid TerminalGrid();

// Asks the terminal where its cursor is, and waits for the answer; none
// when there is no terminal to ask or it did not answer in time. Keys typed
// meanwhile reach the terminal's input again, as they were.
std::optional<Cell> AskCursorPosition();

// Hides the cursor until EndDrawing and draws in the default colours; from
// here on a fatal signal restores the terminal before the process ends.
void BeginDrawing();
// Confines scrolling to every row but the bottom one. Moves the terminal's
// cursor.
void ConfineScrolling();
// All cells blank in default colours; the cursor at (1, 1).
void BlankScreen();
// Where the next PutText begins.
void PlaceCursor(int row, int column);
// Characters from the placed cursor on; the caller keeps them within one
// row, and places the cursor again for the next.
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
