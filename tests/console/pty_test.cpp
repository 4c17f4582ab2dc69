// SPDX-License-Identifier: MIT
// calpage on a pseudo-terminal whose other side is this test: every byte the
// program sends is seen, the cursor report is answered late, in pieces or
// not at all, keys are typed and signals sent at chosen moments.
//
// The process on the terminal's side is a tiny job-control shell (a fork of
// this test) that behaves as bash does: it starts calpage as a foreground job
// in a process group of its own; when the job stops it takes the terminal
// back, puts its own modes back and reads what is waiting, as its prompt
// would; on "fg" it gives the terminal back as it is, on "bg" it is back at
// its prompt, reading key by key; and afterwards it reads what is waiting in
// the terminal's input, as the next command would. It talks to the test over
// two pipes.

#include <fcntl.h>
#include <poll.h>
#ifndef __APPLE__
#include <pty.h>
#elif __has_include(<util.h>)
#include <util.h>  // forkpty
#else
// Zig's macOS headers have no <util.h>; libSystem has the function.
#include <sys/ioctl.h>
#include <termios.h>
extern "C" pid_t forkpty(int* master, char* name, termios* mode, winsize* size);
#endif
#include <signal.h>
#ifdef __linux__
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "pipe.h"
#include "resource_limits.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* CursorQuery = "\x1b[6n";
constexpr const char* ShowCursor = "\x1b[?25h";
constexpr const char* Restored = "\x1b[r\x1b[25;1H\x1b[?25h";
constexpr tcflag_t LineModes = ECHO | ICANON;
constexpr int DeadlineMs = 10000;  // for a whole run; then everything is killed

// Bytes the terminal sends, a time after a moment (the query, or the start).
struct Piece {
    int afterMs = 0;
    std::string bytes{};
};
using Keys = std::vector<Piece>;  // empty: the terminal never answers

Keys AnswerAt(int ms, std::string report = "\x1b[12;1R") { return {{ms, std::move(report)}}; }

enum class Output { Terminal, Pipe, ClosedPipe, Socket, File, WriteOnlyTerminal, ReadOnlyTerminal };

struct TimedSignal {
    int afterMs = 0;
    int number = 0;
};

struct PtyOptions {
    std::vector<std::string> arguments;
    std::optional<std::string> term = "xterm-256color";  // nullopt: TERM unset
    Keys reply = AnswerAt(0);                            // after the first query is seen
    std::optional<std::string> laterAnswers{};            // typed for each later query
    int laterAnswersAfterMs = 0;                          // ... this long after it
    int signalAtQuery = 0;                                // sent to calpage once the query is seen
    int signalDelayMs = 0;                                // ... this long after it
    std::optional<TimedSignal> signalAfterStart{};        // sent to calpage a time after it starts
    std::vector<TimedSignal> laterSignals{};              // ... and these, each a time after it starts
    std::optional<winsize> resizeAtQuery{};               // the terminal's new size once the query is seen
    tcflag_t modesAtQuery = 0;                            // local modes another process turns on after the query
    int modesDelayMs = 0;                                 // ... this long after it
    bool stopAtQuery = false;                             // Ctrl-Z once the query is seen, "fg" later
    bool continueInBackground = false;                    // "bg" instead of "fg"
    std::string typedAhead{};                             // typed before calpage starts
    Keys keysAfterStart{};                                // typed a time after calpage starts
    std::string typedAtEnd{};                             // typed once the cursor is shown again
    Keys keysAfterContinue{};                             // typed a time after "fg" or "bg"
    bool readInputAfter = false;                          // the shell reads what is left for it
    bool readLinesAfter = false;                          // ... in its own line mode, as `read` would
    Output output = Output::Terminal;
    bool inBackground = false;                            // as after "calpage ... &"
    bool twoRunsInOneJob = false;                         // two calpage runs at once
    bool secondRunWhileStopped = false;                   // the shell runs calpage again while the first is stopped
    bool continueStorm = false;                           // another process sends SIGCONT to calpage again and again
    tcflag_t inputModesOn = 0, inputModesOff = 0;         // the terminal's input modes, before anything is typed
    tcflag_t localModesOn = 0;                            // ... and local modes turned on then
    int inheritedDescriptors = 0;                         // open descriptors from 3 up that calpage inherits
    bool terminalNonBlocking = false;                     // O_NONBLOCK on the terminal
    int ignoredSignal = 0;                                // ignored when calpage starts, as under nohup
    std::vector<limits::Limit> limits{};
    std::string fault{};                                  // CALPAGE_TEST_FAULT: the dynamic build with the shim
    bool givingBackFiltered = false;                      // a seccomp filter makes TIOCSTI fail with EPERM
    bool devTtyLockedElsewhere = false;                   // a process on another terminal holds a lock on its /dev/tty
    unsigned short rows = 25, columns = 80;
};

struct PtyRun {
    std::string bytes{};               // all the terminal got
    std::string output{};              // standard output, for Output::Pipe and Output::File
    std::string shellGot{};            // what was left in the terminal's input, for readInputAfter
    int exitCode = -1;
    int killedBy = 0;
    double seconds = 0;                // calpage's run, from its start to its end
    double secondsAfterQuery = -1;     // from the first query seen to calpage's end
    tcflag_t localModesBefore = 0, localModesAfter = 0;
    termios modesBefore{}, modesAfter{};
    bool nonBlockingAfter = false;     // the terminal's description, as the shell finds it afterwards
    double secondRunSeconds = -1;      // the run started while the first was stopped
    bool modesChangedDuringRun = false;
    bool stopped = false;
    int stops = 0;
    tcflag_t localModesWhileStopped = 0;
    std::string bytesWhileStopped{};
    std::string shellGotWhileStopped{};  // what the shell read while the job was stopped
    double secondsAfterSignal = -1;      // from signalAfterStart's signal to calpage's end or stop
    double secondsToStop = -1;           // from calpage's start to its stop
    double secondsAfterContinue = -1;  // from "fg" or "bg" to calpage's end
    std::string failure{};             // a problem of the harness itself, timeouts among them
};

// --- The shell on the terminal's side ---------------------------------------

void Tell(int fd, const std::string& message) {
    std::string line = message + "\n";
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t written = write(fd, data, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) _exit(120);
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

char Await(int fd) {
    char command = 0;
    while (read(fd, &command, 1) < 0 && errno == EINTR) {
    }
    return command;
}

std::string Hex(const std::string& bytes) {
    std::string hex;
    char pair[3];
    for (const unsigned char c : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", c);
        hex += pair;
    }
    return hex;
}

std::string FromHex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

std::string Binary(const PtyOptions& options) { return options.fault.empty() ? CALPAGE_BINARY : CALPAGE_DYNAMIC; }

// As a sandbox does: a seccomp filter that makes ioctl(..., TIOCSTI, ...)
// fail with EPERM and lets every other call through, the kernel's switch for
// giving keys back untouched.
bool ForbidGivingBack() {
#if !defined(__linux__)
    return false;
#else
#if defined(__x86_64__)
    constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
    constexpr std::uint32_t arch = AUDIT_ARCH_I386;
#elif defined(__aarch64__)
    constexpr std::uint32_t arch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
    constexpr std::uint32_t arch = AUDIT_ARCH_ARM;
#elif defined(__riscv) && __riscv_xlen == 64
    constexpr std::uint32_t arch = AUDIT_ARCH_RISCV64;
#else
    constexpr std::uint32_t arch = 0;  // not known here: the filter lets everything through
#endif
    // The request is an unsigned int for the kernel: the low half of the argument.
    constexpr std::uint32_t requestLow =
        offsetof(seccomp_data, args[1]) + (std::endian::native == std::endian::big ? 4 : 0);
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_ioctl, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, requestLow),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, TIOCSTI, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
    return arch != 0 && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
#endif
}

[[noreturn]] void ExecCalpage(const PtyOptions& options, int outputFd) {
    // Shells start jobs with the default dispositions and nothing blocked.
    for (const int signalNumber : {SIGTTOU, SIGTTIN, SIGTSTP, SIGHUP, SIGINT, SIGQUIT, SIGPIPE}) {
        signal(signalNumber, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (options.ignoredSignal != 0) signal(options.ignoredSignal, SIG_IGN);

    switch (options.output) {
        case Output::Terminal: break;
        case Output::Pipe:
        case Output::ClosedPipe:
        case Output::Socket:
        case Output::File: dup2(outputFd, STDOUT_FILENO); break;
        case Output::WriteOnlyTerminal: dup2(open("/dev/tty", O_WRONLY), STDOUT_FILENO); break;
        case Output::ReadOnlyTerminal: dup2(open("/dev/tty", O_RDONLY), STDOUT_FILENO); break;
    }
    if (options.inheritedDescriptors > 0) {
        // The soft limit only, as "ulimit -n" raises it.
        rlimit files{};
        getrlimit(RLIMIT_NOFILE, &files);
        files.rlim_cur = std::max<rlim_t>(files.rlim_cur, static_cast<rlim_t>(options.inheritedDescriptors) + 64);
        setrlimit(RLIMIT_NOFILE, &files);
        const int null = open("/dev/null", O_RDONLY);
        for (int fd = STDERR_FILENO + 1; fd <= STDERR_FILENO + options.inheritedDescriptors; ++fd) {
            if (fd != null) dup2(null, fd);
        }
    }
    if (options.terminalNonBlocking) fcntl(STDIN_FILENO, F_SETFL, fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
    if (options.term) {
        setenv("TERM", options.term->c_str(), 1);
    } else {
        unsetenv("TERM");
    }
    if (!options.fault.empty()) {
        setenv("LD_PRELOAD", CALPAGE_FAULT_SHIM, 1);
        setenv("CALPAGE_TEST_FAULT", options.fault.c_str(), 1);
        // A preloaded library comes before the sanitizer's runtime.
        const char* asan = getenv("ASAN_OPTIONS");
        setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":verify_asan_link_order=0").c_str(), 1);
    }
    if (options.continueStorm) {
        // LeakSanitizer's check at exit stops the threads with ptrace, which
        // a storm of continues keeps from settling: the run would hang there.
        const char* asan = getenv("ASAN_OPTIONS");
        setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":detect_leaks=0").c_str(), 1);
    }
    // Everything allocated before the limits: under a small address-space
    // limit this process itself may have no room left (musl's allocator maps
    // fresh memory where glibc's still finds some in its heap).
    const std::string binary = Binary(options);
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    if (options.twoRunsInOneJob) {
        // "calpage ARGS & calpage ARGS; wait" in a script: both in the job's group.
        argv = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                const_cast<char*>("\"$0\" \"$@\" & \"$0\" \"$@\"; wait"), const_cast<char*>(binary.c_str())};
    }
    for (const std::string& argument : options.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const std::vector<limits::Limit> noCore{{RLIMIT_CORE, 0}};
    limits::Apply(noCore);  // SIGQUIT and friends leave no core file behind
    limits::Apply(options.limits);
    if (options.givingBackFiltered && !ForbidGivingBack()) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
}

constexpr const char* EndOfInput = "[end of input]";

// Reads the terminal's input until it has been quiet for a while: raw, as a
// line editor would (and then the shell's own modes again), or in the
// shell's line mode, as `read` in a script would, where an end of input
// shows as EndOfInput.
std::string ReadInputUntilQuiet(const termios& shellModes, bool raw = true) {
    if (raw) {
        termios mode = shellModes;
        mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        mode.c_cc[VMIN] = 0;
        mode.c_cc[VTIME] = 0;
        tcsetattr(STDIN_FILENO, TCSANOW, &mode);
    }
    std::string got;
    int ends = 0;
    for (;;) {
        pollfd waiting{STDIN_FILENO, POLLIN, 0};
        if (poll(&waiting, 1, 200) <= 0) break;
        char chunk[4096];
        const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n == 0 && !raw && ++ends < 100) {  // a hung-up terminal ends every read
            // The end-of-input key: read has returned, and the next read is a new one.
            got += EndOfInput;
            continue;
        }
        if (n <= 0) break;
        got.append(chunk, static_cast<std::size_t>(n));
    }
    tcsetattr(STDIN_FILENO, TCSANOW, &shellModes);
    return got;
}

pid_t StartJob(const PtyOptions& options, int outputFd) {
    const pid_t job = fork();
    if (job == 0) {
        setpgid(0, 0);
        if (!options.inBackground) tcsetpgrp(STDIN_FILENO, getpid());
        ExecCalpage(options, outputFd);
    }
    setpgid(job, job);
    if (!options.inBackground) tcsetpgrp(STDIN_FILENO, job);
    return job;
}

