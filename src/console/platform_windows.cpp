// SPDX-License-Identifier: MIT
// The console and the process, on Windows.
//
// The Windows console is a grid of cells with attributes and a cursor whose
// shape can be read and set, so the display is drawn through the screen
// buffer's own calls, not escape sequences:
//   GetConsoleScreenBufferInfo    the visible window (the grid) and the cursor
//   Get/SetConsoleCursorInfo      the cursor's size and visibility
//   SetConsoleCursorPosition      the cursor
//   WriteConsoleOutputCharacterA  characters into cells, then
//   FillConsoleOutputAttribute    attribute 07h, light grey on black, on them
//   FillConsoleOutputCharacterA   blanks
//   ScrollConsoleScreenBuffer     the scrolling region up by one line
// Rows and columns are counted from the window's top-left cell, whatever the
// scrollback above it. Standard output is the console when GetConsoleMode
// accepts it; otherwise it gets bytes through WriteFile, untranslated, and the
// display is the console (CONOUT$), if the process has one.

#include "console/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <string>

namespace platform {
namespace {

constexpr WORD PlainAttribute = 0x07;
constexpr std::size_t FlushThreshold = 1 << 16;

struct Console {
    HANDLE display = INVALID_HANDLE_VALUE;  // the screen buffer drawn on; invalid when there is none
    bool displayOpened = false;             // CONOUT$, opened here and closed at the end
    SMALL_RECT window{};                    // the visible window at open; the grid is its top-left part
    int gridRows = 25;
    int gridColumns = 80;
    int atRow = 0, atColumn = 0;            // where the display's cursor is; 0 = not known
    int wantRow = 1, wantColumn = 1;        // where the next character is to go
    int regionBottom = 25;

    HANDLE output = INVALID_HANDLE_VALUE;   // standard output; bytes go here when it is not the display
    std::string pending;                    // its bytes not yet written
    DWORD outputError = ERROR_SUCCESS;
    bool readerLeft = false;

    bool handlerArmed = false;

    // The control handler runs on a thread of its own; it reads these, and
    // display, window and gridRows, all set before drawingBegun.
    CONSOLE_CURSOR_INFO startCursorShape{25, TRUE};  // visible, with the size found at open
    volatile LONG drawingBegun = 0;
};

Console console;

bool HasDisplay() { return console.display != INVALID_HANDLE_VALUE; }

COORD Cell(int row, int column) {
    return {static_cast<SHORT>(console.window.Left + column - 1), static_cast<SHORT>(console.window.Top + row - 1)};
}

int WindowWidth() { return console.window.Right - console.window.Left + 1; }

// A pipe whose reader has gone: being closed, closed, or (as Wine reports a
// Unix pipe without a reader) with no process at its other end.
bool ReaderLeft(DWORD error) {
    return error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED;
}

void WriteAll() {
    const char* data = console.pending.data();
    std::size_t left = console.pending.size();
    while (left > 0 && !console.readerLeft) {
        DWORD written = 0;
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(left, FlushThreshold));
        if (WriteFile(console.output, data, chunk, &written, nullptr) && written > 0) {
            data += written;
            left -= written;
            continue;
        }
        const DWORD error = GetLastError();
        if (ReaderLeft(error)) {
            console.readerLeft = true;
        } else if (console.outputError == ERROR_SUCCESS) {
            console.outputError = error == ERROR_SUCCESS ? ERROR_WRITE_FAULT : error;
        }
        break;
    }
    console.pending.clear();
}

void MoveDisplayCursor(int row, int column) {
    if (console.atRow == row && console.atColumn == column) return;
    SetConsoleCursorPosition(console.display, Cell(row, column));
    console.atRow = row;
    console.atColumn = column;
}

// Runs on a thread of its own, while the run may go on drawing; only reads
// what was set before drawingBegun. Returning FALSE leaves the event to the
// next handler, by default the one that ends the process.
BOOL WINAPI RestoreOnControl(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
        if (InterlockedCompareExchange(&console.drawingBegun, 0, 1) == 1) {
            SetConsoleCursorPosition(console.display, Cell(console.gridRows, 1));
            SetConsoleCursorInfo(console.display, &console.startCursorShape);
        }
    }
    return FALSE;
}

void ArmControlRestore() {
    if (console.handlerArmed) return;
    console.handlerArmed = SetConsoleCtrlHandler(RestoreOnControl, TRUE) != 0;
}

// The console of the process, for drawing when standard output goes
// elsewhere; invalid when there is none.
HANDLE OpenConsoleOutput() {
    return CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
}

void DropDisplay() {
    if (console.displayOpened) CloseHandle(console.display);
    console.display = INVALID_HANDLE_VALUE;
    console.displayOpened = false;
}

// The grid is the visible window, up to MaxColumns x MaxRows, and the
// cursor's shape is the one to give back at the end.
bool ReadDisplay() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(console.display, &info)) return false;
    console.window = info.srWindow;
    console.gridColumns = std::min(WindowWidth(), MaxColumns);
    console.gridRows = std::min(info.srWindow.Bottom - info.srWindow.Top + 1, MaxRows);
    // A size the console would refuse to take back becomes its usual one.
    CONSOLE_CURSOR_INFO shape{};
    if (GetConsoleCursorInfo(console.display, &shape) && shape.dwSize >= 1 && shape.dwSize <= 100) {
        console.startCursorShape.dwSize = shape.dwSize;
    }
    return console.gridRows >= MinRows && console.gridColumns >= 1;
}

