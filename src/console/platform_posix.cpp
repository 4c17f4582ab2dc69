// SPDX-License-Identifier: MIT
// The terminal and the process, on POSIX systems: Linux and macOS.
//
// Escape sequences sent, all ECMA-48 or DEC VT100 and understood by every
// xterm-compatible emulator, the Linux console, tmux and screen:
//   CSI ? 25 l     hide the cursor            CSI ? 25 h     show it again
//   CSI t ; b r    scrolling region t..b      CSI r          full screen again
//   CSI r ; c H    cursor to row r, column c  ESC D          index: scrolls at the region's bottom
//   CSI H          cursor to row 1, column 1  CSI 2 J        blank the screen
//   CSI 0 m        default colours
//   CSI 6 n        ask where the cursor is; the answer is CSI r ; c R
// They are written directly rather than looked up in terminfo: these few mean
// the same on every terminal calpage supports, and loading a terminfo entry
// (about 100,000 instructions) would cost more than the whole rest of a run.
// Terminals that cannot take them (TERM unset, empty, dumb and friends) get
// plain text lines instead.
//
// Output is collected in fixed buffers and written in large blocks: the
// display's bytes before the cursor query and at the end, standard output
// when its buffer fills and at the end. Nothing here allocates after the
// cursor query but the keeping of typed-ahead keys.
//
// Sections: the state; writing; the signal handlers; the cursor query and the
// terminal's input; the operations of platform.h.

#include "console/platform.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace platform {
namespace {

// ---------------------------------------------------------------- the state

// Long enough for an ssh session across a continent; a terminal that never
// answers costs this once.
constexpr long AnswerWaitMs = 1000;
// A report that has begun by then gets this much longer to end.
constexpr long ReportRestMs = 1000;
// The step of a wait that can rely neither on poll nor on the clock.
constexpr long SliceMs = 10;
constexpr int MaxWaitRounds = 10000;  // bounds the wait even if the clock lies
constexpr std::size_t BufferSize = 4096;
constexpr std::size_t MaxKeptInput = std::size_t{1} << 20;
constexpr std::array<const char*, 4> DumbTerminals = {"", "dumb", "cons25", "emacs"};
// Every signal whose default action ends the process: the terminal is put
// back first.
constexpr std::array EndingSignals = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF,
                                      SIGXCPU,
#ifdef SIGPOLL
                                      SIGPOLL,
#endif
#ifdef SIGPWR
                                      SIGPWR,
#endif
                                      SIGABRT};

// A short escape sequence or message, built without allocating, so that the
// signal handlers can build theirs too.
struct Bytes {
    std::array<char, 256> data{};
    std::size_t size = 0;

    void Add(std::string_view text) {
        const std::size_t n = std::min(text.size(), data.size() - size);
        std::memcpy(data.data() + size, text.data(), n);
        size += n;
    }
    void AddNumber(int value) {
        std::array<char, 12> digits{};
        std::size_t count = 0;
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value > 0 && count < digits.size());
        while (count > 0 && size < data.size()) data[size++] = digits[--count];
    }
    std::string_view View() const { return {data.data(), size}; }
};

struct Channel {
    int fd = -1;
    bool isStandardOutput = false;
    std::array<char, BufferSize> pending{};
    std::size_t used = 0;
};

struct LinuxTerminal {
    // What the terminal is.
    Channel display;              // the terminal drawn on; fd -1 when there is none
    Channel output{STDOUT_FILENO, true, {}, 0};
    int answerFd = -1;            // where the terminal's answers are read; -1 before asking
    int rows = 25;
    int columns = 80;

    // Where the terminal's cursor is (0: not known) and where the next
    // character is to go.
    int atRow = 0, atColumn = 0;
    int wantRow = 1, wantColumn = 1;
    int stopsSeen = 0;            // stops already taken into account by SyncCursor

    // The terminal's input while asking: keys typed ahead and around the
    // report, given back once it is found.
    std::string kept;
    std::size_t queryAt = 0;      // kept[queryAt..] came after the query
    bool reportOutstanding = false;

    // What went wrong, for ReportFailures.
    int outputError = 0;
    bool readerLeft = false;
    int restoreError = 0;

