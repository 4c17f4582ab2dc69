// SPDX-License-Identifier: MIT
// calpage on a pseudo-terminal whose other side is this test: every byte the
// program sends is seen, the cursor report is answered or not, and signals
// arrive at chosen moments.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr const char* CursorQuery = "\x1b[6n";

struct PtyOptions {
    std::vector<std::string> arguments;
    std::optional<std::string> term = "xterm-256color";  // nullopt: TERM unset
    std::optional<std::string> reply = "\x1b[12;1R";      // nullopt: never answers
    int signalAtQuery = 0;                                 // sent once the query is seen
    std::string typedAhead{};                              // typed before calpage starts
    const char* shellAfter = nullptr;                      // a shell command run after calpage
    std::string typedAtEnd{};                              // typed once the terminal is restored
    bool outputToClosedPipe = false;                       // standard output elsewhere
    bool inBackground = false;                             // as after "calpage ... &"
    bool outputWriteOnly = false;                          // as after ">/dev/tty"
    unsigned short rows = 25, columns = 80;
};

struct PtyRun {
    std::string bytes;
    int exitCode = -1;
    int killedBy = 0;
    double seconds = 0;
    tcflag_t localModesBefore = 0, localModesAfter = 0;
};

PtyRun RunOnPty(const PtyOptions& options) {
    winsize size{};
    size.ws_row = options.rows;
    size.ws_col = options.columns;
    int master = -1;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    if (pid == 0) {
        if (options.inBackground) {
            // The session leader keeps the terminal's foreground; calpage runs
            // in a process group of its own.
            const pid_t job = fork();
            if (job != 0) {
                int status = 0;
                waitpid(job, &status, WUNTRACED);
                if (WIFSTOPPED(status)) {
                    kill(job, SIGKILL);
                    _exit(125);
                }
                _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 124);
            }
            setpgid(0, 0);
        }
        if (options.outputWriteOnly) dup2(open("/dev/tty", O_WRONLY), STDOUT_FILENO);
        if (options.outputToClosedPipe) {
            int ends[2];
            if (pipe(ends) != 0) _exit(126);
            close(ends[0]);
            dup2(ends[1], STDOUT_FILENO);
        }
        if (options.term) {
            setenv("TERM", options.term->c_str(), 1);
        } else {
            unsetenv("TERM");
        }
        if (options.shellAfter != nullptr) {
            std::string command = CALPAGE_BINARY;
            for (const std::string& argument : options.arguments) command += " '" + argument + "'";
            command += "; ";
            command += options.shellAfter;
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        } else {
            std::vector<char*> argv{const_cast<char*>(CALPAGE_BINARY)};
            for (const std::string& argument : options.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
            argv.push_back(nullptr);
            execv(CALPAGE_BINARY, argv.data());
        }
        _exit(127);
    }
    PtyRun run;
    termios mode{};
    tcgetattr(master, &mode);
    run.localModesBefore = mode.c_lflag;

    const auto type = [master](const std::string& text) {
        EXPECT_EQ(write(master, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    };
    if (!options.typedAhead.empty()) type(options.typedAhead);
    bool queried = false;
    bool restored = false;
    for (;;) {
        pollfd waiting{master, POLLIN, 0};
        if (poll(&waiting, 1, 5000) <= 0) break;
        char chunk[4096];
        const ssize_t got = read(master, chunk, sizeof chunk);
        if (got <= 0) break;  // EIO: the program has closed its side
        run.bytes.append(chunk, static_cast<std::size_t>(got));
        if (!queried && run.bytes.find(CursorQuery) != std::string::npos) {
            queried = true;
            if (options.signalAtQuery != 0) kill(pid, options.signalAtQuery);
            if (options.reply) type(*options.reply);
        }
        if (!restored && run.bytes.find("\x1b[?25h") != std::string::npos) {
            restored = true;
            if (!options.typedAtEnd.empty()) type(options.typedAtEnd);
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    tcgetattr(master, &mode);
    run.localModesAfter = mode.c_lflag;
    close(master);
    if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.killedBy = WTERMSIG(status);
    return run;
}

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string WithoutCarriageReturns(std::string text) {
    std::erase(text, '\r');
    return text;
}

constexpr tcflag_t LineModes = ECHO | ICANON;
constexpr const char* Restored = "\x1b[r\x1b[25;1H\x1b[?25h";

TEST(Terminal, FinishesPromptlyWhenTheTerminalNeverAnswers) {
    const PtyRun run = RunOnPty({.arguments = {"13", "1993"}, .reply = std::nullopt});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_LT(run.seconds, 1.3);  // one wait of about a second, once
    EXPECT_NE(run.bytes.find(CursorQuery), std::string::npos);
    // Taken to be on the bottom row: the region scrolls once and the
    // messages start on row 24.
    EXPECT_NE(run.bytes.find("\x1b[1;24r"), std::string::npos);
    EXPECT_NE(run.bytes.find("\x1b[24;1H\x1b" "DSorry Month is invalid"), std::string::npos);
    EXPECT_TRUE(EndsWith(run.bytes, Restored)) << run.bytes;
    EXPECT_EQ(run.localModesAfter & LineModes, run.localModesBefore & LineModes);
}

TEST(Terminal, WritesMessagesWhereTheTerminalSaysTheCursorIs) {
    const PtyRun run = RunOnPty({.arguments = {"13", "1993"}});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_NE(run.bytes.find("\x1b[12;1HSorry Month is invalid\x1b[13;1HFormat is Month Year"), std::string::npos)
        << run.bytes;
    EXPECT_EQ(run.localModesAfter & LineModes, run.localModesBefore & LineModes);
}

// Typed-ahead bytes read along with the cursor report go back with TIOCSTI,
// which newer kernels may switch off.
bool KernelAllowsGivingInputBack() {
    std::ifstream setting("/proc/sys/dev/tty/legacy_tiocsti");
    int allowed = 1;
    setting >> allowed;
    return allowed != 0;
}

TEST(Terminal, KeepsWhatWasTypedAheadForTheShell) {
    if (!KernelAllowsGivingInputBack()) GTEST_SKIP() << "dev.tty.legacy_tiocsti is 0";
    const PtyRun run = RunOnPty({.arguments = {"13", "1993"},
                                 .typedAhead = "echo",
                                 .shellAfter = "read -r line; echo \"got:$line\"",
                                 .typedAtEnd = " hi\n"});
    EXPECT_NE(run.bytes.find("got:echo hi"), std::string::npos) << run.bytes;
    EXPECT_EQ(run.exitCode, 0);

    // An arrow key typed ahead is not taken for the report, nor the report
    // for typed input.
    const PtyRun arrow = RunOnPty({.arguments = {"13", "1993"},
                                   .typedAhead = "\x1b[Aab",
                                   .shellAfter = "read -r line; echo \"got:$line\" | od -c",
                                   .typedAtEnd = "\n"});
    EXPECT_NE(arrow.bytes.find("\x1b[12;1HSorry Month is invalid"), std::string::npos) << arrow.bytes;
    EXPECT_NE(arrow.bytes.find("g   o   t   : 033   [   A   a   b  \\n"), std::string::npos) << arrow.bytes;
}

TEST(Terminal, ReadsTheAnswerEvenWhenStandardOutputIsWriteOnly) {
    const PtyRun run = RunOnPty({.arguments = {"13", "1993"},
                                 .shellAfter = "read -r line; echo \"got:$line.\"",
                                 .typedAtEnd = "\n",
                                 .outputWriteOnly = true});
    EXPECT_NE(run.bytes.find("\x1b[12;1HSorry Month is invalid"), std::string::npos) << run.bytes;
    EXPECT_NE(run.bytes.find("got:."), std::string::npos) << "the answer was left for the shell";
}

TEST(Terminal, PageRunDoesNotAskForTheCursor) {
    const PtyRun run = RunOnPty({.arguments = {"12", "1993"}, .reply = std::nullopt});
    EXPECT_EQ(run.bytes.find(CursorQuery), std::string::npos);
    EXPECT_LT(run.seconds, 0.15);
    EXPECT_TRUE(EndsWith(run.bytes, Restored));
}

TEST(Terminal, RestoresTheTerminalWhenASignalEndsTheRun) {
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        const PtyRun run =
            RunOnPty({.arguments = {"13", "1993"}, .reply = std::nullopt, .signalAtQuery = signalNumber});
        EXPECT_EQ(run.killedBy, signalNumber);
        EXPECT_TRUE(EndsWith(run.bytes, Restored)) << run.bytes;
        EXPECT_EQ(run.localModesAfter & LineModes, run.localModesBefore & LineModes);
    }
}

TEST(Terminal, ClearsAndPlacesTheCursorWhenStandardOutputGoesElsewhere) {
    for (const char* month : {"12", "13"}) {
        const PtyRun run = RunOnPty({.arguments = {month, "1993"}, .outputToClosedPipe = true});
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.bytes.find("1993"), std::string::npos) << "text reached the terminal";
        EXPECT_EQ(run.bytes.find("Sorry"), std::string::npos) << "text reached the terminal";
        EXPECT_TRUE(EndsWith(run.bytes, Restored)) << run.bytes;
    }
    const PtyRun page = RunOnPty({.arguments = {"12", "1993"}, .outputToClosedPipe = true});
    EXPECT_NE(page.bytes.find("\x1b[H\x1b[2J"), std::string::npos);
}

TEST(Terminal, BackgroundRunDoesNotStopForTheTerminal) {
    const PtyRun run = RunOnPty({.arguments = {"13", "1993"}, .inBackground = true});
    EXPECT_EQ(run.exitCode, 0) << "125: stopped by SIGTTOU";
    EXPECT_EQ(run.bytes.find(CursorQuery), std::string::npos);
    EXPECT_NE(run.bytes.find("Sorry Month is invalid"), std::string::npos);
    EXPECT_TRUE(EndsWith(run.bytes, Restored)) << run.bytes;
}

TEST(Terminal, RefusalSendsNoByteAtAll) {
    const PtyRun run = RunOnPty({.arguments = {"12", "1993>x"}});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.bytes, "");
}

TEST(Terminal, TerminalsWithoutCursorAddressingGetPlainLines) {
    const std::optional<std::string> terms[] = {"dumb", "", "emacs", std::nullopt};
    for (const std::optional<std::string>& term : terms) {
        const PtyRun run = RunOnPty({.arguments = {"13", "1993"}, .term = term});
        EXPECT_EQ(run.bytes.find('\x1b'), std::string::npos) << term.value_or("(unset)");
        EXPECT_EQ(WithoutCarriageReturns(run.bytes), "Sorry Month is invalid\nFormat is Month Year\n");
        EXPECT_EQ(run.exitCode, 0);
    }
}

TEST(Terminal, UnknownTerminalGetsTheCommonSequences) {
    for (const char* term : {"no-such-terminal", "\x1b]0;garbage\x07", "xterm-256color"}) {
        const PtyRun run = RunOnPty({.arguments = {"12", "1993"}, .term = std::string(term)});
        EXPECT_NE(run.bytes.find("\x1b[?25l"), std::string::npos);
        EXPECT_NE(run.bytes.find("calpage: the month calendar page"), std::string::npos);
        EXPECT_TRUE(EndsWith(run.bytes, Restored));
    }
}

TEST(Terminal, SmallAndHugeTerminalsKeepTheGridOnTheScreen) {
    struct Case {
        unsigned short rows, columns;
        const char* region;
        const char* restored;
    };
    const Case cases[] = {
        {24, 80, "\x1b[1;23r", "\x1b[r\x1b[24;1H\x1b[?25h"},
        {40, 120, "\x1b[1;39r", "\x1b[r\x1b[25;1H\x1b[?25h"},
        {1000, 1000, "\x1b[1;254r", "\x1b[r\x1b[25;1H\x1b[?25h"},
    };
    for (const Case& c : cases) {
        const PtyRun run = RunOnPty({.arguments = {"13", "1993"}, .rows = c.rows, .columns = c.columns});
        EXPECT_NE(run.bytes.find(c.region), std::string::npos) << c.rows;
        EXPECT_TRUE(EndsWith(run.bytes, c.restored)) << run.bytes;
    }
    // Too few rows for a scrolling region: plain lines.
    const PtyRun tiny = RunOnPty({.arguments = {"13", "1993"}, .rows = 2, .columns = 80});
    EXPECT_EQ(tiny.bytes.find('\x1b'), std::string::npos);
}

}  // namespace
