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
// They are written directly: these few mean the same on every terminal
// calpage supports, and loading a terminfo entry would cost more than the
// whole rest of a run.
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
#include <optional>

#include "console/cursor_answer.h"
#include "console/fixed_text.h"

namespace platform {
namespace {

// ---- the state

// The bytes of the way out (the restoring, the lines on standard error)
// that a held terminal or a full pipe does not take by then are given up.
constexpr long LastWriteMs = 100;
// The longest a run waits for another run on the terminal to finish asking.
constexpr long LockWaitMs = AnswerWaitMs;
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

// An escape sequence or a line of the way out, built in place: the signal
// handlers build theirs too.
using ShortBytes = FixedText<256>;

// Where the cursor query stands. Each phase but the first means the run's
// own modes are on the terminal.
enum QueryPhase : sig_atomic_t {
    NotAsking,      // the terminal's modes and input are as the run found them
    ModesSet,       // the answer mode is on; no answer is on its way
    AnswerAwaited,  // the query is out: a stop now would let the answer reach the shell
    StopDeferred,   // ... and a stop came, taken once the wait is over
    AnswerLate,     // the wait gave up: the modes stay until the end, and a late answer is dropped
    GivingBack,     // the modes for giving keys back are on
};

struct Channel {
    int fd = -1;
    std::array<char, BufferSize> pending{};
    std::size_t used = 0;
};

struct TerminalState {
    // What the terminal is.
    Channel display;               // the terminal drawn on; fd -1 when there is none
    Channel output{STDOUT_FILENO, {}, 0};  // unused when the display is standard output
    Grid grid;

    // Where the terminal's cursor is (0: not known) and where the next
    // PutText begins.
    int atRow = 0, atColumn = 0;
    int wantRow = 1, wantColumn = 1;
    Cell end;                      // where EndDrawing left the cursor
    int continuesSeen = 0;         // continues already taken into account by MoveDisplayCursor

    // What went wrong, for ReportFailures.
    int outputError = 0;
    bool readerLeft = false;
    int restoreError = 0;
    bool handlersArmed = false;

