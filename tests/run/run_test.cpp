// SPDX-License-Identifier: MIT
// Whole runs of the built calpage binary, in a session of its own (so with no
// controlling terminal), its standard output sent to a file, /dev/full, a
// closed or full pipe or nowhere, under limits of its own.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "expected_output.h"
#include "harness.h"
#include "pipe.h"
#include "resource_limits.h"

extern char** environ;

namespace {

using harness::Clock;

enum class Output { File, DevFull, Closed, ClosedPipe, FullNonBlockingPipe };

struct Outcome {
    int exitCode = -1;     // -1 when killed by a signal
    int killedBy = 0;
    std::string out;       // standard output, for Output::File and FullNonBlockingPipe
    std::string prefilled;  // what was in the pipe before, for FullNonBlockingPipe
    std::string err;       // standard error
    double seconds = 0;
    bool endedBeforeTheSignal = false;  // for Surroundings::signalAfterMs
    double secondsAfterSignal = -1;
};

struct Surroundings {
    bool inputClosed = false;
    bool errorClosed = false;
    std::vector<std::string> environment{};  // NAME=value to set, or NAME alone to unset
    std::vector<limits::Limit> limits{};      // set in the child before it runs calpage
    bool errorPipeFull = false;               // standard error a full pipe, blocking, read only at the end
    int signalAfterMs = 0, signalNumber = 0;  // sent to calpage a time after it starts
};

std::vector<std::string> ChangedEnvironment(const std::vector<std::string>& changes) {
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) result.emplace_back(*entry);
    for (const std::string& change : changes) {
        const std::string name = change.substr(0, change.find('='));
        std::erase_if(result, [&](const std::string& e) { return e.compare(0, name.size() + 1, name + "=") == 0; });
        if (change.find('=') != std::string::npos) result.push_back(change);
    }
    return result;
}

constexpr int DeadlineMs = 10000;

// Fills the pipe with F until a write would block; the bytes written.
std::string FillPipe(int writeEnd) {
    const std::string block(4096, 'F');
    std::string written;
    ssize_t n = 0;
    while ((n = write(writeEnd, block.data(), block.size())) > 0) written.append(static_cast<std::size_t>(n), 'F');
    return written;
}

