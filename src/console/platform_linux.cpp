// SPDX-License-Identifier: MIT
// The terminal and the process, on Linux.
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
// (about 100,000 instructions) would cost more than the whole rest of a run. Terminals that cannot take
// them (TERM unset, empty, dumb and friends) get plain text lines instead.
//
// Output is collected and written in large blocks: the display's bytes before
// the cursor report is read and at the end, standard output when its buffer
// fills and at the end.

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

constexpr int MaxColumns = 254;
constexpr int MaxRows = 255;
constexpr int MinRows = 3;  // a scrolling region needs two rows above the bottom one
constexpr int ReportTimeoutMs = 200;
constexpr std::size_t FlushThreshold = 1 << 16;
constexpr std::array<const char*, 4> DumbTerminals = {"", "dumb", "cons25", "emacs"};
constexpr std::array<int, 4> RestoredSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

struct Channel {
    int fd = -1;
    bool isStandardOutput = false;
    std::string pending;
};

Channel display;                       // the terminal drawn on; fd -1 when there is none
int answerFd = -1;                     // where the terminal's answers are read; -1 before asking
Channel output{STDOUT_FILENO, true, {}};
int outputError = 0;
bool readerLeft = false;

int gridRows = 25;
int gridColumns = 80;
int atRow = 0, atColumn = 0;           // where the terminal's cursor is; 0 = not known
int wantRow = 1, wantColumn = 1;       // where the next character is to go
int regionBottom = 25;

// Read by the signal handler, so set before it can need them.
termios savedMode{};
volatile sig_atomic_t modeChanged = 0;
volatile sig_atomic_t drawingBegun = 0;
std::array<char, 32> restoreSequence{};
std::size_t restoreLength = 0;
bool signalsArmed = false;
bool reportOutstanding = false;

bool HasDisplay() { return display.fd >= 0; }

// Standard output's reader may have left; the display's bytes still go out.
bool Discarding(const Channel& channel) { return readerLeft && channel.isStandardOutput; }

void WriteAll(Channel& channel) {
    const char* data = channel.pending.data();
    std::size_t left = channel.pending.size();
    while (left > 0 && !Discarding(channel)) {
        const ssize_t written = write(channel.fd, data, left);
        if (written >= 0) {
            data += written;
            left -= static_cast<std::size_t>(written);
        } else if (errno != EINTR) {
            if (!channel.isStandardOutput) break;  // the display is ours to lose quietly
            if (errno == EPIPE) {
                readerLeft = true;
            } else if (outputError == 0) {
                outputError = errno;
            }
            break;
        }
    }
    channel.pending.clear();
}

void Append(Channel& channel, std::string_view bytes) {
    if (Discarding(channel)) return;
    channel.pending.append(bytes);
    if (channel.pending.size() >= FlushThreshold) WriteAll(channel);
}

// CSI first ; second final
std::string Sequence(int first, int second, char final) {
    std::string sequence = "\x1b[";
    sequence += std::to_string(first);
    sequence += ';';
    sequence += std::to_string(second);
    sequence += final;
    return sequence;
}

// The full scrolling region again, the cursor at (row, column), then shown:
// last, so that nothing changes while it shows. Setting the region moves the
// cursor, so it is always placed afterwards.
std::string Restoring(int row, int column) { return "\x1b[r" + Sequence(row, column, 'H') + "\x1b[?25h"; }

void SyncCursor() {
    if (atRow == wantRow && atColumn == wantColumn) return;
    Append(display, Sequence(wantRow, wantColumn, 'H'));
    atRow = wantRow;
    atColumn = wantColumn;
}

// Async-signal-safe: only tcsetattr, write, sigaction and raise.
void RestoreOnSignal(int signalNumber) {
    if (modeChanged) tcsetattr(answerFd, TCSANOW, &savedMode);
    if (drawingBegun) {
        ssize_t ignored = write(display.fd, restoreSequence.data(), restoreLength);
        (void)ignored;  // nothing more can be done on the way out
    }
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    (void)sigaction(signalNumber, &fallback, nullptr);
    (void)raise(signalNumber);  // delivered, with its default action, once the handler returns
}

void ArmSignalRestore() {
    if (signalsArmed) return;
    signalsArmed = true;
    struct sigaction action {};
    action.sa_handler = RestoreOnSignal;
    sigemptyset(&action.sa_mask);
    for (const int signalNumber : RestoredSignals) sigaddset(&action.sa_mask, signalNumber);
    for (const int signalNumber : RestoredSignals) sigaction(signalNumber, &action, nullptr);
}