// Blanks, attribute 07h, from (row, column) over count cells of that row.
void BlankCells(int row, int column, int count) {
    DWORD done = 0;
    FillConsoleOutputCharacterA(console.display, ' ', static_cast<DWORD>(count), Cell(row, column), &done);
    FillConsoleOutputAttribute(console.display, PlainAttribute, static_cast<DWORD>(count), Cell(row, column), &done);
}

}  // namespace

Terminal OpenTerminal() {
    Terminal terminal;
    console.output = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    const bool outputIsConsole = GetConsoleMode(console.output, &mode) != 0;
    if (outputIsConsole) {
        console.display = console.output;
    } else {
        console.display = OpenConsoleOutput();
        console.displayOpened = HasDisplay();
    }
    if (HasDisplay() && !ReadDisplay()) DropDisplay();
    terminal.outputIsDisplay = outputIsConsole && HasDisplay();
    terminal.columns = console.gridColumns;
    terminal.rows = console.gridRows;
    return terminal;
}

bool ReadCursorPosition(int& row, int& column) {
    // The screen buffer knows its cursor: nothing is asked, nothing waited for.
    if (!HasDisplay()) return false;
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(console.display, &info)) return false;
    row = info.dwCursorPosition.Y - console.window.Top + 1;
    column = info.dwCursorPosition.X - console.window.Left + 1;
    return true;
}

void BeginDrawing() {
    if (!HasDisplay()) return;
    ArmControlRestore();
    InterlockedExchange(&console.drawingBegun, 1);
    const CONSOLE_CURSOR_INFO hidden{console.startCursorShape.dwSize, FALSE};
    SetConsoleCursorInfo(console.display, &hidden);
}

void ConfineScrolling(int scrollBottom) {
    // The console has no scrolling region of its own: ScrollRegionUp keeps to it.
    console.regionBottom = scrollBottom;
}

void BlankScreen() {
    if (!HasDisplay()) return;
    for (int row = 1; row <= console.window.Bottom - console.window.Top + 1; ++row) BlankCells(row, 1, WindowWidth());
    console.wantRow = console.wantColumn = 1;
    MoveDisplayCursor(1, 1);
}

void PlaceCursor(int row, int column) {
    console.wantRow = row;
    console.wantColumn = column;
    if (HasDisplay()) MoveDisplayCursor(row, column);
}

void PutText(std::string_view text) {
    if (!HasDisplay() || text.empty()) return;
    std::string shown(text);
    std::transform(shown.begin(), shown.end(), shown.begin(), ShownByte);
    const COORD first = Cell(console.wantRow, console.wantColumn);
    DWORD done = 0;
    WriteConsoleOutputCharacterA(console.display, shown.data(), static_cast<DWORD>(shown.size()), first, &done);
    FillConsoleOutputAttribute(console.display, PlainAttribute, static_cast<DWORD>(shown.size()), first, &done);
    // The hidden cursor follows; once the row is full it waits in the last column.
    console.wantColumn += static_cast<int>(text.size());
    MoveDisplayCursor(console.wantRow, std::min(console.wantColumn, console.gridColumns));
}

void ScrollRegionUp() {
    if (!HasDisplay()) return;
    const SHORT top = console.window.Top;
    const SMALL_RECT region{console.window.Left, top, console.window.Right,
                            static_cast<SHORT>(top + console.regionBottom - 1)};
    const SMALL_RECT below{region.Left, static_cast<SHORT>(top + 1), region.Right, region.Bottom};
    const CHAR_INFO blank = [] {
        CHAR_INFO cell{};
        cell.Char.AsciiChar = ' ';
        cell.Attributes = PlainAttribute;
        return cell;
    }();
    ScrollConsoleScreenBuffer(console.display, &below, &region, COORD{region.Left, top}, &blank);
    console.wantRow = console.regionBottom;
    console.wantColumn = 1;
    MoveDisplayCursor(console.regionBottom, 1);
}

void EndDrawing(int row, int column) {
    if (!HasDisplay()) return;
    PlaceCursor(row, column);
    // Shown last, so that nothing changes while it shows.
    SetConsoleCursorInfo(console.display, &console.startCursorShape);
}

void WriteOutput(std::string_view bytes) {
    if (console.readerLeft) return;
    console.pending.append(bytes);
    if (console.pending.size() >= FlushThreshold) WriteAll();
}

void FlushTerminal() { WriteAll(); }

void CloseTerminal() {
    FlushTerminal();
    InterlockedExchange(&console.drawingBegun, 0);  // only now is the cursor given back
    DropDisplay();
}

namespace {

// The system's text for an error, without the line end it comes with.
std::string SystemMessage(DWORD error) {
    char* text = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
        reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message = length > 0 ? std::string(text, length) : "error " + std::to_string(error);
    LocalFree(text);
    while (!message.empty() && (message.back() == '\r' || message.back() == '\n' || message.back() == ' ')) {
        message.pop_back();
    }
    return message;
}

void ReportOnStandardError(std::string_view what, std::string_view why) {
    std::string line = "calpage: ";
    line += what;
    if (!why.empty()) {
        line += ": ";
        line += why;
    }
    line += "\r\n";
    DWORD written = 0;
    // Standard error is the last place left to report to.
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

}  // namespace

bool ReportFailures() {
    if (console.outputError == ERROR_SUCCESS) return false;
    ReportOnStandardError("write error", SystemMessage(console.outputError));
    return true;
}

void ReportOutOfMemory() { ReportOnStandardError("out of memory", {}); }

}  // namespace platform