Outcome RunBinary(const char* program, const std::vector<std::string>& arguments, Output output,
                   const Surroundings& surroundings) {
    const std::string stem = testing::TempDir() + "calpage_" + std::to_string(getpid());
    const std::string outPath = stem + "_out";
    int errorEnds[2] = {-1, -1};
    int outputEnds[2] = {-1, -1};
    EXPECT_EQ(PipeClosedOnExec(errorEnds), 0);
    if (surroundings.errorPipeFull) {
        fcntl(errorEnds[1], F_SETFL, O_NONBLOCK);
        FillPipe(errorEnds[1]);
        fcntl(errorEnds[1], F_SETFL, 0);
    }
    if (output == Output::ClosedPipe || output == Output::FullNonBlockingPipe) {
        EXPECT_EQ(PipeClosedOnExec(outputEnds), 0);
    }
    Outcome outcome;
    if (output == Output::ClosedPipe) {
        close(outputEnds[0]);  // the reader has already left
        outputEnds[0] = -1;
    }
    if (output == Output::FullNonBlockingPipe) {
        fcntl(outputEnds[1], F_SETFL, O_NONBLOCK);
        outcome.prefilled = FillPipe(outputEnds[1]);
    }

    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> pointers;
    for (std::string& argument : argv) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    std::vector<std::string> environment = ChangedEnvironment(surroundings.environment);
    std::vector<char*> environmentPointers;
    for (std::string& entry : environment) environmentPointers.push_back(entry.data());
    environmentPointers.push_back(nullptr);

    const auto start = Clock::now();
    const auto deadline = start + std::chrono::milliseconds(DeadlineMs);
    const pid_t pid = fork();
    if (pid == 0) {
        // A session of its own: no controlling terminal, and one process
        // group to kill.
        setsid();
        if (surroundings.inputClosed) {
            close(0);
        } else {
            const int input = open("/dev/null", O_RDONLY);
            dup2(input, 0);
            if (input != 0) close(input);
        }
        switch (output) {
            case Output::File: {
                const int file = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                dup2(file, 1);
                close(file);
                break;
            }
            case Output::DevFull: {
                const int full = open("/dev/full", O_WRONLY);
                dup2(full, 1);
                close(full);
                break;
            }
            case Output::Closed: close(1); break;
            case Output::ClosedPipe:
            case Output::FullNonBlockingPipe: dup2(outputEnds[1], 1); break;
        }
        if (surroundings.errorClosed) {
            close(2);
        } else {
            dup2(errorEnds[1], 2);
        }
        for (const int signalNumber : {SIGPIPE, SIGXFSZ}) signal(signalNumber, SIG_DFL);
        limits::Apply(surroundings.limits);
        execve(program, pointers.data(), environmentPointers.data());
        _exit(127);
    }
    close(errorEnds[1]);
    if (outputEnds[1] >= 0) close(outputEnds[1]);
    Clock::time_point signalled{};
    if (surroundings.signalNumber != 0) {
        usleep(static_cast<useconds_t>(surroundings.signalAfterMs) * 1000);
        siginfo_t ended{};
        outcome.endedBeforeTheSignal = waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                                       ended.si_pid == pid;
        signalled = Clock::now();
        kill(pid, surroundings.signalNumber);
    }
    if (output == Output::FullNonBlockingPipe) {
        usleep(300 * 1000);  // the program finds the pipe full for a while
        fcntl(outputEnds[0], F_SETFL, 0);
        outcome.out = harness::ReadToEnd(outputEnds[0], deadline);
        close(outputEnds[0]);
    }
    outcome.err = harness::ReadToEnd(errorEnds[0], deadline);
    close(errorEnds[0]);
    bool timedOut = false;
    const int status = harness::WaitBounded(pid, deadline, timedOut);
    outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (surroundings.signalNumber != 0) {
        outcome.secondsAfterSignal = std::chrono::duration<double>(Clock::now() - signalled).count();
    }
    EXPECT_FALSE(timedOut) << "calpage did not end within " << DeadlineMs << " ms";

    outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.killedBy = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    if (output == Output::File) outcome.out = harness::ReadFile(outPath);
    unlink(outPath.c_str());
    return outcome;
}

Outcome RunCalpage(const std::vector<std::string>& arguments, Output output = Output::File,
                   const Surroundings& surroundings = {}) {
    return RunBinary(CALPAGE_BINARY, arguments, output, surroundings);
}

using expected::BadFormat;
using expected::BadMonth;
using expected::BadYear;
using expected::December1993;

// What each argument text gives is the unit tests' (program_test.cpp); here,
// how the arguments become that text, and that what it gives reaches
// standard output whole.
TEST(WholeRun, JoinsItsArgumentsWithBlanksAndWritesThePageOrTheMessages) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"12", "1993"}, December1993},
        {{"12 1993"}, December1993},         // one argument, blank inside
        {{"12", "19", "93"}, December1993},
        {{"", "12", "", "1993"}, December1993},
        {{}, BadYear},
        {{"13", "1993"}, BadMonth},
        {{"12", "1993>X"}, ""},
    };
    for (const auto& [arguments, output] : cases) {
        const Outcome outcome = RunCalpage(arguments);
        std::string shown;
        for (const std::string& argument : arguments) shown += "[" + argument + "]";
        EXPECT_EQ(outcome.out, output) << shown;
        EXPECT_EQ(outcome.err, "") << shown;
        EXPECT_EQ(outcome.exitCode, 0) << shown;
    }
}

