// SPDX-License-Identifier: MIT
#include "fake_screen.h"

#include "console/platform_testing.h"

#include "console/platform.h"

namespace fake {
namespace {
// Stands in for the terminal by applying each platform call to one shared in-memory screen, which
// tests then inspect. ResetScreen must run first, because the grid starts with no rows and the
// drawing calls index it unchecked. Rows and columns count from 1, so each access to the cells
// subtracts 1.
Screen screen;
}

void ResetScreen(int rows, int columns, bool toStandardOutput, int row, int column, char fill) {
    // Also clears the output, counters and flags of the previous test, so settings such as
    // answersQuery must be changed after this call.
    screen = Screen{};
    screen.rows = rows;
    screen.columns = columns;
    screen.cells.assign(static_cast<std::size_t>(rows), std::string(static_cast<std::size_t>(columns), fill));
    screen.regionBottom = rows;
    screen.toStandardOutput = toStandardOutput;
    screen.cursorRow = row;
    screen.cursorColumn = column;
}

Screen& TheScreen() { return screen; }
const std::string& Row(int row) { return screen.cells.at(static_cast<std::size_t>(row - 1)); }

}  // namespace fake

namespace platform {

using fake::screen;

bool OpenTerminal() { return screen.toStandardOutput; }

Grid TerminalGrid() { return {screen.rows, screen.columns}; }

std::optional<Cell> AskCursorPosition() {
    ++screen.queriesAsked;
    if (!screen.answersQuery) return std::nullopt;
    return Cell{screen.cursorRow, screen.cursorColumn};
}

void BeginDrawing() { screen.cursorVisible = false; }

void ConfineScrolling() {
    // Keeps the last row out of scrolling: with 25 rows the region ends at row 24.
    screen.regionBottom = screen.rows - 1;
    screen.cursorRow = screen.cursorColumn = 1;
}

void BlankScreen() {
    for (std::string& row : screen.cells) row.assign(row.size(), ' ');
    screen.cursorRow = screen.cursorColumn = 1;
}

void PlaceCursor(int row, int column) {
    screen.cursorRow = row;
    screen.cursorColumn = column;
}

void PutText(std::string_view text) {
    for (const char c : text) {
        // Filling the last column is allowed: at 80 columns the cursor then rests at 81, and only
        // a further character sets the flag and drops the remaining text.
        if (screen.cursorColumn > screen.columns) {
            screen.putOutsideRow = true;
            return;
        }
        screen.cells[static_cast<std::size_t>(screen.cursorRow - 1)][static_cast<std::size_t>(screen.cursorColumn - 1)] = c;
        ++screen.cursorColumn;
    }
}

void ScrollRegionUp() {
    // With regionBottom 24, rows 2 to 24 move up to 1 to 23, row 24 is blanked and row 25 stays.
    for (int row = 1; row < screen.regionBottom; ++row) {
        screen.cells[static_cast<std::size_t>(row - 1)] = screen.cells[static_cast<std::size_t>(row)];
    }
    screen.cells[static_cast<std::size_t>(screen.regionBottom - 1)].assign(static_cast<std::size_t>(screen.columns), ' ');
    screen.cursorRow = screen.regionBottom;
    screen.cursorColumn = 1;
}

void EndDrawing(int row, int column) {
    screen.regionBottom = screen.rows;
    screen.cursorRow = row;
    screen.cursorColumn = column;
    screen.cursorVisible = true;
}

void WriteOutput(std::string_view bytes) { screen.output.append(bytes); }
void FlushTerminal() {}
void CloseTerminal() { screen.closed = true; }
bool ReportFailures() { return false; }
void ReportOutOfMemory() {}

}  // namespace platform
