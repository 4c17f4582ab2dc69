// SPDX-License-Identifier: MIT
// Resource limits for the tests that start the calpage binary: set in the
// child between fork and exec, and the two kinds of run they make, a file
// that may not grow and a memory sweep from where the binary barely starts
// to where it has room.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace limits {

struct Limit {
    int resource;
    rlim_t value;  // both the soft and the hard limit
};

// In the child after fork: system calls only, nothing allocated.
inline void Apply(const std::vector<Limit>& limits) {
    for (const Limit& limit : limits) {
        const rlimit value{limit.value, limit.value};
        setrlimit(limit.resource, &value);
    }
}

// Output to a file that may not grow: an ordinary write error.
inline std::vector<Limit> NoFileGrowth() { return {{RLIMIT_FSIZE, 0}}; }
constexpr const char* FileTooLarge = "calpage: write error: File too large";

// About two megabytes of argument text: 16 arguments, each just under the
// kernel's 128 KiB for one.
inline std::vector<std::string> HugeArguments() { return std::vector<std::string>(16, std::string((1 << 17) - 1, '9')); }

// The address space of the memory sweep, and the stack raised so that the
// kernel takes HugeArguments.
constexpr std::array<rlim_t, 11> SweepMegabytes = {4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24};
inline std::vector<Limit> MemoryLimits(rlim_t megabytes) {
    return {{RLIMIT_STACK, rlim_t{64} << 20}, {RLIMIT_AS, megabytes << 20}};
}
constexpr const char* OutOfMemory = "calpage: out of memory";

// How a run of the sweep ended, from what reached standard output and
// standard error (on a terminal the two are one text, given twice).
struct SweepRun {
    int exitCode = -1;
    int killedBy = 0;
    std::string_view output{}, errors{};
};
enum class SweepEnd { Normal, OutOfMemory, NeverStarted, Unexpected };

// normal: what the run writes when it has room; lineEnd: "\n", or "\r\n" on
// a terminal.
inline SweepEnd Classify(const SweepRun& run, std::string_view normal, std::string_view lineEnd) {
    const std::string outOfMemory = std::string(OutOfMemory) + std::string(lineEnd);
    if (run.exitCode == 0 && run.output.find(normal) != std::string_view::npos &&
        run.errors.find(OutOfMemory) == std::string_view::npos) {
        return SweepEnd::Normal;
    }
    if (run.exitCode == 1 && run.errors.ends_with(outOfMemory)) return SweepEnd::OutOfMemory;
    // Too little room for the program to start at all: the kernel's or the
    // loader's failure, before any of its own code runs.
    if (run.output.empty() &&
        ((run.killedBy == SIGSEGV && run.errors.empty()) || run.errors.starts_with("Fatal glibc error"))) {
        return SweepEnd::NeverStarted;
    }
    return SweepEnd::Unexpected;
}

}  // namespace limits