bool IsDumb(const char* term) {
    return term == nullptr ||
           std::any_of(DumbTerminals.begin(), DumbTerminals.end(),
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
    gridRows = std::min<int>(size.ws_row, MaxRows);
    gridColumns = std::min<int>(size.ws_col, MaxColumns);
}

// The display itself when it can be read; otherwise ("calpage >/dev/tty")
// the controlling terminal when that is the same one, else -1.
int AnswerDescriptor() {
    const int flags = fcntl(display.fd, F_GETFL);
    if (flags >= 0 && (flags & O_ACCMODE) != O_WRONLY) return display.fd;
    const int terminal = OpenControllingTerminal();
    struct stat shown {};
    struct stat controlling {};
    if (terminal >= 0 && fstat(display.fd, &shown) == 0 && fstat(terminal, &controlling) == 0 &&
        shown.st_rdev == controlling.st_rdev) {
        return terminal;
    }
    if (terminal >= 0) close(terminal);
    return -1;
}

long MillisecondsSince(const timespec& start) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
}

// Gives bytes that were typed ahead back to the terminal's input, so the
// shell still gets them; kernels that forbid this simply drop them.
void GiveBackInput(std::string_view typed) {
    for (const char c : typed) {
        if (ioctl(answerFd, TIOCSTI, &c) != 0) break;
    }
}

// Reads "row ; column R" from position i on; false when it is not one, or
// not complete yet.
bool ReadReportBody(const std::string& received, std::size_t i, int& row, int& column, std::size_t& end) {
    std::array<int, 2> values{};
    for (std::size_t which = 0; which < values.size(); ++which) {
        const std::size_t first = i;
        while (i < received.size() && received[i] >= '0' && received[i] <= '9' && values[which] < 10000) {
            values[which] = values[which] * 10 + (received[i++] - '0');
        }
        const char wanted = which == 0 ? ';' : 'R';
        if (i == first || i >= received.size() || received[i] != wanted) return false;
        ++i;
    }
    row = values[0];
    column = values[1];
    end = i;
    return true;
}

// Finds "ESC [ row ; column R" in what the terminal sent. Whatever else came
// (keys typed ahead, arrow keys among them) is given back.
bool TakeReport(const std::string& received, int& row, int& column) {
    for (std::size_t start = received.find("\x1b["); start != std::string::npos;
         start = received.find("\x1b[", start + 1)) {
        std::size_t end = 0;
        if (!ReadReportBody(received, start + 2, row, column, end)) continue;
        GiveBackInput(std::string_view(received).substr(0, start));
        GiveBackInput(std::string_view(received).substr(end));
        return true;
    }
    return false;
}

void RestoreMode() {
    if (!modeChanged) return;
    tcsetattr(answerFd, TCSANOW, &savedMode);
    modeChanged = 0;
}

// A reply that came after the deadline is still waiting in the input: take it
// out before the shell reads it as typed text.
void DropLateReport() {
    if (!reportOutstanding) return;
    std::array<char, 64> chunk{};
    const ssize_t got = read(answerFd, chunk.data(), chunk.size());
    if (got > 0) {
        const std::string received(chunk.data(), static_cast<std::size_t>(got));
        int row = 0;
        int column = 0;
        if (!TakeReport(received, row, column)) GiveBackInput(received);
    }
    reportOutstanding = false;
}

}  // namespace

Terminal OpenTerminal() {
    (void)signal(SIGPIPE, SIG_IGN);  // a reader that leaves shows up as EPIPE instead
    Terminal terminal;
    const bool outputIsTerminal = isatty(STDOUT_FILENO) == 1;
    if (!IsDumb(getenv("TERM"))) {
        display.fd = outputIsTerminal ? STDOUT_FILENO : OpenControllingTerminal();
        display.isStandardOutput = outputIsTerminal;
    }
    if (HasDisplay()) {
        ReadGridSize(display.fd);
        if (gridRows < MinRows) {
            if (!outputIsTerminal) close(display.fd);
            display.fd = -1;
        }
    } else if (outputIsTerminal) {
        ReadGridSize(STDOUT_FILENO);  // plain lines still wrap where the terminal does
    }
    terminal.outputIsDisplay = outputIsTerminal && HasDisplay();
    terminal.columns = gridColumns;
    terminal.rows = gridRows;
    return terminal;
}

