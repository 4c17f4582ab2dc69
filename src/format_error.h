// SPDX-License-Identifier: MIT
// The one failure signal of calpage. Every operation that cannot deliver its
// result throws it; only RunProgram catches it, and nobody asks which kind of
// failure it was, so it carries no message.
#pragma once

#include <exception>

struct FormatError : std::exception {
    const char* what() const noexcept override { return "FormatError"; }
};
