// SPDX-License-Identifier: MIT
// The conversation with the terminal, driven as the POSIX layer drives it,
// against a terminal played by the test: its input queue in line mode and
// out of it, its clock, its answers, its foreground group and the signals
// a user or another process sends.
#include "console/conversation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {

using platform::Action;
using platform::Cell;
using platform::Conversation;
using platform::Do;
using platform::Event;
using platform::Group;
using platform::Happened;
using platform::Modes;
using platform::Readiness;
using platform::TerminalKeys;

// bash's modes while a program runs: line mode with its editing keys.
TerminalKeys LineModeKeys() {
    TerminalKeys keys;
    keys.lineMode = keys.lineEditing = keys.signalKeysFlush = true;
    keys.quote = '\x16';
    keys.start = '\x11';
    keys.stop = '\x13';
    keys.lineEnds = {'\n', std::nullopt, std::nullopt};
    keys.editing = {'\x7f', '\x17', '\x15', '\x12', '\x16', '\x04'};
    return keys;
}

TerminalKeys RawKeys() {
    TerminalKeys keys = LineModeKeys();
    keys.lineMode = keys.lineEditing = false;
    return keys;
}

// A line typed ahead in line mode, finished with Enter or with the
// end-of-input key.
struct Line {
    std::string text;  // with its newline, if Enter ended it
    bool endOfInput = false;
};

struct Arrival {
    long atMs;
    std::string bytes;
    bool answer = false;  // a piece of an answer, not keys
};

// What a signal brings. The keys flush the queue, unless NOFLSH.
enum class Interruption {
    None,
    Continue,        // a stray SIGCONT
    CtrlZThenFg,     // the suspend key, then fg
    StopThenFg,      // kill -STOP, then fg
    StopThenBg,      // kill -STOP, then bg
    Kill,            // kill -TERM
    CtrlC,           // the interrupt key
};

enum class Clock { True, Frozen, Failing, FailsAt500, Backwards };
// How select waits on the terminal: as it should, failing at once (EBADF,
// a descriptor past its set), cut short by a signal each time, or readable
// with nothing to read (a terminal that hangs up).
enum class Select { Waits, Fails, Interrupted, HangUp };

struct Terminal {
    TerminalKeys keys = LineModeKeys();
    Clock clock = Clock::True;
    Select select = Select::Waits;
    long backgroundAt = -1;    // continued with "bg" then, with no signal the run sees
    std::vector<Line> lines;   // finished lines typed ahead
    std::string begun;         // a line begun ahead
    std::vector<Arrival> arrivals;  // bytes reaching the input, the time counted from the run's start
    std::optional<std::string> answer = "\x1b[12;1R";  // to each query
    long answerAfterMs = 5;
    long lockBusyMs = 0;
    bool modesTakenBack = false;  // another process of the job puts line mode and echo back once
    std::vector<std::pair<long, Interruption>> at;  // interruptions at those times from the run's start
};

// The terminal and the run's side of it, as the steps go.
struct Session {
    Terminal terminal;
    long now = 0;
    std::optional<long> firstQueryAt;
    std::string queue;  // bytes waiting, read as they are
    std::string kinds;  // of each: 'k' a key, 'a' part of an answer
    Modes modes;
    Group group = Group::Foreground;
    platform::Signals signals;
    int queries = 0;
    std::size_t written = 0;
    std::vector<long> answersDue;
    std::string readKeys;   // every key read, an end-of-input key where line mode left one out
    std::string injected;
    std::vector<Modes> injectedIn;
    bool setModesInBackground = false;
    int stops = 0;
    int ended = 0;
    bool modesFoundAtStop = true;
    std::optional<Cell> cursor;
    bool finished = false;
    bool late = false;
    int steps = 0;
    long endedAt = 0;
    long finishedAt = 0;  // when the conversation first said Finish
    std::optional<std::pair<int, Interruption>> atStep;  // an interruption once this many steps are done
    Interruption afterStop = Interruption::None;
    bool flushed = false;
};

void Queue(Session& run, const std::string& bytes, char kind) {
    run.queue += bytes;
    run.kinds += std::string(bytes.size(), kind);
}