// Standard output is buffered, and most texts are copied in whole: lines that
// fill the buffer exactly, cross its end, or are longer than it must all
// arrive, once each and in order.
TEST(WholeRun, LinesAcrossTheOutputBufferArriveWhole) {
    const std::pair<char, std::size_t> lines[] = {
        {'A', 4094}, {'B', 1}, {'C', 4093}, {'D', 9000}, {'E', 5}, {'F', 4090}, {'G', 8192}, {'H', 0},
    };
    std::vector<std::string> steps;
    std::string expected;
    for (const auto& [fill, length] : lines) {
        steps.push_back(std::string("l:") + fill + "*" + std::to_string(length));
        expected += std::string(length, fill) + "\r\n";
    }
    const Outcome outcome = RunBinary(CALPAGE_CONSOLE_SCRIPT, steps, Output::File, {});
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_EQ(outcome.err, "");
    ASSERT_EQ(outcome.out.size(), expected.size());
    const auto differ = std::mismatch(expected.begin(), expected.end(), outcome.out.begin()).first;
    EXPECT_EQ(differ, expected.end()) << "the bytes differ from byte " << (differ - expected.begin()) << " on";
}

TEST(WholeRun, ReportsLostOutputOnStandardErrorWithExitCodeOne) {
    const std::pair<Output, std::string> cases[] = {
        {Output::DevFull, "calpage: write error: No space left on device\n"},
        {Output::Closed, "calpage: write error: Bad file descriptor\n"},
    };
    for (const auto& [output, message] : cases) {
        for (const std::vector<std::string>& arguments : {std::vector<std::string>{"12", "1993"}, {"13", "1993"}}) {
            const Outcome outcome = RunCalpage(arguments, output);
            EXPECT_EQ(outcome.exitCode, 1) << message;
            EXPECT_EQ(outcome.err, message);
        }
    }
    // The refusal writes nothing, so nothing can be lost.
    EXPECT_EQ(RunCalpage({"12|1993"}, Output::DevFull).exitCode, 0);
}

TEST(WholeRun, StopsQuietlyWhenTheReaderHasLeft) {
    const Outcome outcome = RunCalpage({"12", "1993"}, Output::ClosedPipe);
    EXPECT_EQ(outcome.exitCode, 0) << "killed by a signal when -1";
    EXPECT_EQ(outcome.err, "");
}

TEST(WholeRun, KeepsItsOutputInHostileSurroundings) {
    const Surroundings cases[] = {
        {.inputClosed = true},
        {.errorClosed = true},
        {.inputClosed = true, .errorClosed = true},
        {.environment = {"TERM"}},
        {.environment = {"TERM=\x1b[31mgarbage\x07"}},
        {.environment = {"TERM=no-such-terminal-entry"}},
        {.environment = {"TERM=dumb"}},
        {.environment = {"LC_ALL=de_DE.UTF-8", "LANG=de_DE.UTF-8"}},
        {.environment = {"LC_NUMERIC=fr_FR.UTF-8"}},
    };
    for (const Surroundings& surroundings : cases) {
        for (const auto& [arguments, output] : {std::pair{std::vector<std::string>{"12", "1993"}, December1993},
                                                 std::pair{std::vector<std::string>{"1.5E1", "1993"}, BadMonth},
                                                 std::pair{std::vector<std::string>{"1,5", "1993.5"}, BadMonth}}) {
            const Outcome outcome = RunCalpage(arguments, Output::File, surroundings);
            EXPECT_EQ(outcome.out, output) << arguments[0];
            EXPECT_EQ(outcome.exitCode, 0);
        }
    }
    // Lost output is still reported by the exit code when standard error is gone.
    EXPECT_EQ(RunCalpage({"12", "1993"}, Output::DevFull, {.errorClosed = true}).exitCode, 1);
}

// A megabyte of argument text; one argument may hold at most 128 KiB.
std::vector<std::string> Megabyte(char fill, std::vector<std::string> before = {}, std::vector<std::string> after = {}) {
    for (int i = 0; i < 16; ++i) before.emplace_back(1 << 16, fill);
    before.insert(before.end(), after.begin(), after.end());
    return before;
}

TEST(WholeRun, TakesHugeAndStrangeArgumentsQuickly) {
    std::vector<std::string> everyByte;
    for (int c = 1; c < 256; ++c) everyByte.emplace_back(1, static_cast<char>(c));
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {Megabyte('9'), BadFormat},
        {Megabyte(' ', {"12"}, {"1993"}), December1993},
        {Megabyte('x'), BadYear},
        {Megabyte('7', {"12"}, {"|"}), ""},
        {everyByte, BadYear},  // the CR ends the text before "|" and ">"
        {{"\xff\xfe", "1993"}, BadMonth},
    };
    for (const auto& [arguments, output] : cases) {
        const Outcome outcome = RunCalpage(arguments);
        EXPECT_EQ(outcome.out, output);
        EXPECT_EQ(outcome.exitCode, 0);
        EXPECT_LT(outcome.seconds, 1.0);
    }
}

