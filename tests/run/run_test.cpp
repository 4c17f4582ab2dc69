// SPDX-License-Identifier: MIT
// Whole runs of the built calpage binary, in a session of its own (so with no
// controlling terminal), its standard output sent to a file, /dev/full, a
// closed pipe or nowhere.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "expected_output.h"

extern char** environ;

namespace {

enum class Output { File, DevFull, Closed, ClosedPipe };

struct Outcome {
    int exitCode = -1;     // -1 when killed by a signal
    std::string out;       // standard output, for Output::File
    std::string err;       // standard error
    double seconds = 0;
};

std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

struct Surroundings {
    bool inputClosed = false;
    bool errorClosed = false;
    std::vector<std::string> environment{};  // NAME=value to set, or NAME alone to unset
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

Outcome RunCalpage(const std::vector<std::string>& arguments, Output output = Output::File,
                   const Surroundings& surroundings = {}) {
    const std::string stem = testing::TempDir() + "calpage_" + std::to_string(getpid());
    const std::string outPath = stem + "_out";
    const std::string errPath = stem + "_err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (surroundings.inputClosed) {
        posix_spawn_file_actions_addclose(&actions, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    if (surroundings.errorClosed) {
        posix_spawn_file_actions_addclose(&actions, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    int pipeEnds[2] = {-1, -1};
    switch (output) {
        case Output::File:
            posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            break;
        case Output::DevFull:
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
            break;
        case Output::Closed:
            posix_spawn_file_actions_addclose(&actions, 1);
            break;
        case Output::ClosedPipe:
            EXPECT_EQ(pipe(pipeEnds), 0);
            close(pipeEnds[0]);  // the reader has already left
            posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
            break;
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);

    std::vector<std::string> argv{CALPAGE_BINARY};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> pointers;
    for (std::string& argument : argv) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    std::vector<std::string> environment = ChangedEnvironment(surroundings.environment);
    std::vector<char*> environmentPointers;
    for (std::string& entry : environment) environmentPointers.push_back(entry.data());
    environmentPointers.push_back(nullptr);

    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, CALPAGE_BINARY, &actions, &attributes, pointers.data(), environmentPointers.data()), 0);
    int status = 0;
    waitpid(pid, &status, 0);
    Outcome outcome;
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (pipeEnds[1] >= 0) close(pipeEnds[1]);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);

    outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (output == Output::File) outcome.out = ReadFile(outPath);
    if (!surroundings.errorClosed) outcome.err = ReadFile(errPath);
    unlink(outPath.c_str());
    unlink(errPath.c_str());
    return outcome;
}

using expected::BadFormat;
using expected::BadMonth;
using expected::BadYear;
using expected::December1993;

TEST(WholeRun, WritesThePageOrTheMessagesAndExitsZero) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"12", "1993"}, December1993},
        {{"12 1993"}, December1993},         // one argument, blank inside
        {{"12", "19", "93"}, December1993},
        {{"", "12", "", "1993"}, December1993},
        {{}, BadYear},
        {{"13", "1500"}, BadYear},
        {{"13", "1993"}, BadMonth},
        {{"012", "1993"}, BadMonth},
        {{"32768", "1993"}, BadFormat},
        {{"12\t1993"}, BadFormat},
        {{"12", "1993>X"}, ""},
        {{"12|1993"}, ""},
        {{"|"}, ""},
        {{"12", "1993", "<x"}, December1993},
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
        {{"12\r", "1993"}, BadYear},
        {{"\xff\xfe", "1993"}, BadMonth},
    };
    for (const auto& [arguments, output] : cases) {
        const Outcome outcome = RunCalpage(arguments);
        EXPECT_EQ(outcome.out, output);
        EXPECT_EQ(outcome.exitCode, 0);
        EXPECT_LT(outcome.seconds, 1.0);
    }
}

}  // namespace