// Another run in the foreground, its output on the terminal, while the first
// is stopped; back at the prompt afterwards.
void RunAnother(const PtyOptions& options, int toTest, const termios& shellModes) {
    PtyOptions again = options;
    again.output = Output::Terminal;
    const auto start = Clock::now();
    const pid_t job = StartJob(again, -1);
    int status = 0;
    while (waitpid(job, &status, WUNTRACED) < 0 && errno == EINTR) {
    }
    if (WIFSTOPPED(status)) {
        kill(-job, SIGKILL);
        waitpid(job, &status, 0);
    }
    tcsetpgrp(STDIN_FILENO, getpgrp());
    tcsetattr(STDIN_FILENO, TCSANOW, &shellModes);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    Tell(toTest, "y " + std::to_string(micros));
}

[[noreturn]] void Shell(const PtyOptions& options, int toTest, int fromTest, int outputFd) {
    for (const int signalNumber : {SIGTTOU, SIGTTIN, SIGTSTP}) signal(signalNumber, SIG_IGN);
    // Its modes as the test has set them, which it does before the word to start.
    if (Await(fromTest) != 'g') _exit(121);
    termios shellModes{};
    tcgetattr(STDIN_FILENO, &shellModes);
    const auto start = Clock::now();
    const pid_t job = StartJob(options, outputFd);
    if (outputFd >= 0) close(outputFd);
    Tell(toTest, "p " + std::to_string(job));
    int status = 0;
    for (;;) {
        if (waitpid(job, &status, WUNTRACED) < 0) {
            if (errno == EINTR) continue;
            _exit(122);
        }
        if (!WIFSTOPPED(status)) break;
        tcsetpgrp(STDIN_FILENO, getpgrp());
        const auto stoppedMicros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
        // As bash does at its prompt: its own modes, and whatever is typed.
        tcsetattr(STDIN_FILENO, TCSANOW, &shellModes);
        Tell(toTest, "w " + Hex(ReadInputUntilQuiet(shellModes)));
        if (options.secondRunWhileStopped) RunAnother(options, toTest, shellModes);
        Tell(toTest, "s " + std::to_string(stoppedMicros));
        const char command = options.inBackground ? 'k' : Await(fromTest);
        if (command == 'f') {
            tcsetpgrp(STDIN_FILENO, job);
            kill(-job, SIGCONT);
        } else if (command == 'b') {
            // Back at its prompt, whose line editor reads key by key.
            termios prompt = shellModes;
            prompt.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
            prompt.c_cc[VMIN] = 1;
            prompt.c_cc[VTIME] = 0;
            tcsetattr(STDIN_FILENO, TCSANOW, &prompt);
            kill(-job, SIGCONT);
        } else {
            kill(-job, SIGKILL);
        }
    }
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    tcsetpgrp(STDIN_FILENO, getpgrp());
    const bool nonBlocking = (fcntl(STDIN_FILENO, F_GETFL) & O_NONBLOCK) != 0;
    Tell(toTest, "x " + std::to_string(status) + " " + std::to_string(micros) + " " + (nonBlocking ? "1" : "0"));
    if (options.readInputAfter) {
        if (Await(fromTest) != 'c') _exit(123);
        Tell(toTest, "i " + Hex(ReadInputUntilQuiet(shellModes, !options.readLinesAfter)));
    }
    _exit(0);
}

// --- The test's side ---------------------------------------------------------

double SecondsSince(Clock::time_point moment) { return std::chrono::duration<double>(Clock::now() - moment).count(); }

struct Harness {
    const PtyOptions& options;
    PtyRun run{};
    int master = -1;
    int toShell = -1, fromShell = -1, outputRead = -1;
    pid_t shell = -1, job = -1, storm = -1;
    Clock::time_point started = Clock::now(), jobStarted{}, queried{}, exited{}, continued{}, signalled{};
    bool queryNoticed = false, showNoticed = false, jobExited = false, shellExited = false, masterClosed = false;
    bool collecting = false, signalSent = false, startSignalSent = false, modesSet = false;
    std::size_t repliesSent = 0, keysSent = 0, continueKeysSent = 0, queryAnsweredUpTo = 0, laterSignalsSent = 0;
    std::vector<Clock::time_point> laterQueries{};  // seen, not yet answered
    std::string fromShellText{};

    void Type(const std::string& text) {
        std::size_t done = 0;
        while (done < text.size() && SecondsSince(started) * 1000 < DeadlineMs) {
            const ssize_t n = write(master, text.data() + done, text.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
                break;
            }
            if (done < text.size()) Pump(5);  // the echo must drain for the typing to go on
        }
        if (done < text.size()) run.failure += "could not type everything; ";
    }
    void Command(char command) {
        if (write(toShell, &command, 1) != 1) run.failure += "shell gone; ";
    }

    void OnMessage(const std::string& line) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "p") {
            words >> job;
            if (options.continueStorm) StartStorm();
        } else if (kind == "w") {
            std::string hex;
            words >> hex;
            run.shellGotWhileStopped += FromHex(hex);
        } else if (kind == "s") {
            long micros = 0;
            words >> micros;
            if (run.stops == 0) run.secondsToStop = static_cast<double>(micros) / 1e6;
            // The shell tells of the stop only after reading its input: count from its own clock.
            if (startSignalSent && run.stops == 0) {
                run.secondsAfterSignal = run.secondsToStop - options.signalAfterStart->afterMs / 1000.0;
            }
            if (++run.stops > 1) {
                Command('k');  // stopped again: no second chance
                return;
            }
            run.stopped = true;
            Pump(150);  // what the program wrote before it stopped
            termios mode{};
            tcgetattr(master, &mode);
            run.localModesWhileStopped = mode.c_lflag;
            run.bytesWhileStopped = run.bytes;
            continued = Clock::now();
            Command(options.continueInBackground ? 'b' : 'f');
        } else if (kind == "x") {
            int status = 0;
            long micros = 0;
            int nonBlocking = 0;
            words >> status >> micros >> nonBlocking;
            run.nonBlockingAfter = nonBlocking != 0;
            jobExited = true;
            StopStorm();
            exited = Clock::now();
            run.seconds = static_cast<double>(micros) / 1e6;
            if (queryNoticed) run.secondsAfterQuery = std::chrono::duration<double>(exited - queried).count();
            if (run.stopped) run.secondsAfterContinue = std::chrono::duration<double>(exited - continued).count();
            if (startSignalSent && !run.stopped) run.secondsAfterSignal = SecondsSince(signalled);
            if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
            if (WIFSIGNALED(status)) run.killedBy = WTERMSIG(status);
            tcgetattr(master, &run.modesAfter);
            run.localModesAfter = run.modesAfter.c_lflag;
        } else if (kind == "y") {
            long micros = 0;
            words >> micros;
            run.secondRunSeconds = static_cast<double>(micros) / 1e6;
        } else if (kind == "i") {
            std::string hex;
            words >> hex;
            run.shellGot = FromHex(hex);
        }
    }

    void ReadMaster() {
        char chunk[4096];
        const ssize_t got = read(master, chunk, sizeof chunk);
        if (got <= 0) {
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
            masterClosed = true;  // EIO: every descriptor of the terminal's side is closed
            return;
        }
        run.bytes.append(chunk, static_cast<std::size_t>(got));
        if (!queryNoticed && run.bytes.find(CursorQuery) != std::string::npos) {
            queryNoticed = true;
            queried = Clock::now();
            if (options.resizeAtQuery) ioctl(master, TIOCSWINSZ, &*options.resizeAtQuery);
            if (options.stopAtQuery) Type("\x1a");
        }
        if (options.laterAnswers) {
            for (std::size_t at = run.bytes.find(CursorQuery, queryAnsweredUpTo); at != std::string::npos;
                 at = run.bytes.find(CursorQuery, queryAnsweredUpTo)) {
                queryAnsweredUpTo = at + 1;
                if (at != run.bytes.find(CursorQuery)) laterQueries.push_back(Clock::now());  // the first gets the reply
            }
        }
        if (!showNoticed && jobStarted != Clock::time_point{} && run.bytes.find(ShowCursor) != std::string::npos) {
            showNoticed = true;
            if (!options.typedAtEnd.empty()) Type(options.typedAtEnd);
        }
    }

    void ReadShell() {
        char chunk[4096];
        const ssize_t got = read(fromShell, chunk, sizeof chunk);
        if (got <= 0) {
            if (got < 0 && errno == EINTR) return;
            shellExited = true;
            return;
        }
        fromShellText.append(chunk, static_cast<std::size_t>(got));
        for (std::size_t end; (end = fromShellText.find('\n')) != std::string::npos;) {
            const std::string line = fromShellText.substr(0, end);
            fromShellText.erase(0, end + 1);
            OnMessage(line);
        }
    }

    void ReadOutput() {
        char chunk[4096];
        const ssize_t got = read(outputRead, chunk, sizeof chunk);
        if (got > 0) {
            run.output.append(chunk, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            close(outputRead);
            outputRead = -1;
        }
    }

    void SendDueKeys() {
        // The query may be seen before the shell has told the job's id.
        if (queryNoticed && options.signalAtQuery != 0 && !signalSent && job > 0 &&
            SecondsSince(queried) * 1000 >= options.signalDelayMs) {
            signalSent = true;
            kill(job, options.signalAtQuery);
        }
        if (queryNoticed) {
            while (repliesSent < options.reply.size() &&
                   SecondsSince(queried) * 1000 >= options.reply[repliesSent].afterMs) {
                Type(options.reply[repliesSent++].bytes);
            }
        }
        if (queryNoticed && options.modesAtQuery != 0 && !modesSet && SecondsSince(queried) * 1000 >= options.modesDelayMs) {
            modesSet = true;
            termios mode{};
            tcgetattr(master, &mode);
            mode.c_lflag |= options.modesAtQuery;
            tcsetattr(master, TCSANOW, &mode);
        }
        if (options.signalAfterStart && !startSignalSent && job > 0 &&
            SecondsSince(jobStarted) * 1000 >= options.signalAfterStart->afterMs) {
            startSignalSent = true;
            signalled = Clock::now();
            kill(job, options.signalAfterStart->number);
        }
        while (!laterQueries.empty() && SecondsSince(laterQueries.front()) * 1000 >= options.laterAnswersAfterMs) {
            laterQueries.erase(laterQueries.begin());
            Type(*options.laterAnswers);
        }
        if (job > 0) {
            while (laterSignalsSent < options.laterSignals.size() &&
                   SecondsSince(jobStarted) * 1000 >= options.laterSignals[laterSignalsSent].afterMs) {
                kill(job, options.laterSignals[laterSignalsSent++].number);
            }
        }
        if (run.stopped) {
            while (continueKeysSent < options.keysAfterContinue.size() &&
                   SecondsSince(continued) * 1000 >= options.keysAfterContinue[continueKeysSent].afterMs) {
                Type(options.keysAfterContinue[continueKeysSent++].bytes);
            }
        }
        if (jobStarted != Clock::time_point{}) {
            while (keysSent < options.keysAfterStart.size() &&
                   SecondsSince(jobStarted) * 1000 >= options.keysAfterStart[keysSent].afterMs) {
                Type(options.keysAfterStart[keysSent++].bytes);
            }
        }
        // The shell reads its input once the program has ended and every
        // answer has been given, late ones too.
        const bool answersDone = (!queryNoticed || repliesSent == options.reply.size()) && laterQueries.empty();
        // Keys still to be typed after the end are the next command's too.
        const bool keysDone = keysSent == options.keysAfterStart.size() &&
                              (!run.stopped || continueKeysSent == options.keysAfterContinue.size());
        const int lastKeyMs = options.keysAfterStart.empty() ? 0 : options.keysAfterStart.back().afterMs;
        const int lastContinueKeyMs = options.keysAfterContinue.empty() ? 0 : options.keysAfterContinue.back().afterMs;
        const bool keysSettled = keysDone && SecondsSince(jobStarted) * 1000 > lastKeyMs + 200 &&
                                 (!run.stopped || SecondsSince(continued) * 1000 > lastContinueKeyMs + 200);
        if (options.readInputAfter && jobExited && !collecting && answersDone && keysSettled &&
            SecondsSince(exited) > 0.2) {
            const int lastMs = options.reply.empty() ? 0 : options.reply.back().afterMs;
            if (!queryNoticed || SecondsSince(queried) * 1000 > lastMs + 200) {
                collecting = true;
                Command('c');
            }
        }
    }

    void SampleModes() {
        if (jobStarted == Clock::time_point{} || jobExited || run.stopped) return;
        termios mode{};
        tcgetattr(master, &mode);
        if ((mode.c_lflag & LineModes) != (run.localModesBefore & LineModes)) run.modesChangedDuringRun = true;
    }

    // Reads whatever comes for up to ms milliseconds.
    void Pump(int ms) {
        const auto until = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < until && !masterClosed) {
            pollfd waiting{master, POLLIN, 0};
            if (poll(&waiting, 1, 5) > 0) ReadMaster();
        }
    }

    bool Done() const { return shellExited && masterClosed && outputRead < 0; }

    void Loop() {
        while (!Done()) {
            if (SecondsSince(started) * 1000 > DeadlineMs) {
                run.failure += "timed out; ";
                return;
            }
            pollfd waiting[3] = {{masterClosed ? -1 : master, POLLIN, 0},
                                 {shellExited ? -1 : fromShell, POLLIN, 0},
                                 {outputRead, POLLIN, 0}};
            const int ready = poll(waiting, 3, 5);
            if (ready > 0) {
                if (waiting[0].revents != 0) ReadMaster();
                if (waiting[1].revents != 0) ReadShell();
                if (waiting[2].revents != 0) ReadOutput();
            }
            if (shellExited && !masterClosed && SecondsSince(exited) > 2) masterClosed = true;  // a stray holder
            SendDueKeys();
            SampleModes();
        }
    }

    // A process of its own, so that the continues come between any two of
    // calpage's steps, as fast as it can send them, busy machine or not; it
    // ends with calpage, or at the deadline.
    void StartStorm() {
        storm = fork();
        if (storm != 0) return;
        const auto until = Clock::now() + std::chrono::milliseconds(DeadlineMs);
        while (Clock::now() < until && kill(job, SIGCONT) == 0) {
        }
        _exit(0);
    }
    void StopStorm() {
        if (storm <= 0) return;
        kill(storm, SIGKILL);
        waitpid(storm, nullptr, 0);
        storm = -1;
    }

    void KillEverything() {
        if (job > 0) kill(-job, SIGKILL);
        kill(shell, SIGKILL);
    }

    // Bounded: the shell is killed when the deadline has passed.
    void ReapShell() {
        for (;;) {
            int status = 0;
            const pid_t done = waitpid(shell, &status, WNOHANG);
            if (done == shell || (done < 0 && errno != EINTR)) return;
            if (SecondsSince(started) * 1000 > DeadlineMs + 1000) {
                if (run.failure.empty()) run.failure = "the shell did not end; ";
                KillEverything();
                waitpid(shell, &status, 0);  // SIGKILL cannot be held off
                return;
            }
            usleep(1000);
        }
    }
};

