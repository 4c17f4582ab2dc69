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
// when its buffer fills and at the end. Nothing here allocates.
//
// Waiting on a terminal is done with select: macOS's poll cannot wait on a
// device. What only Linux has is marked "Linux:".

#include "console/platform.h"
#include "console/platform_testing.h"

#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "console/cursor_answer.h"
#include "console/fixed_text.h"

namespace platform {
namespace {

// ---- the state

// Long enough for an ssh session across a continent; a terminal that never
// answers costs this once.
constexpr long AnswerWaitMs = 1000;
// An answer that has begun by then gets this much longer to end.
constexpr long AnswerRestMs = 1000;
// How often the wait makes sure that its modes are still on the terminal,
// which another process of the job may change.
constexpr long ModeCheckMs = 20;
// The step of a wait that can rely neither on select nor on the clock.
constexpr long SliceMs = 10;
constexpr int MaxWaitRounds = 10000;  // bounds the wait even if the clock lies
// Restoring bytes that a held terminal does not take by then are given up.
constexpr long RestoreWriteMs = 100;
constexpr std::size_t BufferSize = 4096;
// Keys given back must fit the terminal's input queue again. Linux: 4,095
// bytes; the BSD terminals of macOS hold 1,024.
#if defined(__linux__)
constexpr std::size_t GiveBackLimit = 4095;
#else
constexpr std::size_t GiveBackLimit = 1023;
#endif
constexpr std::size_t KeptCapacity = GiveBackLimit + 64;  // with room for the answer itself
constexpr std::array<const char*, 4> DumbTerminals = {"", "dumb", "cons25", "emacs"};
// Every signal whose default action ends the process: the terminal is put
// back first. Not every system has every one.
constexpr int EndingSignals[] = {
    SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU, SIGABRT,
#ifdef SIGPOLL
    SIGPOLL,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};

// A short escape sequence or message; the signal handlers build theirs too.
using Bytes = FixedText<256>;

struct Channel {
    int fd = -1;
    bool isStandardOutput = false;
    std::array<char, BufferSize> pending{};
    std::size_t used = 0;
};

struct TerminalState {
    // What the terminal is.
    Channel display;              // the terminal drawn on; fd -1 when there is none
    Channel output{STDOUT_FILENO, true, {}, 0};
    int rows = 25;
    int columns = 80;

    // Where the terminal's cursor is (0: not known) and where the next
    // character is to go.
    int atRow = 0, atColumn = 0;
    int wantRow = 1, wantColumn = 1;
    int stopsSeen = 0;            // stops already taken into account by SyncCursor

    // What went wrong, for ReportFailures.
    int outputError = 0;
    bool readerLeft = false;
    int restoreError = 0;
    bool handlersArmed = false;

