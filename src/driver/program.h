// SPDX-License-Identifier: MIT
// The run from the argument text to the exit code.
#pragma once

#include <string>
#include <string_view>

struct SplitText {
    std::string monthText;
    std::string yearText;
};

// The program's arguments joined by single blanks.
std::string JoinArguments(int argc, const char* const* argv);

// The argument text without its leading blanks, upper-cased (a to z only), up
// to its first CR or NUL.
std::string ReadCommandTail(std::string_view argumentText);

// The month text runs to the first blank; the year text is every non-blank
// character after it.
SplitText SplitTail(std::string_view commandTail);

// The whole run: refusal, conversion, checks, then the messages or the page.
// Returns the exit code, which is always 0. Needs an open console.
int RunProgram(std::string_view argumentText);