    // Shared with the signal handlers. Outside them, the fields below
    // change only while the handled signals are blocked, or before the
    // handlers are armed, so a handler always finds them whole.
    sigset_t handlerMask{};        // the ending signals and SIGTSTP, set before any handler
    int answerFd = -1;             // where the terminal's answers are read; -1 before asking
    bool answerFdOwned = false;    // a non-blocking description of our own, closed at the end
    termios savedMode{};
    termios answerMode{};
    // The terminal's input while asking: keys typed ahead and around the
    // answer, given back once it is found; kept[queryAt..] came after the query.
    std::array<char, KeptCapacity> kept{};
    volatile sig_atomic_t keptSize = 0;
    volatile sig_atomic_t queryAt = 0;
    volatile sig_atomic_t queriesSent = 0;  // each has an answer to come, or in kept[queryAt..]
    // Where kept holds an end-of-input key that ended a line typed ahead:
    // given back as it is, never quoted.
    std::array<std::size_t, MaxInputEnds> inputEnds{};
    volatile sig_atomic_t inputEndCount = 0;
    volatile sig_atomic_t swallowing = 0;   // the rest of too long an answer is still to come
    volatile sig_atomic_t tooLong = 0;      // too long an answer came: no answer
    volatile sig_atomic_t phase = NotAsking;
    volatile sig_atomic_t drawingBegun = 0;  // the cursor is hidden
    volatile sig_atomic_t regionConfined = 0;  // scrolling keeps off the bottom row
    volatile sig_atomic_t continues = 0;     // times continued, after a stop or not
    volatile sig_atomic_t redraws = 0;       // times a continue hid the cursor and confined the region again
};

// Constant-initialised: nothing to run at start-up.
constinit TerminalState terminal;

bool HasDisplay() { return terminal.display.fd >= 0; }

// The display is standard output or a descriptor of our own above 2.
bool IsStandardOutput(const Channel& channel) { return channel.fd == STDOUT_FILENO; }

// Bytes for standard output whose reader has left are dropped; those for a
// display of our own still go out.
bool ReaderHasLeft(const Channel& channel) { return terminal.readerLeft && IsStandardOutput(channel); }

// The scrolling region's bottom row, once it is confined.
int RegionBottom() { return terminal.grid.rows - 1; }

std::string_view Kept() { return {terminal.kept.data(), static_cast<std::size_t>(terminal.keptSize)}; }

// ---- writing: the clock, waiting on a descriptor, the write loop, the sequences

// A monotonic clock in milliseconds; none when it fails. Async-signal-safe.
std::optional<int64_t> NowMs() {
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return std::nullopt;
    return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

// With a mask, that mask holds during the pause only, as in AwaitDescriptor,
// so that signals act during it whatever the descriptor. True when it was
// not cut short by a signal. Async-signal-safe.
bool Pause(long milliseconds, const sigset_t* mask) {
    const timespec pause{milliseconds / 1000, (milliseconds % 1000) * 1000000};
    if (pselect(0, nullptr, nullptr, nullptr, &pause, mask) == 0) return true;
    if (errno == EINTR) return false;
    nanosleep(&pause, nullptr);  // a select that fails still must not make the wait spin
    return true;
}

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

// How a write waits while the descriptor takes nothing (left non-blocking
// by another program, or held with Ctrl-S).
struct WritePolicy {
    WaitClock* bound = nullptr;      // at most this long; none: until it takes bytes again
    const sigset_t* mask = nullptr;  // the signal mask during the waits
    bool waitFirst = false;          // a blocking descriptor: wait before each write, so that signals act while it is held
    bool (*abandoned)() = nullptr;   // checked before each write: what a signal during a wait made pointless
};

// Writes all of bytes to fd, again after a signal; 0 when all went, else
// the error that stopped it (ETIMEDOUT: the bound ran out, ECANCELED: the
// policy abandoned it). Async-signal-safe.
int WriteBytes(int fd, std::string_view bytes, const WritePolicy& policy) {
    while (!bytes.empty()) {
        if (policy.abandoned != nullptr && policy.abandoned()) return ECANCELED;
        if (policy.waitFirst && AwaitDescriptor(fd, true, -1, policy.mask) == Readiness::Unusable) (void)Pause(SliceMs, policy.mask);
        const ssize_t written = write(fd, bytes.data(), bytes.size());
        if (written > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        if (written == 0) return EIO;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
        if (policy.bound == nullptr) {
            if (AwaitDescriptor(fd, true, -1, policy.mask) == Readiness::Unusable) (void)Pause(SliceMs, policy.mask);
            continue;
        }
        WaitClock& clock = *policy.bound;
        if (clock.RanOut()) return ETIMEDOUT;
        const long pause = clock.NextPause(SliceMs);
        if (AwaitDescriptor(fd, true, pause, policy.mask) != Readiness::Ready) clock.Spent(pause);
        clock.Read(NowMs());
    }
    return 0;
}

// Standard output's errors are the run's; a display of our own is ours to
// lose quietly. A reader that left is no error: the rest is dropped.
void WriteAll(Channel& channel) {
    if (!ReaderHasLeft(channel)) {
        const int error = WriteBytes(channel.fd, {channel.pending.data(), channel.used}, {});
        if (error == EPIPE && IsStandardOutput(channel)) {
            terminal.readerLeft = true;
        } else if (error != 0 && IsStandardOutput(channel) && terminal.outputError == 0) {
            terminal.outputError = error;
        }
    }
    channel.used = 0;
}

// For the signal handlers: what the terminal takes within LastWriteMs,
// even when it is held with Ctrl-S; the rest is given up. Async-signal-safe.
void WriteWithin(int fd, std::string_view bytes) {
    const int flags = fcntl(fd, F_GETFL);
    const bool blocking = flags >= 0 && (flags & O_NONBLOCK) == 0;
    if (blocking) (void)fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    WaitClock clock = StartWait(LastWriteMs, NowMs());
    (void)WriteBytes(fd, bytes, {.bound = &clock});
    if (blocking) (void)fcntl(fd, F_SETFL, flags);
}

// Bytes at the end of the channel's buffer, which has room for them; display
// text goes in as it is shown.
void CopyIn(Channel& channel, std::string_view bytes, bool asShown) {
    char* to = channel.pending.data() + channel.used;
    if (asShown) {
        std::transform(bytes.begin(), bytes.end(), to, ShownByte);
    } else {
        std::memcpy(to, bytes.data(), bytes.size());
    }
    channel.used += bytes.size();
}

// Bytes into the channel's buffer, written out each time it fills.
[[gnu::noinline]] void AppendInParts(Channel& channel, std::string_view bytes, bool asShown) {
    while (!bytes.empty() && !ReaderHasLeft(channel)) {
        const std::size_t n = std::min(bytes.size(), channel.pending.size() - channel.used);
        CopyIn(channel, bytes.substr(0, n), asShown);
        bytes.remove_prefix(n);
        if (channel.used == channel.pending.size()) WriteAll(channel);
    }
}

// A page is some fifty short texts, and nearly all of them fit what is left
// of the buffer: each of those is one copy, with the loop and the writes out
// of line.
void Append(Channel& channel, std::string_view bytes, bool asShown = false) {
    if (!bytes.empty() && bytes.size() < channel.pending.size() - channel.used && !ReaderHasLeft(channel)) {
        CopyIn(channel, bytes, asShown);
    } else {
        AppendInParts(channel, bytes, asShown);
    }
}

// The display's bytes so far, before the program waits or ends.
void FlushDisplay() {
    if (HasDisplay()) WriteAll(terminal.display);
}

// CSI first ; second final
ShortBytes Sequence(int first, int second, char final) {
    ShortBytes sequence;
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
ShortBytes Restoring(int row, int column) {
    ShortBytes sequence;
    sequence.Add("\x1b[r");
    sequence.Add(Sequence(row, column, 'H').View());
    sequence.Add("\x1b[?25h");
    return sequence;
}

}  // namespace

void WriteOutput(std::string_view bytes) { Append(terminal.output, bytes); }

void FlushTerminal() {
    FlushDisplay();
    WriteAll(terminal.output);
}

namespace {

// ---- the terminal's modes and input: what the query changes and every way out gives back

bool InForeground(int fd) { return tcgetpgrp(fd) == getpgrp(); }

// Known to be: another group has the terminal. A terminal that cannot say
// leaves it unknown.
bool InBackground(int fd) {
    const pid_t group = tcgetpgrp(fd);
    return group >= 0 && group != getpgrp();
}

// tcsetattr, tried again when a signal interrupts it. Async-signal-safe.
bool SetMode(int fd, const termios& mode) {
    for (int tries = 0; tries < 100; ++tries) {
        if (tcsetattr(fd, TCSANOW, &mode) == 0) return true;
        if (errno != EINTR) return false;
    }
    return false;
}

// The modes a run sets while it asks or gives keys back are marked as its
// own by their read timeout, VTIME: its reads never wait, so the timeout is
// free to tell one run's modes from another's, and from the user's.
cc_t RunsMark() { return static_cast<cc_t>(1 + getpid() % 255); }

// Set by some run of calpage, this one or another: no echo, reads that never
// wait, and a mark.
bool IsAnyRunsMode(const termios& mode) {
    return (mode.c_lflag & ECHO) == 0 && mode.c_cc[VMIN] == 0 && mode.c_cc[VTIME] != 0;
}

// Once asked, too long an answer is taken out of kept as it comes, so that
// none of it is left for the shell.
void DropTooLongAnswer(std::size_t from) {
    if (terminal.queriesSent == 0) return;
    bool swallowing = terminal.swallowing != 0;
    bool ended = terminal.tooLong != 0;
    const std::size_t size = SwallowTooLongAnswer(terminal.kept.data(), static_cast<std::size_t>(terminal.keptSize),
                                                  from, static_cast<std::size_t>(terminal.queryAt), swallowing, ended);
    terminal.keptSize = static_cast<sig_atomic_t>(size);
    terminal.swallowing = swallowing;
    terminal.tooLong = ended;
}

// Reads whatever the terminal's input holds now into kept, never waiting,
// whatever its modes are now: no more than it says it holds, and kept up to
// limit. False when the terminal is gone. Async-signal-safe.
bool ReadTerminalInput(std::size_t limit = KeptCapacity) {
    for (;;) {
        int waiting = 0;
        if (ioctl(terminal.answerFd, FIONREAD, &waiting) != 0) return false;
        const std::size_t room = limit - std::min(limit, static_cast<std::size_t>(terminal.keptSize));
        if (waiting <= 0 || room == 0) return true;
        const auto before = static_cast<std::size_t>(terminal.keptSize);
        const ssize_t got = read(terminal.answerFd, terminal.kept.data() + terminal.keptSize,
                                 std::min(room, static_cast<std::size_t>(waiting)));
        if (got > 0) {
            terminal.keptSize = terminal.keptSize + static_cast<sig_atomic_t>(got);
            DropTooLongAnswer(before);
        } else if (got == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
            return true;
        } else if (errno != EINTR) {
            return false;
        }
    }
}

// The control character named, none when it is disabled.
std::optional<char> ControlKey(const termios& mode, int name) {
    if (mode.c_cc[name] == _POSIX_VDISABLE) return std::nullopt;
    return static_cast<char>(mode.c_cc[name]);
}

EditingKeys EditingKeysOf(const termios& mode) {
    const tcflag_t lineEditing = ICANON | IEXTEN;
    return {(mode.c_lflag & lineEditing) == lineEditing,
            ControlKey(mode, VLNEXT),
            {ControlKey(mode, VERASE), ControlKey(mode, VWERASE), ControlKey(mode, VKILL), ControlKey(mode, VREPRINT),
             ControlKey(mode, VLNEXT), ControlKey(mode, VEOF)}};
}

// The input modes that rewrite bytes as they come: the answer mode has them
// off, so that the answer is read as the terminal sent it.
constexpr tcflag_t Rewriting = ICRNL | INLCR | IGNCR | ISTRIP | PARMRK
#ifdef IUCLC
                               | IUCLC
#endif
    ;

// The modes in which kept keys are given back. Giving back runs them through
// the terminal's input processing again: no signal keys, no flow control, no
// echo, which have acted on them already. Keys read before the query were
// rewritten as they came, in the run's found modes, so they go back with no
// rewriting; keys read after it came as typed, in the answer mode, so they
// go back with the found modes' rewriting, as a reader would have had them.
// Line mode stays as it was, so that a line begun ahead is still one being
// edited. Turning flow control off would restart output held with Ctrl-S, so
// only when a key given back would act on it.
termios GiveBackMode(std::string_view keys, bool rewritten) {
    termios mode = terminal.savedMode;
    mode.c_lflag &= ~static_cast<tcflag_t>(ISIG | ECHO | ECHONL);
    mode.c_iflag &= ~static_cast<tcflag_t>(IXANY);
    if (rewritten) mode.c_iflag &= ~Rewriting;
    const std::optional<char> start = ControlKey(mode, VSTART);
    const std::optional<char> stop = ControlKey(mode, VSTOP);
    if (std::any_of(keys.begin(), keys.end(), [&](char c) { return c == start || c == stop; })) {
        mode.c_iflag &= ~static_cast<tcflag_t>(IXON);
    }
    mode.c_cc[VMIN] = 0;
    mode.c_cc[VTIME] = RunsMark();
    return mode;
}

// The next run on the terminal may ask. Async-signal-safe.
void UnlockTerminal() {
    if (terminal.answerFdOwned) (void)flock(terminal.answerFd, LOCK_UN);
}

// Puts the terminal's modes back as the run found them, unless the run is
// known to be in the background, where they are the shell's. 0, or the error
// that kept them from going back. Async-signal-safe.
int PutModeBack() {
    if (terminal.phase == NotAsking) return 0;
    terminal.phase = NotAsking;
    // Another run of the job that set its own modes since puts back what it
    // found, which is what this run found too.
    const bool shells = InBackground(terminal.answerFd);
    termios now{};
    const bool anotherRuns = !shells && tcgetattr(terminal.answerFd, &now) == 0 && IsAnyRunsMode(now) &&
                             now.c_cc[VTIME] != RunsMark();
    const int error = shells || anotherRuns || SetMode(terminal.answerFd, terminal.savedMode) ? 0 : errno;
    UnlockTerminal();
    return error;
}

// Everything read from the terminal but its answers goes back to its input,
// in order, and its modes are put back. Whatever is still waiting is read
// first: a key given back goes behind what is queued. In the background
// (continued with "bg") the run may neither read nor set modes: the keys go
// back in the modes the terminal has, the shell's. 0, or the error that kept
// the modes from going back. Async-signal-safe.
int GiveBackKeys() {
    if (terminal.phase == NotAsking) return 0;
    const bool answerToCome =
        terminal.phase == AnswerAwaited || terminal.phase == StopDeferred || terminal.phase == AnswerLate;
    const bool background = InBackground(terminal.answerFd);
    if (!background) (void)ReadTerminalInput();
    const bool giving = terminal.keptSize > 0;
    const auto queryAt = static_cast<std::size_t>(terminal.queryAt);
    if (giving && !background) {
        (void)SetMode(terminal.answerFd, GiveBackMode(Kept(), queryAt > 0));
        terminal.phase = GivingBack;
        // Turning line mode on hands a line begun meanwhile over as finished:
        // read it too.
        (void)ReadTerminalInput();
    }
    const std::size_t size = RemoveCursorAnswers(terminal.kept.data(), static_cast<std::size_t>(terminal.keptSize),
                                                 queryAt, terminal.queriesSent, answerToCome);
    const EditingKeys editing = EditingKeysOf(terminal.savedMode);
    for (std::size_t i = 0; giving && i < size; ++i) {
        if (i == queryAt && i > 0 && !background) (void)SetMode(terminal.answerFd, GiveBackMode(Kept(), false));
        const char c = terminal.kept[i];
        const bool inputEnd = std::any_of(terminal.inputEnds.begin(), terminal.inputEnds.begin() + terminal.inputEndCount,
                                          [i](std::size_t at) { return at == i; });
        const bool quoted = !background && !inputEnd && NeedsQuoting(editing, i, queryAt, c);
        if (quoted && ioctl(terminal.answerFd, TIOCSTI, &*editing.quote) != 0) break;
        if (ioctl(terminal.answerFd, TIOCSTI, &c) != 0) break;
    }
    terminal.keptSize = 0;
    terminal.queryAt = 0;
    terminal.queriesSent = 0;
    terminal.inputEndCount = 0;
    terminal.swallowing = 0;
    terminal.tooLong = 0;
    return PutModeBack();
}

// ---- restoring on signals

// The terminal as the run found it, the cursor shown on the bottom row.
// Async-signal-safe.
void PutTerminalBack() {
    (void)GiveBackKeys();
    if (terminal.drawingBegun) WriteWithin(terminal.display.fd, Restoring(terminal.grid.rows, 1).View());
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
    if (terminal.phase == AnswerAwaited || terminal.phase == StopDeferred) {
        terminal.phase = StopDeferred;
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
        ShortBytes resuming;
        resuming.Add("\x1b[?25l");
        if (terminal.regionConfined) resuming.Add(Sequence(1, RegionBottom(), 'r').View());
        WriteWithin(terminal.display.fd, resuming.View());
        terminal.redraws = terminal.redraws + 1;
    }
    terminal.continues = terminal.continues + 1;
    errno = savedErrno;
}

// A signal ignored when the run started (SIGHUP under nohup) stays ignored.
void HandleUnlessIgnored(int signalNumber, void (*handler)(int)) {
    struct sigaction previous {};
    if (sigaction(signalNumber, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) return;
    SetHandler(signalNumber, handler);
}

// From here on every way out of the process gives the terminal back.
void ArmRestoring() {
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

int OpenDisplay() {
    return MovedAboveStandardDescriptors(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
}

void ReadGrid(int fd) {
    winsize size{};
    if (ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0) return;
    terminal.grid.rows = std::min<int>(size.ws_row, MaxRows);
    terminal.grid.columns = std::min<int>(size.ws_col, MaxColumns);
}

}  // namespace

bool OpenTerminal() {
    (void)signal(SIGPIPE, SIG_IGN);  // a reader that leaves shows up as EPIPE instead
    (void)signal(SIGXFSZ, SIG_IGN);  // a file size limit shows up as EFBIG instead
    const bool outputIsTerminal = isatty(STDOUT_FILENO) == 1;
    if (!IsDumb(getenv("TERM"))) {
        terminal.display.fd = outputIsTerminal ? STDOUT_FILENO : OpenDisplay();
    }
    if (HasDisplay()) {
        ReadGrid(terminal.display.fd);
        if (terminal.grid.rows < MinRows) {
            if (!outputIsTerminal) close(terminal.display.fd);
            terminal.display.fd = -1;
        }
    } else if (outputIsTerminal) {
        ReadGrid(STDOUT_FILENO);  // plain lines still wrap where the terminal does
    }
    return !(HasDisplay() && IsStandardOutput(terminal.display));
}

Grid TerminalGrid() { return terminal.grid; }

// ---- the cursor query

namespace {

// Pipes and sockets (some shells join their pipelines with socketpairs).
bool IsPipe(int fd) {
    struct stat status {};
    return fstat(fd, &status) == 0 && (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode));
}

// Linux: newer kernels can forbid giving keys back (dev.tty.legacy_tiocsti =
// 0); older ones and other systems have no such switch and allow it. A
// setting that cannot be read (no descriptor left) is taken as the kernels'
// default, which allows it.
bool CanGiveBackInput() {
    const int fd = open("/proc/sys/dev/tty/legacy_tiocsti", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    char allowed = '1';
    const ssize_t got = read(fd, &allowed, 1);
    close(fd);
    return got != 1 || allowed != '0';
}

// Opened for reading only, a display takes none of the drawing.
bool IsWritable(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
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

// Runs on one terminal ask one at a time (two in one job would each read
// the other's answer, and each find the other's modes): a lock on the
// terminal, held until the modes are back, waited for at most LockWaitMs,
// with the signals free to act meanwhile. A system without such locks asks
// all the same.
bool LockTerminal(const sigset_t& unblocked) {
    if (!terminal.answerFdOwned) return true;  // a shared description would keep the lock after the run
    WaitClock clock = StartWait(LockWaitMs, NowMs());
    while (flock(terminal.answerFd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) return true;
        if (clock.RanOut()) return false;
        const long pause = clock.NextPause(SliceMs);
        if (Pause(pause, &unblocked)) clock.Spent(pause);
        clock.Read(NowMs());
    }
    return true;
}

// The modes as found, and the answer mode to set.
bool SaveModes() {
    if (tcgetattr(terminal.answerFd, &terminal.savedMode) != 0) return false;
    // Another run beside this one in the job is asking already: its modes
    // are no modes to put back, and its answer is not ours.
    if (IsAnyRunsMode(terminal.savedMode)) return false;
    terminal.answerMode = terminal.savedMode;
    terminal.answerMode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    terminal.answerMode.c_iflag &= ~Rewriting;
    terminal.answerMode.c_cc[VMIN] = 0;
    terminal.answerMode.c_cc[VTIME] = RunsMark();
    ArmRestoring();
    terminal.phase = ModesSet;  // before any change, so that a signal during it undoes it
    return true;
}

// In line mode, how many bytes the lines finished ahead hold, as line mode
// counts them: without the end-of-input keys that ended some.
std::size_t FinishedLineBytes() {
    int finished = 0;
    if ((terminal.savedMode.c_lflag & ICANON) == 0 || ioctl(terminal.answerFd, FIONREAD, &finished) != 0) return 0;
    return static_cast<std::size_t>(std::max(finished, 0));
}

// Read outside line mode, a line finished ahead with the end-of-input key
// (Ctrl-D) has a NUL where the key was: it goes back as that key.
void RestoreKeptInputEnds(std::size_t finishedBytes) {
    const termios& mode = terminal.savedMode;
    const std::optional<char> endOfInput = ControlKey(mode, VEOF);
    if ((mode.c_lflag & ICANON) == 0 || !endOfInput) return;
    const std::array<std::optional<char>, 3> lineEnds{'\n', ControlKey(mode, VEOL), ControlKey(mode, VEOL2)};
    const std::size_t count = RestoreInputEnds(terminal.kept.data(), static_cast<std::size_t>(terminal.keptSize),
                                               finishedBytes, lineEnds, *endOfInput, terminal.inputEnds);
    terminal.inputEndCount = static_cast<sig_atomic_t>(count);
}

// No echo, so the answer never shows; no ICANON, so it needs no Enter.
// TCSANOW, which keeps what the user typed ahead.
bool SetAnswerMode() {
    if (SetMode(terminal.answerFd, terminal.answerMode)) return true;
    terminal.phase = NotAsking;
    UnlockTerminal();
    return false;
}

// Another process of the job may have put line mode or echo back.
void KeepAnswerMode() {
    if (terminal.phase == NotAsking) return;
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
    if (static_cast<std::size_t>(terminal.keptSize) + static_cast<std::size_t>(waiting) >= GiveBackLimit) return false;
    return ReadTerminalInput(GiveBackLimit) && static_cast<std::size_t>(terminal.keptSize) < GiveBackLimit;
}

// The query, behind whatever is buffered for the display, as one write,
// with the handlers free to run while the terminal takes nothing, so that a
// signal acts even when output is held. A stop meanwhile gave the terminal
// back: the query does not follow after the continue, since nothing would
// read its answer.
bool SendQuery(const sigset_t& unblocked) {
    Append(terminal.display, "\x1b[6n");
    Channel& display = terminal.display;
    const int fd = terminal.answerFdOwned ? terminal.answerFd : display.fd;  // ours never blocks
    const WritePolicy policy{.mask = &unblocked,
                             .waitFirst = !terminal.answerFdOwned,
                             .abandoned = [] { return terminal.phase == NotAsking; }};
    const bool sent = WriteBytes(fd, {display.pending.data(), display.used}, policy) == 0;
    display.used = 0;
    terminal.queriesSent = terminal.queriesSent + 1;  // what went out in part may be answered too
    return sent;
}

// Waits for the answer as DecideRound rules, the signals taken only inside
// the waits. continuesAtQuery: the count when the query went out.
std::optional<Cell> AwaitAnswer(const sigset_t& unblocked, int continuesAtQuery) {
    AnswerWait wait = StartAnswerWait(NowMs());
    for (;;) {
        const CursorAnswer answer =
            FindAnswerTo(Kept(), static_cast<std::size_t>(terminal.queryAt), terminal.queriesSent);
        wait.clock.Read(NowMs());
        const WaitRound round{answer.kind, terminal.queriesSent, terminal.continues != continuesAtQuery,
                              InForeground(terminal.answerFd),
                              static_cast<std::size_t>(terminal.keptSize) == terminal.kept.size(),
                              terminal.tooLong != 0};
        switch (DecideRound(wait, round)) {
            case WaitStep::Found: return Cell{answer.row, answer.column};
            case WaitStep::GiveUp: return std::nullopt;
            case WaitStep::AskAgain:
                continuesAtQuery = terminal.continues;
                if (!SendQuery(unblocked)) return std::nullopt;
                continue;
            case WaitStep::Wait: break;
        }
        KeepAnswerMode();
        const long pause = wait.clock.NextPause(ModeCheckMs);
        const Readiness ready = AwaitDescriptor(terminal.answerFd, false, pause, &unblocked);
        const sig_atomic_t before = terminal.keptSize;
        if (ReadsAfter(ready) && !ReadTerminalInput()) return std::nullopt;
        const bool gotBytes = terminal.keptSize != before;
        if (PauseAfter(ready, gotBytes) > 0) (void)Pause(PauseAfter(ready, gotBytes), &unblocked);
        wait.clock.Spent(RoundTook(ready, pause, gotBytes));
    }
}

// Everything read but the answer goes back to the terminal's input, and
// its modes are put back.
void SettleInput() {
    if (const int error = GiveBackKeys(); error != 0) terminal.restoreError = error;
}

// Asks the terminal, with the handled signals blocked but inside the waits.
// continuesAtAnswer: the count when the answer was taken.
std::optional<Cell> AskTerminal(const sigset_t& unblocked, int& continuesAtAnswer) {
    if (!LockTerminal(unblocked)) return std::nullopt;
    if (!SaveModes()) {
        UnlockTerminal();
        return std::nullopt;
    }
    const std::size_t finishedBytes = FinishedLineBytes();
    if (!SetAnswerMode() || !TakeTypedAhead()) {
        // Whatever was taken goes back; what was left waiting stays so.
        if (terminal.keptSize > 0) {
            SettleInput();
        } else if (const int error = PutModeBack(); error != 0) {
            terminal.restoreError = error;
        }
        return std::nullopt;
    }
    RestoreKeptInputEnds(finishedBytes);
    terminal.queryAt = terminal.keptSize;
    const int continuesAtQuery = terminal.continues;
    // A stop meanwhile gave everything back already.
    if (!SendQuery(unblocked) || terminal.phase == NotAsking) {
        SettleInput();
        return std::nullopt;
    }
    terminal.phase = AnswerAwaited;
    const std::optional<Cell> answer = AwaitAnswer(unblocked, continuesAtQuery);
    continuesAtAnswer = terminal.continues;
    const bool stopWaits = terminal.phase == StopDeferred;
    if (answer || stopWaits) {
        terminal.phase = ModesSet;  // the answer is in, or what came of it goes back with the keys
        SettleInput();
    } else {
        terminal.phase = AnswerLate;  // without echo until the end, in case it is only late
    }
    if (stopWaits) (void)raise(SIGTSTP);  // taken as the signals are unblocked
    return answer;
}

}  // namespace

std::optional<Cell> AskCursorPosition() {
    // The program at the other end of a pipe (a pager) may be changing the
    // terminal's modes at the same time. A job in the background would be
    // stopped for changing them, and its reading would race the shell's.
    if (!HasDisplay() || (!IsStandardOutput(terminal.display) && IsPipe(STDOUT_FILENO))) return std::nullopt;
    // The query takes the display's bytes so far (the hiding among them)
    // through a description of our own; the showing at the end goes through
    // the display, so a display that cannot be written is not asked.
    if (!IsWritable(terminal.display.fd)) return std::nullopt;
    // Keys typed during the wait are read with the answer: where they cannot
    // be given back, the run does not ask.
    if (!CanGiveBackInput()) return std::nullopt;
    const sigset_t unblocked = BlockHandledSignals();
    int continuesAtAnswer = 0;
    terminal.answerFd = AnswerDescriptor();
    std::optional<Cell> answer;
    if (terminal.answerFd >= 0 && InForeground(terminal.answerFd)) {
        answer = AskTerminal(unblocked, continuesAtAnswer);
        // The terminal may have been resized while it was asked.
        ReadGrid(terminal.display.fd);
    }
    UnblockHandledSignals(unblocked);  // a stop put off until the answer came is taken here
    // Stopped and continued since: the screen may have changed under the cursor.
    if (terminal.continues != continuesAtAnswer) return std::nullopt;
    return answer;
}

// ---- drawing

namespace {

// The terminal's cursor to where the next character is to go.
void MoveDisplayCursor() {
    if (terminal.continues != terminal.continuesSeen) {  // continuing set the region, which moved the cursor
        terminal.continuesSeen = terminal.continues;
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
    ArmRestoring();
    terminal.drawingBegun = 1;
    Append(terminal.display, "\x1b[?25l\x1b[0m");
}

void ConfineScrolling() {
    if (!HasDisplay()) return;
    terminal.regionConfined = 1;
    Append(terminal.display, Sequence(1, RegionBottom(), 'r').View());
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
    MoveDisplayCursor();
    Append(terminal.display, text, true);
    terminal.atColumn += static_cast<int>(text.size());
    if (terminal.atColumn > terminal.grid.columns) terminal.atRow = terminal.atColumn = 0;  // its wrap state is its own
}

void ScrollRegionUp() {
    if (!HasDisplay()) return;
    terminal.wantRow = RegionBottom();
    terminal.wantColumn = 1;
    MoveDisplayCursor();
    Append(terminal.display, "\x1b" "D");
}

void EndDrawing(int row, int column) {
    if (!HasDisplay()) return;
    terminal.end = {row, column};
    Append(terminal.display, Restoring(row, column).View());
}

// ---- closing and reporting

namespace {

// The last place left to report to: what it takes within LastWriteMs,
// nothing to report about the rest.
void ReportLine(std::string_view what, const char* why) {
    ShortBytes line;
    line.Add("calpage: ");
    line.Add(what);
    if (why != nullptr) {
        line.Add(": ");
        line.Add(why);
    }
    line.Add("\n");
    WaitClock clock = StartWait(LastWriteMs, NowMs());
    (void)WriteBytes(STDERR_FILENO, line.View(), {.bound = &clock});
}

}  // namespace

// The handlers stay free to act while the last bytes go out, which a held
// terminal may take long to take; a continue among them may have hidden the
// cursor again and confined the region behind the restoring, so then the
// restoring goes out once more, once no handler can act.
void CloseTerminal() {
    const int redrawsBefore = terminal.redraws;
    FlushTerminal();
    const sigset_t unblocked = BlockHandledSignals();
    if (terminal.drawingBegun && terminal.redraws != redrawsBefore) {
        WriteWithin(terminal.display.fd, Restoring(terminal.end.row, terminal.end.column).View());
    }
    terminal.drawingBegun = 0;
    if (terminal.answerFd >= 0) {
        SettleInput();
        if (terminal.answerFdOwned) close(terminal.answerFd);
        terminal.answerFd = -1;
    }
    UnblockHandledSignals(unblocked);
}

bool ReportFailures() {
    if (terminal.outputError != 0) ReportLine("write error", std::strerror(terminal.outputError));
    if (terminal.restoreError != 0) ReportLine("cannot restore the terminal", std::strerror(terminal.restoreError));
    return terminal.outputError != 0 || terminal.restoreError != 0;
}

void ReportOutOfMemory() { ReportLine("out of memory", nullptr); }

}  // namespace platform
