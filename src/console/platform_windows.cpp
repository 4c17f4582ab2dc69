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
#include "console/platform_testing.h"
#include "console/fixed_text.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

namespace platform {

// ---- the state

namespace {

constexpr WORD PlainAttribute = 0x07;
constexpr std::size_t BufferSize = 1 << 16;  // standard output's bytes go out in blocks of this

struct TerminalState {
    // What the console is.
    HANDLE display = INVALID_HANDLE_VALUE;  // the screen buffer drawn on; invalid when there is none
    bool displayOpened = false;             // CONOUT$, opened here and closed at the end
    SMALL_RECT window{};                    // the visible window at open; the grid is its top-left part
    Grid grid;

    // Where the display's cursor is (0: not known) and where it is to go:
    // where the next PutText begins, or behind the last one.
    Cell at{0, 0};
    Cell want;

    // Standard output; bytes go here when it is not the display.
    HANDLE output = INVALID_HANDLE_VALUE;
    std::string pending;                    // its bytes not yet written

    // What went wrong, for ReportFailures.
    DWORD outputError = ERROR_SUCCESS;
    bool readerLeft = false;

    bool handlersArmed = false;             // the console control handler is set
    // The control handler runs on a thread of its own; it reads these, and
    // display, window and grid, all set before drawingBegun.
    CONSOLE_CURSOR_INFO startCursorShape{25, TRUE};  // visible, with the size found at open
    volatile LONG drawingBegun = 0;
};

TerminalState terminal;

bool HasDisplay() { return terminal.display != INVALID_HANDLE_VALUE; }

// The screen buffer's coordinates of the grid's (row, column).
COORD CellAt(int row, int column) {
    return {static_cast<SHORT>(terminal.window.Left + column - 1), static_cast<SHORT>(terminal.window.Top + row - 1)};
}

int RegionBottom() { return terminal.grid.rows - 1; }

int WindowWidth() { return terminal.window.Right - terminal.window.Left + 1; }
int WindowHeight() { return terminal.window.Bottom - terminal.window.Top + 1; }

}  // namespace

// ---- writing

namespace {

// A pipe whose reader has gone: being closed, closed, or (as Wine has it for
// a Unix pipe without a reader) with no process at its other end.
bool SaysReaderLeft(DWORD error) {
    return error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED;
}

void WriteAll() {
    const char* data = terminal.pending.data();
    std::size_t left = terminal.pending.size();
    while (left > 0 && !terminal.readerLeft) {
        DWORD written = 0;
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(left, BufferSize));
        if (WriteFile(terminal.output, data, chunk, &written, nullptr) && written > 0) {
            data += written;
            left -= written;
            continue;
        }
        const DWORD error = GetLastError();
        if (SaysReaderLeft(error)) {
            terminal.readerLeft = true;
        } else if (terminal.outputError == ERROR_SUCCESS) {
            terminal.outputError = error == ERROR_SUCCESS ? ERROR_WRITE_FAULT : error;
        }
        break;
    }
    terminal.pending.clear();
}

}  // namespace

void WriteOutput(std::string_view bytes) {
    if (terminal.readerLeft) return;
    terminal.pending.append(bytes);
    if (terminal.pending.size() >= BufferSize) WriteAll();
}

void FlushTerminal() { WriteAll(); }

// ---- restoring on signals

namespace {

// The console control handler: the cursor shown on the bottom row, then the
// process ends. Runs on a thread of its own, while the run may go on drawing;
// only reads what was set before drawingBegun. Returning FALSE leaves the
// event to the next handler, by default the one that ends the process.
BOOL WINAPI EndOnControl(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
        if (InterlockedCompareExchange(&terminal.drawingBegun, 0, 1) == 1) {
            SetConsoleCursorPosition(terminal.display, CellAt(terminal.grid.rows, 1));
            SetConsoleCursorInfo(terminal.display, &terminal.startCursorShape);
        }
    }
    return FALSE;
}

}  // namespace