std::string TemporaryPath(const char* what) {
    return testing::TempDir() + "calpage_pty_" + std::to_string(getpid()) + "_" + what;
}

// A process on a terminal of its own that opens /dev/tty there and holds an
// exclusive lock on it until it is killed, as another run asking its own
// terminal would; -1 when it did not get so far. The terminal stays open
// meanwhile (master), or its hangup would end the process.
struct LockHolder {
    pid_t pid = -1;
    int master = -1;
};

void EndLockHolder(const LockHolder& holder) {
    if (holder.pid > 0) {
        kill(holder.pid, SIGKILL);
        waitpid(holder.pid, nullptr, 0);
    }
    if (holder.master >= 0) close(holder.master);
}

LockHolder HoldLockOnAnotherTerminalsDevTty() {
    int ready[2];
    if (PipeClosedOnExec(ready) != 0) return {};
    int master = -1;
    const pid_t holder = forkpty(&master, nullptr, nullptr, nullptr);
    if (holder == 0) {
        const int fd = open("/dev/tty", O_RDWR | O_CLOEXEC);
        if (fd >= 0 && flock(fd, LOCK_EX) == 0 && write(ready[1], "l", 1) == 1) {
            for (;;) pause();
        }
        _exit(1);
    }
    close(ready[1]);
    char word = 0;
    pollfd waiting{ready[0], POLLIN, 0};
    const bool locked = holder > 0 && poll(&waiting, 1, DeadlineMs) > 0 && read(ready[0], &word, 1) == 1;
    close(ready[0]);
    if (locked) return {holder, master};
    EndLockHolder({holder, master});
    return {};
}

PtyRun Failed(const char* why) {
    PtyRun run{};
    run.failure = why;
    return run;
}

PtyRun RunOnPty(const PtyOptions& options) {
    int toShell[2], fromShell[2], outputEnds[2] = {-1, -1};
    if (PipeClosedOnExec(toShell) != 0 || PipeClosedOnExec(fromShell) != 0) return Failed("no pipes");
    const std::string outputPath = TemporaryPath("output");
    if (options.output == Output::Pipe || options.output == Output::ClosedPipe) {
        if (PipeClosedOnExec(outputEnds) != 0) return Failed("no pipe");
    } else if (options.output == Output::Socket) {
        // As a shell whose pipelines are socket pairs makes them.
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, outputEnds) != 0) return Failed("no socket pair");
        fcntl(outputEnds[0], F_SETFD, FD_CLOEXEC);
        fcntl(outputEnds[1], F_SETFD, FD_CLOEXEC);
    } else if (options.output == Output::File) {
        outputEnds[1] = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }
    if (options.output == Output::ClosedPipe) {
        close(outputEnds[0]);  // the reader has already left
        outputEnds[0] = -1;
    }

    Harness harness{options, {}};
    winsize size{};
    size.ws_row = options.rows;
    size.ws_col = options.columns;
    harness.shell = forkpty(&harness.master, nullptr, nullptr, &size);
    if (harness.shell == 0) {
        close(toShell[1]);
        close(fromShell[0]);
        if (outputEnds[0] >= 0) close(outputEnds[0]);
        Shell(options, fromShell[1], toShell[0], outputEnds[1]);
    }
    close(toShell[0]);
    close(fromShell[1]);
    if (outputEnds[1] >= 0) close(outputEnds[1]);
    harness.toShell = toShell[1];
    harness.fromShell = fromShell[0];
    harness.outputRead = outputEnds[0];
    PtyRun& run = harness.run;
    if (harness.shell < 0) return Failed("no terminal");
    // Typing into a full input queue must not hold the test past its deadline.
    fcntl(harness.master, F_SETFL, fcntl(harness.master, F_GETFL) | O_NONBLOCK);

    termios mode{};
    tcgetattr(harness.master, &mode);
    run.localModesBefore = mode.c_lflag;
    tcgetattr(harness.master, &run.modesBefore);
    if (options.inputModesOn != 0 || options.inputModesOff != 0 || options.localModesOn != 0) {
        run.modesBefore.c_iflag |= options.inputModesOn;
        run.modesBefore.c_iflag &= ~options.inputModesOff;
        run.modesBefore.c_lflag |= options.localModesOn;
        run.localModesBefore = run.modesBefore.c_lflag;
        tcsetattr(harness.master, TCSANOW, &run.modesBefore);
    }
    const LockHolder lockHolder = options.devTtyLockedElsewhere ? HoldLockOnAnotherTerminalsDevTty() : LockHolder{};
    if (options.devTtyLockedElsewhere && lockHolder.pid < 0) run.failure += "no lock on another terminal; ";
    if (!options.typedAhead.empty()) harness.Type(options.typedAhead);
    harness.Pump(100);  // the terminal has taken in what was typed
    harness.jobStarted = Clock::now();
    harness.Command('g');
    harness.Loop();
    harness.StopStorm();
    if (!run.failure.empty()) harness.KillEverything();
    harness.ReapShell();
    EndLockHolder(lockHolder);
    if (!harness.jobExited && run.failure.empty()) run.failure = "no end of calpage seen; ";
    close(harness.master);
    close(harness.toShell);
    close(harness.fromShell);
    if (harness.outputRead >= 0) close(harness.outputRead);
    if (options.output == Output::File) {
        std::ifstream file(outputPath, std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        run.output = text.str();
        unlink(outputPath.c_str());
    }
    return run;
}

const char* SignalName(int signalNumber) {
    const char* name = signalNumber == 0 ? "none" : strsignal(signalNumber);
    return name != nullptr ? name : "?";
}

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string WithoutCarriageReturns(std::string text) {
    std::erase(text, '\r');
    return text;
}

// Bytes that are not printable ASCII shown as \xNN, for messages.
std::string Shown(const std::string& bytes) {
    std::string shown;
    char escaped[5];
    for (const unsigned char c : bytes) {
        if (c >= 32 && c < 127 && c != '\\') {
            shown += static_cast<char>(c);
        } else {
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            shown += escaped;
        }
    }
    return shown;
}

// For the closing figures: one line per run on standard error.
void Report(const std::string& what, const PtyRun& run) {
    std::fprintf(stderr, "[ timing ] %s: run %.3f s, from the query %.3f s", what.c_str(), run.seconds,
                 run.secondsAfterQuery);
    if (run.secondsToStop >= 0) std::fprintf(stderr, ", stopped at %.3f s", run.secondsToStop);
    if (run.secondsAfterSignal >= 0) std::fprintf(stderr, ", %.3f s after the signal", run.secondsAfterSignal);
    std::fprintf(stderr, "\n");
    testing::Test::RecordProperty(what, std::to_string(run.seconds));
}

int Occurrences(const std::string& text, const std::string& part) {
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// What may follow the restoring: nothing, or text with no control sequence
// in it (a last error line, keys the terminal echoes once the shell has its
// modes back).
enum class After { Nothing, PlainText };

// The run's last control sequences put the scrolling region, the cursor and
// its visibility back: by default on the bottom row of a 25-row terminal.
testing::AssertionResult GaveTheTerminalBack(const PtyRun& run, const std::string& ending = Restored,
                                             After after = After::Nothing) {
    const std::size_t last = run.bytes.rfind(ending);
    const bool given = after == After::Nothing
                           ? EndsWith(run.bytes, ending)
                           : last != std::string::npos && run.bytes.find('\x1b', last + ending.size()) == std::string::npos;
    if (given) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the terminal was not given back with " << Shown(ending) << ": "
                                       << Shown(run.bytes);
}

// Whatever reached the terminal, the cursor was not left hidden.
testing::AssertionResult CursorLeftShown(const PtyRun& run) {
    const std::size_t hidden = run.bytes.rfind("\x1b[?25l");
    const std::size_t shown = run.bytes.rfind(ShowCursor);
    if (hidden == std::string::npos || (shown != std::string::npos && shown > hidden)) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "the cursor was left hidden: " << Shown(run.bytes);
}

enum class When { AfterTheRun, WhileStopped };

// Line mode and echo on the terminal as they were before the run.
testing::AssertionResult ModesAsBefore(const PtyRun& run, When when = When::AfterTheRun) {
    const tcflag_t modes = when == When::AfterTheRun ? run.localModesAfter : run.localModesWhileStopped;
    if ((modes & LineModes) == (run.localModesBefore & LineModes)) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "local modes " << std::hex << modes
                                       << (when == When::AfterTheRun ? " after the run, " : " while stopped, ")
                                       << run.localModesBefore << " before";
}

// The terminal's own echo shows an ESC it gets as "^[": nothing typed after
// the query may show, least of all the report.
bool EchoedAfterQuery(const PtyRun& run) {
    const std::size_t query = run.bytes.find(CursorQuery);
    if (query == std::string::npos) return false;
    const std::string after = run.bytes.substr(query);
    return after.find("^[") != std::string::npos || after.find("1R") != std::string::npos;
}

// Typed-ahead bytes read along with the cursor report go back with TIOCSTI,
// which newer kernels may switch off.
bool KernelAllowsGivingInputBack() {
    std::ifstream setting("/proc/sys/dev/tty/legacy_tiocsti");
    int allowed = 1;
    setting >> allowed;
    return allowed != 0;
}

#define SKIP_WITHOUT_TIOCSTI() \
    if (!KernelAllowsGivingInputBack()) GTEST_SKIP() << "dev.tty.legacy_tiocsti is 0: typed-ahead keys cannot be given back"


constexpr const char* MessagesAtRow12 = "\x1b[12;1HSorry Month is invalid\x1b[13;1HFormat is Month Year";
// Taken to be on the bottom row: the region scrolls once and the messages
// start on row 24.
constexpr const char* MessagesFromRow24 = "\x1b[24;1H\x1b" "DSorry Month is invalid";

// --- Terminals of all kinds --------------------------------------------------

TEST(Terminal, RefusalSendsNoByteAtAll) {
    const PtyRun run = RunOnPty({.arguments = {"12", "1993>x"}});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.bytes, "");
}

// On a row narrower than the text too, since a text written at column 1
// gets no line end before it.
TEST(Terminal, TerminalsWithoutCursorAddressingGetPlainLines) {
    const std::optional<std::string> terms[] = {"dumb", "", "emacs", std::nullopt};
    for (const unsigned short columns : {80, 20}) {
        for (const std::optional<std::string>& term : terms) {
            const PtyRun run = RunOnPty({.arguments = {"13", "1993"}, .term = term, .columns = columns});
            const std::string what = term.value_or("(unset)") + ", " + std::to_string(columns) + " columns";
            EXPECT_EQ(run.bytes.find('\x1b'), std::string::npos) << what;
            EXPECT_EQ(WithoutCarriageReturns(run.bytes), "Sorry Month is invalid\nFormat is Month Year\n") << what;
            EXPECT_EQ(run.exitCode, 0) << what;
        }
    }
}