    // Read by the signal handlers, so set before they can need it; they also
    // read display.fd, answerFd and rows, each set before a handler uses it.
    termios savedMode{};
    termios answerMode{};
    volatile sig_atomic_t modeChanged = 0;   // answerMode is on the terminal
    volatile sig_atomic_t drawingBegun = 0;  // the cursor is hidden
    volatile sig_atomic_t regionBottom = 0;  // the scrolling region's bottom row; 0: full screen
    volatile sig_atomic_t stops = 0;         // times stopped and continued
    bool signalsArmed = false;
};

LinuxTerminal terminal;

bool HasDisplay() { return terminal.display.fd >= 0; }

// Standard output's reader may have left; the display's bytes still go out.
bool Discarding(const Channel& channel) { return terminal.readerLeft && channel.isStandardOutput; }

void Sleep(long milliseconds) {
    const timespec pause{0, milliseconds * 1000000};
    nanosleep(&pause, nullptr);
}

// CSI first ; second final
Bytes Sequence(int first, int second, char final) {
    Bytes sequence;
    sequence.Add("\x1b[");
    sequence.AddNumber(first);
    sequence.Add(";");
    sequence.AddNumber(second);
    sequence.Add(std::string_view(&final, 1));
    return sequence;
}

// The full scrolling region again, the cursor at (row, column), then shown:
// last, so that nothing changes while it shows. Setting the region moves the
// cursor, so it is always placed afterwards.
Bytes Restoring(int row, int column) {
    Bytes sequence;
    sequence.Add("\x1b[r");
    sequence.Add(Sequence(row, column, 'H').View());
    sequence.Add("\x1b[?25h");
    return sequence;
}

// ------------------------------------------------------------------ writing

// A descriptor left non-blocking by another program, or output paused with
// Ctrl-S: wait until it takes bytes again.
void AwaitWritable(int fd) {
    pollfd waiting{fd, POLLOUT, 0};
    if (poll(&waiting, 1, -1) < 0 && errno != EINTR) Sleep(SliceMs);
}

void WriteAll(Channel& channel) {
    const char* data = channel.pending.data();
    std::size_t left = channel.used;
    while (left > 0 && !Discarding(channel)) {
        const ssize_t written = write(channel.fd, data, left);
        if (written > 0) {
            data += written;
            left -= static_cast<std::size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            AwaitWritable(channel.fd);
            continue;
        }
        const int error = written < 0 ? errno : EIO;
        if (!channel.isStandardOutput) break;  // the display is ours to lose quietly
        if (error == EPIPE) {
            terminal.readerLeft = true;
        } else if (terminal.outputError == 0) {
            terminal.outputError = error;
        }
        break;
    }
    channel.used = 0;
}

void Append(Channel& channel, std::string_view bytes) {
    while (!bytes.empty() && !Discarding(channel)) {
        const std::size_t n = std::min(bytes.size(), channel.pending.size() - channel.used);
        std::memcpy(channel.pending.data() + channel.used, bytes.data(), n);
        channel.used += n;
        bytes.remove_prefix(n);
        if (channel.used == channel.pending.size()) WriteAll(channel);
    }
}

// Async-signal-safe, and used by the handlers: one try, nothing to report.
void WriteQuietly(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

// tcsetattr, tried again when a signal interrupts it. Async-signal-safe.
bool SetMode(int fd, const termios& mode) {
    for (int tries = 0; tries < 100; ++tries) {
        if (tcsetattr(fd, TCSANOW, &mode) == 0) return true;
        if (errno != EINTR) return false;
    }
    return false;
}

bool InForeground(int fd) { return tcgetpgrp(fd) == getpgrp(); }

// ------------------------------------------------------- the signal handlers

// The terminal as the run found it, the cursor shown on the bottom row.
// Async-signal-safe.
void PutTerminalBack() {
    if (terminal.modeChanged) (void)SetMode(terminal.answerFd, terminal.savedMode);
    if (terminal.drawingBegun) WriteQuietly(terminal.display.fd, Restoring(terminal.rows, 1).View());
}

void SetHandler(int signalNumber, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int blocked : EndingSignals) sigaddset(&action.sa_mask, blocked);
    sigaddset(&action.sa_mask, SIGTSTP);
    (void)sigaction(signalNumber, &action, nullptr);
}