// Answers first: a key that comes at the same time comes right behind one.
void Deliver(Session& run) {
    std::sort(run.answersDue.begin(), run.answersDue.end());
    while (!run.answersDue.empty() && run.answersDue.front() <= run.now) {
        Queue(run, *run.terminal.answer, 'a');
        run.answersDue.erase(run.answersDue.begin());
    }
    std::vector<Arrival>& arrivals = run.terminal.arrivals;
    for (auto it = arrivals.begin(); it != arrivals.end();) {
        if (it->atMs > run.now) {
            ++it;
            continue;
        }
        Queue(run, it->bytes, it->answer ? 'a' : 'k');
        it = arrivals.erase(it);
    }
}

std::optional<long> NextArrival(const Session& run) {
    std::optional<long> next;
    for (const Arrival& a : run.terminal.arrivals) next = std::min(next.value_or(a.atMs), a.atMs);
    for (long due : run.answersDue) next = std::min(next.value_or(due), due);
    return next;
}

// Line mode turned off: its lines become bytes, a NUL where the end-of-input
// key ended one.
void LeaveLineMode(Session& run) {
    std::string bytes;
    for (const Line& line : run.terminal.lines) bytes += line.endOfInput ? line.text + '\0' : line.text;
    bytes += run.terminal.begun;
    run.queue = bytes + run.queue;
    run.kinds = std::string(bytes.size(), 'k') + run.kinds;
    run.terminal.lines.clear();
    run.terminal.begun.clear();
}

void Flush(Session& run) {
    if (!run.terminal.keys.signalKeysFlush) return;
    run.terminal.lines.clear();
    run.terminal.begun.clear();
    run.queue.clear();
    run.kinds.clear();
    run.flushed = true;
}

void Signal(Session& run, Interruption what) {
    switch (what) {
        case Interruption::None: break;
        case Interruption::Continue: ++run.signals.continues; break;
        case Interruption::CtrlZThenFg:
            Flush(run);
            ++run.signals.stops;
            ++run.signals.stopsByKey;
            run.afterStop = Interruption::CtrlZThenFg;
            break;
        case Interruption::StopThenFg: ++run.signals.continues; break;
        case Interruption::StopThenBg:
            ++run.signals.continues;
            run.group = Group::Background;
            break;
        case Interruption::Kill: run.signals.ending = 15; break;
        case Interruption::CtrlC:
            Flush(run);
            run.signals.ending = 2;
            run.signals.endingByKey = true;
            break;
    }
}

// Signals blocked outside the pauses act in the next one, which they cut short.
bool TakePending(Session& run) {
    bool any = false;
    if (run.atStep && run.atStep->first <= run.steps) {
        Signal(run, run.atStep->second);
        run.atStep.reset();
        any = true;
    }
    for (auto it = run.terminal.at.begin(); it != run.terminal.at.end();) {
        if (it->first > run.now) {
            ++it;
            continue;
        }
        Signal(run, it->second);
        it = run.terminal.at.erase(it);
        any = true;
    }
    return any;
}

Event Happening(Happened happened) {
    Event event;
    event.happened = happened;
    return event;
}

// What the select of the world does, when it does not wait as it should.
std::optional<Readiness> SelectAtOnce(const Session& run, bool plainPause) {
    switch (run.terminal.select) {
        case Select::Waits: return std::nullopt;
        case Select::Fails: return plainPause ? std::nullopt : std::optional(Readiness::Unusable);
        case Select::Interrupted: return Readiness::Interrupted;
        case Select::HangUp: return plainPause ? std::nullopt : std::optional(Readiness::Ready);
    }
    return std::nullopt;
}

