// SPDX-License-Identifier: MIT
// An in-memory terminal that takes the platform layer's place in unit tests:
// a grid of characters with a cursor, a scrolling region and a standard output,
// so tests can look at what a person would see.
#pragma once

#include <string>
#include <vector>

namespace fake {

struct Screen {
    int rows = 25;
    int columns = 80;
    std::vector<std::string> cells;
    int cursorRow = 1;
    int cursorColumn = 1;
    bool cursorVisible = true;
    int regionBottom = 25;
    bool toStandardOutput = false;  // standard output is not the display
    bool answersQuery = true;
    int queriesAsked = 0;
    bool putOutsideRow = false;  // PutText ran past the right edge
    bool closed = false;
    std::string output;          // bytes written to standard output
};

// A screen of the given size filled with fill, cursor at (row, column).
void ResetScreen(int rows, int columns, bool toStandardOutput, int row, int column, char fill = '.');
Screen& TheScreen();
const std::string& Row(int row);

}  // namespace fake