// With no terminal at all, and standard error apart from the output: the
// pty tests' run of it always has a terminal, where the message shows too.
TEST(WholeRun, FileSizeLimitIsAnOrdinaryWriteError) {
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{"12", "1993"}, {"13", "1993"}}) {
        const Outcome outcome = RunCalpage(arguments, Output::File, {.limits = limits::NoFileGrowth()});
        EXPECT_EQ(outcome.killedBy, 0) << arguments[0] << ": killed by " << strsignal(outcome.killedBy);
        EXPECT_EQ(outcome.exitCode, 1) << arguments[0];
        EXPECT_EQ(outcome.err, std::string(limits::FileTooLarge) + "\n") << arguments[0];
        EXPECT_EQ(outcome.out, "") << arguments[0];
    }
}

// Another program left the pipe non-blocking, and its reader is slow.
TEST(WholeRun, FullNonBlockingPipeLosesNothing) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"12", "1993"}, December1993},
        {{"13", "1993"}, BadMonth},
    };
    for (const auto& [arguments, output] : cases) {
        const Outcome outcome = RunCalpage(arguments, Output::FullNonBlockingPipe);
        EXPECT_EQ(outcome.exitCode, 0) << arguments[0];
        EXPECT_EQ(outcome.err, "") << arguments[0];
        EXPECT_GT(outcome.prefilled.size(), 0U);
        EXPECT_TRUE(outcome.out == outcome.prefilled + output)
            << arguments[0] << ": " << outcome.out.size() << " bytes, the last "
            << outcome.out.substr(outcome.out.size() - std::min<std::size_t>(outcome.out.size(), 60));
    }
}

// The error line waits for a reader of standard error (a full pipe nobody
// reads), as any write does, rather than being thrown away; a signal still
// ends the run at once meanwhile.
TEST(WholeRun, SignalEndsARunWhoseErrorLineWaitsForItsReader) {
    const Outcome outcome = RunCalpage({"12", "1993"}, Output::DevFull,
                                       {.errorPipeFull = true, .signalAfterMs = 300, .signalNumber = SIGTERM});
    EXPECT_FALSE(outcome.endedBeforeTheSignal) << "the error line did not wait for its reader";
    EXPECT_EQ(outcome.killedBy, SIGTERM);
    EXPECT_LT(outcome.secondsAfterSignal, 0.5);
}

// About two megabytes of argument text under address-space limits from where
// the binary barely starts to where it has room: each run either succeeds or
// says it ran out of memory, on standard error (on a pty the two are one).
TEST(WholeRun, HugeArgumentsUnderAMemoryLimitEndCleanly) {
    const std::vector<std::string> arguments = limits::HugeArguments();
    int started = 0;
    for (const rlim_t megabytes : limits::SweepMegabytes) {
        const Outcome outcome = RunCalpage(arguments, Output::File, {.limits = limits::MemoryLimits(megabytes)});
        std::fprintf(stderr, "[ memory ] %2d MiB: exit %d, signal %d, %s", static_cast<int>(megabytes),
                     outcome.exitCode, outcome.killedBy, outcome.err.empty() ? "\n" : outcome.err.c_str());
        const limits::SweepEnd end =
            limits::Classify({outcome.exitCode, outcome.killedBy, outcome.out, outcome.err}, BadFormat, "\n");
        EXPECT_NE(end, limits::SweepEnd::Unexpected)
            << megabytes << " MiB: exit " << outcome.exitCode << ", killed by " << strsignal(outcome.killedBy)
            << ", " << outcome.err;
        if (end == limits::SweepEnd::Normal || end == limits::SweepEnd::OutOfMemory) ++started;
    }
    EXPECT_GT(started, 0);
}

}  // namespace
