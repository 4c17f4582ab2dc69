// SPDX-License-Identifier: MIT
#include "console/console.h"
#include "console/console_testing.h"

#include <algorithm>
#include <optional>

#include "console/platform.h"
#include "format_error.h"

namespace {

constexpr std::size_t NeverFits = 256;  // a text this long never fits a row

ConsoleState console;

int Width() { return console.width; }
int Height() { return console.height; }

void TakeGrid(platform::Grid grid) {
    console.width = static_cast<uint8_t>(grid.columns);
    console.height = static_cast<uint8_t>(std::max(grid.rows, platform::MinRows));
}

// The terminal's cursor becomes the console's, with the same rule for the
// bottom row as everywhere: text never starts on row H, it starts one row up
// after the region has scrolled. A terminal that does not answer is taken to
// have its cursor where a shell prompt usually is: row H, column 1. True when
// the region is to scroll once for that.
bool TakeOverCursor() {
    const std::optional<platform::Cell> cursor = platform::AskCursorPosition();
    TakeGrid(platform::TerminalGrid());
    const int row = std::clamp(cursor ? cursor->row : Height(), 1, Height());
    const int column = std::clamp(cursor ? cursor->column : 1, 1, Width());
    const bool onBottomRow = row == Height();
    console.row = static_cast<uint8_t>(onBottomRow ? Height() - 1 : row);
    console.column = static_cast<uint8_t>(column);
    return onBottomRow;
}

// The display is prepared at the first operation that touches it, by one of
// these two. Text and moves start from the terminal's cursor, asked for before
// the region is set, since setting it moves the cursor.
void ActivateForDrawing() {
    if (console.active) return;
    console.active = true;
    platform::BeginDrawing();
    const bool scrollFirst = TakeOverCursor();
    platform::ConfineScrolling();
    if (scrollFirst) platform::ScrollRegionUp();
    platform::PlaceCursor(console.row, console.column);
}

// A run that begins by clearing the screen has no use for the old cursor
// position, so the terminal is not asked for it.
void ActivateForClearing() {
    if (console.active) return;
    console.active = true;
    platform::BeginDrawing();
    platform::ConfineScrolling();
    platform::PlaceCursor(console.row, console.column);
}

void NewLine() {
    console.column = 1;
    if (console.row == Height()) console.row = static_cast<uint8_t>(Height() - 1);
    if (console.row == Height() - 1) {
        platform::ScrollRegionUp();
    } else {
        ++console.row;
        platform::PlaceCursor(console.row, 1);
    }
}

void LineEnd() {
    if (console.toStandardOutput) {
        platform::WriteOutput("\r\n");
        console.outputColumn = 1;
        return;
    }
    ActivateForDrawing();
    NewLine();
}

void PutOnDisplay(std::string_view text) {
    while (!text.empty()) {
        if (console.column == Width() + 1) NewLine();
        const auto room = static_cast<std::size_t>(Width() + 1 - console.column);
        const std::string_view run = text.substr(0, room);
        platform::PlaceCursor(console.row, console.column);
        platform::PutText(run);
        console.column = static_cast<uint8_t>(console.column + run.size());
        text.remove_prefix(run.size());
    }
}

void PutOnOutput(std::string_view text) {
    // Saturates: every column past W + 1 behaves the same in the fit rule.
    console.outputColumn = static_cast<uint8_t>(std::min<std::size_t>(console.outputColumn + text.size(), 255));
    if (!text.empty()) platform::WriteOutput(text);  // the page's line ends write empty texts
}

// The text fits when it is shorter than NeverFits and no longer than the cells
// from column p to the end of the row (none when p - 1 is past W).
bool Fits(std::size_t length, int p) {
    const int room = Width() - p + 1;
    return length < NeverFits && room >= 0 && length <= static_cast<std::size_t>(room);
}

// WriteText on standard output and on the display: the fit rule at the
// column of each, then the text.
void WriteOnOutput(std::string_view text) {
    if (!Fits(text.size(), console.outputColumn) && console.outputColumn > 1) LineEnd();
    PutOnOutput(text);
}

// Out of line, so that the standard-output path, which never calls it, does
// not save its registers on every text.
[[gnu::noinline]] void WriteOnDisplay(std::string_view text) {
    // The fit rule needs the display's real cursor. An empty text always fits
    // there, so it does not make the console active.
    if (!text.empty()) ActivateForDrawing();
    if (!Fits(text.size(), console.column) && console.column > 1) LineEnd();
    PutOnDisplay(text);
}

}  // namespace

void OpenConsole() {
    console = ConsoleState{};
    console.toStandardOutput = platform::OpenTerminal();
    TakeGrid(platform::TerminalGrid());
}

void ClearScreen() {
    ActivateForClearing();
    platform::BlankScreen();
    console.row = 1;
    console.column = 1;
}

void MoveCursor(int16_t row, int16_t column) {
    const int lastRow = std::max<int>(Height(), FinalRow);
    if (row < 1 || row > lastRow || column < 1 || column > Width()) throw FormatError{};
    ActivateForDrawing();
    console.row = static_cast<uint8_t>(std::min<int>(row, Height()));
    console.column = static_cast<uint8_t>(column);
    platform::PlaceCursor(console.row, console.column);
}

int16_t ActivateAndGetRow() {
    ActivateForDrawing();
    return console.row;
}

void WriteText(std::string_view text) {
    if (console.toStandardOutput) {
        WriteOnOutput(text);
    } else {
        WriteOnDisplay(text);
    }
}

void WriteLine(std::string_view text) {
    WriteText(text);
    LineEnd();
}

void CloseConsole() {
    if (console.active) platform::EndDrawing(console.row, std::min<int>(console.column, Width()));
    platform::CloseTerminal();
}

bool ReportConsoleFailures() { return platform::ReportFailures(); }

void ReportOutOfMemory() { platform::ReportOutOfMemory(); }

const ConsoleState& CurrentConsole() { return console; }