bool ReadCursorPosition(int& row, int& column) {
    // A job in the background ("calpage 13 1993 &") would be stopped for
    // changing the terminal's modes, and its reading would race the shell's.
    if (!HasDisplay()) return false;
    answerFd = AnswerDescriptor();
    if (answerFd < 0 || tcgetpgrp(answerFd) != getpgrp()) return false;
    if (tcgetattr(answerFd, &savedMode) != 0) return false;

    // No echo, so the reply never shows; no ICANON, so it needs no Enter.
    // TCSANOW rather than TCSAFLUSH keeps what the user typed ahead.
    termios raw = savedMode;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    ArmSignalRestore();
    modeChanged = 1;
    if (tcsetattr(answerFd, TCSANOW, &raw) != 0) {
        modeChanged = 0;
        return false;
    }
    Append(display, "\x1b[6n");  // behind whatever is buffered: one write
    WriteAll(display);

    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    std::string received;
    bool answered = false;
    for (;;) {
        const long left = ReportTimeoutMs - MillisecondsSince(start);
        if (left <= 0) break;
        pollfd waiting{answerFd, POLLIN, 0};
        const int ready = poll(&waiting, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        std::array<char, 64> chunk{};
        const ssize_t got = read(answerFd, chunk.data(), chunk.size());
        if (got <= 0) break;
        received.append(chunk.data(), static_cast<std::size_t>(got));
        answered = TakeReport(received, row, column);
        if (answered || received.size() > 256) break;
    }
    if (answered) {
        RestoreMode();
    } else {
        // Stay without echo until the end, in case the reply is only late.
        reportOutstanding = true;
        GiveBackInput(received);
    }
    return answered;
}

void BeginDrawing() {
    if (!HasDisplay()) return;
    const std::string restore = Restoring(gridRows, 1);  // a fatal signal leaves the cursor on the bottom row
    restoreLength = std::min(restore.size(), restoreSequence.size());
    std::memcpy(restoreSequence.data(), restore.data(), restoreLength);
    ArmSignalRestore();
    drawingBegun = 1;
    Append(display, "\x1b[?25l\x1b[0m");
}

void ConfineScrolling(int scrollBottom) {
    if (!HasDisplay()) return;
    regionBottom = scrollBottom;
    Append(display, Sequence(1, scrollBottom, 'r'));
    atRow = atColumn = 0;  // setting the region moves the cursor, to where differs
}

void BlankScreen() {
    if (!HasDisplay()) return;
    Append(display, "\x1b[H\x1b[2J");
    atRow = atColumn = wantRow = wantColumn = 1;
}

void PlaceCursor(int row, int column) {
    wantRow = row;
    wantColumn = column;
}

void PutText(std::string_view text) {
    if (!HasDisplay()) return;
    SyncCursor();
    // Only printable ASCII reaches the screen: other bytes could be taken by
    // the terminal as controls.
    std::string shown(text);
    std::replace_if(shown.begin(), shown.end(), [](char c) { return c < 32 || c > 126; }, '?');
    Append(display, shown);
    wantColumn += static_cast<int>(text.size());
    atColumn = wantColumn;
    if (atColumn > gridColumns) atRow = atColumn = 0;  // a terminal's wrap state is its own
}

void ScrollRegionUp() {
    if (!HasDisplay()) return;
    wantRow = regionBottom;
    wantColumn = 1;
    SyncCursor();
    Append(display, "\x1b" "D");
}

void EndDrawing(int row, int column) {
    if (!HasDisplay()) return;
    Append(display, Restoring(row, column));
}

void WriteOutput(std::string_view bytes) { Append(output, bytes); }

void FlushTerminal() {
    if (HasDisplay()) WriteAll(display);
    WriteAll(output);
}

void CloseTerminal() {
    FlushTerminal();
    if (answerFd >= 0) {
        DropLateReport();
        RestoreMode();
    }
    drawingBegun = 0;  // only now is the restoring on the terminal
}

namespace {

void ReportOnStandardError(std::string_view what, std::string_view why) {
    std::string line = "calpage: ";
    line += what;
    if (!why.empty()) {
        line += ": ";
        line += why;
    }
    line += '\n';
    ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;  // standard error is the last place left to report to
}

}  // namespace

bool ReportFailures() {
    if (outputError == 0) return false;
    ReportOnStandardError("write error", std::strerror(outputError));
    return true;
}

void ReportOutOfMemory() { ReportOnStandardError("out of memory", {}); }

}  // namespace platform