void EndOnSignal(int signalNumber) {
    PutTerminalBack();
    SetHandler(signalNumber, SIG_DFL);
    (void)raise(signalNumber);  // delivered, with its default action, once the handler returns
}

// Ctrl-Z: the shell gets its terminal back while the run is stopped, and the
// run takes up its own state again when continued in the foreground.
void StopOnSignal(int /*signalNumber*/) {
    const int savedErrno = errno;
    PutTerminalBack();
    SetHandler(SIGTSTP, SIG_DFL);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    (void)sigprocmask(SIG_UNBLOCK, &stop, nullptr);
    (void)raise(SIGTSTP);  // the process stops here until SIGCONT
    // cppcheck-suppress unreachableCode ; raise returns once the process is continued
    SetHandler(SIGTSTP, StopOnSignal);

    const int fd = terminal.answerFd >= 0 ? terminal.answerFd : terminal.display.fd;
    if (InForeground(fd)) {
        if (terminal.modeChanged) (void)SetMode(terminal.answerFd, terminal.answerMode);
        if (terminal.drawingBegun) {
            Bytes resuming;
            resuming.Add("\x1b[?25l");
            if (terminal.regionBottom > 0) resuming.Add(Sequence(1, terminal.regionBottom, 'r').View());
            WriteQuietly(terminal.display.fd, resuming.View());
        }
    } else {
        terminal.modeChanged = 0;  // continued in the background: its modes are the shell's now
    }
    terminal.stops = terminal.stops + 1;
    errno = savedErrno;
}

// A signal ignored when the run started (SIGHUP under nohup) stays ignored.
void HandleUnlessIgnored(int signalNumber, void (*handler)(int)) {
    struct sigaction previous {};
    if (sigaction(signalNumber, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) return;
    SetHandler(signalNumber, handler);
}

void ArmSignals() {
    if (terminal.signalsArmed) return;
    terminal.signalsArmed = true;
    for (const int signalNumber : EndingSignals) HandleUnlessIgnored(signalNumber, EndOnSignal);
    HandleUnlessIgnored(SIGTSTP, StopOnSignal);
}

// ---------------------------------------- the cursor query and the terminal's input

bool IsDumb(const char* term) {
    return term == nullptr || std::any_of(DumbTerminals.begin(), DumbTerminals.end(),
                                          [term](const char* dumb) { return std::strcmp(term, dumb) == 0; });
}

// The controlling terminal, kept off descriptors 0 to 2 so that a closed
// standard output stays closed and its writes still fail.
int OpenControllingTerminal() {
    const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fd);
    return moved;
}

void ReadGridSize(int fd) {
    winsize size{};
    if (ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0) return;
    terminal.rows = std::min<int>(size.ws_row, MaxRows);
    terminal.columns = std::min<int>(size.ws_col, MaxColumns);
}

bool IsPipe(int fd) {
    struct stat status {};
    return fstat(fd, &status) == 0 && (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode));
}

// The display itself when it can be read; otherwise ("calpage >/dev/tty")
// the controlling terminal when that is the same one, else -1.
int AnswerDescriptor() {
    const int flags = fcntl(terminal.display.fd, F_GETFL);
    if (flags >= 0 && (flags & O_ACCMODE) != O_WRONLY) return terminal.display.fd;
    const int controlling = OpenControllingTerminal();
    struct stat shown {};
    struct stat asked {};
    if (controlling >= 0 && fstat(terminal.display.fd, &shown) == 0 && fstat(controlling, &asked) == 0 &&
        shown.st_rdev == asked.st_rdev) {
        return controlling;
    }
    if (controlling >= 0) close(controlling);
    return -1;
}