Event Paused(Session& run, long ms, bool forReading, bool plainPause = false) {
    if (const std::optional<Readiness> atOnce = SelectAtOnce(run, plainPause)) {
        Deliver(run);
        Event event = Happening(Happened::Paused);
        event.readiness = *atOnce;
        return event;
    }
    if (TakePending(run)) {
        Event event = Happening(Happened::Paused);
        event.readiness = Readiness::Interrupted;
        return event;
    }
    Deliver(run);
    Event event = Happening(Happened::Paused);
    const std::optional<long> next = NextArrival(run);
    const std::optional<long> nextSignal = [&]() -> std::optional<long> {
        std::optional<long> first;
        for (const auto& [when, what] : run.terminal.at) first = std::min(first.value_or(when), when);
        return first;
    }();
    if (forReading && !run.queue.empty()) {
        event.readiness = Readiness::Ready;
        return event;
    }
    const long until = ms < 0 ? run.now + 100000 : run.now + ms;
    if (nextSignal && *nextSignal <= until && (!next || !forReading || *nextSignal <= *next)) {
        run.now = std::max(run.now, *nextSignal);
        (void)TakePending(run);
        event.readiness = Readiness::Interrupted;
        return event;
    }
    if (forReading && next && *next <= until) {
        run.now = std::max(run.now, *next);
        Deliver(run);
        event.readiness = Readiness::Ready;
        return event;
    }
    run.now = until;
    Deliver(run);
    event.readiness = Readiness::RanOut;
    return event;
}

Event ReadModes(Session& run, bool save) {
    Event event = Happening(Happened::ModesRead);
    event.keys = run.terminal.keys;
    if (run.terminal.backgroundAt >= 0 && run.now >= run.terminal.backgroundAt) run.group = Group::Background;
    event.group = run.group;
    event.answerModesOn = run.modes.noLineMode && run.modes.noEcho;
    if (run.terminal.modesTakenBack && run.now > 100) {
        run.terminal.modesTakenBack = false;
        run.modes = platform::FoundModes;
        event.answerModesOn = false;
    }
    if (save) {
        for (const Line& line : run.terminal.lines) event.waiting += line.text.size();
    }
    return event;
}

Event ReadLine(Session& run, std::size_t limit) {
    Event event = Happening(Happened::Read);
    static std::string line;
    if (run.terminal.lines.empty()) return event;
    Line next = run.terminal.lines.front();
    run.terminal.lines.erase(run.terminal.lines.begin());
    line = next.text.substr(0, limit);
    run.readKeys += line;
    if (next.endOfInput) run.readKeys += *run.terminal.keys.editing[5];
    event.bytes = line;
    event.emptyLine = line.empty();
    return event;
}

Event Read(Session& run, std::size_t limit) {
    Deliver(run);
    Event event = Happening(Happened::Read);
    static std::string bytes;
    event.waiting = run.queue.size();
    bytes = run.queue.substr(0, limit);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (run.kinds[i] == 'k') run.readKeys += bytes[i];
    }
    run.queue.erase(0, bytes.size());
    run.kinds.erase(0, bytes.size());
    event.bytes = bytes;
    return event;
}

Event Write(Session& run, const Action& action) {
    run.written = action.to;
    if (action.to > 0) {
        ++run.queries;
        if (!run.firstQueryAt) run.firstQueryAt = run.now;
        if (run.terminal.answer) run.answersDue.push_back(run.now + run.terminal.answerAfterMs);
    }
    Event event = Happening(Happened::Wrote);
    event.count = action.to - action.from;
    return event;
}

Event SetModes(Session& run, const Modes& modes) {
    if (run.group == Group::Background) run.setModesInBackground = true;
    if (modes.noLineMode && !run.modes.noLineMode) LeaveLineMode(run);
    run.modes = modes;
    return Happening(Happened::Done);
}

Event Stop(Session& run) {
    ++run.stops;
    // In the background the modes are the shell's, and left to it.
    run.modesFoundAtStop = run.modesFoundAtStop && (run.modes == platform::FoundModes || run.group == Group::Background);
    ++run.signals.continues;
    if (run.afterStop == Interruption::StopThenBg) run.group = Group::Background;
    run.afterStop = Interruption::None;
    return Happening(Happened::Done);
}

Event Perform(Session& run, const Action& action) {
    switch (action.what) {
        case Do::Lock: return Happening(run.now >= run.terminal.lockBusyMs ? Happened::Done : Happened::Busy);
        case Do::Unlock: return Happening(Happened::Done);
        case Do::SaveModes: return ReadModes(run, true);
        case Do::ReadModes: return ReadModes(run, false);
        case Do::SetModes: return SetModes(run, action.modes);
        case Do::ReadLine: return ReadLine(run, action.limit);
        case Do::Read: return Read(run, action.limit);
        case Do::Query: {
            Event event = Happening(Happened::Done);
            event.count = 4;
            return event;
        }
        case Do::Write: return Write(run, action);
        case Do::Pause: return Paused(run, action.ms, false, true);
        case Do::AwaitReading: return Paused(run, action.ms, true);
        case Do::AwaitWriting: return Paused(run, action.ms, false);
        case Do::Inject:
            run.injected += action.byte;
            run.injectedIn.push_back(run.modes);
            return Happening(Happened::Done);
        case Do::Stop: return Stop(run);
        case Do::End: run.ended = action.signal; return Happening(Happened::Done);
        case Do::Finish: break;
    }
    return Happening(Happened::Done);
}