TEST(Terminal, UnknownTerminalGetsTheCommonSequences) {
    for (const char* term : {"no-such-terminal", "\x1b]0;garbage\x07", "xterm-256color"}) {
        const PtyRun run = RunOnPty({.arguments = {"12", "1993"}, .term = std::string(term)});
        EXPECT_NE(run.bytes.find("\x1b[?25l"), std::string::npos);
        EXPECT_NE(run.bytes.find("calpage: the month calendar page"), std::string::npos);
        EXPECT_TRUE(GaveTheTerminalBack(run));
    }
}

TEST(Terminal, SmallAndHugeTerminalsKeepTheGridOnTheScreen) {
    struct Case {
        unsigned short rows, columns;
        const char* region;
        const char* restored;
    };
    const Case cases[] = {
        {3, 80, "\x1b[1;2r", "\x1b[r\x1b[3;1H\x1b[?25h"},
        {24, 80, "\x1b[1;23r", "\x1b[r\x1b[24;1H\x1b[?25h"},
        {40, 120, "\x1b[1;39r", "\x1b[r\x1b[25;1H\x1b[?25h"},
        {1000, 1000, "\x1b[1;254r", "\x1b[r\x1b[25;1H\x1b[?25h"},
    };
    for (const Case& c : cases) {
        const PtyRun run = RunOnPty({.arguments = {"13", "1993"}, .rows = c.rows, .columns = c.columns});
        EXPECT_NE(run.bytes.find(c.region), std::string::npos) << c.rows;
        EXPECT_TRUE(GaveTheTerminalBack(run, c.restored)) << c.rows;
    }
    // Too few rows for a scrolling region: plain lines.
    const PtyRun tiny = RunOnPty({.arguments = {"13", "1993"}, .rows = 2, .columns = 80});
    EXPECT_EQ(tiny.bytes.find('\x1b'), std::string::npos);
}

TEST(Terminal, ResizeDuringTheWaitDrawsOnTheNewSize) {
    const struct {
        unsigned short rows, columns;
        const char* answer;
        const char* drawn;
        const char* restored;
    } cases[] = {
        // Row 10 is the bottom row now: the region scrolls once and the
        // two lines stand on rows 8 and 9.
        {10, 80, "\x1b[10;1R",
         "\x1b[1;9r\x1b[9;1H\x1b" "DSorry Month is invalid\x1b[9;1H\x1b" "DFormat is Month Year",
         "\x1b[r\x1b[10;1H\x1b[?25h"},
        // 30 columns now: from column 10 the first text no longer fits.
        {25, 30, "\x1b[12;10R", "\x1b[13;1HSorry Month is invalid\x1b[14;1HFormat is Month Year", Restored},
    };
    for (const auto& c : cases) {
        winsize size{};
        size.ws_row = c.rows;
        size.ws_col = c.columns;
        const PtyRun run =
            RunOnPty({.arguments = {"13", "1993"}, .reply = AnswerAt(100, c.answer), .resizeAtQuery = size});
        EXPECT_EQ(run.exitCode, 0) << c.rows << "x" << c.columns;
        EXPECT_NE(run.bytes.find(c.drawn), std::string::npos) << c.rows << "x" << c.columns << ": " << Shown(run.bytes);
        EXPECT_TRUE(GaveTheTerminalBack(run, c.restored)) << c.rows << "x" << c.columns;
    }
}

// A cursor beyond the 254 columns of the grid: the messages start a line.
TEST(Terminal, CursorBeyondTheWidestGridStartsAFreshLine) {
    const PtyRun run =
        RunOnPty({.arguments = {"13", "1993"}, .reply = AnswerAt(0, "\x1b[12;280R"), .columns = 300});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_NE(run.bytes.find("\x1b[13;1HSorry Month is invalid\x1b[14;1HFormat is Month Year"), std::string::npos)
        << Shown(run.bytes);
}

// --- The cursor query --------------------------------------------------------

struct AnswerCase {
    const char* name;
    Keys reply;
};

// When the whole answer comes, in one piece: the timing rows that the query
// and typed-ahead keys are tried with.
const AnswerCase AnswerTimes[] = {
    {"at once", AnswerAt(0)},
    {"after 100 ms", AnswerAt(100)},
    {"after 300 ms", AnswerAt(300)},
    {"after 800 ms", AnswerAt(800)},
};

const AnswerCase AnswerInPieces[] = {
    {"in two pieces 200 ms apart", {{0, "\x1b[12"}, {200, ";1R"}}},
    {"in four pieces", {{50, "\x1b"}, {150, "["}, {400, "12;"}, {600, "1R"}}},
    {"split across the deadline", {{900, "\x1b[12"}, {1100, ";1R"}}},
};

// Nothing the terminal sent after the query showed on the screen or was
// left for the shell.
testing::AssertionResult NothingShownOrLeft(const PtyRun& run) {
    if (EchoedAfterQuery(run)) return testing::AssertionFailure() << "the answer showed: " << Shown(run.bytes);
    if (!run.shellGot.empty()) return testing::AssertionFailure() << "handed to the shell: " << Shown(run.shellGot);
    return testing::AssertionSuccess();
}

// The answer "row 12" was taken: the messages stand there, and none of the
// answer showed or reached the shell.
testing::AssertionResult TookTheAnswer(const PtyRun& run) {
    if (run.bytes.find(MessagesAtRow12) == std::string::npos) {
        return testing::AssertionFailure() << "the messages are not at row 12: " << Shown(run.bytes);
    }
    if (run.bytes.find("\x1b[24;1H") != std::string::npos) {
        return testing::AssertionFailure() << "drawn on the bottom row: " << Shown(run.bytes);
    }
    return NothingShownOrLeft(run);
}

TEST(CursorQuery, TakesTheAnswerWhenItComesWithinItsTime) {
    std::vector<AnswerCase> cases(std::begin(AnswerTimes), std::end(AnswerTimes));
    cases.insert(cases.end(), std::begin(AnswerInPieces), std::end(AnswerInPieces));
    for (const AnswerCase& c : cases) {
        const PtyRun run = RunOnPty({.arguments = {"13", "1993"}, .reply = c.reply, .readInputAfter = true});
        Report(std::string("answer ") + c.name, run);
        EXPECT_EQ(run.failure, "") << c.name;
        EXPECT_EQ(run.exitCode, 0) << c.name;
        EXPECT_TRUE(TookTheAnswer(run)) << c.name;
        EXPECT_TRUE(GaveTheTerminalBack(run)) << c.name;
        EXPECT_TRUE(ModesAsBefore(run)) << c.name;
        EXPECT_LT(run.secondsAfterQuery, 2.3) << c.name;
    }
}

TEST(CursorQuery, GivesUpOnceAfterAboutASecondWhenNothingComes) {
    const PtyRun run = RunOnPty({.arguments = {"13", "1993"}, .reply = {}, .readInputAfter = true});
    Report("never answered", run);
    EXPECT_EQ(run.failure, "");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_GE(run.secondsAfterQuery, 0.9);
    EXPECT_LT(run.secondsAfterQuery, 1.3);
    EXPECT_NE(run.bytes.find(CursorQuery), std::string::npos);
    EXPECT_EQ(run.bytes.find(CursorQuery), run.bytes.rfind(CursorQuery)) << "asked more than once";
    EXPECT_NE(run.bytes.find("\x1b[1;24r"), std::string::npos);
    EXPECT_NE(run.bytes.find(MessagesFromRow24), std::string::npos) << Shown(run.bytes);
    EXPECT_TRUE(GaveTheTerminalBack(run));
    EXPECT_TRUE(ModesAsBefore(run));
    EXPECT_EQ(Shown(run.shellGot), "");
}

// With no descriptor left for a description of its own, the answer is read
// from the display itself.
TEST(CursorQuery, TakesALateAnswerWithNoDescriptorLeft) {
    for (const int ms : {0, 300}) {
        const PtyRun run = RunOnPty({.arguments = {"13", "1993"},
                                     .reply = AnswerAt(ms),
                                     .readInputAfter = true,
                                     .limits = {{RLIMIT_NOFILE, 0}}});
        Report("no descriptor left, answer after " + std::to_string(ms) + " ms", run);
        EXPECT_EQ(run.failure, "") << ms;
        EXPECT_EQ(run.exitCode, 0) << ms;
        EXPECT_TRUE(TookTheAnswer(run)) << ms;
        EXPECT_TRUE(GaveTheTerminalBack(run)) << ms;
    }
}

TEST(CursorQuery, PageRunDoesNotAsk) {
    const PtyRun run = RunOnPty({.arguments = {"12", "1993"}, .reply = {}});
    EXPECT_EQ(run.bytes.find(CursorQuery), std::string::npos);
    EXPECT_LT(run.seconds, 0.15);
    EXPECT_TRUE(GaveTheTerminalBack(run));
}

// Standard output opened through /dev/tty, as "calpage 13 1993 > /dev/tty"
// does: the answer is read all the same, also while a run on another
// terminal, its output opened so too, holds its own terminal (every
// terminal's /dev/tty is one file, but the terminals are not).
TEST(CursorQuery, ReadsTheAnswerEvenWhenStandardOutputIsWriteOnly) {
    for (const bool otherTerminalBusy : {false, true}) {
        const PtyRun run = RunOnPty({.arguments = {"13", "1993"},
                                     .readInputAfter = true,
                                     .output = Output::WriteOnlyTerminal,
                                     .devTtyLockedElsewhere = otherTerminalBusy});
        const char* what = otherTerminalBusy ? "another terminal busy" : "alone";
        EXPECT_EQ(run.failure, "") << what;
        EXPECT_NE(run.bytes.find(CursorQuery), std::string::npos) << what << ": did not ask: " << Shown(run.bytes);
        EXPECT_NE(run.bytes.find(MessagesAtRow12), std::string::npos) << what << ": " << Shown(run.bytes);
        EXPECT_EQ(Shown(run.shellGot), "") << what << ": the answer was left for the shell";
        EXPECT_LT(run.secondsAfterQuery, 0.9) << what;
    }
}

TEST(CursorQuery, BackgroundRunDoesNotStopForTheTerminal) {
    const PtyRun run = RunOnPty({.arguments = {"13", "1993"}, .inBackground = true});
    EXPECT_FALSE(run.stopped) << "stopped by SIGTTOU";
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.bytes.find(CursorQuery), std::string::npos);
    EXPECT_NE(run.bytes.find("Sorry Month is invalid"), std::string::npos);
    EXPECT_TRUE(GaveTheTerminalBack(run));
}

// Another process of the job puts line mode and echo back during the wait.
TEST(CursorQuery, ModesChangedByAnotherProcessDuringTheWaitDoNotHangIt) {
    const std::pair<const char*, tcflag_t> cases[] = {{"line mode and echo", LineModes}, {"echo alone", ECHO}};
    for (const auto& [name, modes] : cases) {
        const PtyRun run = RunOnPty({.arguments = {"13", "1993"},
                                     .reply = AnswerAt(500),
                                     .modesAtQuery = modes,
                                     .modesDelayMs = 300,
                                     .keysAfterStart = {{900, "echo later\n"}},
                                     .readInputAfter = true});
        Report(std::string(name) + " put back at 300 ms, answer at 500 ms", run);
        EXPECT_EQ(run.failure, "") << name;
        EXPECT_EQ(run.exitCode, 0) << name;
        EXPECT_LT(run.secondsAfterQuery, 2.5) << name;
        EXPECT_EQ(run.bytes.find("1R"), std::string::npos) << name << ": the answer echoed: " << Shown(run.bytes);
        EXPECT_EQ(Shown(run.shellGot), "echo later\\x0a") << name;
        EXPECT_TRUE(ModesAsBefore(run)) << name;
    }
}

// An answer that begins but never ends holds the wait for its one second
// more, no longer.
TEST(CursorQuery, AnswerThatNeverEndsEndsTheWaitWithinTwoSeconds) {
    const PtyRun run = RunOnPty({.arguments = {"13", "1993"}, .reply = AnswerAt(100, "\x1b[12"), .readInputAfter = true});
    Report("answer begun, never ended", run);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_GE(run.secondsAfterQuery, 0.9);
    EXPECT_LT(run.secondsAfterQuery, 2.4);
    EXPECT_NE(run.bytes.find(MessagesFromRow24), std::string::npos) << Shown(run.bytes);
    EXPECT_EQ(Shown(run.shellGot), "");
}

// Two runs at once in one job: each may read the other's answer, and each
// found the other's modes. Both end within the usual bounds, no answer
// reaches the shell, and the terminal's modes are as they were.
TEST(CursorQuery, TwoRunsAtOnceInOneJobEndAndLeakNothing) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        const PtyRun run = RunOnPty(
            {.arguments = {"13", "1993"}, .laterAnswers = "\x1b[12;1R", .readInputAfter = true, .twoRunsInOneJob = true});
        EXPECT_EQ(run.failure, "") << attempt;
        EXPECT_EQ(run.exitCode, 0) << attempt;
        EXPECT_LT(run.seconds, 2.5) << attempt;
        EXPECT_TRUE(NothingShownOrLeft(run)) << attempt;
        EXPECT_TRUE(ModesAsBefore(run)) << attempt;
        // One after the other, each asks and is answered.
        EXPECT_EQ(Occurrences(run.bytes, CursorQuery), 2) << attempt << ": " << Shown(run.bytes);
        EXPECT_EQ(Occurrences(run.bytes, MessagesAtRow12), 2) << attempt << ": " << Shown(run.bytes);
    }
}