// Newer kernels can forbid giving keys back (dev.tty.legacy_tiocsti = 0);
// older ones have no such switch and allow it.
bool CanGiveBackInput() {
    const int fd = open("/proc/sys/dev/tty/legacy_tiocsti", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    char allowed = '0';
    const ssize_t got = read(fd, &allowed, 1);
    close(fd);
    return got == 1 && allowed == '1';
}

// Gives kept bytes back to the terminal's input, in order, so the shell
// still gets them. Only after everything waiting was read: a byte given back
// goes behind whatever is still queued.
void GiveBackInput() {
    for (const char c : terminal.kept) {
        if (ioctl(terminal.answerFd, TIOCSTI, &c) != 0) break;
    }
    terminal.kept.clear();
}

// Reads whatever the terminal's input holds now, without waiting. False when
// the terminal is gone.
bool ReadWaitingInput() {
    std::array<char, BufferSize> chunk{};
    while (terminal.kept.size() < MaxKeptInput) {
        const ssize_t got = read(terminal.answerFd, chunk.data(), chunk.size());
        if (got > 0) {
            terminal.kept.append(chunk.data(), static_cast<std::size_t>(got));
        } else if (got == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
            return true;
        } else if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

// Reads "row ; column R" from position i on. False when it is not one;
// incomplete says whether it could still become one.
bool ReadReportBody(std::string_view received, std::size_t i, int& row, int& column, std::size_t& end,
                    bool& incomplete) {
    std::array<int, 2> values{};
    incomplete = false;
    for (std::size_t which = 0; which < values.size(); ++which) {
        const std::size_t first = i;
        while (i < received.size() && received[i] >= '0' && received[i] <= '9') {
            values[which] = std::min(values[which] * 10 + (received[i++] - '0'), 100000);
        }
        if (i >= received.size()) {
            incomplete = true;
            return false;
        }
        if (i == first || received[i] != (which == 0 ? ';' : 'R')) return false;
        ++i;
    }
    row = values[0];
    column = values[1];
    end = i;
    return true;
}

enum class Report { None, Begun, Complete };

// Looks for "ESC [ row ; column R" among the bytes that came after the query.
// Complete: it stands at kept[start..end). Begun: the beginning of one ends
// the bytes, from start on.
Report FindReport(int& row, int& column, std::size_t& start, std::size_t& end) {
    const std::string_view received = terminal.kept;
    for (start = received.find("\x1b[", terminal.queryAt); start != std::string::npos;
         start = received.find("\x1b[", start + 1)) {
        bool incomplete = false;
        if (ReadReportBody(received, start + 2, row, column, end, incomplete)) return Report::Complete;
        if (incomplete) return Report::Begun;
    }
    return Report::None;
}

// Takes the report out of the bytes read. With dropUnfinished, the beginning
// of one at the end is taken out as well: it is no key anyone typed.
bool TakeReport(int& row, int& column, bool dropUnfinished) {
    std::size_t start = 0;
    std::size_t end = 0;
    const Report found = FindReport(row, column, start, end);
    if (found == Report::Complete) terminal.kept.erase(start, end - start);
    if (found == Report::Begun && dropUnfinished) terminal.kept.erase(start);
    return found == Report::Complete;
}

bool ReportBegun() {
    int row = 0;
    int column = 0;
    std::size_t start = 0;
    std::size_t end = 0;
    return FindReport(row, column, start, end) == Report::Begun;
}

// No echo, so the report never shows; no ICANON, so it needs no Enter.
// TCSANOW rather than TCSAFLUSH keeps what the user typed ahead.
bool EnterAnswerMode() {
    if (tcgetattr(terminal.answerFd, &terminal.savedMode) != 0) return false;
    terminal.answerMode = terminal.savedMode;
    terminal.answerMode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    terminal.answerMode.c_cc[VMIN] = 0;
    terminal.answerMode.c_cc[VTIME] = 0;
    ArmSignals();
    terminal.modeChanged = 1;  // before the change, so that a signal during it undoes it
    if (SetMode(terminal.answerFd, terminal.answerMode)) return true;
    terminal.modeChanged = 0;
    return false;
}

void LeaveAnswerMode() {
    if (!terminal.modeChanged) return;
    if (!SetMode(terminal.answerFd, terminal.savedMode)) terminal.restoreError = errno;
    terminal.modeChanged = 0;
}

// Reads the keys already waiting, so that the first report after the query
// is the real one (Shift+F3 typed ahead looks like one). False when keys are
// waiting that could not be given back: then the run does not ask.
bool TakeTypedAhead() {
    int waiting = 0;
    if (ioctl(terminal.answerFd, FIONREAD, &waiting) != 0) return false;
    if (waiting == 0) return true;
    return CanGiveBackInput() && ReadWaitingInput();
}

enum class Readiness { Ready, RanOut, Interrupted, Unusable };

Readiness AwaitReadable(int fd, long milliseconds) {
    pollfd waiting{fd, POLLIN, 0};
    const int ready = poll(&waiting, 1, static_cast<int>(milliseconds));
    if (ready > 0) return Readiness::Ready;
    if (ready == 0) return Readiness::RanOut;
    return errno == EINTR ? Readiness::Interrupted : Readiness::Unusable;
}

// Milliseconds since start; false when the clock fails.
bool Elapsed(const timespec& start, long& milliseconds) {
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return false;
    milliseconds = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    return true;
}

// Waits for the report until AnswerWaitMs have passed, or ReportRestMs more
// when one has begun by then. The time passed is the larger of the clock's
// and what the waits themselves surely took, so neither a failing or lying
// clock nor a failing poll can make the wait unbounded.
bool AwaitReport(int& row, int& column) {
    timespec start{};
    bool clockWorks = clock_gettime(CLOCK_MONOTONIC, &start) == 0;
    const int stopsBefore = terminal.stops;
    long limit = AnswerWaitMs;
    long spent = 0;
    for (int round = 0; round < MaxWaitRounds; ++round) {
        long waited = spent;
        long measured = 0;
        if (clockWorks) clockWorks = Elapsed(start, measured);
        if (clockWorks) waited = std::max(waited, measured);
        if (waited >= limit) {
            if (limit != AnswerWaitMs || !ReportBegun()) return false;
            limit += ReportRestMs;
        }
        // Stopped and continued: the screen has changed under the cursor.
        if (terminal.stops != stopsBefore) return false;
        const long timeout = clockWorks ? std::min(limit - waited, limit) : SliceMs;
        switch (AwaitReadable(terminal.answerFd, timeout)) {
            case Readiness::RanOut: spent += timeout; continue;
            case Readiness::Interrupted: continue;
            case Readiness::Unusable:
                Sleep(SliceMs);
                spent += SliceMs;
                break;
            case Readiness::Ready: break;
        }
        const std::size_t before = terminal.kept.size();
        if (!ReadWaitingInput()) return false;
        if (TakeReport(row, column, false)) return true;
        if (terminal.kept.size() == before) {  // readable, yet nothing came: a terminal hanging up
            Sleep(SliceMs);
            spent += SliceMs;
        }
    }
    return false;
}

// Everything read from the terminal but the report goes back to its input,
// and its modes are given back.
void SettleInput() {
    if (terminal.modeChanged) {
        (void)ReadWaitingInput();
        if (terminal.reportOutstanding) {
            int row = 0;
            int column = 0;
            (void)TakeReport(row, column, true);
        }
    }
    GiveBackInput();
    LeaveAnswerMode();
    terminal.reportOutstanding = false;
}

void SyncCursor() {
    if (terminal.stops != terminal.stopsSeen) {  // continuing set the region, which moved the cursor
        terminal.stopsSeen = terminal.stops;
        terminal.atRow = terminal.atColumn = 0;
    }
    if (terminal.atRow == terminal.wantRow && terminal.atColumn == terminal.wantColumn) return;
    Append(terminal.display, Sequence(terminal.wantRow, terminal.wantColumn, 'H').View());
    terminal.atRow = terminal.wantRow;
    terminal.atColumn = terminal.wantColumn;
}

void ReportOnStandardError(std::string_view what, const char* why) {
    Bytes line;
    line.Add("calpage: ");
    line.Add(what);
    if (why != nullptr) {
        line.Add(": ");
        line.Add(why);
    }
    line.Add("\n");
    WriteQuietly(STDERR_FILENO, line.View());  // the last place left to report to
}

}  // namespace

// ---------------------------------------------------- the operations of platform.h

Terminal OpenTerminal() {
    (void)signal(SIGPIPE, SIG_IGN);  // a reader that leaves shows up as EPIPE instead
    (void)signal(SIGXFSZ, SIG_IGN);  // a file size limit shows up as EFBIG instead
    const bool outputIsTerminal = isatty(STDOUT_FILENO) == 1;
    if (!IsDumb(getenv("TERM"))) {
        terminal.display.fd = outputIsTerminal ? STDOUT_FILENO : OpenControllingTerminal();
        terminal.display.isStandardOutput = outputIsTerminal;
    }
    if (HasDisplay()) {
        ReadGridSize(terminal.display.fd);
        if (terminal.rows < MinRows) {
            if (!outputIsTerminal) close(terminal.display.fd);
            terminal.display.fd = -1;
        }
    } else if (outputIsTerminal) {
        ReadGridSize(STDOUT_FILENO);  // plain lines still wrap where the terminal does
    }
    return {outputIsTerminal && HasDisplay(), terminal.columns, terminal.rows};
}

bool ReadCursorPosition(int& row, int& column) {
    // The program at the other end of a pipe (a pager) may be changing the
    // terminal's modes at the same time. A job in the background would be
    // stopped for changing them, and its reading would race the shell's.
    if (!HasDisplay() || (!terminal.display.isStandardOutput && IsPipe(STDOUT_FILENO))) return false;
    terminal.answerFd = AnswerDescriptor();
    if (terminal.answerFd < 0 || !InForeground(terminal.answerFd)) return false;
    if (!EnterAnswerMode()) return false;
    if (!TakeTypedAhead()) {
        LeaveAnswerMode();
        return false;
    }
    terminal.queryAt = terminal.kept.size();
    Append(terminal.display, "\x1b[6n");  // behind whatever is buffered: one write
    WriteAll(terminal.display);
    const bool answered = AwaitReport(row, column);
    if (answered) {
        SettleInput();
    } else {
        terminal.reportOutstanding = true;  // without echo until the end, in case it is only late
    }
    return answered;
}

void BeginDrawing() {
    if (!HasDisplay()) return;
    ArmSignals();
    terminal.drawingBegun = 1;
    Append(terminal.display, "\x1b[?25l\x1b[0m");
}

void ConfineScrolling(int scrollBottom) {
    if (!HasDisplay()) return;
    terminal.regionBottom = scrollBottom;
    Append(terminal.display, Sequence(1, scrollBottom, 'r').View());
    terminal.atRow = terminal.atColumn = 0;  // setting the region moves the cursor, to where differs
}

void BlankScreen() {
    if (!HasDisplay()) return;
    Append(terminal.display, "\x1b[H\x1b[2J");
    terminal.atRow = terminal.atColumn = terminal.wantRow = terminal.wantColumn = 1;
}

void PlaceCursor(int row, int column) {
    terminal.wantRow = row;
    terminal.wantColumn = column;
}

void PutText(std::string_view text) {
    if (!HasDisplay()) return;
    SyncCursor();
    for (const char c : text) {
        const char shown = ShownByte(c);
        Append(terminal.display, std::string_view(&shown, 1));
    }
    terminal.wantColumn += static_cast<int>(text.size());
    terminal.atColumn = terminal.wantColumn;
    if (terminal.atColumn > terminal.columns) terminal.atRow = terminal.atColumn = 0;  // its wrap state is its own
}

void ScrollRegionUp() {
    if (!HasDisplay()) return;
    terminal.wantRow = terminal.regionBottom;
    terminal.wantColumn = 1;
    SyncCursor();
    Append(terminal.display, "\x1b" "D");
}

void EndDrawing(int row, int column) {
    if (!HasDisplay()) return;
    Append(terminal.display, Restoring(row, column).View());
}

void WriteOutput(std::string_view bytes) { Append(terminal.output, bytes); }

void FlushTerminal() {
    if (HasDisplay()) WriteAll(terminal.display);
    WriteAll(terminal.output);
}

void CloseTerminal() {
    FlushTerminal();
    if (terminal.answerFd >= 0) SettleInput();
    terminal.drawingBegun = 0;  // only now is the restoring on the terminal
}

bool ReportFailures() {
    if (terminal.outputError != 0) ReportOnStandardError("write error", std::strerror(terminal.outputError));
    if (terminal.restoreError != 0) {
        ReportOnStandardError("cannot restore the terminal", std::strerror(terminal.restoreError));
    }
    return terminal.outputError != 0 || terminal.restoreError != 0;
}

void ReportOutOfMemory() { ReportOnStandardError("out of memory", nullptr); }

}  // namespace platform