// From here on every way out of the process gives the console back.
void ArmRestoring() {
    if (terminal.handlersArmed) return;
    terminal.handlersArmed = SetConsoleCtrlHandler(EndOnControl, TRUE) != 0;
}

// ---- opening

namespace {

// The console of the process, for drawing when standard output goes
// elsewhere; invalid when there is none.
HANDLE OpenDisplay() {
    return CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
}

void DropDisplay() {
    if (terminal.displayOpened) CloseHandle(terminal.display);
    terminal.display = INVALID_HANDLE_VALUE;
    terminal.displayOpened = false;
}

// The grid is the visible window, up to MaxColumns x MaxRows. False when
// there is none to draw on.
bool ReadGrid() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(terminal.display, &info)) return false;
    terminal.window = info.srWindow;
    terminal.grid.columns = std::min(WindowWidth(), MaxColumns);
    terminal.grid.rows = std::min(WindowHeight(), MaxRows);
    return terminal.grid.rows >= MinRows && terminal.grid.columns >= 1;
}

// The cursor's size, to give back at the end. A size the console would
// refuse to take back becomes its usual one.
void ReadCursorShape() {
    CONSOLE_CURSOR_INFO shape{};
    if (GetConsoleCursorInfo(terminal.display, &shape) && shape.dwSize >= 1 && shape.dwSize <= 100) {
        terminal.startCursorShape.dwSize = shape.dwSize;
    }
}

}  // namespace

bool OpenTerminal() {
    terminal.output = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    const bool outputIsTerminal = GetConsoleMode(terminal.output, &mode) != 0;
    if (outputIsTerminal) {
        terminal.display = terminal.output;
    } else {
        terminal.display = OpenDisplay();
        terminal.displayOpened = HasDisplay();
    }
    if (HasDisplay() && !ReadGrid()) DropDisplay();
    if (HasDisplay()) ReadCursorShape();
    return !(outputIsTerminal && HasDisplay());
}

Grid TerminalGrid() { return terminal.grid; }

// ---- the cursor query

std::optional<Cell> AskCursorPosition() {
    // The screen buffer knows its cursor: nothing is asked, nothing waited for.
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!HasDisplay() || !GetConsoleScreenBufferInfo(terminal.display, &info)) return std::nullopt;
    const COORD at = info.dwCursorPosition;
    return Cell{at.Y - terminal.window.Top + 1, at.X - terminal.window.Left + 1};
}

// ---- drawing

namespace {

// The display's cursor to where it is to go.
void MoveDisplayCursor() {
    if (terminal.at.row == terminal.want.row && terminal.at.column == terminal.want.column) return;
    SetConsoleCursorPosition(terminal.display, CellAt(terminal.want.row, terminal.want.column));
    terminal.at = terminal.want;
}

// Blanks, attribute 07h, from (row, column) over count cells of that row.
void BlankCells(int row, int column, int count) {
    DWORD done = 0;
    FillConsoleOutputCharacterA(terminal.display, ' ', static_cast<DWORD>(count), CellAt(row, column), &done);
    FillConsoleOutputAttribute(terminal.display, PlainAttribute, static_cast<DWORD>(count), CellAt(row, column), &done);
}

}  // namespace

void BeginDrawing() {
    if (!HasDisplay()) return;
    ArmRestoring();
    InterlockedExchange(&terminal.drawingBegun, 1);
    const CONSOLE_CURSOR_INFO hidden{terminal.startCursorShape.dwSize, FALSE};
    SetConsoleCursorInfo(terminal.display, &hidden);
}

// The console has no scrolling region of its own: ScrollRegionUp keeps to
// every row but the bottom one.
void ConfineScrolling() {}

void BlankScreen() {
    if (!HasDisplay()) return;
    for (int row = 1; row <= WindowHeight(); ++row) BlankCells(row, 1, WindowWidth());
    terminal.want = {1, 1};
    MoveDisplayCursor();
}