// The answer is taken however it comes: after a continue with no stop
// before it (a supervisor's, or "kill -CONT"), where the screen has not
// changed and the cursor is where the terminal says; in input modes that
// rewrite bytes; from a terminal that sends 8-bit controls, with CSI as one
// byte. Each within its time, not after the wait has given up.
TEST(CursorQuery, AnswerIsTakenHoweverItComes) {
    const struct {
        const char* name;
        PtyOptions options;
    } cases[] = {
        {"after a stray continue",
         {.arguments = {"13", "1993"}, .reply = AnswerAt(300), .laterAnswers = "\x1b[12;1R", .signalAtQuery = SIGCONT,
          .signalDelayMs = 100, .readInputAfter = true}},
#ifdef IUCLC
        {"with IUCLC", {.arguments = {"13", "1993"}, .reply = AnswerAt(100), .readInputAfter = true, .inputModesOn = IUCLC}},
#endif
        {"with an 8-bit CSI", {.arguments = {"13", "1993"}, .reply = AnswerAt(100, "\x9b" "12;1R"), .readInputAfter = true}},
    };
    for (const auto& c : cases) {
        const PtyRun run = RunOnPty(c.options);
        EXPECT_EQ(run.failure, "") << c.name;
        EXPECT_EQ(run.exitCode, 0) << c.name;
        EXPECT_TRUE(TookTheAnswer(run)) << c.name;
        EXPECT_LT(run.secondsAfterQuery, 0.9) << c.name << ": waited as for no answer";
    }
}

// A query asked again late in the wait, after a stray continue at 800 ms
// or a stop at 400 ms and "fg" some 350 ms later (a busy machine may make
// either later; 200 ms are left before the first wait would end), on a
// slow link that answers each query 900 ms after it: the new query gets its
// full wait, so its answer is taken, and neither answer reaches the screen
// or the shell.
TEST(CursorQuery, QueryAskedAgainLateGetsItsFullWait) {
    const std::pair<int, int> cases[] = {{SIGCONT, 800}, {SIGSTOP, 400}};
    for (const auto& [signalNumber, ms] : cases) {
        const PtyRun run = RunOnPty({.arguments = {"13", "1993"},
                                     .reply = AnswerAt(900),
                                     .laterAnswers = "\x1b[12;1R",
                                     .laterAnswersAfterMs = 900,
                                     .signalAtQuery = signalNumber,
                                     .signalDelayMs = ms,
                                     .readInputAfter = true});
        const std::string name = std::string(SignalName(signalNumber)) + " at " + std::to_string(ms) + " ms";
        Report(name + ", each query answered 900 ms later", run);
        EXPECT_EQ(run.failure, "") << name;
        EXPECT_EQ(run.exitCode, 0) << name;
        EXPECT_EQ(Occurrences(run.bytes, CursorQuery), 2) << name << ": " << Shown(run.bytes);
        EXPECT_TRUE(TookTheAnswer(run)) << name;
        EXPECT_EQ(Shown(run.shellGotWhileStopped + run.shellGot), "") << name;
        EXPECT_TRUE(GaveTheTerminalBack(run)) << name;
    }
}

// An answer far longer than any real one: no answer, and none of it is
// left for the shell.
TEST(CursorQuery, AnswerTooLongIsNoAnswerAndLeavesNothing) {
    const std::string digits(100000, '1');
    const PtyRun run = RunOnPty({.arguments = {"13", "1993"},
                                 .reply = AnswerAt(0, "\x1b[" + digits + ";" + digits + "R"),
                                 .readInputAfter = true});
    EXPECT_EQ(run.failure, "");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_NE(run.bytes.find(MessagesFromRow24), std::string::npos) << Shown(run.bytes.substr(0, 300));
    EXPECT_EQ(run.shellGot.size(), 0U) << "left for the shell: " << Shown(run.shellGot.substr(0, 60));
    EXPECT_LT(run.secondsAfterQuery, 2.3);
}

// --- Typed-ahead input -------------------------------------------------------

// Numbered words in lines, so that a byte out of place shows.
std::string TypedText(std::size_t length) {
    std::string text;
    for (int word = 0; text.size() < length; ++word) {
        text += std::to_string(word);
        text += word % 10 == 9 ? '\n' : ' ';
    }
    text.resize(length);
    return text;
}

TEST(TypedAhead, ReachesTheShellWholeAndInOrder) {
    SKIP_WITHOUT_TIOCSTI();
    std::vector<AnswerCase> replies(std::begin(AnswerTimes), std::end(AnswerTimes));
    replies.push_back({"never", {}});
    for (const std::size_t length : {40, 400, 4000}) {
        for (const auto& [name, reply] : replies) {
            const std::string typed = TypedText(length);
            const PtyRun run = RunOnPty(
                {.arguments = {"13", "1993"}, .reply = reply, .typedAhead = typed, .readInputAfter = true});
            const std::string what = std::to_string(length) + " bytes typed ahead, answer " + name;
            Report(what, run);
            EXPECT_EQ(run.failure, "") << what;
            EXPECT_EQ(run.exitCode, 0) << what;
            EXPECT_EQ(run.shellGot.size(), typed.size()) << what;
            EXPECT_TRUE(run.shellGot == typed) << what << ": the shell got " << Shown(run.shellGot);
            EXPECT_FALSE(EchoedAfterQuery(run)) << what;
            const std::size_t query = run.bytes.find(CursorQuery);
            if (query != std::string::npos) {
                EXPECT_EQ(run.bytes.find(typed.substr(0, 12), query), std::string::npos) << what << ": echoed again";
            }
            if (!reply.empty() && query != std::string::npos) {
                EXPECT_NE(run.bytes.find(MessagesAtRow12), std::string::npos) << what;
            }
        }
    }
}

TEST(TypedAhead, KeysThatLookLikeTheReportAreNotTakenForIt) {
    SKIP_WITHOUT_TIOCSTI();
    const struct {
        const char* name;
        std::string typed;
    } cases[] = {
        {"Shift+F3", "\x1b[1;2R"},
        {"Shift+F3 among text", "ab\x1b[1;2Rcd"},
        {"an arrow key", "\x1b[Aab"},
        {"a word", "echo"},
    };
    for (const auto& c : cases) {
        for (const int ms : {0, 300}) {
            const PtyRun run = RunOnPty({.arguments = {"13", "1993"},
                                         .reply = AnswerAt(ms),
                                         .typedAhead = c.typed,
                                         .typedAtEnd = " hi",
                                         .readInputAfter = true});
            const std::string what = std::string(c.name) + ", answer after " + std::to_string(ms) + " ms";
            EXPECT_NE(run.bytes.find(MessagesAtRow12), std::string::npos) << what << ": " << Shown(run.bytes);
            EXPECT_EQ(Shown(run.shellGot), Shown(c.typed + " hi")) << what;
            EXPECT_EQ(run.exitCode, 0) << what;
        }
    }
}

TEST(TypedAhead, KeysTypedDuringTheWaitReachTheShell) {
    SKIP_WITHOUT_TIOCSTI();
    for (const Keys& reply : {AnswerAt(300), Keys{}}) {
        const PtyRun run = RunOnPty({.arguments = {"13", "1993"},
                                     .reply = reply,
                                     .keysAfterStart = {{50, "ls -l"}, {150, "\x1b[B\n"}},
                                     .readInputAfter = true});
        const char* what = reply.empty() ? "never answered" : "answer after 300 ms";
        EXPECT_EQ(Shown(run.shellGot), Shown("ls -l\x1b[B\n")) << what;
        EXPECT_EQ(run.bytes.find("1R"), std::string::npos) << what << ": " << Shown(run.bytes);
        if (!reply.empty()) {
            EXPECT_NE(run.bytes.find(MessagesAtRow12), std::string::npos) << what;
        }
        EXPECT_EQ(run.exitCode, 0) << what;
    }
}

// As on a kernel that forbids giving keys back (the preloaded library makes
// the setting read 0 and TIOCSTI fail): keys already waiting are left where
// they are, so the run does not ask and takes the cursor as unknown.
TEST(TypedAhead, WithoutGivingBackWaitingKeysAreLeftAlone) {
    const PtyRun typed = RunOnPty({.arguments = {"13", "1993"},
                                   .typedAhead = TypedText(40),
                                   .readInputAfter = true,
                                   .fault = "legacy_tiocsti:0"});
    EXPECT_EQ(typed.failure, "");
    EXPECT_EQ(typed.exitCode, 0);
    EXPECT_EQ(typed.bytes.find(CursorQuery), std::string::npos) << Shown(typed.bytes);
    EXPECT_NE(typed.bytes.find(MessagesFromRow24), std::string::npos) << Shown(typed.bytes);
    EXPECT_EQ(Shown(typed.shellGot), Shown(TypedText(40)));
    EXPECT_TRUE(ModesAsBefore(typed));

    // Nothing waiting: keys typed during the wait could not be given back
    // either, so it does not ask.
    const PtyRun nothing =
        RunOnPty({.arguments = {"13", "1993"}, .readInputAfter = true, .fault = "legacy_tiocsti:0"});
    EXPECT_EQ(nothing.bytes.find(CursorQuery), std::string::npos) << Shown(nothing.bytes);
    EXPECT_NE(nothing.bytes.find(MessagesFromRow24), std::string::npos) << Shown(nothing.bytes);
    EXPECT_EQ(Shown(nothing.shellGot), "");
}

// As in a sandbox whose seccomp filter makes giving keys back fail with
// EPERM while the kernel's switch still reads 1: the run cannot give keys
// back, so it does not ask, and keys typed ahead stay where they are.
TEST(TypedAhead, SandboxThatForbidsGivingBackLeavesTheKeysAlone) {
    for (const std::string& typed : {TypedText(40), std::string()}) {
        const PtyRun run = RunOnPty({.arguments = {"13", "1993"},
                                     .typedAhead = typed,
                                     .readInputAfter = true,
                                     .givingBackFiltered = true});
        const std::string what = typed.empty() ? "nothing typed ahead" : "40 bytes typed ahead";
        EXPECT_EQ(run.failure, "") << what;
        EXPECT_EQ(run.exitCode, 0) << what;
        EXPECT_EQ(run.bytes.find(CursorQuery), std::string::npos) << what << ": asked: " << Shown(run.bytes);
        EXPECT_NE(run.bytes.find(MessagesFromRow24), std::string::npos) << what << ": " << Shown(run.bytes);
        EXPECT_EQ(Shown(run.shellGot), Shown(typed)) << what;
        EXPECT_TRUE(ModesAsBefore(run)) << what;
    }
}

// A line ended with Ctrl-D that reaches the terminal just after the run has
// counted the finished lines, before it leaves line mode (as when the run
// is slow, under valgrind): a line reader still gets the line and the key
// after it, not a NUL in their place.
TEST(TypedAhead, EndOfInputKeyArrivingAsTheRunLeavesLineModeStaysThatKey) {
    SKIP_WITHOUT_TIOCSTI();
    const PtyRun run = RunOnPty({.arguments = {"13", "1993"},
                                 .typedAtEnd = "\n",
                                 .readInputAfter = true,
                                 .readLinesAfter = true,
                                 .fault = "typed_after_count:" + Hex("abc\x04" "echo hi")});
    EXPECT_EQ(run.failure, "");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_NE(run.bytes.find(MessagesAtRow12), std::string::npos) << Shown(run.bytes);
    EXPECT_EQ(Shown(run.shellGot), "abcecho hi\\x0a");
}

// Quoted with Ctrl-V while the previous command ran, control keys are plain
// bytes of the line; given back they must stay so.
TEST(TypedAhead, QuotedControlKeysAreGivenBackAsTyped) {
    SKIP_WITHOUT_TIOCSTI();
    // Ctrl-Q alone too: flow control is off for the start key as for the stop key.
    const std::pair<std::string, std::string> lines[] = {
        {"echo \x16\x03 \x16\x1c \x16\x1a \x16\x13 \x16\x7f \x16\r end", "echo \x03 \x1c \x1a \x13 \x7f \r end"},
        {"echo \x16\x11 end", "echo \x11 end"},
    };
    for (const Keys& reply : {AnswerAt(0), Keys{}}) {
        for (const auto& [typed, line] : lines) {
            const PtyRun run =
                RunOnPty({.arguments = {"13", "1993"}, .reply = reply, .typedAhead = typed + "\n", .readInputAfter = true});
            EXPECT_EQ(run.failure, "");
            EXPECT_EQ(run.killedBy, 0) << SignalName(run.killedBy);
            EXPECT_FALSE(run.stopped);
            EXPECT_EQ(run.exitCode, 0);
            EXPECT_NE(run.bytes.find("Format is Month Year"), std::string::npos) << Shown(run.bytes);
            EXPECT_EQ(Shown(run.shellGot), Shown(line + "\n"));
        }
    }
}

