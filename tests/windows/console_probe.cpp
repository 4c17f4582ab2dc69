// SPDX-License-Identifier: MIT
// Sets up and reads the Windows console around a run, for the console tests
// under Wine: run from the same batch file as calpage, it shares calpage's
// console. Each argument is one step:
//   shape SIZE        the cursor shown, SIZE percent of a cell high
//   buffer COLUMNS    the screen buffer that many columns wide; the window
//                     keeps its width
//   cursor            prints the cursor's size and whether it shows,
//                     "cursor 25 shown"
//   window            prints the window's cells in the screen buffer,
//                     "window LEFT TOP RIGHT BOTTOM", from 0
// What it prints goes to standard output, which the batch sends to a file.
// Exit code 1 when the console refuses a step, 64 for an unknown one.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool SetShape(HANDLE console, const char* size) {
    const CONSOLE_CURSOR_INFO shape{static_cast<DWORD>(std::atoi(size)), TRUE};
    return SetConsoleCursorInfo(console, &shape) != 0;
}

bool SetBufferWidth(HANDLE console, const char* columns) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(console, &info)) return false;
    return SetConsoleScreenBufferSize(console, COORD{static_cast<SHORT>(std::atoi(columns)), info.dwSize.Y}) != 0;
}

bool PrintCursor(HANDLE console) {
    CONSOLE_CURSOR_INFO shape{};
    if (!GetConsoleCursorInfo(console, &shape)) return false;
    std::printf("cursor %lu %s\n", static_cast<unsigned long>(shape.dwSize), shape.bVisible ? "shown" : "hidden");
    return true;
}

bool PrintWindow(HANDLE console) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(console, &info)) return false;
    const SMALL_RECT& window = info.srWindow;
    std::printf("window %d %d %d %d\n", window.Left, window.Top, window.Right, window.Bottom);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // The console itself, whatever standard output is.
    const HANDLE console = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       nullptr, OPEN_EXISTING, 0, nullptr);
    for (int i = 1; i < argc; ++i) {
        const char* step = argv[i];
        const char* argument = i + 1 < argc ? argv[i + 1] : "";
        bool done = false;
        if (std::strcmp(step, "shape") == 0) {
            done = SetShape(console, argument);
            ++i;
        } else if (std::strcmp(step, "buffer") == 0) {
            done = SetBufferWidth(console, argument);
            ++i;
        } else if (std::strcmp(step, "cursor") == 0) {
            done = PrintCursor(console);
        } else if (std::strcmp(step, "window") == 0) {
            done = PrintWindow(console);
        } else {
            return 64;
        }
        if (!done) {
            std::fprintf(stderr, "console_probe: %s refused: error %lu\n", step, GetLastError());
            return 1;
        }
    }
    return 0;
}
