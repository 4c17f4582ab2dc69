// SPDX-License-Identifier: MIT
// For tests only: the console's state, to check what the display does not
// show (its position past a full row, standard output's column, whether the
// display was touched).
#pragma once

#include "console/console.h"

const ConsoleState& CurrentConsole();