// A line begun while the previous command ran is still a line being edited
// when the run has ended: Backspace and Ctrl-W act on it.
TEST(TypedAhead, PartialLineStaysEditable) {
    SKIP_WITHOUT_TIOCSTI();
    struct Case {
        const char* typedAhead;
        const char* typedLater;
        const char* line;
    };
    const Case cases[] = {{"Bx", "\x7f" "ob\n", "Bob\n"}, {"git comit", "\x17" "commit\n", "git commit\n"}};
    for (const Case& c : cases) {
        for (const bool duringTheWait : {true, false}) {
            const PtyRun run = RunOnPty({.arguments = {"13", "1993"},
                                         .reply = duringTheWait ? AnswerAt(300) : AnswerAt(0),
                                         .typedAhead = c.typedAhead,
                                         .keysAfterStart = duringTheWait ? Keys{{150, c.typedLater}} : Keys{},
                                         .typedAtEnd = duringTheWait ? "" : c.typedLater,
                                         .readInputAfter = true,
                                         .readLinesAfter = true});
            const std::string what = std::string(c.typedAhead) + (duringTheWait ? ", edited during the wait" : "");
            EXPECT_EQ(run.failure, "") << what;
            EXPECT_EQ(Shown(run.shellGot), Shown(c.line)) << what;
        }
    }
}

// The terminal's input queue holds 4,095 bytes: more typed ahead could not
// all be given back, so the run does not ask.
TEST(TypedAhead, MoreThanTheQueueHoldsIsLeftAlone) {
    SKIP_WITHOUT_TIOCSTI();
    const std::string typed = TypedText(6000);
    const PtyRun run = RunOnPty({.arguments = {"13", "1993"}, .typedAhead = typed, .readInputAfter = true});
    EXPECT_EQ(run.failure, "");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.bytes.find(CursorQuery), std::string::npos) << "asked";
    EXPECT_NE(run.bytes.find(MessagesFromRow24), std::string::npos);
    EXPECT_EQ(run.shellGot.size(), typed.size());
    EXPECT_TRUE(run.shellGot == typed) << "typed text changed";
}

TEST(TypedAhead, PasteDuringTheWaitArrivesWhole) {
    SKIP_WITHOUT_TIOCSTI();
    const std::string pasted = TypedText(3000);
    const PtyRun run = RunOnPty({.arguments = {"13", "1993"},
                                 .reply = AnswerAt(400),
                                 .keysAfterStart = {{100, pasted}},
                                 .readInputAfter = true});
    EXPECT_EQ(run.failure, "");
    EXPECT_NE(run.bytes.find(MessagesAtRow12), std::string::npos) << Shown(run.bytes.substr(0, 200));
    EXPECT_EQ(run.shellGot.size(), pasted.size());
    EXPECT_TRUE(run.shellGot == pasted) << "pasted text changed";
}

// Keys in the same read right behind the answer are keys, Shift+F3 too,
// which sends what looks like an answer.
TEST(TypedAhead, KeysRightBehindTheAnswerReachTheShell) {
    SKIP_WITHOUT_TIOCSTI();
    for (const std::string keys : {"ls -l\n", "\x1b[1;2R"}) {
        const PtyRun run =
            RunOnPty({.arguments = {"13", "1993"}, .reply = AnswerAt(100, "\x1b[12;1R" + keys), .readInputAfter = true});
        EXPECT_NE(run.bytes.find(MessagesAtRow12), std::string::npos) << Shown(keys) << ": " << Shown(run.bytes);
        EXPECT_EQ(Shown(run.shellGot), Shown(keys));
    }
}

// The wait gave up; the answer comes while the output is held, before the
// run ends. It must not reach the shell, and the keys around it keep their
// order.
TEST(TypedAhead, AnswerAfterTheWaitGaveUpIsDroppedAndKeysKeepTheirOrder) {
    SKIP_WITHOUT_TIOCSTI();
    const PtyRun run = RunOnPty({.arguments = {"13", "1993"},
                                 .reply = {{900, "\x13"}, {1200, "ab"}, {1300, "\x1b[12;1R"}, {1400, "cd"}, {1600, "\x11"}},
                                 .readInputAfter = true});
    EXPECT_EQ(run.failure, "");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_NE(run.bytes.find(MessagesFromRow24), std::string::npos) << Shown(run.bytes);
    EXPECT_FALSE(EchoedAfterQuery(run)) << Shown(run.bytes);
    EXPECT_EQ(Shown(run.shellGot), "abcd");
}

// Older kernels and other systems have no switch to forbid giving keys
// back: there it is allowed.
TEST(TypedAhead, WithoutTheKernelsSwitchKeysAreGivenBackAndItAsks) {
    SKIP_WITHOUT_TIOCSTI();
    const PtyRun run = RunOnPty({.arguments = {"13", "1993"},
                                 .typedAhead = "ls -l",
                                 .readInputAfter = true,
                                 .fault = "legacy_tiocsti:absent"});
    EXPECT_EQ(run.failure, "");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_NE(run.bytes.find(MessagesAtRow12), std::string::npos) << Shown(run.bytes);
    EXPECT_EQ(Shown(run.shellGot), "ls -l");
}

// The interrupt, quit and suspend keys flush what was typed before them,
// unless NOFLSH is set; the run flushes what it kept of it alike, so that
// "touch oops" typed ahead does not run after Ctrl-C. The same signal sent
// by another process flushes nothing.
TEST(TypedAhead, InterruptKeysFlushWhatTheRunKeptUnlessNoflsh) {
    SKIP_WITHOUT_TIOCSTI();
    const std::string typed = "touch oops\n";
    const struct {
        const char* name;
        int signalNumber;
        const char* key;  // nullptr: sent with kill
    } cases[] = {
        {"Ctrl-C", SIGINT, "\x03"},
        {"Ctrl-\\", SIGQUIT, "\x1c"},
        {"Ctrl-Z", SIGTSTP, "\x1a"},
        {"kill -INT", SIGINT, nullptr},
    };
    for (const auto& c : cases) {
        for (const bool noFlush : {false, true}) {
            const std::string what = std::string(c.name) + (noFlush ? ", NOFLSH" : "");
            const PtyRun run = RunOnPty({.arguments = {"13", "1993"},
                                         .reply = c.key != nullptr ? Keys{{200, c.key}} : Keys{},
                                         .signalAtQuery = c.key != nullptr ? 0 : c.signalNumber,
                                         .signalDelayMs = 200,
                                         .typedAhead = typed,
                                         .readInputAfter = true,
                                         .localModesOn = noFlush ? static_cast<tcflag_t>(NOFLSH) : 0});
            const bool flushed = c.key != nullptr && !noFlush;
            EXPECT_EQ(run.failure, "") << what;
            if (c.signalNumber == SIGTSTP) {
                EXPECT_TRUE(run.stopped) << what;
                EXPECT_EQ(run.exitCode, 0) << what;
            } else {
                EXPECT_EQ(run.killedBy, c.signalNumber) << what;
            }
            EXPECT_EQ(Shown(run.shellGotWhileStopped + run.shellGot), flushed ? "" : Shown(typed)) << what;
            EXPECT_TRUE(ModesAsBefore(run)) << what;
        }
    }
}

// Keys typed ahead reach a line-mode reader after the run as they would
// have without it (output to a pipe: no query, the input left alone), in
// input modes that rewrite bytes and with the keys the line editor acts on.
TEST(TypedAhead, KeysReachALineReaderAsTheyWouldWithoutTheRun) {
    SKIP_WITHOUT_TIOCSTI();
    const struct {
        const char* name;
        std::string typed;
        tcflag_t on, off;
    } cases[] = {
        {"0xFF marked with PARMRK", "ls \xff\n", PARMRK, ISTRIP | IGNPAR},
        {"Ctrl-D alone", "\x04", 0, 0},
        {"ls, Ctrl-D", "ls\x04", 0, 0},
        {"CR with ICRNL", "ls\r", 0, 0},
        {"NL with INLCR", "ls\n", INLCR, 0},
        {"CR with IGNCR", "l\rs\n", IGNCR, 0},
    };
    for (const auto& c : cases) {
        PtyOptions options{.arguments = {"13", "1993"},
                           .typedAhead = c.typed,
                           .readInputAfter = true,
                           .readLinesAfter = true,
                           .inputModesOn = c.on,
                           .inputModesOff = c.off};
        const PtyRun run = RunOnPty(options);
        options.output = Output::Pipe;
        const PtyRun alone = RunOnPty(options);
        EXPECT_EQ(run.failure, "") << c.name;
        EXPECT_NE(run.bytes.find(MessagesAtRow12), std::string::npos) << c.name << ": " << Shown(run.bytes);
        EXPECT_EQ(Shown(run.shellGot), Shown(alone.shellGot)) << c.name;
    }
}

// Where giving keys back is forbidden, keys typed during the wait are
// still the shell's.
TEST(TypedAhead, KeysTypedDuringTheWaitSurviveWhereGivingBackIsForbidden) {
    const PtyRun run = RunOnPty({.arguments = {"13", "1993"},
                                 .reply = AnswerAt(300),
                                 .keysAfterStart = {{100, "ls -l"}},
                                 .readInputAfter = true,
                                 .fault = "legacy_tiocsti:0"});
    EXPECT_EQ(run.failure, "");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(Shown(run.shellGot), "ls -l");
}

// --- Output into a pipe or a file --------------------------------------------

// A socket pair is a pipe too: some shells build their pipelines of them.
TEST(OutputElsewhere, PipeLeavesTheTerminalsModesAloneAndDoesNotAsk) {
    for (const Output output : {Output::Pipe, Output::Socket}) {
        const char* what = output == Output::Pipe ? "pipe" : "socket";
        const PtyRun run =
            RunOnPty({.arguments = {"13", "1993"}, .reply = AnswerAt(0), .readInputAfter = true, .output = output});
        EXPECT_EQ(run.failure, "") << what;
        EXPECT_EQ(run.exitCode, 0) << what;
        EXPECT_EQ(run.bytes.find(CursorQuery), std::string::npos) << what << ": " << Shown(run.bytes);
        EXPECT_FALSE(run.modesChangedDuringRun) << what;
        EXPECT_EQ(run.localModesAfter, run.localModesBefore) << what;
        EXPECT_EQ(run.output, "Sorry Month is invalid\r\nFormat is Month Year\r\n") << what;
        // The cursor taken as on the bottom row, as for a terminal that does not answer.
        EXPECT_NE(run.bytes.find("\x1b[1;24r\x1b[24;1H\x1b" "D"), std::string::npos)
            << what << ": " << Shown(run.bytes);
        EXPECT_TRUE(GaveTheTerminalBack(run)) << what;
        EXPECT_LT(run.seconds, 0.5) << what;
    }
}

TEST(OutputElsewhere, FileStillAsks) {
    const PtyRun run = RunOnPty({.arguments = {"13", "1993"}, .output = Output::File});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_NE(run.bytes.find(CursorQuery), std::string::npos);
    EXPECT_EQ(run.output, "Sorry Month is invalid\r\nFormat is Month Year\r\n");
    EXPECT_TRUE(GaveTheTerminalBack(run));
    EXPECT_TRUE(ModesAsBefore(run));
}

TEST(OutputElsewhere, ClearsAndPlacesTheCursorWhenTheReaderHasLeft) {
    for (const char* month : {"12", "13"}) {
        const PtyRun run = RunOnPty({.arguments = {month, "1993"}, .output = Output::ClosedPipe});
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.bytes.find("1993"), std::string::npos) << "text reached the terminal";
        EXPECT_EQ(run.bytes.find("Sorry"), std::string::npos) << "text reached the terminal";
        EXPECT_TRUE(GaveTheTerminalBack(run));
    }
    const PtyRun page = RunOnPty({.arguments = {"12", "1993"}, .output = Output::ClosedPipe});
    EXPECT_NE(page.bytes.find("\x1b[H\x1b[2J"), std::string::npos);
}

// With no descriptor left to open the terminal ("prlimit --nofile=3 calpage
// 12 1993 > page.txt"), standard input and error are that terminal all the
// same: the screen is still cleared.
TEST(OutputElsewhere, FileWithNoDescriptorLeftStillClearsTheScreen) {
    const PtyRun run = RunOnPty({.arguments = {"12", "1993"}, .output = Output::File, .limits = {{RLIMIT_NOFILE, 3}}});
    EXPECT_EQ(run.failure, "");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_NE(run.output.find("calpage: the month calendar page"), std::string::npos) << Shown(run.output);
    EXPECT_NE(run.bytes.find("\x1b[H\x1b[2J"), std::string::npos) << "not cleared: " << Shown(run.bytes);
    EXPECT_TRUE(CursorLeftShown(run));
}

