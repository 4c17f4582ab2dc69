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
// The cursor query is a conversation that conversation.h decides step by
// step; this file performs its steps and decides nothing about it.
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
#include <span>

#include "console/conversation.h"
#include "console/cursor_answer.h"
#include "console/fixed_text.h"

namespace platform {
namespace {

// ---- the state

// The bytes of the way out (the restoring, the lines of a signal's way out)
// that a held terminal does not take by then are given up.
constexpr long LastWriteMs = 100;
constexpr std::size_t BufferSize = 4096;
constexpr std::array<const char*, 4> DumbTerminals = {"", "dumb", "cons25", "emacs"};
// The signals whose default action does not end the process: ignored,
// stopping or continuing it, or not to be caught. Every other one, up to
// the system's last, ends it, and the terminal is put back first. SIGPIPE
// and SIGXFSZ are ignored by the run: their errors are reported instead.
constexpr int NotEndingSignals[] = {
    SIGCHLD, SIGCONT, SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU, SIGURG, SIGWINCH, SIGKILL, SIGPIPE, SIGXFSZ,
#ifdef SIGINFO
    SIGINFO,
#endif
};

// An escape sequence or a line of the way out, built in place: the signal
// handlers build theirs too.
using ShortBytes = FixedText<256>;

// The state's large parts, all zeros at start, kept apart from the record
// so that they take no room in the program file.
constinit std::array<char, BufferSize> displayBytes{};
constinit std::array<char, BufferSize> outputBytes{};
constinit std::array<char, KeptCapacity> readBytes{};
constinit Conversation conversationAtRest;

struct Channel {
    int fd = -1;
    std::span<char, BufferSize> pending;
    std::size_t used = 0;
};

struct TerminalState {
    // What the terminal is.
    Channel display{-1, displayBytes, 0};  // the terminal drawn on; fd -1 when there is none
    bool displayOpened = false;            // the display is a descriptor of our own, not a standard one
    Channel output{STDOUT_FILENO, outputBytes, 0};  // unused when the display is standard output
    Grid grid;
    // A non-blocking description of the display of our own, opened when
    // drawing begins: the answers are read and the query and the restoring
    // written through it, so that nothing ever waits on the description
    // the shell shares. -1 when none could be opened.
    int ownFd = -1;
    bool ownFdLockable = false;  // opened by the terminal's own name

    // Where the terminal's cursor is (0: not known) and where the next
    // PutText begins.
    Cell at{0, 0};
    Cell want;
    Cell end;               // where EndDrawing left the cursor
    int redrawsSeen = 0;    // redraws already taken into account by MoveDisplayCursor
    bool queryBuffered = false;  // the query is among the display's bytes

    // What went wrong, for ReportFailures.
    int outputError = 0;
    bool readerLeft = false;
    int restoreError = 0;
    bool handlersArmed = false;