std::optional<int64_t> Reading(const Session& run) {
    switch (run.terminal.clock) {
        case Clock::True: return 5000 + run.now;
        case Clock::Frozen: return 5000;
        case Clock::Failing: return std::nullopt;
        case Clock::FailsAt500: return run.now < 500 ? std::optional<int64_t>(5000 + run.now) : std::nullopt;
        case Clock::Backwards: return 5000 - run.now;
    }
    return std::nullopt;
}

// Steps the machine from first until it finishes.
void Converse(Session& run, Conversation& conversation, Happened first) {
    Event event = Happening(first);
    while (run.ended == 0 && ++run.steps < 2000000) {
        event.signals = run.signals;
        event.nowMs = Reading(run);
        const Action action = platform::Step(conversation, event);
        if (action.what == Do::Finish) {
            run.cursor = action.cursor;
            return;
        }
        event = Perform(run, action);
    }
}

// The whole run: asked, then whatever is late or pending given back by the
// handlers or at the end.
Session Play(const Terminal& terminal, std::optional<std::pair<int, Interruption>> atStep = std::nullopt) {
    Session run;
    run.terminal = terminal;
    run.atStep = atStep;
    Conversation conversation;
    Converse(run, conversation, Happened::Started);
    run.finishedAt = run.now;
    run.late = conversation.phase == platform::Phase::Late;
    run.finished = true;
    const std::optional<Cell> cursor = run.cursor;
    // Interruptions still to come reach the handlers, which step it themselves.
    while (run.ended == 0 && (!run.terminal.at.empty() || run.atStep)) {
        if (!run.terminal.at.empty()) run.now = std::max(run.now, run.terminal.at.front().first);
        if (run.atStep) run.steps = std::max(run.steps, run.atStep->first);
        if (!TakePending(run)) break;
        Converse(run, conversation, Happened::Interrupted);
    }
    if (run.ended == 0) Converse(run, conversation, Happened::Closing);
    run.cursor = cursor;
    // What comes after the run is the shell's.
    run.endedAt = run.now;
    run.now += 10000;
    Deliver(run);
    return run;
}

// What went back, without the quote keys before quoted ones.
std::string GivenBack(const Session& run) {
    std::string keys;
    for (std::size_t i = 0; i < run.injected.size(); ++i) {
        if (run.injected[i] == '\x16' && i + 1 < run.injected.size()) ++i;
        keys += run.injected[i];
    }
    return keys;
}

// ---- conversations, events in and what came out

struct ConversationCase {
    const char* name;
    Terminal terminal;
    std::optional<Cell> cursor;
    std::string givenBack;  // as injected, quote keys included
    int queries;
    long atMostMs;          // the run's time, from its start
    // A key that looks like an answer cannot be told from the answer to a
    // query asked again after a continue: such a conversation is not
    // interrupted.
    bool interrupted = true;
};

Terminal Typed(std::vector<Line> lines, std::string begun, Terminal terminal = {}) {
    terminal.lines = std::move(lines);
    terminal.begun = std::move(begun);
    return terminal;
}

Terminal Answering(std::optional<std::string> answer, long afterMs, std::vector<Arrival> arrivals = {}) {
    Terminal terminal;
    terminal.answer = std::move(answer);
    terminal.answerAfterMs = afterMs;
    terminal.arrivals = std::move(arrivals);
    return terminal;
}

Terminal LockBusy(long ms) {
    Terminal terminal;
    terminal.lockBusyMs = ms;
    return terminal;
}

Terminal ModesTakenBack() {
    Terminal terminal;
    terminal.answerAfterMs = 300;
    terminal.modesTakenBack = true;
    return terminal;
}