void PlaceCursor(int row, int column) {
    terminal.want = {row, column};
    if (HasDisplay()) MoveDisplayCursor();
}

void PutText(std::string_view text) {
    if (!HasDisplay() || text.empty()) return;
    std::string shown(text);
    std::transform(shown.begin(), shown.end(), shown.begin(), ShownByte);
    const COORD first = CellAt(terminal.want.row, terminal.want.column);
    DWORD done = 0;
    WriteConsoleOutputCharacterA(terminal.display, shown.data(), static_cast<DWORD>(shown.size()), first, &done);
    FillConsoleOutputAttribute(terminal.display, PlainAttribute, static_cast<DWORD>(shown.size()), first, &done);
    // The hidden cursor follows; once the row is full it waits in the last column.
    const int after = terminal.want.column + static_cast<int>(text.size());
    terminal.want.column = std::min(after, terminal.grid.columns);
    MoveDisplayCursor();
}

void ScrollRegionUp() {
    if (!HasDisplay()) return;
    const SHORT top = terminal.window.Top;
    const SMALL_RECT region{terminal.window.Left, top, terminal.window.Right,
                            static_cast<SHORT>(top + RegionBottom() - 1)};
    const SMALL_RECT below{region.Left, static_cast<SHORT>(top + 1), region.Right, region.Bottom};
    const CHAR_INFO blank = [] {
        CHAR_INFO cell{};
        cell.Char.AsciiChar = ' ';
        cell.Attributes = PlainAttribute;
        return cell;
    }();
    ScrollConsoleScreenBuffer(terminal.display, &below, &region, COORD{region.Left, top}, &blank);
    terminal.want = {RegionBottom(), 1};
    MoveDisplayCursor();
}

void EndDrawing(int row, int column) {
    if (!HasDisplay()) return;
    PlaceCursor(row, column);
    // Shown last, so that nothing changes while it shows.
    SetConsoleCursorInfo(terminal.display, &terminal.startCursorShape);
}

// ---- closing and reporting

void CloseTerminal() {
    FlushTerminal();
    InterlockedExchange(&terminal.drawingBegun, 0);  // only now is the cursor given back
    DropDisplay();
}

namespace {

// A line for standard error, built without allocating: the way out after
// running out of memory goes through here too. Room for the system's text.
using ShortBytes = FixedText<512>;

// The system's text for an error, in the room that is left, without the
// line end it comes with; "error N" when the system has none that fits.
void AddSystemMessage(ShortBytes& line, DWORD error) {
    const std::size_t room = line.Room() - std::min<std::size_t>(line.Room(), 2);  // for CR LF
    const DWORD length = room == 0 ? 0
                                   : FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                                    nullptr, error, 0, line.data.data() + line.size,
                                                    static_cast<DWORD>(room), nullptr);
    if (length == 0 || length >= room) {
        line.Add("error ");
        line.AddNumber(error);
        return;
    }
    std::size_t end = line.size + length;
    const auto trailing = [](char c) { return c == '\r' || c == '\n' || c == ' '; };
    while (end > line.size && trailing(line.data[end - 1])) --end;
    line.size = end;
}

// "calpage: what", with ": " and the system's text for error unless that is
// ERROR_SUCCESS.
void ReportLine(std::string_view what, DWORD error = ERROR_SUCCESS) {
    ShortBytes line;
    line.Add("calpage: ");
    line.Add(what);
    if (error != ERROR_SUCCESS) {
        line.Add(": ");
        AddSystemMessage(line, error);
    }
    line.Add("\r\n");
    DWORD written = 0;
    // Standard error is the last place left to report to.
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), line.data.data(), static_cast<DWORD>(line.size), &written, nullptr);
}

}  // namespace

bool ReportFailures() {
    if (terminal.outputError == ERROR_SUCCESS) return false;
    ReportLine("write error", terminal.outputError);
    return true;
}

void ReportOutOfMemory() { ReportLine("out of memory"); }

}  // namespace platform