    // Shared with the signal handlers. Outside them, the fields below
    // change only while the handled signals are blocked, or before the
    // handlers are armed, so a handler always finds them whole.
    sigset_t handlerMask{};  // the ending signals and SIGTSTP, set before any handler
    sigset_t foundMask{};    // the signal mask the run found, which the conversation's pauses wait in
    termios savedMode{};     // as found, to be put back
    Conversation& conversation = conversationAtRest;
    std::span<char, KeptCapacity> readBuffer = readBytes;
    // The run is stepping the conversation itself: the handlers only count.
    volatile sig_atomic_t stepping = 0;
    // The handlers' counters.
    volatile sig_atomic_t stops = 0;
    volatile sig_atomic_t stopsByKey = 0;
    volatile sig_atomic_t continues = 0;
    volatile sig_atomic_t ending = 0;
    volatile sig_atomic_t endingByKey = 0;
    // The display, as Drawing has it.
    volatile sig_atomic_t drawingBegun = 0;
    volatile sig_atomic_t regionConfined = 0;
    volatile sig_atomic_t wayOut = 0;
    volatile sig_atomic_t redraws = 0;  // times a continue hid the cursor and confined the region again
};

// Constant-initialised: nothing to run at start-up.
constinit TerminalState terminal;

bool HasDisplay() { return terminal.display.fd >= 0; }

bool IsStandardOutput(const Channel& channel) { return channel.fd == STDOUT_FILENO; }

// Bytes for standard output whose reader has left are dropped; those for a
// display of our own still go out.
bool ReaderHasLeft(const Channel& channel) { return terminal.readerLeft && IsStandardOutput(channel); }

// The scrolling region's bottom row, once it is confined.
int RegionBottom() { return terminal.grid.rows - 1; }

// ---- writing: the clock, waiting on a descriptor, the write loop, the sequences

// A monotonic clock in milliseconds; none when it fails. Async-signal-safe.
std::optional<int64_t> NowMs() {
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return std::nullopt;
    return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

// With a mask, that mask holds during the pause only, as in AwaitDescriptor,
// so that signals act during it whatever the descriptor. Async-signal-safe.
Readiness Pause(long milliseconds, const sigset_t* mask) {
    const timespec pause{milliseconds / 1000, (milliseconds % 1000) * 1000000};
    if (pselect(0, nullptr, nullptr, nullptr, &pause, mask) == 0) return Readiness::RanOut;
    if (errno == EINTR) return Readiness::Interrupted;
    nanosleep(&pause, nullptr);  // a select that fails still must not make the wait spin
    return Readiness::RanOut;
}

// Waits until fd can be read (or written), at most milliseconds (-1: no
// bound). With a mask, that mask holds during the wait only, so signals
// blocked around it are taken here and nowhere else. Async-signal-safe.
Readiness AwaitDescriptor(int fd, bool forWriting, long milliseconds, const sigset_t* mask = nullptr) {
    if (!FitsSelect(fd, FD_SETSIZE)) return Readiness::Unusable;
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

// Blocking descriptors are waited on before each write, so that signals act
// while one is held (Ctrl-S); with a bound, the write gives up when it runs
// out. Async-signal-safe.
Readiness AwaitWritable(int fd, WaitClock* bound) {
    const long pause = bound == nullptr ? -1 : bound->NextPause(SliceMs);
    Readiness ready = AwaitDescriptor(fd, true, pause);
    if (ready == Readiness::Unusable) ready = Pause(bound == nullptr ? SliceMs : pause, nullptr);
    if (bound != nullptr) bound->Charge(pause, ready, NowMs());
    return ready;
}

bool IsBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_NONBLOCK) == 0;
}

// Writes all of bytes to fd, again after a signal; 0 when all went, else
// the error that stopped it (ETIMEDOUT: the bound ran out). Async-signal-safe.
int WriteBytes(int fd, std::string_view bytes, WaitClock* bound = nullptr) {
    const bool waitFirst = bound != nullptr && IsBlocking(fd);
    while (!bytes.empty()) {
        if (bound != nullptr && bound->RanOut()) return ETIMEDOUT;
        if (waitFirst && AwaitWritable(fd, bound) != Readiness::Ready) continue;
        const ssize_t written = write(fd, bytes.data(), bytes.size());
        if (written > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
        } else if (written == 0) {
            return EIO;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            (void)AwaitWritable(fd, bound);
        } else if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

// Standard output's errors are the run's; a display of our own is ours to
// lose quietly. A reader that left is no error: the rest is dropped.
void WriteAll(Channel& channel) {
    if (!ReaderHasLeft(channel)) {
        const int error = WriteBytes(channel.fd, {channel.pending.data(), channel.used});
        if (error == EPIPE && IsStandardOutput(channel)) {
            terminal.readerLeft = true;
        } else if (error != 0 && IsStandardOutput(channel) && terminal.outputError == 0) {
            terminal.outputError = error;
        }
    }
    channel.used = 0;
}

// For the way out: what the terminal takes within LastWriteMs, even when it
// is held with Ctrl-S; the rest is given up. Through the run's own
// description, which never blocks; without one, through the display, each
// write waiting first. Async-signal-safe.
void WriteWithin(std::string_view bytes) {
    WaitClock clock = StartWait(LastWriteMs, NowMs());
    (void)WriteBytes(terminal.ownFd >= 0 ? terminal.ownFd : terminal.display.fd, bytes, &clock);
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

// ---- the terminal's modes and input: the conversation's steps performed

Group GroupOf(int fd) {
    const pid_t group = tcgetpgrp(fd);
    if (group < 0) return Group::Unknown;
    return group == getpgrp() ? Group::Foreground : Group::Background;
}

// The descriptor the conversation is held on: the run's own, or the display
// when no descriptor was left for one.
int AnswerFd() { return terminal.ownFd >= 0 ? terminal.ownFd : terminal.display.fd; }

// tcsetattr, tried again when a signal interrupts it. Async-signal-safe.
bool SetMode(int fd, const termios& mode) {
    for (int tries = 0; tries < 100; ++tries) {
        if (tcsetattr(fd, TCSANOW, &mode) == 0) return true;
        if (errno != EINTR) return false;
    }
    return false;
}

// The run's modes are marked by their read timeout, VTIME: its reads never
// wait, so the timeout is free to tell one run's modes from another's, and
// from the user's. Async-signal-safe.
cc_t RunsMark() { return static_cast<cc_t>(1 + getpid() % 255); }

bool IsAnyRunsMode(const termios& mode) {
    return (mode.c_lflag & ECHO) == 0 && mode.c_cc[VMIN] == 0 && mode.c_cc[VTIME] != 0;
}

// The control character named, none when it is disabled.
std::optional<char> ControlKey(const termios& mode, int name) {
    if (mode.c_cc[name] == _POSIX_VDISABLE) return std::nullopt;
    return static_cast<char>(mode.c_cc[name]);
}

TerminalKeys KeysOf(const termios& mode) {
    const tcflag_t lineEditing = ICANON | IEXTEN;
    return {(mode.c_lflag & ICANON) != 0,
            (mode.c_lflag & lineEditing) == lineEditing,
            (mode.c_lflag & NOFLSH) == 0,
            IsAnyRunsMode(mode),
            ControlKey(mode, VLNEXT),
            ControlKey(mode, VSTART),
            ControlKey(mode, VSTOP),
            {'\n', ControlKey(mode, VEOL), ControlKey(mode, VEOL2)},
            {ControlKey(mode, VERASE), ControlKey(mode, VWERASE), ControlKey(mode, VKILL), ControlKey(mode, VREPRINT),
             ControlKey(mode, VLNEXT), ControlKey(mode, VEOF)}};
}

// The input modes that rewrite bytes as they come.
constexpr tcflag_t Rewriting = ICRNL | INLCR | IGNCR | ISTRIP | PARMRK
#ifdef IUCLC
                               | IUCLC
#endif
    ;

// The modes found with the conversation's changes on them.
termios ModesFor(const Modes& modes) {
    termios mode = terminal.savedMode;
    const auto off = [](tcflag_t& flags, bool turnedOff, tcflag_t bits) { flags &= turnedOff ? ~bits : ~tcflag_t{0}; };
    off(mode.c_lflag, modes.noLineMode, ICANON);
    off(mode.c_lflag, modes.noEcho, ECHO | ECHONL);
    off(mode.c_lflag, modes.noSignalKeys, ISIG);
    off(mode.c_iflag, modes.noRewriting, Rewriting);
    off(mode.c_iflag, modes.noFlowControl, IXON);
    off(mode.c_iflag, modes.noAnyKeyRestarts, IXANY);
    if (modes.marked) {
        mode.c_cc[VMIN] = 0;
        mode.c_cc[VTIME] = RunsMark();
    }
    return mode;
}

Event Happening(Happened happened) {
    Event event;
    event.happened = happened;
    return event;
}

Event Outcome(bool done) { return Happening(done ? Happened::Done : Happened::Failed); }

Event ModesRead(const termios& mode, int fd) {
    Event event = Happening(Happened::ModesRead);
    event.keys = KeysOf(mode);
    event.answerModesOn = (mode.c_lflag & (ICANON | ECHO)) == 0;
    event.othersMark = IsAnyRunsMode(mode) && mode.c_cc[VTIME] != RunsMark();
    event.group = GroupOf(fd);
    return event;
}

Event Wrote(std::size_t count) {
    Event event = Happening(Happened::Wrote);
    event.count = count;
    return event;
}

// Runs on one terminal ask one at a time (two in one job would each read
// the other's answer, and each find the other's modes). A description of
// /dev/tty is not locked: that file is every terminal's.
Event Lock() {
    if (terminal.ownFd < 0 || !terminal.ownFdLockable) return Happening(Happened::Unsupported);
    if (flock(terminal.ownFd, LOCK_EX | LOCK_NB) == 0) return Outcome(true);
    return Happening(errno == EWOULDBLOCK || errno == EINTR ? Happened::Busy : Happened::Unsupported);
}

Event Unlock() {
    if (terminal.ownFd >= 0) (void)flock(terminal.ownFd, LOCK_UN);
    return Outcome(true);
}

Event ReadModes(bool keep) {
    termios mode{};
    if (tcgetattr(AnswerFd(), &mode) != 0) return Outcome(false);
    Event event = ModesRead(mode, AnswerFd());
    int waiting = 0;
    if (keep) {
        terminal.savedMode = mode;
        if (ioctl(AnswerFd(), FIONREAD, &waiting) != 0) return Outcome(false);
        event.waiting = static_cast<std::size_t>(std::max(waiting, 0));
    }
    return event;
}

// A failure to put the found modes back is the run's to report.
Event SetModes(const Modes& modes) {
    if (SetMode(AnswerFd(), ModesFor(modes))) return Outcome(true);
    if (modes == FoundModes && terminal.restoreError == 0) terminal.restoreError = errno;
    return Outcome(false);
}

// Reads what the terminal holds, never more than it says it holds, so that
// no read waits whatever the description; a line as line mode ends it is
// read only from the run's own description, which never blocks, since a
// line ended by the end-of-input key alone counts as nothing held.
// Async-signal-safe.
Event ReadInput(std::size_t limit, bool line) {
    Event event = Happening(Happened::Read);
    int waiting = 0;
    if (ioctl(AnswerFd(), FIONREAD, &waiting) != 0) return Outcome(false);
    event.waiting = static_cast<std::size_t>(std::max(waiting, 0));
    const bool mayRead = waiting > 0 || (line && terminal.ownFd >= 0);
    if (!mayRead || limit == 0) return event;
    const std::size_t room = std::min(line ? limit : std::min(limit, event.waiting), terminal.readBuffer.size());
    for (;;) {
        const ssize_t got = read(AnswerFd(), terminal.readBuffer.data(), room);
        if (got > 0) {
            event.bytes = {terminal.readBuffer.data(), static_cast<std::size_t>(got)};
            return event;
        }
        event.emptyLine = got == 0 && line;
        if (got == 0 || errno == EAGAIN || errno == EWOULDBLOCK) return event;
        if (errno != EINTR) return Outcome(false);
    }
}

Event BufferQuery() {
    Append(terminal.display, "\x1b[6n");
    terminal.queryBuffered = true;
    Event event = Outcome(true);
    event.count = terminal.display.used;
    return event;
}

// A blocking display is waited on first, with the signals free to act.
Event WriteQuery(std::size_t from, std::size_t to, const sigset_t* unblocked) {
    const int fd = AnswerFd();
    if (terminal.ownFd < 0 && AwaitDescriptor(fd, true, -1, unblocked) == Readiness::Interrupted) {
        return Wrote(0);
    }
    const ssize_t written = write(fd, terminal.display.pending.data() + from, to - from);
    if (written >= 0) {
        if (from + static_cast<std::size_t>(written) == to) {
            terminal.display.used = 0;
            terminal.queryBuffered = false;
        }
        return Wrote(static_cast<std::size_t>(written));
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Wrote(0);
    return Outcome(false);
}

Event Inject(char byte) { return Outcome(ioctl(AnswerFd(), TIOCSTI, &byte) == 0); }

Event Paused(Readiness readiness) {
    Event event = Happening(Happened::Paused);
    event.readiness = readiness;
    return event;
}

void WriteRestoring();
void StopNow();
void EndNow(int signalNumber);

Event Perform(const Action& action, const sigset_t* unblocked) {
    switch (action.what) {
        case Do::Lock: return Lock();
        case Do::Unlock: return Unlock();
        case Do::SaveModes: return ReadModes(true);
        case Do::ReadModes: return ReadModes(false);
        case Do::SetModes: return SetModes(action.modes);
        case Do::ReadLine: return ReadInput(action.limit, true);
        case Do::Read: return ReadInput(action.limit, false);
        case Do::Query: return BufferQuery();
        case Do::Write: return WriteQuery(action.from, action.to, unblocked);
        case Do::Pause: return Paused(Pause(action.ms, unblocked));
        case Do::AwaitReading: return Paused(AwaitDescriptor(AnswerFd(), false, action.ms, unblocked));
        case Do::AwaitWriting: return Paused(AwaitDescriptor(AnswerFd(), true, action.ms, unblocked));
        case Do::Inject: return Inject(action.byte);
        case Do::Stop: StopNow(); return Outcome(true);
        case Do::End: EndNow(action.signal); return Outcome(true);
        case Do::Finish: break;
    }
    return Outcome(true);
}

Signals Counted() {
    return {terminal.stops, terminal.continues, terminal.ending, terminal.endingByKey != 0, terminal.stopsByKey};
}

// Steps the conversation from the given event until it finishes, performing
// each action. unblocked: the signal mask during the pauses, none to keep
// the one in force. Async-signal-safe.
std::optional<Cell> Converse(Happened first, const sigset_t* unblocked) {
    Event event = Happening(first);
    for (;;) {
        event.signals = Counted();
        event.nowMs = NowMs();
        const Action action = Step(terminal.conversation, event);
        if (action.what == Do::Finish) {
            // A query that did not go out whole is answered by no one.
            if (terminal.queryBuffered) terminal.display.used = 0;
            terminal.queryBuffered = false;
            return action.cursor;
        }
        event = Perform(action, unblocked);
    }
}

// ---- restoring on signals

// No handler runs inside another, but the one for continuing.
void SetHandler(int signalNumber, void (*handler)(int, siginfo_t*, void*)) {
    struct sigaction action {};
    action.sa_sigaction = handler;
    action.sa_flags = SA_RESTART | SA_SIGINFO;
    action.sa_mask = terminal.handlerMask;
    (void)sigaction(signalNumber, &action, nullptr);
}

void SetDefault(int signalNumber) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    (void)sigaction(signalNumber, &action, nullptr);
}

void Unblock(int signalNumber) {
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signalNumber);
    (void)sigprocmask(SIG_UNBLOCK, &one, nullptr);
}

// The display as the run found it, the cursor shown on the bottom row.
// Async-signal-safe.
void WriteRestoring() {
    if (terminal.drawingBegun) WriteWithin(Restoring(terminal.grid.rows, 1).View());
}

// Ends the process with the signal's default action, so that the status,
// and a core where the signal makes one, are as they would have been.
void EndNow(int signalNumber) {
    terminal.wayOut = 1;
    WriteRestoring();
    SetDefault(signalNumber);
    (void)raise(signalNumber);
    // cppcheck-suppress unreachableCode ; raise returns while the signal is blocked
    Unblock(signalNumber);  // blocked here: unblocked, it ends the process at once
}

// The shell gets its terminal back while the run is stopped.
void StopOnSignal(int /*signalNumber*/, siginfo_t* info, void* /*context*/);
void StopNow() {
    WriteRestoring();
    SetDefault(SIGTSTP);
    Unblock(SIGTSTP);
    (void)raise(SIGTSTP);  // the process stops here until SIGCONT
    // cppcheck-suppress unreachableCode ; raise returns once the process is continued
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    (void)sigprocmask(SIG_BLOCK, &stop, nullptr);
    SetHandler(SIGTSTP, StopOnSignal);
    // Continued in the foreground: the cursor hidden and the region confined
    // again, which the restoring undid.
    const Drawing drawing{terminal.drawingBegun != 0, terminal.regionConfined != 0, terminal.wayOut != 0};
    if (RedrawsOnContinue(drawing, GroupOf(terminal.display.fd) == Group::Foreground)) {
        ShortBytes resuming;
        resuming.Add("\x1b[?25l");
        if (drawing.confined) resuming.Add(Sequence(1, RegionBottom(), 'r').View());
        WriteWithin(resuming.View());
        terminal.redraws = terminal.redraws + 1;
    }
}

// Sent by the terminal's interrupt, quit or suspend key, not by a process:
// the terminal flushed its input on it.
bool SentByKey(const siginfo_t* info) {
#ifdef SI_KERNEL
    return info != nullptr && info->si_code == SI_KERNEL;
#else
    return info != nullptr && info->si_code != SI_QUEUE && info->si_pid == 0;
#endif
}

// Outside the conversation the handler steps it itself; inside, the
// conversation takes the signal at its next step.
void EndOnSignal(int signalNumber, siginfo_t* info, void* /*context*/) {
    if (terminal.ending == 0) {
        terminal.endingByKey = SentByKey(info) ? 1 : 0;
        terminal.ending = signalNumber;
    }
    if (terminal.stepping) return;
    (void)Converse(Happened::Interrupted, nullptr);
}

void StopOnSignal(int /*signalNumber*/, siginfo_t* info, void* /*context*/) {
    const int savedErrno = errno;
    terminal.stops = terminal.stops + 1;
    if (SentByKey(info)) terminal.stopsByKey = terminal.stopsByKey + 1;
    if (!terminal.stepping) (void)Converse(Happened::Interrupted, nullptr);
    errno = savedErrno;
}

// Continued, after Ctrl-Z or a SIGSTOP that could not be caught, or by a
// stray SIGCONT: counted, inside the conversation's pauses only.
void ContinueOnSignal(int /*signalNumber*/, siginfo_t* /*info*/, void* /*context*/) {
    terminal.continues = terminal.continues + 1;
}

// The signal masks of a conversation: the one to put back after it, and the
// one its pauses wait in, where the handlers run and only count.
struct Masks {
    sigset_t after;
    sigset_t pauses;
};

Masks BlockHandledSignals() {
    Masks masks{};
    (void)sigprocmask(SIG_BLOCK, &terminal.handlerMask, &masks.after);
    masks.pauses = terminal.foundMask;
    terminal.stepping = 1;
    return masks;
}

void UnblockHandledSignals(const Masks& masks) {
    terminal.stepping = 0;
    (void)sigprocmask(SIG_SETMASK, &masks.after, nullptr);
}

}  // namespace

// The last signal number: real-time ones beyond the classic set where
// there are any, whose number the C library settles at run time.
int LastSignal() {
#ifdef SIGRTMAX
    return SIGRTMAX;
#else
    return NSIG - 1;
#endif
}

bool EndsTheProcess(int signalNumber) {
    return std::none_of(std::begin(NotEndingSignals), std::end(NotEndingSignals),
                        [signalNumber](int notEnding) { return notEnding == signalNumber; });
}

namespace {

// A signal ignored when the run started (SIGHUP under nohup) stays ignored.
void HandleUnlessIgnored(int signalNumber, void (*handler)(int, siginfo_t*, void*)) {
    struct sigaction previous {};
    if (sigaction(signalNumber, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) return;
    SetHandler(signalNumber, handler);
}

}  // namespace

// From here on every way out of the process gives the terminal back.
void ArmRestoring() {
    if (terminal.handlersArmed) return;
    terminal.handlersArmed = true;
    sigemptyset(&terminal.handlerMask);
    for (int signalNumber = 1; signalNumber <= LastSignal(); ++signalNumber) {
        if (EndsTheProcess(signalNumber)) (void)sigaddset(&terminal.handlerMask, signalNumber);
    }
    sigaddset(&terminal.handlerMask, SIGTSTP);
    for (int signalNumber = 1; signalNumber <= LastSignal(); ++signalNumber) {
        if (EndsTheProcess(signalNumber)) HandleUnlessIgnored(signalNumber, EndOnSignal);
    }
    HandleUnlessIgnored(SIGTSTP, StopOnSignal);
    SetHandler(SIGCONT, ContinueOnSignal);
    // A continue acts (the process goes on) whatever the mask; its handler
    // waits for the conversation's pauses, so that however many continues
    // come, the run goes on between them.
    sigset_t continuing;
    sigemptyset(&continuing);
    sigaddset(&continuing, SIGCONT);
    (void)sigprocmask(SIG_BLOCK, &continuing, &terminal.foundMask);
}

namespace {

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

// Only the controlling terminal has a foreground process group to ask.
bool IsControllingTerminal(int fd) { return tcgetpgrp(fd) >= 0; }

bool IsWritable(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}

// The controlling terminal, when standard output is not the display. With
// no descriptor left to open it, standard error or input serves when it is
// that terminal and can be written.
int OpenDisplay() {
    const int fd = MovedAboveStandardDescriptors(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (fd >= 0) {
        terminal.displayOpened = true;
        return fd;
    }
    for (const int standard : {STDERR_FILENO, STDIN_FILENO}) {
        if (isatty(standard) == 1 && IsControllingTerminal(standard) && IsWritable(standard)) return standard;
    }
    return -1;
}

void ReadGrid(int fd) {
    winsize size{};
    if (ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0) return;
    terminal.grid.rows = std::min<int>(size.ws_row, MaxRows);
    terminal.grid.columns = std::min<int>(size.ws_col, MaxColumns);
}

void DropDisplay() {
    if (terminal.displayOpened) close(terminal.display.fd);
    terminal.display.fd = -1;
    terminal.displayOpened = false;
}

}  // namespace

bool OpenTerminal() {
    (void)signal(SIGPIPE, SIG_IGN);  // a reader that leaves shows up as EPIPE instead
    (void)signal(SIGXFSZ, SIG_IGN);  // a file size limit shows up as EFBIG instead
    const bool outputIsTerminal = isatty(STDOUT_FILENO) == 1;
    if (!IsDumb(getenv("TERM"))) terminal.display.fd = outputIsTerminal ? STDOUT_FILENO : OpenDisplay();
    if (HasDisplay()) {
        ReadGrid(terminal.display.fd);
        if (terminal.grid.rows < MinRows) DropDisplay();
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

// Keys typed during the wait are read with the answer: where they cannot be
// given back, the run does not ask. Asked with no byte to give, the terminal
// says whether it would take one: EFAULT is the byte's address, checked only
// once giving back is allowed. Linux forbids it with EIO (dev.tty.
// legacy_tiocsti = 0), a sandbox's filter with EPERM.
bool MayGiveBack(int fd) {
    const int result = ioctl(fd, TIOCSTI, nullptr);
    return result != 0 && errno == EFAULT;
}

bool MayAsk() {
    // The program at the other end of a pipe (a pager) may be changing the
    // terminal's modes at the same time. A job in the background would be
    // stopped for changing them, and its reading would race the shell's.
    if (!HasDisplay() || (!IsStandardOutput(terminal.display) && IsPipe(STDOUT_FILENO))) return false;
    // The query takes the display's bytes so far (the hiding among them);
    // the showing at the end goes through the display.
    if (!IsWritable(terminal.display.fd) || !IsControllingTerminal(terminal.display.fd)) return false;
    const int fd = AnswerFd();
    const int flags = fcntl(fd, F_GETFL);
    const bool readable = flags >= 0 && (flags & O_ACCMODE) != O_WRONLY;
    return readable && GroupOf(fd) == Group::Foreground && MayGiveBack(fd);
}

}  // namespace

std::optional<Cell> AskCursorPosition() {
    ArmRestoring();
    if (!MayAsk()) return std::nullopt;
    const Masks masks = BlockHandledSignals();
    std::optional<Cell> answer = Converse(Happened::Started, &masks.pauses);
    ReadGrid(terminal.display.fd);  // the terminal may have been resized while it was asked
    UnblockHandledSignals(masks);
    return answer;
}

// ---- drawing

namespace {

// The terminal's cursor to where the next character goes, unless it is
// there already.
void MoveDisplayCursor() {
    const auto [row, column] = terminal.want;
    if (terminal.redraws != terminal.redrawsSeen) {  // confining the region again moved the cursor
        terminal.redrawsSeen = terminal.redraws;
        terminal.at = {0, 0};
    }
    if (terminal.at.row == row && terminal.at.column == column) return;
    Append(terminal.display, Sequence(row, column, 'H').View());
    terminal.at = {row, column};
}

// The terminal's own name, for a display opened as /dev/tty: that is one
// file for every terminal, and a lock on it would hold up runs on all of
// them. Standard input or error, when it is the controlling terminal, has
// the real name. Empty when none does.
bool NameOfDisplay(std::array<char, 256>& name) {
    for (const int fd : {terminal.display.fd, STDIN_FILENO, STDERR_FILENO}) {
        const bool same = fd == terminal.display.fd || (IsControllingTerminal(fd) && terminal.displayOpened);
        if (same && ttyname_r(fd, name.data(), name.size()) == 0 && std::strcmp(name.data(), "/dev/tty") != 0) {
            return true;
        }
    }
    return false;
}

// A description of the display of our own, which never blocks; through
// /dev/tty where no other name is known, then not to be locked.
void OpenOwnDescription() {
    std::array<char, 256> name{};
    terminal.ownFdLockable = NameOfDisplay(name);
    const char* path = terminal.ownFdLockable ? name.data() : "/dev/tty";
    terminal.ownFd = MovedAboveStandardDescriptors(open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
}

}  // namespace

void BeginDrawing() {
    if (!HasDisplay()) return;
    OpenOwnDescription();
    ArmRestoring();
    terminal.drawingBegun = 1;
    Append(terminal.display, "\x1b[?25l\x1b[0m");
}

void ConfineScrolling() {
    if (!HasDisplay()) return;
    terminal.regionConfined = 1;
    Append(terminal.display, Sequence(1, RegionBottom(), 'r').View());
    terminal.at = {0, 0};  // setting the region moves the cursor, to where differs
}

void BlankScreen() {
    if (!HasDisplay()) return;
    Append(terminal.display, "\x1b[H\x1b[2J");
    terminal.at = terminal.want = {1, 1};
}

void PlaceCursor(int row, int column) { terminal.want = {row, column}; }

void PutText(std::string_view text) {
    if (!HasDisplay()) return;
    MoveDisplayCursor();
    Append(terminal.display, text, true);
    terminal.at.column += static_cast<int>(text.size());
    if (terminal.at.column > terminal.grid.columns) terminal.at = {0, 0};  // its wrap state is its own
}

void ScrollRegionUp() {
    if (!HasDisplay()) return;
    terminal.want = {RegionBottom(), 1};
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

// Standard error is the last place left to report to: a reader that takes
// nothing (a full pipe, a terminal held with Ctrl-S) is waited for, since
// the line is not to be lost, and a signal still acts at once meanwhile.
void ReportLine(std::string_view what, const char* why) {
    ShortBytes line;
    line.Add("calpage: ");
    line.Add(what);
    if (why != nullptr) {
        line.Add(": ");
        line.Add(why);
    }
    line.Add("\n");
    (void)WriteBytes(STDERR_FILENO, line.View());
}

}  // namespace

// On the way out no continue hides the cursor again: the restoring at the end
// of the display's bytes comes last, however many continues come. What the
// conversation kept goes back once the signals can only count.
void CloseTerminal() {
    terminal.wayOut = 1;
    FlushTerminal();
    const Masks masks = BlockHandledSignals();
    (void)Converse(Happened::Closing, &masks.pauses);
    terminal.drawingBegun = 0;
    if (terminal.ownFd >= 0) close(terminal.ownFd);
    terminal.ownFd = -1;
    UnblockHandledSignals(masks);
}

bool ReportFailures() {
    if (terminal.outputError != 0) ReportLine("write error", std::strerror(terminal.outputError));
    if (terminal.restoreError != 0) ReportLine("cannot restore the terminal", std::strerror(terminal.restoreError));
    return terminal.outputError != 0 || terminal.restoreError != 0;
}

void ReportOutOfMemory() { ReportLine("out of memory", nullptr); }

}  // namespace platform
