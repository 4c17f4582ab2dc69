// SPDX-License-Identifier: MIT
// A position on the grid, 1-based: where the console's cursor stands, and
// where the terminal says its own does.
#pragma once

namespace platform {

struct Cell {
    int row = 1;
    int column = 1;
};

}  // namespace platform