    // Shared with the signal handlers. Outside them, the fields below
    // change only while the handled signals are blocked, or before the
    // handlers are armed, so a handler always finds them whole.
    sigset_t handlerMask{};       // the ending signals and SIGTSTP, set before any handler
    int answerFd = -1;            // where the terminal's answers are read; -1 before asking
    bool answerFdOwned = false;   // a non-blocking description of our own, closed at the end
    termios savedMode{};
    termios answerMode{};
    // The terminal's input while asking: keys typed ahead and around the
    // answer, given back once it is found; kept[queryAt..] came after the query.
    std::array<char, KeptCapacity> kept{};
    volatile sig_atomic_t keptSize = 0;
    volatile sig_atomic_t queryAt = 0;
    volatile sig_atomic_t modeChanged = 0;        // answerMode is on the terminal
    volatile sig_atomic_t answerAwaited = 0;      // a stop now would let the answer reach the shell
    volatile sig_atomic_t stopDeferred = 0;       // ... so it waits for the answer
    volatile sig_atomic_t answerOutstanding = 0;  // the wait gave up: a late answer is dropped at the end
    volatile sig_atomic_t drawingBegun = 0;       // the cursor is hidden
    volatile sig_atomic_t regionBottom = 0;       // the scrolling region's bottom row; 0: full screen
    volatile sig_atomic_t stops = 0;              // times continued after a stop
};

// Constant-initialised: nothing to run at start-up.
constinit TerminalState terminal;

bool HasDisplay() { return terminal.display.fd >= 0; }

// Standard output's reader may have left; the display's bytes still go out.
bool Discarding(const Channel& channel) { return terminal.readerLeft && channel.isStandardOutput; }

// ---- writing

void Sleep(long milliseconds) {
    const timespec pause{0, milliseconds * 1000000};
    nanosleep(&pause, nullptr);
}

// Milliseconds since start; false when the clock fails. Async-signal-safe.
bool Elapsed(const timespec& start, long& milliseconds) {
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return false;
    milliseconds = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    return true;
}

enum class Readiness { Ready, RanOut, Interrupted, Unusable };

// Waits until fd can be read (or written), at most milliseconds (-1: no
// bound). With a mask, that mask holds during the wait only, so signals
// blocked around it are taken here and nowhere else. Async-signal-safe.
Readiness AwaitDescriptor(int fd, bool forWriting, long milliseconds, const sigset_t* mask = nullptr) {
    if (fd < 0 || fd >= FD_SETSIZE) return Readiness::Unusable;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    const timespec timeout{milliseconds / 1000, (milliseconds % 1000) * 1000000};
    const int ready = pselect(fd + 1, forWriting ? nullptr : &set, forWriting ? &set : nullptr, nullptr,
                              milliseconds < 0 ? nullptr : &timeout, mask);
    if (ready > 0 && FD_ISSET(fd, &set)) return Readiness::Ready;
    if (ready == 0) return Readiness::RanOut;
    return ready < 0 && errno == EINTR ? Readiness::Interrupted : Readiness::Unusable;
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

// A descriptor left non-blocking by another program, or output paused with
// Ctrl-S: wait until it takes bytes again.
void AwaitWritable(int fd) {
    if (AwaitDescriptor(fd, true, -1) == Readiness::Unusable) Sleep(SliceMs);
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

// For the signal handlers: what the terminal takes within RestoreWriteMs,
// even when it is held with Ctrl-S; the rest is given up. Async-signal-safe.
void WriteWithin(int fd, std::string_view bytes) {
    const int flags = fcntl(fd, F_GETFL);
    const bool blocking = flags >= 0 && (flags & O_NONBLOCK) == 0;
    if (blocking) (void)fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    timespec start{};
    const bool clockWorks = clock_gettime(CLOCK_MONOTONIC, &start) == 0;
    long waited = 0;
    while (!bytes.empty() && waited < RestoreWriteMs) {
        const ssize_t written = write(fd, bytes.data(), bytes.size());
        if (written > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        if (written < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) break;
        long measured = 0;
        const long slice = std::min(RestoreWriteMs - waited, SliceMs);
        if (AwaitDescriptor(fd, true, slice) != Readiness::Ready) waited += slice;
        if (clockWorks && Elapsed(start, measured)) waited = std::max(waited, measured);
    }
    if (blocking) (void)fcntl(fd, F_SETFL, flags);
}

// Most texts fit the room left: one copy, and the loop only when they do not.
void WriteOutputBytes(std::string_view bytes) {
    Channel& output = terminal.output;
    if (bytes.size() < output.pending.size() - output.used && !terminal.readerLeft) {
        std::memcpy(output.pending.data() + output.used, bytes.data(), bytes.size());
        output.used += bytes.size();
        return;
    }
    Append(output, bytes);
}

// Text for the display, each byte as it is shown.
void AppendShown(Channel& channel, std::string_view text) {
    while (!text.empty()) {
        const std::size_t n = std::min(text.size(), channel.pending.size() - channel.used);
        std::transform(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n),
                       channel.pending.begin() + static_cast<std::ptrdiff_t>(channel.used), ShownByte);
        channel.used += n;
        text.remove_prefix(n);
        if (channel.used == channel.pending.size()) WriteAll(channel);
    }
}

// The display's bytes so far, before the program waits or ends.
void FlushDisplay() {
    if (HasDisplay()) WriteAll(terminal.display);
}

// ---- restoring on signals

bool InForeground(int fd) { return tcgetpgrp(fd) == getpgrp(); }

// tcsetattr, tried again when a signal interrupts it. Async-signal-safe.
bool SetMode(int fd, const termios& mode) {
    for (int tries = 0; tries < 100; ++tries) {
        if (tcsetattr(fd, TCSANOW, &mode) == 0) return true;
        if (errno != EINTR) return false;
    }
    return false;
}

// Defined with the cursor query: every key read from the terminal goes back
// to its input and its modes are put back. Async-signal-safe.
bool GiveBackKeys();

// The terminal as the run found it, the cursor shown on the bottom row.
// Async-signal-safe.
void PutTerminalBack() {
    (void)GiveBackKeys();
    if (terminal.drawingBegun) WriteWithin(terminal.display.fd, Restoring(terminal.rows, 1).View());
}

// No handler runs inside another, but the one for continuing.
void SetHandler(int signalNumber, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = SA_RESTART;
    action.sa_mask = terminal.handlerMask;
    (void)sigaction(signalNumber, &action, nullptr);
}

void EndOnSignal(int signalNumber) {
    PutTerminalBack();
    SetHandler(signalNumber, SIG_DFL);
    (void)raise(signalNumber);
    // Blocked here, and maybe still after the handler returns (inside a wait
    // that unblocked it): unblocked now, it ends the process at once.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, signalNumber);
    (void)sigprocmask(SIG_UNBLOCK, &ending, nullptr);
}

// Ctrl-Z: the shell gets its terminal back, with the keys read ahead, while
// the run is stopped. While the terminal's answer is on its way the stop
// waits for it, or the shell would read the answer as typed keys.
void StopOnSignal(int /*signalNumber*/) {
    if (terminal.answerAwaited) {
        terminal.stopDeferred = 1;
        return;
    }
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
    errno = savedErrno;
}

// Continued, after Ctrl-Z or a SIGSTOP that could not be caught: in the
// foreground the run takes up its drawing state again.
void ContinueOnSignal(int /*signalNumber*/) {
    const int savedErrno = errno;
    if (terminal.drawingBegun && InForeground(terminal.display.fd)) {
        Bytes resuming;
        resuming.Add("\x1b[?25l");
        if (terminal.regionBottom > 0) resuming.Add(Sequence(1, terminal.regionBottom, 'r').View());
        WriteWithin(terminal.display.fd, resuming.View());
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

void ArmHandlers() {
    if (terminal.handlersArmed) return;
    terminal.handlersArmed = true;
    sigemptyset(&terminal.handlerMask);
    for (const int signalNumber : EndingSignals) sigaddset(&terminal.handlerMask, signalNumber);
    sigaddset(&terminal.handlerMask, SIGTSTP);
    for (const int signalNumber : EndingSignals) HandleUnlessIgnored(signalNumber, EndOnSignal);
    HandleUnlessIgnored(SIGTSTP, StopOnSignal);
    SetHandler(SIGCONT, ContinueOnSignal);
}

// While the run works on the terminal's input, the handlers wait; they run
// inside the waits, where the state is whole.
sigset_t BlockHandledSignals() {
    sigset_t handled = terminal.handlerMask;
    sigaddset(&handled, SIGCONT);
    sigset_t previous;
    (void)sigprocmask(SIG_BLOCK, &handled, &previous);
    return previous;
}

void UnblockHandledSignals(const sigset_t& previous) { (void)sigprocmask(SIG_SETMASK, &previous, nullptr); }

// ---- opening

bool IsDumb(const char* term) {
    return term == nullptr || std::any_of(DumbTerminals.begin(), DumbTerminals.end(),
                                          [term](const char* dumb) { return std::strcmp(term, dumb) == 0; });
}

// A descriptor of our own kept off 0 to 2, so that a closed standard output
// stays closed and its writes still fail.
int MovedAboveStandardDescriptors(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fd);
    return moved;
}

int OpenControllingTerminal() {
    return MovedAboveStandardDescriptors(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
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

}  // namespace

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

// ---- the cursor query

namespace {

// The modes a run sets while it asks or gives keys back, marked as its own:
// its reads never wait, so the time of a read is free to tell one run's
// modes from another's, and from the user's.
cc_t OwnMark() { return static_cast<cc_t>(1 + getpid() % 255); }

bool IsRunsMode(const termios& mode) {
    return (mode.c_lflag & ECHO) == 0 && mode.c_cc[VMIN] == 0 && mode.c_cc[VTIME] != 0;
}

// Linux: newer kernels can forbid giving keys back (dev.tty.legacy_tiocsti =
// 0); older ones and other systems have no such switch and allow it.
bool CanGiveBackInput() {
    const int fd = open("/proc/sys/dev/tty/legacy_tiocsti", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    char allowed = '0';
    const ssize_t got = read(fd, &allowed, 1);
    close(fd);
    return got == 1 && allowed == '1';
}

// Reads whatever the terminal's input holds now into kept, never waiting,
// whatever its modes are now: no more than it says it holds. False when the
// terminal is gone. Async-signal-safe.
bool ReadWaitingInput(std::size_t limit = KeptCapacity) {
    for (;;) {
        int waiting = 0;
        if (ioctl(terminal.answerFd, FIONREAD, &waiting) != 0) return false;
        const std::size_t room = limit - std::min(limit, static_cast<std::size_t>(terminal.keptSize));
        if (waiting <= 0 || room == 0) return true;
        const ssize_t got = read(terminal.answerFd, terminal.kept.data() + terminal.keptSize,
                                 std::min(room, static_cast<std::size_t>(waiting)));
        if (got > 0) {
            terminal.keptSize = terminal.keptSize + static_cast<sig_atomic_t>(got);
        } else if (got == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
            return true;
        } else if (errno != EINTR) {
            return false;
        }
    }
}

// Whether c is one of the mode's control characters named.
bool IsControl(const termios& mode, char c, std::initializer_list<int> names) {
    return std::any_of(names.begin(), names.end(), [&](int name) {
        return mode.c_cc[name] != _POSIX_VDISABLE && static_cast<char>(mode.c_cc[name]) == c;
    });
}

// The modes in which kept keys are given back. Giving back runs them through
// the terminal's input processing again, which has already acted on them:
// no signal keys, no flow control, no CR and NL translation, no echo. Line
// mode stays as it was, so that a line begun ahead is still one being edited.
// Turning flow control off would restart output held with Ctrl-S, so only
// when a key given back would act on it.
termios GiveBackMode(std::string_view keys) {
    termios mode = terminal.savedMode;
    mode.c_lflag &= ~static_cast<tcflag_t>(ISIG | ECHO | ECHONL);
    mode.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | ISTRIP | IXANY);
#ifdef IUCLC
    mode.c_iflag &= ~static_cast<tcflag_t>(IUCLC);
#endif
    const bool flowKeys = std::any_of(keys.begin(), keys.end(),
                                      [&](char c) { return IsControl(mode, c, {VSTART, VSTOP}); });
    if (flowKeys) mode.c_iflag &= ~static_cast<tcflag_t>(IXON);
    mode.c_cc[VMIN] = 0;
    mode.c_cc[VTIME] = OwnMark();
    return mode;
}

// Read out of the line being edited before the query, an editing key is a
// quoted one: it goes back behind the quoting key so that it stays a byte.
bool NeedsQuoting(const termios& mode, std::size_t index, char c) {
    const tcflag_t lineEditing = ICANON | IEXTEN;
    if ((mode.c_lflag & lineEditing) != lineEditing || mode.c_cc[VLNEXT] == _POSIX_VDISABLE) return false;
    return index < static_cast<std::size_t>(terminal.queryAt) &&
           IsControl(mode, c, {VERASE, VWERASE, VKILL, VREPRINT, VLNEXT, VEOF});
}

// The next run on the terminal may ask. Async-signal-safe.
void UnlockTerminal() {
    if (terminal.answerFdOwned) (void)flock(terminal.answerFd, LOCK_UN);
}

// Puts the terminal's modes back as the run found them, unless the run is
// no longer in the foreground, where they are the shell's. Async-signal-safe.
bool PutModeBack() {
    if (!terminal.modeChanged) return true;
    terminal.modeChanged = 0;
    // In the background the modes are the shell's now. Another run of the
    // job that set its own modes since puts back what it found, which is
    // what this run found too.
    const bool shells = !InForeground(terminal.answerFd);
    termios now{};
    const bool anotherRuns = !shells && tcgetattr(terminal.answerFd, &now) == 0 && IsRunsMode(now) &&
                             now.c_cc[VTIME] != OwnMark();
    const bool putBack = shells || anotherRuns || SetMode(terminal.answerFd, terminal.savedMode);
    UnlockTerminal();
    return putBack;
}

// Everything read from the terminal but its answers goes back to its input,
// in order, and its modes are put back. Whatever is still waiting is read
// first: a key given back goes behind what is queued. False when the modes
// could not be put back. Async-signal-safe.
bool GiveBackKeys() {
    if (terminal.answerFd < 0) return true;
    if (terminal.modeChanged) (void)ReadWaitingInput();
    const bool giving = terminal.keptSize > 0 && InForeground(terminal.answerFd);
    if (giving) {
        const termios mode = GiveBackMode({terminal.kept.data(), static_cast<std::size_t>(terminal.keptSize)});
        (void)SetMode(terminal.answerFd, mode);
        terminal.modeChanged = 1;
        // Turning line mode on hands a line begun meanwhile over as finished:
        // read it too.
        (void)ReadWaitingInput();
    }
    const bool answerToCome = terminal.answerAwaited || terminal.answerOutstanding;
    const std::size_t size = RemoveCursorAnswers(terminal.kept.data(), static_cast<std::size_t>(terminal.keptSize),
                                                 static_cast<std::size_t>(terminal.queryAt), answerToCome);
    for (std::size_t i = 0; giving && i < size; ++i) {
        const char c = terminal.kept[i];
        const char quote = static_cast<char>(terminal.savedMode.c_cc[VLNEXT]);
        if (NeedsQuoting(terminal.savedMode, i, c) && ioctl(terminal.answerFd, TIOCSTI, &quote) != 0) break;
        if (ioctl(terminal.answerFd, TIOCSTI, &c) != 0) break;
    }
    terminal.keptSize = 0;
    terminal.queryAt = 0;
    terminal.answerOutstanding = 0;
    return PutModeBack();
}

// Only the controlling terminal has a foreground process group to ask.
bool IsControllingTerminal(int fd) { return tcgetpgrp(fd) >= 0; }

// Where the answers are read: a non-blocking description of the display of
// our own, so that no read ever waits, whatever the modes are and whoever
// else reads; the display itself when no descriptor is left for one. -1
// unless the display is the controlling terminal, whose answers are ours.
int AnswerDescriptor() {
    const int display = terminal.display.fd;
    if (!IsControllingTerminal(display)) return -1;
    std::array<char, 256> name{};
    if (ttyname_r(display, name.data(), name.size()) == 0) {
        const int fd = MovedAboveStandardDescriptors(open(name.data(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        if (fd >= 0 && IsControllingTerminal(fd)) {
            terminal.answerFdOwned = true;
            return fd;
        }
        if (fd >= 0) close(fd);
    }
    const int flags = fcntl(display, F_GETFL);
    return flags >= 0 && (flags & O_ACCMODE) != O_WRONLY ? display : -1;
}

// No echo, so the answer never shows; no ICANON, so it needs no Enter.
// TCSANOW rather than TCSAFLUSH keeps what the user typed ahead.
bool EnterAnswerMode() {
    if (tcgetattr(terminal.answerFd, &terminal.savedMode) != 0) return false;
    // Another run beside this one in the job is asking already: its modes
    // are no modes to put back, and its answer is not ours.
    if (IsRunsMode(terminal.savedMode)) return false;
    terminal.answerMode = terminal.savedMode;
    terminal.answerMode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    terminal.answerMode.c_cc[VMIN] = 0;
    terminal.answerMode.c_cc[VTIME] = OwnMark();
    ArmHandlers();
    terminal.modeChanged = 1;  // before the change, so that a signal during it undoes it
    if (SetMode(terminal.answerFd, terminal.answerMode)) return true;
    terminal.modeChanged = 0;
    return false;
}

// Another process of the job may have put line mode or echo back.
void KeepAnswerMode() {
    if (!terminal.modeChanged) return;
    termios now{};
    const tcflag_t watched = ICANON | ECHO;
    if (tcgetattr(terminal.answerFd, &now) == 0 && (now.c_lflag & watched) != (terminal.answerMode.c_lflag & watched)) {
        (void)SetMode(terminal.answerFd, terminal.answerMode);
    }
}

// Reads the keys already waiting, so that the first answer after the query
// is the real one (Shift+F3 typed ahead looks like one). False when keys are
// waiting that could not all be given back: then the run does not ask.
bool TakeTypedAhead() {
    int waiting = 0;
    if (ioctl(terminal.answerFd, FIONREAD, &waiting) != 0) return false;
    if (waiting == 0) return true;
    // A full queue may have more behind it.
    if (static_cast<std::size_t>(waiting) >= GiveBackLimit || !CanGiveBackInput()) return false;
    return ReadWaitingInput(GiveBackLimit) && static_cast<std::size_t>(terminal.keptSize) < GiveBackLimit;
}

// The query, behind whatever is buffered for the display, as one write. It
// waits for the terminal with the handlers free to run, so a signal acts
// even when output is held.
bool SendQuery(const sigset_t& unblocked) {
    Append(terminal.display, "\x1b[6n");
    Channel& display = terminal.display;
    const int fd = terminal.answerFdOwned ? terminal.answerFd : display.fd;  // ours never blocks
    std::size_t done = 0;
    while (done < display.used) {
        if (AwaitDescriptor(fd, true, -1, &unblocked) == Readiness::Unusable) Sleep(SliceMs);
        const ssize_t written = write(fd, display.pending.data() + done, display.used - done);
        if (written > 0) {
            done += static_cast<std::size_t>(written);
        } else if (written == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
            break;
        }
    }
    const bool sent = done == display.used;
    display.used = 0;
    return sent;
}

// Waits for the answer until AnswerWaitMs have passed, or AnswerRestMs more
// when one has begun by then. The time passed is the larger of the clock's
// and what the waits themselves surely took, so neither a failing or lying
// clock nor a failing select can make the wait unbounded. Signals are taken
// only inside the waits.
bool AwaitAnswer(int& row, int& column, const sigset_t& unblocked) {
    timespec start{};
    bool clockWorks = clock_gettime(CLOCK_MONOTONIC, &start) == 0;
    long limit = AnswerWaitMs;
    long spent = 0;
    for (int round = 0; round < MaxWaitRounds; ++round) {
        const std::string_view received(terminal.kept.data(), static_cast<std::size_t>(terminal.keptSize));
        const CursorAnswer answer = FindCursorAnswer(received, static_cast<std::size_t>(terminal.queryAt));
        if (answer.kind == CursorAnswer::Complete) {
            row = answer.row;
            column = answer.column;
            return true;
        }
        long waited = spent;
        long measured = 0;
        if (clockWorks) clockWorks = Elapsed(start, measured);
        if (clockWorks) waited = std::max(waited, measured);
        if (waited >= limit) {
            if (limit != AnswerWaitMs || answer.kind != CursorAnswer::Begun) return false;
            limit += AnswerRestMs;
        }
        // In the background now (continued with "bg"): the input is not ours.
        if (!InForeground(terminal.answerFd)) return false;
        if (static_cast<std::size_t>(terminal.keptSize) == terminal.kept.size()) return false;
        KeepAnswerMode();
        const long timeout = clockWorks ? std::min(limit - waited, ModeCheckMs) : SliceMs;
        switch (AwaitDescriptor(terminal.answerFd, false, timeout, &unblocked)) {
            case Readiness::RanOut: spent += timeout; continue;
            case Readiness::Interrupted: continue;
            case Readiness::Unusable:
                Sleep(SliceMs);
                spent += SliceMs;
                break;
            case Readiness::Ready: break;
        }
        const sig_atomic_t before = terminal.keptSize;
        if (!ReadWaitingInput()) return false;
        if (terminal.keptSize == before) {  // readable, yet nothing came: a terminal hanging up
            Sleep(SliceMs);
            spent += SliceMs;
        }
    }
    return false;
}

// Everything read but the answer goes back to the terminal's input, and
// its modes are put back.
void SettleInput() {
    if (!GiveBackKeys()) terminal.restoreError = errno;
}

// Asks the terminal, with the handled signals blocked but inside the waits.
// Runs on one terminal ask one at a time (two in one job would each read
// the other's answer, and each find the other's modes): a lock on the
// terminal, held until the modes are back, waited for at most AnswerWaitMs.
// A system without such locks asks all the same.
bool LockTerminal(const sigset_t& unblocked) {
    if (!terminal.answerFdOwned) return true;  // a shared description would keep the lock after the run
    for (long waited = 0; flock(terminal.answerFd, LOCK_EX | LOCK_NB) != 0; waited += SliceMs) {
        if (errno != EWOULDBLOCK && errno != EINTR) return true;
        if (waited >= AnswerWaitMs) return false;
        const timespec pause{0, SliceMs * 1000000};
        (void)pselect(0, nullptr, nullptr, nullptr, &pause, &unblocked);  // signals act meanwhile
    }
    return true;
}

bool AskTerminal(int& row, int& column, const sigset_t& unblocked) {
    if (!LockTerminal(unblocked)) return false;
    if (!EnterAnswerMode()) {
        UnlockTerminal();
        return false;
    }
    if (!TakeTypedAhead()) {
        // Whatever was taken goes back; what was left waiting stays so.
        if (terminal.keptSize > 0) {
            SettleInput();
        } else if (!PutModeBack()) {
            terminal.restoreError = errno;
        }
        return false;
    }
    terminal.queryAt = terminal.keptSize;
    const int stopsBefore = terminal.stops;
    if (!SendQuery(unblocked) || terminal.stops != stopsBefore) {
        SettleInput();
        return false;
    }
    terminal.answerAwaited = 1;
    int answeredRow = 0;
    int answeredColumn = 0;
    const bool found = AwaitAnswer(answeredRow, answeredColumn, unblocked);
    terminal.answerAwaited = 0;
    if (found || terminal.stopDeferred) {
        SettleInput();
    } else {
        terminal.answerOutstanding = 1;  // without echo until the end, in case it is only late
    }
    if (terminal.stopDeferred) {
        terminal.stopDeferred = 0;
        (void)raise(SIGTSTP);  // taken as the signals are unblocked
    }
    if (!found || terminal.stops != stopsBefore) return false;
    row = answeredRow;
    column = answeredColumn;
    return true;
}

}  // namespace

bool ReadCursorPosition(int& row, int& column, int& rows, int& columns) {
    rows = terminal.rows;
    columns = terminal.columns;
    // The program at the other end of a pipe (a pager) may be changing the
    // terminal's modes at the same time. A job in the background would be
    // stopped for changing them, and its reading would race the shell's.
    if (!HasDisplay() || (!terminal.display.isStandardOutput && IsPipe(STDOUT_FILENO))) return false;
    const sigset_t unblocked = BlockHandledSignals();
    const int stopsBefore = terminal.stops;
    terminal.answerFd = AnswerDescriptor();
    bool answered = false;
    int answeredRow = 0;
    int answeredColumn = 0;
    if (terminal.answerFd >= 0 && InForeground(terminal.answerFd)) {
        answered = AskTerminal(answeredRow, answeredColumn, unblocked);
        // The terminal may have been resized while it was asked.
        ReadGridSize(terminal.display.fd);
        rows = terminal.rows;
        columns = terminal.columns;
    }
    UnblockHandledSignals(unblocked);  // a stop put off until the answer came is taken here
    // Stopped and continued meanwhile: the screen has changed under the cursor.
    if (!answered || terminal.stops != stopsBefore) return false;
    row = answeredRow;
    column = answeredColumn;
    return true;
}

// ---- drawing

namespace {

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

}  // namespace

void BeginDrawing() {
    if (!HasDisplay()) return;
    ArmHandlers();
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
    AppendShown(terminal.display, text);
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

void WriteOutput(std::string_view bytes) { WriteOutputBytes(bytes); }

// ---- closing and reporting

namespace {

void ReportLine(std::string_view what, const char* why) {
    Bytes line;
    line.Add("calpage: ");
    line.Add(what);
    if (why != nullptr) {
        line.Add(": ");
        line.Add(why);
    }
    line.Add("\n");
    // The last place left to report to: one try, nothing to report about it.
    std::string_view bytes = line.View();
    while (!bytes.empty()) {
        const ssize_t written = write(STDERR_FILENO, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace

void FlushTerminal() {
    FlushDisplay();
    WriteAll(terminal.output);
}

void CloseTerminal() {
    FlushTerminal();
    if (terminal.answerFd >= 0) {
        const sigset_t unblocked = BlockHandledSignals();
        SettleInput();
        if (terminal.answerFdOwned) close(terminal.answerFd);
        terminal.answerFd = -1;
        UnblockHandledSignals(unblocked);
    }
    terminal.drawingBegun = 0;  // only now is the restoring on the terminal
}

bool ReportFailures() {
    if (terminal.outputError != 0) ReportLine("write error", std::strerror(terminal.outputError));
    if (terminal.restoreError != 0) ReportLine("cannot restore the terminal", std::strerror(terminal.restoreError));
    return terminal.outputError != 0 || terminal.restoreError != 0;
}

void ReportOutOfMemory() { ReportLine("out of memory", nullptr); }

}  // namespace platform