Terminal Raw() {
    Terminal terminal;
    terminal.keys = RawKeys();
    return terminal;
}

Terminal Interrupted(std::vector<std::pair<long, Interruption>> at, Terminal terminal = {}) {
    terminal.at = std::move(at);
    return terminal;
}

const std::string Digits40(40, '7');
const std::string Digits400(400, '7');

const std::vector<ConversationCase>& Conversations() {
    static const std::vector<ConversationCase> cases = {
        {"answer at once", {}, Cell{12, 1}, "", 1, 10},
        {"no answer: a second", Answering(std::nullopt, 0), std::nullopt, "", 1, 1010},
        {"typed ahead, a line and one begun", Typed({{"ls\n"}}, "ab"), Cell{12, 1}, "ls\nab", 1, 10},
        {"Ctrl-D typed ahead", Typed({{"abc", true}}, "echo hi"), Cell{12, 1}, "abc\x04" "echo hi", 1, 10},
        {"erase in the line begun is quoted", Typed({}, "ab\x7f"), Cell{12, 1}, "ab\x16\x7f", 1, 10},
        {"raw modes: nothing quoted", Typed({}, "ab\x7f", Raw()), Cell{12, 1}, "ab\x7f", 1, 10},
        {"keys during the wait", Answering("\x1b[12;1R", 50, {{10, "pwd"}}), Cell{12, 1}, "pwd", 1, 60},
        {"Shift+F3 right behind the answer", Answering("\x1b[12;1R\x1b[1;2R", 5), Cell{12, 1}, "\x1b[1;2R", 1, 10, false},
        {"UTF-8 ending in 9Bh during the wait", Answering("\x1b[12;1R", 20, {{10, "\xe4\xb8\x9b"}}), Cell{12, 1},
         "\xe4\xb8\x9b", 1, 30},
        {"an 8-bit answer", Answering("\x9b" "12;1R", 5), Cell{12, 1}, "", 1, 10},
        {"the longest real answer", Answering("\x1b[65535;65535R", 5), Cell{65535, 65535}, "", 1, 10},
        {"32 bytes are still an answer", Answering("\x1b[" + std::string(25, '0') + "12;1R", 5), Cell{12, 1}, "", 1, 10},
        {"33 are not", Answering("\x1b[" + std::string(26, '0') + "12;1R", 5), std::nullopt, "", 1, 10},
        {"split after its ESC across the second",
         Answering(std::nullopt, 0, {{995, "\x1b", true}, {1300, "[12;1R", true}}), Cell{12, 1}, "", 1, 1310},
        {"begun by then: one more second", Answering(std::nullopt, 0, {{900, "\x1b[12;", true}, {1800, "1R", true}}), Cell{12, 1},
         "", 1, 1810},
        {"begun, never ended", Answering(std::nullopt, 0, {{900, "\x1b[12;", true}}), std::nullopt, "", 1, 2010},
        {"too long an answer ends the wait", Answering("\x1b[" + Digits40 + ";1R", 10), std::nullopt, "", 1, 20},
        {"too long, then Shift+F3", Answering("\x1b[" + Digits40 + ";1R\x1b[1;2R", 10), std::nullopt, "\x1b[1;2R", 1,
         20, false},
        {"too long and never ended", Answering("\x1b[" + Digits400, 10), std::nullopt, "", 1, 1010},
        {"a continue late in the second: the new query has its time",
         Interrupted({{900, Interruption::Continue}}, Answering("\x1b[12;1R", 950)), Cell{12, 1}, "", 2, 1860},
        {"continued again and again: three queries at most",
         Interrupted({{1, Interruption::Continue}, {2, Interruption::Continue}, {3, Interruption::Continue},
                      {4, Interruption::Continue}},
                     Answering("\x1b[12;1R", 500)),
         std::nullopt, "", 3, 510},
        {"another run holds the lock a while", LockBusy(300), Cell{12, 1}, "", 1, 310},
        {"another run holds the lock too long", LockBusy(5000), std::nullopt, "", 0, 1010},
        {"modes taken back during the wait", ModesTakenBack(), Cell{12, 1}, "", 1, 310},
        {"Ctrl-C flushes what was typed ahead", Interrupted({{2, Interruption::CtrlC}}, Typed({{"touch oops\n"}}, "")),
         std::nullopt, "", 1, 10},
        {"kill -INT flushes nothing", Interrupted({{2, Interruption::Kill}}, Typed({{"touch oops\n"}}, "")),
         std::nullopt, "touch oops\n", 1, 10},
        {"a second Ctrl-Z while the first waits for the answer",
         Interrupted({{1, Interruption::CtrlZThenFg}, {2, Interruption::CtrlZThenFg}}), std::nullopt, "", 1, 10},
        {"Ctrl-Z flushes what was typed ahead", Interrupted({{2, Interruption::CtrlZThenFg}}, Typed({{"touch oops\n"}}, "")),
         std::nullopt, "", 1, 10},
    };
    return cases;
}

