// SPDX-License-Identifier: MIT
// What calpage writes to standard output when it is not a terminal, for the
// tests that compare whole runs byte for byte.
#pragma once

#include <string>
#include <vector>

namespace expected {

inline std::string Lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\r\n";
    return text;
}

inline const std::string Banner = "calpage: the month calendar page";
inline const std::string BadYear =
    Lines({"Sorry, Year must be after 1898 or before 3000", "Format is Month Year", "Year must be ####"});
inline const std::string BadMonth = Lines({"Sorry Month is invalid", "Format is Month Year"});
inline const std::string BadFormat = Lines({"Sorry, Format is Month Year"});

inline const std::string December1993 = Lines({
    "          December, 1993",
    "",
    "Su    M   Tu    W   Th    F   Sa",
    "                1    2    3    4   ",
    " 5    6    7    8    9   10   11   ",
    "12   13   14   15   16   17   18   ",
    "19   20   21   22   23   24   25   ",
    "26   27   28   29   30   31   ",
    Banner,
});

}  // namespace expected