// Standard output the terminal opened read-only: its writes fail, and the
// cursor hidden by the run is shown again all the same.
TEST(OutputElsewhere, ReadOnlyTerminalGetsItsCursorBack) {
    const PtyRun run = RunOnPty({.arguments = {"13", "1993"}, .output = Output::ReadOnlyTerminal});
    EXPECT_EQ(run.failure, "");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(CursorLeftShown(run));
    EXPECT_TRUE(ModesAsBefore(run));
}

// --- Job control -------------------------------------------------------------

TEST(JobControl, CtrlZDuringTheWaitGivesTheTerminalBackAndFgFinishes) {
    const PtyRun run = RunOnPty({.arguments = {"13", "1993"}, .reply = {}, .stopAtQuery = true});
    Report("Ctrl-Z during the wait, then fg", run);
    EXPECT_EQ(run.failure, "");
    ASSERT_TRUE(run.stopped) << "Ctrl-Z did not stop the run";
    EXPECT_TRUE(ModesAsBefore(run, When::WhileStopped));
    const std::size_t query = run.bytesWhileStopped.find(CursorQuery);
    EXPECT_NE(run.bytesWhileStopped.find(ShowCursor, query == std::string::npos ? 0 : query), std::string::npos)
        << "cursor hidden while stopped: " << Shown(run.bytesWhileStopped);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_LT(run.secondsAfterContinue, 1.5);
    EXPECT_TRUE(GaveTheTerminalBack(run));
    EXPECT_TRUE(ModesAsBefore(run));
    // Taken up again: the cursor hidden and the region set before the messages.
    const std::string resumed = run.bytes.substr(std::min(run.bytesWhileStopped.size(), run.bytes.size()));
    const std::size_t messages = resumed.find("Sorry Month is invalid");
    EXPECT_NE(messages, std::string::npos) << Shown(resumed);
    EXPECT_LT(resumed.find("\x1b[?25l"), messages) << Shown(resumed);
    EXPECT_LT(resumed.find("\x1b[1;24r"), messages) << Shown(resumed);
}

// Output held with Ctrl-S while the query waits to go out: a Ctrl-Z then
// gives the terminal back at once, and the query must not follow it out
// after "fg" and Ctrl-Q, when nothing is left to read its answer.
TEST(JobControl, CtrlZWhileTheQueryIsHeldSendsNoQueryAfterwards) {
    const PtyRun run = RunOnPty({.arguments = {"13", "1993"},
                                 .signalAfterStart = TimedSignal{300, SIGTSTP},
                                 .typedAhead = "\x13",
                                 .keysAfterContinue = {{100, "\x11"}},
                                 .readInputAfter = true});
    EXPECT_EQ(run.failure, "");
    ASSERT_TRUE(run.stopped) << "Ctrl-Z did not stop the run";
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(NothingShownOrLeft(run));
    EXPECT_EQ(Shown(run.shellGotWhileStopped + run.shellGot), "");
    EXPECT_TRUE(GaveTheTerminalBack(run));
    EXPECT_TRUE(ModesAsBefore(run));
}

// "bg": the run goes on in the background, where it must neither read the
// terminal nor change its modes, which are the shell's now.
// The shell's prompt reads key by key meanwhile: its modes stay, neither
// the run's own nor those it gives keys back in. Stopped with SIGSTOP, the
// run still holds the keys it read.
TEST(JobControl, StopThenBgFinishesWithoutStoppingAgain) {
    const struct {
        const char* name;
        PtyOptions options;
    } cases[] = {
        {"Ctrl-Z", {.arguments = {"13", "1993"}, .reply = {}, .stopAtQuery = true, .continueInBackground = true}},
        {"SIGSTOP, keys typed ahead",
         {.arguments = {"13", "1993"}, .reply = {}, .signalAtQuery = SIGSTOP, .signalDelayMs = 100,
          .continueInBackground = true, .typedAhead = "ls -l"}},
    };
    for (const auto& c : cases) {
        const PtyRun run = RunOnPty(c.options);
        EXPECT_EQ(run.failure, "") << c.name;
        ASSERT_TRUE(run.stopped) << c.name << ": not stopped";
        EXPECT_EQ(run.stops, 1) << c.name << ": stopped again in the background";
        EXPECT_EQ(run.exitCode, 0) << c.name;
        EXPECT_LT(run.secondsAfterContinue, 1.5) << c.name;
        EXPECT_EQ(run.modesAfter.c_lflag, run.modesBefore.c_lflag & ~LineModes) << c.name << std::hex
            << ": local modes " << run.modesAfter.c_lflag << ", before " << run.modesBefore.c_lflag;
        EXPECT_EQ(run.modesAfter.c_iflag, run.modesBefore.c_iflag) << c.name;
        EXPECT_EQ(run.modesAfter.c_cc[VMIN], 1) << c.name;
        EXPECT_EQ(run.modesAfter.c_cc[VTIME], 0) << c.name;
        EXPECT_NE(run.bytes.find("Format is Month Year"), std::string::npos) << c.name << ": " << Shown(run.bytes);
        EXPECT_TRUE(GaveTheTerminalBack(run)) << c.name;
    }
}

// Ctrl-Z while the answer is on its way: the stop waits for the answer, so
// that the shell, which reads while the job is stopped, never gets it.
// The screen may have changed meanwhile: the answer from before the stop
// places nothing.
TEST(JobControl, CtrlZWhileTheAnswerIsOnItsWayStopsOnceItHasCome) {
    const PtyRun run = RunOnPty({.arguments = {"13", "1993"},
                                 .reply = {{50, "\x1a"}, {150, "\x1b[12;1R"}},
                                 .laterAnswers = "\x1b[14;1R",
                                 .readInputAfter = true});
    Report("Ctrl-Z 50 ms into the wait, answer 100 ms later", run);
    EXPECT_EQ(run.failure, "");
    ASSERT_TRUE(run.stopped) << "Ctrl-Z did not stop the run";
    EXPECT_EQ(Shown(run.shellGotWhileStopped), "") << "the answer reached the shell";
    EXPECT_FALSE(EchoedAfterQuery(run)) << Shown(run.bytes);
    EXPECT_TRUE(ModesAsBefore(run, When::WhileStopped));
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_LT(run.secondsAfterContinue, 1.5);
    EXPECT_NE(run.bytes.find("Format is Month Year"), std::string::npos) << Shown(run.bytes);
    EXPECT_EQ(run.bytes.find(MessagesAtRow12), std::string::npos) << "placed by the answer from before the stop";
    EXPECT_TRUE(GaveTheTerminalBack(run));
    EXPECT_EQ(Shown(run.shellGot), "");
}

// SIGSTOP cannot be caught; the shell puts its line mode back meanwhile.
// After "fg" nothing may block on that mode: the run ends, and what is typed
// afterwards is the shell's.
TEST(JobControl, StopSignalDuringTheWaitThenFgStillEnds) {
    for (const Keys& reply : {Keys{}, Keys{{800, "\x1b[12;1R"}}}) {
        const PtyRun run = RunOnPty({.arguments = {"13", "1993"},
                                     .reply = reply,
                                     .signalAtQuery = SIGSTOP,
                                     .signalDelayMs = 100,
                                     .keysAfterContinue = {{300, "echo one\n"}, {500, "echo two\n"}},
                                     .readInputAfter = true});
        EXPECT_EQ(run.failure, "");
        ASSERT_TRUE(run.stopped);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_LT(run.secondsAfterContinue, 2.5);
        EXPECT_EQ(Shown(run.shellGot), "echo one\\x0aecho two\\x0a") << "lines swallowed";
        EXPECT_TRUE(ModesAsBefore(run));
        EXPECT_TRUE(GaveTheTerminalBack(run, Restored, After::PlainText));
        EXPECT_FALSE(EchoedAfterQuery(run)) << Shown(run.bytes);
    }
}

// Another run started while the first is stopped after its answer (Ctrl-S
// holds the first's drawing, Ctrl-Z stops it): the first has let go of the
// terminal with its modes, so the second asks at once.
TEST(JobControl, SecondRunWhileTheFirstIsStoppedAsksAtOnce) {
    const PtyRun run = RunOnPty({.arguments = {"13", "1993"},
                                 .reply = {{0, "\x13"}, {50, "\x1b[12;1R"}, {150, "\x1a"}, {250, "\x11"}},
                                 .laterAnswers = "\x1b[12;1R",
                                 .secondRunWhileStopped = true});
    Report("second run while the first is stopped", run);
    EXPECT_EQ(run.failure, "");
    ASSERT_TRUE(run.stopped) << "Ctrl-Z did not stop the first run";
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(Occurrences(run.bytes, CursorQuery), 2) << Shown(run.bytes);
    EXPECT_GE(run.secondRunSeconds, 0);
    EXPECT_LT(run.secondRunSeconds, 0.7) << "the second run waited for the first";
}

// Stopped with SIGSTOP during the wait, continued with "bg": the keys the
// run had read reach the shell all the same.
TEST(JobControl, KeysTypedAheadReachTheShellAfterAStopAndBg) {
    SKIP_WITHOUT_TIOCSTI();
    const PtyRun run = RunOnPty({.arguments = {"13", "1993"},
                                 .reply = {},
                                 .signalAtQuery = SIGSTOP,
                                 .signalDelayMs = 100,
                                 .continueInBackground = true,
                                 .typedAhead = "ls -l",
                                 .readInputAfter = true});
    EXPECT_EQ(run.failure, "");
    ASSERT_TRUE(run.stopped);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(Shown(run.shellGotWhileStopped + run.shellGot), "ls -l");
}

// --- Signals -----------------------------------------------------------------

TEST(Signals, FatalSignalRestoresTheTerminalThenEndsTheRun) {
    for (const int signalNumber : {SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU, SIGINT, SIGTERM, SIGHUP,
                                   SIGQUIT, SIGABRT,
#ifdef SIGPOLL
                                   SIGPOLL,
#endif
#ifdef SIGPWR
                                   SIGPWR,
#endif
                                  }) {
        const PtyRun run = RunOnPty({.arguments = {"13", "1993"}, .reply = {}, .signalAtQuery = signalNumber});
        const char* name = SignalName(signalNumber);
        EXPECT_EQ(run.failure, "") << name;
        EXPECT_EQ(run.killedBy, signalNumber) << name << " (exit " << run.exitCode << ")";
        EXPECT_TRUE(GaveTheTerminalBack(run)) << name;
        EXPECT_TRUE(ModesAsBefore(run)) << name;
    }
}

// Every signal whose default action ends the process, the real-time ones
// and those that dump core among them, sent by another process during the
// wait: the terminal is given back, and the run ends by that signal, as
// with its default action (no core file here: the limit is 0). The keys
// typed ahead come back too, checked with the first and last real-time
// signal for the real-time ones, which all take the one way.
TEST(Signals, EverySignalThatEndsTheProcessGivesTheTerminalBack) {
    std::vector<std::pair<int, bool>> signals = {{SIGTRAP, true}, {SIGBUS, true}, {SIGSYS, true},
                                                 {SIGFPE, true},  {SIGILL, true}, {SIGSEGV, true}};
#ifdef SIGSTKFLT
    signals.emplace_back(SIGSTKFLT, true);
#endif
#ifdef SIGRTMIN
    for (int signalNumber = SIGRTMIN; signalNumber <= SIGRTMAX; ++signalNumber) {
        signals.emplace_back(signalNumber, signalNumber == SIGRTMIN || signalNumber == SIGRTMAX);
    }
#endif
    for (const auto& [signalNumber, keys] : signals) {
        const std::string name = std::to_string(signalNumber) + " (" + SignalName(signalNumber) + ")";
        const PtyRun run = RunOnPty({.arguments = {"13", "1993"},
                                     .reply = {},
                                     .signalAtQuery = signalNumber,
                                     .signalDelayMs = 100,
                                     .typedAhead = keys ? "ls -l\n" : "",
                                     .readInputAfter = keys});
        EXPECT_EQ(run.failure, "") << name;
        EXPECT_EQ(run.killedBy, signalNumber) << name << " (exit " << run.exitCode << ")";
        EXPECT_TRUE(GaveTheTerminalBack(run)) << name;
        EXPECT_TRUE(ModesAsBefore(run)) << name;
        if (keys && KernelAllowsGivingInputBack()) {
            EXPECT_EQ(Shown(run.shellGot), "ls -l\\x0a") << name;
        }
    }
}

