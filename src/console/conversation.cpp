// SPDX-License-Identifier: MIT
#include "console/conversation.h"

#include <algorithm>
#include <cstring>

namespace platform {
namespace {

constexpr std::string_view Query = "\x1b[6n";

Action Doing(Do what) {
    Action action;
    action.what = what;
    return action;
}

Action Pausing(Do what, long ms) {
    Action action = Doing(what);
    action.ms = ms;
    return action;
}

Action Reading(Do what, std::size_t limit) {
    Action action = Doing(what);
    action.limit = limit;
    return action;
}

Action Setting(const Modes& modes) {
    Action action = Doing(Do::SetModes);
    action.modes = modes;
    return action;
}

Action Writing(std::size_t from, std::size_t to) {
    Action action = Doing(Do::Write);
    action.from = from;
    action.to = to;
    return action;
}

Action Injecting(char byte) {
    Action action = Doing(Do::Inject);
    action.byte = byte;
    return action;
}

Action Ending(int signalNumber) {
    Action action = Doing(Do::End);
    action.signal = signalNumber;
    return action;
}

Action Pause(Conversation& c, Do what, long ms) {
    c.pausedWith = what;
    c.pauseMs = ms;
    return Pausing(what, ms);
}

Action FinishWith(Conversation& c, std::optional<Cell> cursor) {
    c.phase = Phase::Idle;
    Action action = Doing(Do::Finish);
    action.cursor = cursor;
    return action;
}

// Nothing changed yet: the lock goes, then what follows.
Action UnlockThen(Conversation& c, Then then) {
    c.phase = Phase::Unlocking;
    c.then = then;
    c.answer.reset();
    return Doing(Do::Unlock);
}

// ---- the bytes read

// Takes too long an answer out as it comes: what runs on past MaxAnswerLength
// is a terminal answering too much, no answer, whether or not it ends; its
// digits and semicolons still to come, and the R that ends them, go with it.
void DropTooLongAnswers(Conversation& c, std::size_t from) {
    if (c.queriesSent == 0) return;
    char* data = c.kept.data();
    if (c.swallowing) {
        std::size_t rest = from;
        while (rest < c.size && ((data[rest] >= '0' && data[rest] <= '9') || data[rest] == ';')) ++rest;
        if (rest < c.size) {
            c.swallowing = false;
            if (data[rest] == 'R') ++rest;
        }
        std::memmove(data + from, data + rest, c.size - rest);
        c.size -= rest - from;
    }
    for (CursorAnswer answer = FindCursorAnswer({data, c.size}, c.queryAt); answer.kind != CursorAnswer::None;
         answer = FindCursorAnswer({data, c.size}, answer.kind == CursorAnswer::Complete ? answer.end : c.size)) {
        if (answer.end - answer.start <= MaxAnswerLength) continue;
        std::memmove(data + answer.start, data + answer.end, c.size - answer.end);
        c.size -= answer.end - answer.start;
        c.swallowing = answer.kind == CursorAnswer::Begun;
        ++c.answersDropped;
        answer.end = answer.start;
        if (c.swallowing) break;
    }
    c.flushedTo = std::min(c.flushedTo, c.size);
}

void Take(Conversation& c, std::string_view bytes) {
    const std::size_t from = c.size;
    const std::size_t n = std::min(bytes.size(), c.kept.size() - c.size);
    if (n == 0) return;
    std::memcpy(c.kept.data() + c.size, bytes.data(), n);
    c.size += n;
    DropTooLongAnswers(c, from);
}

bool IsLineEnd(const TerminalKeys& keys, char c) {
    return std::find(keys.lineEnds.begin(), keys.lineEnds.end(), c) != keys.lineEnds.end();
}

// A line that line mode handed over without a line end was ended by the
// end-of-input key, which a read leaves out: it goes back in, marked, to
// be given back as it is.
void TakeLine(Conversation& c, std::string_view line, std::size_t limit) {
    Take(c, line);
    const std::optional<char> endOfInput = c.keys.editing[5];
    const bool ended = !line.empty() && IsLineEnd(c.keys, line.back());
    if (ended || line.size() >= limit || !endOfInput || c.size == c.kept.size()) return;
    c.inputEnd.set(c.size);
    Take(c, std::string_view(&*endOfInput, 1));
}

// The complete answer to the last query: terminals answer in order, and an
// answer too long to be real counts as one.
CursorAnswer AnswerToLastQuery(const Conversation& c) {
    const int asked = c.queriesSent - c.answersDropped;
    if (asked <= 0) return {};
    return FindAnswerTo({c.kept.data(), c.size}, c.queryAt, asked);
}

// ---- the give-back

std::size_t Room(const Conversation& c) { return c.kept.size() - c.size; }

bool InForeground(const Conversation& c) { return c.group == Group::Foreground; }

bool GoesBack(const Conversation& c, std::size_t index) { return index >= c.flushedTo && !c.isAnswer[index]; }

std::size_t NextKey(const Conversation& c, std::size_t from) {
    while (from < c.size && !GoesBack(c, from)) ++from;
    return from;
}

// The answers to the queries out are no keys; a begun one at the end goes
// too when its answer is still to come, as no key anyone typed.
void MarkAnswers(Conversation& c) {
    const std::string_view kept{c.kept.data(), c.size};
    std::size_t from = c.queryAt;
    for (int marked = 0; marked < c.queriesSent - c.answersDropped; ++marked) {
        const CursorAnswer answer = FindCursorAnswer(kept, from);
        if (answer.kind == CursorAnswer::None || (answer.kind == CursorAnswer::Begun && c.answer)) break;
        for (std::size_t i = answer.start; i < answer.end; ++i) c.isAnswer.set(i);
        from = answer.end;
    }
    c.flowKeys = false;
    for (std::size_t i = NextKey(c, 0); i < c.size; i = NextKey(c, i + 1)) {
        c.flowKeys = c.flowKeys || c.kept[i] == c.keys.start || c.kept[i] == c.keys.stop;
    }
}

Action BeginGiveBack(Conversation& c, Then then) {
    if (c.phase < Phase::Sending) c.queryAt = c.size;  // every key kept came before any query
    c.then = then;
    c.phase = Phase::Draining;
    return Doing(Do::ReadModes);
}

Action Restore(Conversation& c) {
    c.phase = Phase::Restoring;
    return Doing(Do::ReadModes);
}

Action Inject(Conversation& c) {
    c.next = NextKey(c, c.next);
    if (c.next >= c.size) return Restore(c);
    const KeyPlan plan = PlanKey(c, c.next);
    if (InForeground(c) && plan.modes != c.modesOn) {
        c.modesOn = plan.modes;
        return Setting(plan.modes);
    }
    if (plan.quoted && !c.quoteGiven) {
        c.quoteGiven = true;
        return Injecting(*c.keys.quote);
    }
    c.quoteGiven = false;
    return Injecting(c.kept[c.next++]);
}

Action AfterGiveBack(Conversation& c) {
    switch (c.then) {
        case Then::Finish: return FinishWith(c, c.answer);
        case Then::Stop: c.phase = Phase::Stopped; return Doing(Do::Stop);
        case Then::End: c.phase = Phase::Idle; return Ending(c.seen.ending);
    }
    return FinishWith(c, std::nullopt);
}

// ---- the signals

// A key that the terminal would have flushed on throws away what the run
// keeps of the keys before it, as the terminal did with its own; a signal
// from another process throws away nothing.
void FlushOnKey(Conversation& c, bool byKey) {
    if (byKey && c.keys.signalKeysFlush && TerminalTaken(c.phase)) c.flushedTo = c.size;
}

bool StopToTake(const Conversation& c, const Signals& s) { return s.stops != c.seen.stops; }

std::optional<Action> TakeEnding(Conversation& c, const Signals& s) {
    if (s.ending == 0 || c.seen.ending != 0) return std::nullopt;
    c.seen.ending = s.ending;
    FlushOnKey(c, s.endingByKey);
    c.answer.reset();
    if (GivingBack(c.phase)) {
        c.then = Then::End;
        return std::nullopt;
    }
    if (c.phase == Phase::Idle || c.phase == Phase::Stopped) {
        c.phase = Phase::Idle;
        return Ending(s.ending);
    }
    if (!TerminalTaken(c.phase)) return UnlockThen(c, Then::End);
    return BeginGiveBack(c, Then::End);
}

// A stop while the answer is on its way waits for it, or the shell would
// read the answer as typed keys; any other is taken at once.
std::optional<Action> TakeStop(Conversation& c, const Signals& s) {
    c.stopsNow = s.stops;
    if (!StopToTake(c, s) || c.phase == Phase::Awaiting) return std::nullopt;
    c.seen.stops = s.stops;
    c.answer.reset();
    if (GivingBack(c.phase)) {
        if (c.then == Then::Finish) c.then = Then::Stop;
        return std::nullopt;
    }
    if (c.phase == Phase::Idle) return Doing(Do::Stop);
    if (c.phase == Phase::Stopped) return std::nullopt;
    if (!TerminalTaken(c.phase)) return UnlockThen(c, Then::Stop);
    return BeginGiveBack(c, Then::Stop);
}

std::optional<Action> TakeSignals(Conversation& c, const Signals& s) {
    if (s.stopsByKey != c.seen.stopsByKey) {
        c.seen.stopsByKey = s.stopsByKey;
        FlushOnKey(c, true);
    }
    // Continued since the answer came: the screen may have changed under the cursor.
    if (s.continues != c.seen.continues && c.phase > Phase::Awaiting) c.answer.reset();
    c.seen.continues = s.continues;
    if (const std::optional<Action> ending = TakeEnding(c, s)) return ending;
    return TakeStop(c, s);
}

// ---- the wait

enum class Round { Found, GiveUp, AskAgain, Wait };

// The decision of a round, at its start. No answer from before a continue is
// taken: the screen may have changed under the cursor; the terminal is asked
// again, each query with its full time.
Round Decide(Conversation& c, const CursorAnswer& answer) {
    if (c.seen.continues != c.continuesAtQuery) {
        if (!InForeground(c)) return Round::GiveUp;
        if (c.queriesSent < MaxQueries) return Round::AskAgain;
        // Asked often enough: the queries out are still answered, so the
        // wait goes on for the last one's answer, lest it reach the shell;
        // none of them is taken.
        if (answer.kind == CursorAnswer::Complete) return Round::GiveUp;
    } else if (answer.kind == CursorAnswer::Complete) {
        return Round::Found;
    }
    // Too long an answer ends the wait once it has ended: its rest is no key.
    const bool tooLong = c.answersDropped >= c.queriesSent && !c.swallowing;
    if (tooLong || ++c.rounds > MaxWaitRounds) return Round::GiveUp;
    if (c.clock.RanOut()) {
        if (c.extended || answer.kind != CursorAnswer::Begun) return Round::GiveUp;
        c.extended = true;
        c.clock.limitMs += AnswerRestMs;
    }
    if (!InForeground(c) || Room(c) == 0) return Round::GiveUp;
    return Round::Wait;
}

Action AskAgain(Conversation& c) {
    c.phase = Phase::Sending;
    return Doing(Do::Query);
}

Action EndWait(Conversation& c, std::optional<Cell> answer) {
    c.answer = answer;
    if (c.stopsNow != c.seen.stops) {
        c.seen.stops = c.stopsNow;
        c.answer.reset();
        return BeginGiveBack(c, Then::Stop);
    }
    if (answer) return BeginGiveBack(c, Then::Finish);
    c.phase = Phase::Late;
    return Doing(Do::Finish);
}

// A round begins once the modes are read: decide, then pause for the
// terminal, the answer modes first put back on if another process of the
// job changed them.
Action BeginRound(Conversation& c, const Event& e) {
    c.group = e.group;
    c.clock.Read(e.nowMs);
    const CursorAnswer answer = AnswerToLastQuery(c);
    switch (Decide(c, answer)) {
        case Round::Found: return EndWait(c, Cell{answer.row, answer.column});
        case Round::GiveUp: return EndWait(c, std::nullopt);
        case Round::AskAgain: return AskAgain(c);
        case Round::Wait: break;
    }
    if (!e.answerModesOn) return Setting(AnswerModes);
    return Pause(c, Do::AwaitReading, c.clock.NextPause(ModeCheckMs));
}

Action Await(Conversation& c, const Event& e, long lastPauseMs, bool afterAwait) {
    c.clock.Charge(lastPauseMs, e.readiness, e.nowMs);
    if (afterAwait && (e.readiness == Readiness::Ready || e.readiness == Readiness::Unusable)) {
        c.readAfterPause = e.readiness == Readiness::Unusable;
        return Reading(Do::Read, Room(c));
    }
    return Doing(Do::ReadModes);
}

// ---- each phase's step, on what came of its last action

// Another run holding the lock is waited for, within LockWaitMs; a system
// without such locks asks all the same.
Action StepLocking(Conversation& c, const Event& e) {
    if (e.happened == Happened::Paused) {
        c.clock.Charge(c.pauseMs, e.readiness, e.nowMs);
        return Doing(Do::Lock);
    }
    if (e.happened == Happened::Busy) {
        c.clock.Read(e.nowMs);
        if (c.clock.RanOut()) return FinishWith(c, std::nullopt);
        return Pause(c, Do::Pause, c.clock.NextPause(SliceMs));
    }
    c.phase = Phase::Saving;
    return Doing(Do::SaveModes);
}

Action SetAnswerModes(Conversation& c) {
    c.phase = Phase::Setting;
    c.modesOn = AnswerModes;
    return Setting(AnswerModes);
}

Action ReadAhead(Conversation& c, Do how) {
    c.limit = GiveBackLimit - std::min(GiveBackLimit, c.size);
    return Reading(how, c.limit);
}

// Modes that another run beside this one set are no modes to put back, and
// its answer is not this run's. In the background the terminal is the shell's.
Action StepSaving(Conversation& c, const Event& e) {
    if (e.happened != Happened::ModesRead || e.keys.runsMark || e.group != Group::Foreground) {
        return UnlockThen(c, Then::Finish);
    }
    c.keys = e.keys;
    c.group = e.group;
    if (!c.keys.lineMode) return SetAnswerModes(c);
    // Lines that fill the queue but for a short line begun may have more
    // behind them, which could not all be given back.
    if (e.waiting + LineBegunRoom >= GiveBackLimit) return UnlockThen(c, Then::Finish);
    c.phase = Phase::TakingLines;
    return ReadAhead(c, Do::ReadLine);
}

// What is typed ahead is read before the query, so that the first answer
// after it is the real one (Shift+F3 typed ahead looks like one). Keys that
// could not all be given back again leave the run without asking.
Action StepTakingAhead(Conversation& c, const Event& e) {
    if (e.happened == Happened::Failed) return BeginGiveBack(c, Then::Finish);
    if (e.bytes.empty() && !e.emptyLine) {
        if (c.phase == Phase::TakingLines) return SetAnswerModes(c);
        c.phase = Phase::Sending;
        c.queryAt = c.size;
        return Doing(Do::Query);
    }
    const bool tooMany = c.size + e.waiting >= GiveBackLimit;  // a full queue may have more behind it
    if (c.phase == Phase::TakingLines) {
        TakeLine(c, e.bytes, c.limit);
    } else {
        Take(c, e.bytes);
    }
    if (c.size >= GiveBackLimit || (c.phase == Phase::TakingAhead && tooMany)) return BeginGiveBack(c, Then::Finish);
    return ReadAhead(c, c.phase == Phase::TakingLines ? Do::ReadLine : Do::Read);
}

Action StepSetting(Conversation& c, const Event& e) {
    if (e.happened == Happened::Failed) {
        c.modesOn = FoundModes;
        if (c.size == 0) return UnlockThen(c, Then::Finish);
        return BeginGiveBack(c, Then::Finish);
    }
    c.phase = Phase::TakingAhead;
    return ReadAhead(c, Do::Read);
}

// The query goes out whole, however long the terminal takes nothing (held
// with Ctrl-S), the signals free to act meanwhile; then it has its full time.
Action StepSending(Conversation& c, const Event& e) {
    switch (e.happened) {
        case Happened::Done: c.queryBytes = e.count; c.written = 0; break;
        case Happened::Wrote: c.written += e.count; break;
        case Happened::Paused:
            if (c.pausedWith == Do::AwaitWriting && e.readiness == Readiness::Unusable) return Pause(c, Do::Pause, SliceMs);
            break;
        default:
            if (c.written + Query.size() > c.queryBytes) ++c.queriesSent;  // what went out in part may be answered too
            return BeginGiveBack(c, Then::Finish);
    }
    if (e.happened == Happened::Wrote && e.count == 0) return Pause(c, Do::AwaitWriting, -1);
    if (c.written < c.queryBytes) return Writing(c.written, c.queryBytes);
    ++c.queriesSent;
    c.phase = Phase::Awaiting;
    c.clock = StartWait(AnswerWaitMs, e.nowMs);
    c.extended = false;
    c.rounds = 0;
    c.continuesAtQuery = c.seen.continues;
    return Doing(Do::ReadModes);
}

Action StepAwaiting(Conversation& c, const Event& e) {
    switch (e.happened) {
        case Happened::ModesRead: return BeginRound(c, e);
        case Happened::Done: return Pause(c, Do::AwaitReading, c.clock.NextPause(ModeCheckMs));
        case Happened::Paused: return Await(c, e, c.pauseMs, c.pausedWith == Do::AwaitReading);
        case Happened::Read:
            Take(c, e.bytes);
            // Select that cannot wait, or a terminal readable with nothing to
            // read (one that hangs up), would bring the round straight back.
            if (c.readAfterPause || e.bytes.empty()) return Pause(c, Do::Pause, SliceMs);
            return Doing(Do::ReadModes);
        case Happened::Failed: return EndWait(c, std::nullopt);  // the terminal is gone
        default: return Doing(Do::ReadModes);
    }
}

// Whatever is still waiting is read first: a key given back goes behind what
// is queued. In the background (continued with "bg") the run may neither
// read nor set modes: the keys go back in the modes the terminal has, the
// shell's.
Action StepDraining(Conversation& c, const Event& e) {
    if (e.happened == Happened::ModesRead) {
        c.group = e.group;
        if (InForeground(c)) return Reading(Do::Read, Room(c));
    } else if (e.happened == Happened::Read && !e.bytes.empty()) {
        Take(c, e.bytes);
        return Reading(Do::Read, Room(c));
    }
    MarkAnswers(c);
    const std::size_t first = NextKey(c, 0);
    if (first >= c.size) return Restore(c);
    if (!InForeground(c)) {
        c.phase = Phase::Injecting;
        return Inject(c);
    }
    c.phase = Phase::Settling;
    // Turning line mode on again hands a line begun meanwhile over as
    // finished: it is read too.
    c.modesOn = PlanKey(c, first).modes;
    return Setting(c.modesOn);
}

Action StepSettling(Conversation& c, const Event& e) {
    if (!c.settled) {
        c.settled = true;
        return Reading(Do::Read, Room(c));
    }
    if (e.happened == Happened::Read) {
        Take(c, e.bytes);
        c.isAnswer.reset();
        MarkAnswers(c);
    }
    c.phase = Phase::Injecting;
    return Inject(c);
}

// A key that does not go back ends the giving back; the modes still do.
Action StepInjecting(Conversation& c, const Event& e) {
    if (e.happened == Happened::Failed) return Restore(c);
    return Inject(c);
}

// The modes found go back, unless another run of the job set its own since
// (it puts back what it found, which is what this run found too), or the run
// is known to be in the background, where the modes are the shell's.
Action StepRestoring(Conversation& c, const Event& e) {
    const bool shells = e.happened == Happened::ModesRead && (e.group == Group::Background || e.othersMark);
    if (e.happened != Happened::Done && !shells && c.modesOn != FoundModes) {
        c.modesOn = FoundModes;
        return Setting(FoundModes);
    }
    c.phase = Phase::Unlocking;
    return Doing(Do::Unlock);
}

Action StepIn(Conversation& c, const Event& e) {
    switch (c.phase) {
        case Phase::Locking: return StepLocking(c, e);
        case Phase::Saving: return StepSaving(c, e);
        case Phase::TakingLines:
        case Phase::TakingAhead: return StepTakingAhead(c, e);
        case Phase::Setting: return StepSetting(c, e);
        case Phase::Sending: return StepSending(c, e);
        case Phase::Awaiting: return StepAwaiting(c, e);
        case Phase::Draining: return StepDraining(c, e);
        case Phase::Settling: return StepSettling(c, e);
        case Phase::Injecting: return StepInjecting(c, e);
        case Phase::Restoring: return StepRestoring(c, e);
        case Phase::Unlocking: return AfterGiveBack(c);
        case Phase::Stopped: return FinishWith(c, std::nullopt);
        case Phase::Idle:
        case Phase::Late: break;
    }
    return Doing(Do::Finish);
}

}  // namespace

KeyPlan PlanKey(const Conversation& c, std::size_t index) {
    const char byte = c.kept[index];
    const bool inputEnd = c.inputEnd[index];
    const bool rewritten = index < c.queryAt;
    const bool editingKey = std::find(c.keys.editing.begin(), c.keys.editing.end(), byte) != c.keys.editing.end();
    const bool quoted = c.keys.lineEditing && c.keys.quote && rewritten && editingKey && !inputEnd && InForeground(c);
    // Giving back runs the keys through the input processing again: no
    // signal keys, flow control or echo, which have acted on them already.
    // Keys read before the query were rewritten as they came; those after it
    // came as typed, in the answer modes, and get the rewriting a reader
    // would have had. Line mode stays as found, so that a line begun ahead
    // is still one being edited. Turning flow control off would restart
    // output held with Ctrl-S, so only when a key given back would act on it.
    const Modes modes{.noEcho = true, .noSignalKeys = true, .noRewriting = rewritten, .noFlowControl = c.flowKeys,
                      .noAnyKeyRestarts = true, .marked = true};
    return {byte, quoted, modes};
}

Action Step(Conversation& c, const Event& e) {
    if (e.happened == Happened::Started) {
        c = Conversation{};
        c.seen = e.signals;
        c.phase = Phase::Locking;
        c.clock = StartWait(LockWaitMs, e.nowMs);
        return Doing(Do::Lock);
    }
    if (e.happened == Happened::Closing) {
        if (c.phase != Phase::Late) return FinishWith(c, std::nullopt);
        return BeginGiveBack(c, Then::Finish);
    }
    if (const std::optional<Action> taken = TakeSignals(c, e.signals)) return *taken;
    return StepIn(c, e);
}

}  // namespace platform