TEST(Conversation, TablesOfConversations) {
    for (const ConversationCase& c : Conversations()) {
        const Session run = Play(c.terminal);
        EXPECT_EQ(run.cursor.has_value(), c.cursor.has_value()) << c.name;
        if (run.cursor && c.cursor) {
            EXPECT_EQ(run.cursor->row, c.cursor->row) << c.name;
            EXPECT_EQ(run.cursor->column, c.cursor->column) << c.name;
        }
        EXPECT_EQ(run.injected, c.givenBack) << c.name;
        EXPECT_EQ(run.queries, c.queries) << c.name;
        EXPECT_LE(run.endedAt, c.atMostMs) << c.name;
        EXPECT_TRUE(run.modes == platform::FoundModes) << c.name;
        // An ending signal does not wait for the answer on its way.
        if (run.ended == 0) {
            EXPECT_EQ(run.kinds.find('a'), std::string::npos) << c.name << ": an answer left for the shell";
        }
    }
}


Terminal Clocked(Clock clock, Select select = Select::Waits, Terminal terminal = Answering(std::nullopt, 0)) {
    terminal.clock = clock;
    terminal.select = select;
    return terminal;
}

Terminal InBackgroundAt(long ms, Terminal terminal) {
    terminal.backgroundAt = ms;
    return terminal;
}

// The wait ends when the rules say, whatever the clock and select do: the
// time it takes is the larger of the clock's and what its pauses surely
// took, so that neither a failing or lying clock nor a select that returns
// at once makes it endless.
TEST(Conversation, TheWaitEndsAsTheRulesSayWhateverTheClockAndSelectDo) {
    struct Case {
        const char* name;
        Terminal terminal;
        bool found;
        long earliest, latest;  // when the wait ends, in true milliseconds
    };
    const Case cases[] = {
        {"answer at 300 ms", Answering("\x1b[12;1R", 300), true, 300, 300},
        {"no answer", Answering(std::nullopt, 0), false, 1000, 1000},
        {"frozen clock", Clocked(Clock::Frozen), false, 1000, 1000},
        {"failing clock", Clocked(Clock::Failing), false, 1000, 1000},
        {"clock that fails half-way", Clocked(Clock::FailsAt500), false, 1000, 1000},
        {"clock running backwards", Clocked(Clock::Backwards), false, 1000, 1000},
        {"failing select", Clocked(Clock::True, Select::Fails), false, 1000, 1010},
        {"failing select and clock", Clocked(Clock::Failing, Select::Fails), false, 1000, 1010},
        {"failing select, answer at 300 ms", Clocked(Clock::True, Select::Fails, Answering("\x1b[12;1R", 300)), true,
         300, 310},
        {"answer begun after the second", Answering(std::nullopt, 0, {{1100, "\x1b[12;", true}, {1200, "1R", true}}),
         false, 1000, 1000},
        // A select that returns with bytes counts for nothing without a clock.
        {"frozen clock, answer begun at 900 ms that never ends",
         Clocked(Clock::Frozen, Select::Waits, Answering(std::nullopt, 0, {{900, "\x1b[12;", true}})), false, 2000,
         2020},
        {"continued in the background at 200 ms", InBackgroundAt(200, Answering(std::nullopt, 0)), false, 200, 220},
        {"a hang-up: readable, nothing read", Clocked(Clock::True, Select::HangUp), false, 1000, 1010},
        {"a hang-up with a frozen clock", Clocked(Clock::Frozen, Select::HangUp), false, 1000, 1010},
        // Neither the clock nor select takes any time: the rounds alone end it.
        {"signals each time with a frozen clock", Clocked(Clock::Frozen, Select::Interrupted), false, 0, 0},
    };
    for (const Case& c : cases) {
        const Session run = Play(c.terminal);
        EXPECT_EQ(run.cursor.has_value(), c.found) << c.name;
        EXPECT_GE(run.finishedAt, c.earliest) << c.name;
        EXPECT_LE(run.finishedAt, c.latest) << c.name;
        EXPECT_LT(run.steps, 2000000) << c.name << ": the rounds did not end it";
    }
}