// Restoring on the way out writes without blocking for a while; the
// terminal's description is shared with the shell, whose next read must
// find it as it was.
TEST(Signals, EndingSignalLeavesTheTerminalBlockingAsItWas) {
    for (const bool nonBlocking : {false, true}) {
        const PtyRun run = RunOnPty({.arguments = {"13", "1993"},
                                     .reply = {},
                                     .signalAtQuery = SIGTERM,
                                     .signalDelayMs = 100,
                                     .terminalNonBlocking = nonBlocking});
        EXPECT_EQ(run.failure, "") << nonBlocking;
        EXPECT_EQ(run.killedBy, SIGTERM) << nonBlocking;
        EXPECT_EQ(run.nonBlockingAfter, nonBlocking);
    }
}

TEST(Signals, IgnoredHangupStaysIgnored) {
    const PtyRun run =
        RunOnPty({.arguments = {"13", "1993"}, .reply = {}, .signalAtQuery = SIGHUP, .ignoredSignal = SIGHUP});
    EXPECT_EQ(run.failure, "");
    EXPECT_EQ(run.killedBy, 0);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_NE(run.bytes.find(MessagesFromRow24), std::string::npos) << Shown(run.bytes);
    EXPECT_NE(run.bytes.find("Format is Month Year"), std::string::npos);
    EXPECT_TRUE(GaveTheTerminalBack(run));
}

// The other ending signals act at once, and keys already read are given back.
TEST(Signals, EndingSignalDuringTheWaitGivesTypedKeysBack) {
    SKIP_WITHOUT_TIOCSTI();
    for (const int signalNumber : {SIGTERM, SIGINT, SIGALRM}) {
        const PtyRun run = RunOnPty({.arguments = {"13", "1993"},
                                     .reply = {},
                                     .signalAtQuery = signalNumber,
                                     .signalDelayMs = 300,
                                     .typedAhead = "ls -l\n",
                                     .readInputAfter = true});
        const char* name = SignalName(signalNumber);
        EXPECT_EQ(run.failure, "") << name;
        EXPECT_EQ(run.killedBy, signalNumber) << name;
        EXPECT_LT(run.secondsAfterQuery, 0.7) << name;
        EXPECT_EQ(Shown(run.shellGot), "ls -l\\x0a") << name;
        EXPECT_TRUE(ModesAsBefore(run)) << name;
    }
}

// Output held by Ctrl-S: a signal still ends or stops the run at once, and
// the modes are put back even though the restoring bytes cannot go out.
TEST(Signals, SignalsActWhileOutputIsHeld) {
    for (const int signalNumber : {SIGTERM, SIGHUP, SIGTSTP}) {
        const PtyRun run = RunOnPty({.arguments = {"12", "1993"},
                                     .signalAfterStart = TimedSignal{300, signalNumber},
                                     .typedAhead = "\x13",
                                     .keysAfterContinue = {{100, "\x11"}}});
        const char* name = SignalName(signalNumber);
        Report(std::string(name) + " while output is held", run);
        EXPECT_EQ(run.failure, "") << name;
        EXPECT_GE(run.secondsAfterSignal, 0) << name;
        EXPECT_LT(run.secondsAfterSignal, 0.5) << name << ": acted only once the output moved";
        if (signalNumber == SIGTSTP) {
            EXPECT_TRUE(run.stopped);
            EXPECT_EQ(run.exitCode, 0);
        } else {
            EXPECT_EQ(run.killedBy, signalNumber) << name;
        }
        EXPECT_TRUE(ModesAsBefore(run)) << name;
    }
}

// Output held with Ctrl-S, SIGINT, then SIGKILL 50 ms later, while the
// restoring waits for the terminal: the description the shell shares must
// not be left non-blocking (dash would say "turning off NDELAY mode").
TEST(Signals, KillDuringTheHeldRestoreLeavesTheShellsTerminalBlocking) {
    const PtyRun run = RunOnPty({.arguments = {"12", "1993"},
                                 .signalAfterStart = TimedSignal{300, SIGINT},
                                 .laterSignals = {{350, SIGKILL}},
                                 .typedAhead = "\x13",
                                 .keysAfterStart = {{600, "\x11"}}});
    EXPECT_EQ(run.failure, "");
    EXPECT_EQ(run.killedBy, SIGKILL);
    EXPECT_FALSE(run.nonBlockingAfter) << "the shell's terminal was left O_NONBLOCK";
}

// Continues again and again while an ending signal's restoring is written,
// with the output flowing, or held with Ctrl-S and let go as the signal is
// sent (so within the time the restoring waits for the terminal, however
// busy the machine): none may hide the cursor again once the restoring is
// on its way. The queries the continues ask again are not answered, so that
// the wait is still on when the signal comes, however fast the storm.
TEST(Signals, ContinuesWhileTheEndingRestoreIsWrittenLeaveTheCursorShown) {
    const struct {
        const char* name;
        Keys reply;
    } cases[] = {
        {"output flowing", {}},
        {"output held", {{0, "\x13"}, {50, "\x1b[12;1R"}, {280, "\x11"}}},  // Ctrl-Q right behind the signal
    };
    for (const auto& c : cases) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            const PtyRun run = RunOnPty({.arguments = {"13", "1993"},
                                         .reply = c.reply,
                                         .signalAtQuery = SIGINT,
                                         .signalDelayMs = 280,
                                         .continueStorm = true});
            const std::string what = std::string(c.name) + ", attempt " + std::to_string(attempt);
            EXPECT_EQ(run.failure, "") << what;
            EXPECT_EQ(run.killedBy, SIGINT) << what;
            EXPECT_TRUE(CursorLeftShown(run)) << what;
            EXPECT_TRUE(ModesAsBefore(run)) << what;
            if (testing::Test::HasFailure()) return;
        }
    }
}

// Continues sent again and again by another process: none may undo the
// restoring once the run is on its way out, and the way out ends within a
// bound however many come. On a busy machine too: a few runs, none after
// the first that fails, each bounded by the harness's deadline.
TEST(Signals, ContinuesAtTheEndLeaveTheTerminalGivenBack) {
    for (const char* month : {"13", "12"}) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            const PtyRun run = RunOnPty({.arguments = {month, "1993"},
                                         .laterAnswers = "\x1b[12;1R",
                                         .continueStorm = true});
            const std::string what = std::string(month) + ", attempt " + std::to_string(attempt);
            EXPECT_EQ(run.failure, "") << what;
            EXPECT_EQ(run.exitCode, 0) << what;
            EXPECT_LT(run.seconds, 5) << what << ": the way out did not end";
            EXPECT_TRUE(GaveTheTerminalBack(run)) << what;
            if (testing::Test::HasFailure()) return;
        }
    }
}

// The run's own descriptor past what select can take (after "ulimit -n
// 4096" and many inherited descriptors): a signal during the wait still
// acts at once.
TEST(Signals, SignalActsAtOnceWithADescriptorPastTheSelectLimit) {
    const PtyRun run = RunOnPty({.arguments = {"13", "1993"},
                                 .reply = {},
                                 .signalAtQuery = SIGINT,
                                 .signalDelayMs = 100,
                                 .inheritedDescriptors = FD_SETSIZE - 3});
    Report("SIGINT 100 ms into the wait, descriptor past FD_SETSIZE", run);
    EXPECT_EQ(run.failure, "");
    EXPECT_EQ(run.killedBy, SIGINT);
    EXPECT_LT(run.secondsAfterQuery, 0.6) << "the signal waited for the wait";
    EXPECT_TRUE(ModesAsBefore(run));
}

// --- Limits ------------------------------------------------------------------

TEST(Limits, FileSizeLimitIsAnOrdinaryWriteError) {
    for (const char* month : {"12", "13"}) {
        const PtyRun run = RunOnPty(
            {.arguments = {month, "1993"}, .reply = {}, .output = Output::File, .limits = limits::NoFileGrowth()});
        EXPECT_EQ(run.failure, "") << month;
        EXPECT_EQ(run.killedBy, 0) << month << ": killed by " << SignalName(run.killedBy);
        EXPECT_EQ(run.exitCode, 1) << month;
        EXPECT_NE(run.bytes.find(std::string(limits::FileTooLarge) + "\r\n"), std::string::npos)
            << month << ": " << Shown(run.bytes);
        EXPECT_EQ(run.output, "") << month;
        EXPECT_TRUE(ModesAsBefore(run)) << month;
    }
}

// Output paused with Ctrl-S on a terminal set non-blocking: every write
// fails with EAGAIN until Ctrl-Q.
TEST(Limits, NonBlockingTerminalPausedWithCtrlSLosesNothing) {
    const PtyRun run = RunOnPty({.arguments = {"12", "1993"},
                                 .typedAhead = "\x13",
                                 .keysAfterStart = {{300, "\x11"}},
                                 .terminalNonBlocking = true});
    EXPECT_EQ(run.failure, "");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_NE(run.bytes.find("calpage: the month calendar page"), std::string::npos) << Shown(run.bytes);
    EXPECT_NE(run.bytes.find("31"), std::string::npos);
    EXPECT_TRUE(GaveTheTerminalBack(run));
    EXPECT_GE(run.seconds, 0.25) << "Ctrl-S did not pause the output";
}

// About two megabytes of argument text under address-space limits from
// where the binary barely starts to where it has room, on a terminal: each
// run succeeds, or says it ran out of memory with the terminal given back.
TEST(Limits, HugeArgumentsUnderAMemoryLimitEndCleanly) {
    const std::vector<std::string> arguments = limits::HugeArguments();
    int started = 0;
    for (const rlim_t megabytes : limits::SweepMegabytes) {
        const PtyRun run = RunOnPty({.arguments = arguments, .limits = limits::MemoryLimits(megabytes)});
        const limits::SweepEnd end =
            limits::Classify({run.exitCode, run.killedBy, run.bytes, run.bytes}, "Sorry, Format is Month Year", "\r\n");
        std::fprintf(stderr, "[ memory ] %2d MiB on a terminal: exit %d, signal %d\n", static_cast<int>(megabytes),
                     run.exitCode, run.killedBy);
        EXPECT_EQ(run.failure, "");
        EXPECT_NE(end, limits::SweepEnd::Unexpected)
            << megabytes << " MiB: exit " << run.exitCode << ", killed by " << SignalName(run.killedBy) << ": "
            << Shown(run.bytes);
        if (end == limits::SweepEnd::OutOfMemory && run.bytes.find("\x1b[?25l") != std::string::npos) {
            EXPECT_TRUE(GaveTheTerminalBack(run, Restored, After::PlainText)) << megabytes;
        }
        EXPECT_TRUE(ModesAsBefore(run)) << megabytes;
        if (end == limits::SweepEnd::Normal || end == limits::SweepEnd::OutOfMemory) ++started;
    }
    EXPECT_GT(started, 0);
}

// --- Failing calls -----------------------------------------------------------

// The modes cannot be put back: tcsetattr fails from its second call on,
// or every terminal call fails once the run has set its modes, as on a
// terminal gone bad (the run cannot know it is in the background, so it
// tries to put the modes back). Either way the run says that it could not.
TEST(FailingCalls, RestoreThatFailsIsReported) {
    for (const char* fault : {"tcsetattr:2+", "tty_gone:1"}) {
        const PtyRun run = RunOnPty({.arguments = {"13", "1993"}, .fault = fault});
        EXPECT_EQ(run.failure, "") << fault;
        EXPECT_EQ(run.exitCode, 1) << fault;
        EXPECT_NE(run.bytes.find("calpage: cannot restore the terminal: Input/output error\r\n"), std::string::npos)
            << fault << ": " << Shown(run.bytes);
    }
}

TEST(FailingCalls, RestoreInterruptedOnceIsRetried) {
    for (const Keys& reply : {AnswerAt(0), Keys{}}) {
        const PtyRun run = RunOnPty({.arguments = {"13", "1993"}, .reply = reply, .fault = "tcsetattr:2:EINTR"});
        EXPECT_EQ(run.failure, "");
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.bytes.find("calpage: cannot restore"), std::string::npos) << Shown(run.bytes);
        EXPECT_TRUE(ModesAsBefore(run));
    }
}

TEST(FailingCalls, BrokenClockOrSelectStillEndsTheWaitAndLeaksNothing) {
    const char* faults[] = {"clock_gettime:1+:EINVAL", "clock_gettime:frozen", "pselect:1+:EINVAL"};
    for (const char* fault : faults) {
        for (const Keys& reply : {AnswerAt(300), Keys{}}) {
            const PtyRun run =
                RunOnPty({.arguments = {"13", "1993"}, .reply = reply, .readInputAfter = true, .fault = fault});
            const std::string what = std::string(fault) + (reply.empty() ? ", never answered" : ", answer after 300 ms");
            Report(what, run);
            EXPECT_EQ(run.failure, "") << what;
            EXPECT_EQ(run.exitCode, 0) << what;
            EXPECT_LT(run.secondsAfterQuery, 1.5) << what;
            EXPECT_TRUE(NothingShownOrLeft(run)) << what;
            EXPECT_TRUE(GaveTheTerminalBack(run)) << what;
            EXPECT_TRUE(ModesAsBefore(run)) << what;
        }
    }
}

}  // namespace