// Keys go back through the input processing again, which has acted on them
// already: without echo or signal keys, and flow control off only where a
// key given back would act on it. Keys read before the query were rewritten
// as they came (CR to NL); those after it came as typed, and get the
// rewriting a reader would have had.
TEST(Conversation, KeysGoBackInTheModesTheyCameIn) {
    struct Case {
        const char* name;
        Terminal terminal;
        std::string rewrittenAgain;  // for each key given back: '+' rewritten, '-' not
        bool flowControl;
    };
    const Case cases[] = {
        {"typed ahead, then during the wait", Typed({}, "ab", Answering("\x1b[12;1R", 20, {{10, "\r"}})), "--+", true},
        {"only during the wait", Answering("\x1b[12;1R", 20, {{10, "ls\r"}}), "+++", true},
        {"Ctrl-Q typed ahead, quoted", Typed({}, "\x16\x11"), "---", false},
        {"Ctrl-S during the wait", Answering("\x1b[12;1R", 20, {{10, "\x13"}}), "+", false},
    };
    for (const Case& c : cases) {
        const Session run = Play(c.terminal);
        std::string rewritten;
        for (const Modes& modes : run.injectedIn) {
            rewritten += modes.noRewriting ? '-' : '+';
            EXPECT_TRUE(modes.noEcho) << c.name;
            EXPECT_TRUE(modes.noSignalKeys) << c.name;
            EXPECT_FALSE(modes.noLineMode) << c.name;
            EXPECT_EQ(!modes.noFlowControl, c.flowControl) << c.name;
        }
        EXPECT_EQ(rewritten, c.rewrittenAgain) << c.name;
    }
}

// Every conversation of the table, with each kind of interruption at each
// time it could come: whatever happens, every key read is given back once,
// in order, unless a signal key flushed it; the modes are back as found
// wherever the run has the terminal, and none are set where the shell has
// it; the run stays within its bound and asks three times at the most.
TEST(Conversation, EveryInterruptionAtEveryStep) {
    const Interruption kinds[] = {Interruption::Continue, Interruption::CtrlZThenFg, Interruption::StopThenFg,
                                  Interruption::StopThenBg, Interruption::Kill, Interruption::CtrlC};
    for (const ConversationCase& c : Conversations()) {
        if (!c.interrupted) continue;
        const int steps = Play(c.terminal).steps + 2;
        for (const Interruption kind : kinds) {
            for (int at = 0; at <= steps; ++at) {
                const Session run = Play(c.terminal, std::pair{at, kind});
                const std::string where = std::string(c.name) + ", interrupted at step " + std::to_string(at) + " by " +
                                          std::to_string(static_cast<int>(kind));
                const std::string& keys = run.readKeys;
                const std::string back = GivenBack(run);
                if (run.flushed) {
                    EXPECT_TRUE(keys.size() >= back.size() && keys.compare(keys.size() - back.size(), back.size(), back) == 0)
                        << where << ": read " << keys << ", gave back " << back;
                } else {
                    EXPECT_EQ(back, keys) << where;
                }
                if (run.group == Group::Foreground) {
                    EXPECT_TRUE(run.modes == platform::FoundModes) << where;
                }
                EXPECT_FALSE(run.setModesInBackground) << where;
                EXPECT_TRUE(run.modesFoundAtStop) << where;
                EXPECT_LE(run.queries, 3) << where;
                EXPECT_LE(run.endedAt, 7000) << where;
                EXPECT_LT(run.steps, 2000000) << where;
                if (kind == Interruption::Kill || kind == Interruption::CtrlC) {
                    EXPECT_NE(run.ended, 0) << where;
                }
            }
        }
    }
}

}  // namespace
