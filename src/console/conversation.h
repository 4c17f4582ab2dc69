// SPDX-License-Identifier: MIT
// The conversation with the terminal about its cursor, as one machine that
// does no I/O: from the modes saved to the terminal given back. The platform
// performs each Action that Step returns and hands the machine what came of
// it as the next Event; the machine decides everything else: when to lock,
// which modes to set, what to read and how much, when to send the query and
// ask again, how long to pause, which bytes are the answer, which keys go
// back in which modes, what a stop, a continue or an ending signal does.
//
// Every byte read is either an answer that was asked for, or given back
// once, in order (less what a signal key flushed, as the terminal would
// have): kept = answers + keys given back + keys flushed.
//
// Pure and allocation-free: the signal handlers drive it too, outside the
// conversation proper.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "console/cell.h"
#include "console/cursor_answer.h"

namespace platform {

// ---- what the terminal's modes say

// The modes as the run sets them: each field true is one turned off on the
// modes it found. Every set of the run's own is also marked: reads never
// wait (VMIN 0), and the read time (VTIME) carries the run's mark, so that
// one run's modes are told from another's and from the user's.
struct Modes {
    bool noLineMode = false;        // ICANON
    bool noEcho = false;            // ECHO, ECHONL
    bool noSignalKeys = false;      // ISIG
    bool noRewriting = false;       // ICRNL, INLCR, IGNCR, ISTRIP, PARMRK, IUCLC
    bool noFlowControl = false;     // IXON
    bool noAnyKeyRestarts = false;  // IXANY
    bool marked = false;
    friend constexpr bool operator==(const Modes&, const Modes&) = default;
};

constexpr Modes FoundModes{};
// No echo, so the answer never shows; no line mode, so it needs no Enter;
// no rewriting, so it is read as the terminal sent it. Signal keys still act.
constexpr Modes AnswerModes{.noLineMode = true, .noEcho = true, .noRewriting = true, .marked = true};

// The keys of the modes found, for reading lines and giving keys back. A key
// is none when disabled.
struct TerminalKeys {
    bool lineMode = false;         // ICANON
    bool lineEditing = false;      // ICANON with IEXTEN: the extended editing keys act
    bool signalKeysFlush = false;  // NOFLSH off: a signal key throws away the input before it
    bool runsMark = false;         // no echo, reads that never wait and a mark: a run is asking
    std::optional<char> quote;     // VLNEXT
    std::optional<char> start, stop;                // VSTART, VSTOP
    std::array<std::optional<char>, 3> lineEnds{};  // newline, VEOL, VEOL2
    std::array<std::optional<char>, 6> editing{};   // erase, word erase, kill, reprint, quote, end of input
};

// ---- events and actions

// Counted by the signal handlers; the machine compares them with what it has
// taken into account.
struct Signals {
    int stops = 0;          // SIGTSTP
    int continues = 0;      // SIGCONT
    int ending = 0;         // the ending signal that came; 0: none
    bool endingByKey = false;  // ... sent by the interrupt or quit key
    int stopsByKey = 0;     // the stops that the suspend key sent
};

enum class Happened {
    Started,      // the run wants the cursor
    Closing,      // the run ends: what is kept goes back
    Interrupted,  // a handler's counters changed outside the conversation
    Done,         // the action succeeded
    Failed,       // its call failed
    Busy,         // Lock: another run holds the terminal
    Unsupported,  // Lock: no locks here
    ModesRead,    // SaveModes, ReadModes
    Read,         // ReadLine, Read
    Wrote,        // Write: count bytes went out (0: the terminal takes nothing now)
    Paused,       // Pause, Await: how it ended
};

enum class Group { Unknown, Foreground, Background };

struct Event {
    Happened happened = Happened::Started;
    Signals signals;
    std::optional<int64_t> nowMs;  // the clock after the action; none when it failed
    std::string_view bytes;        // Read: none when nothing was waiting
    bool emptyLine = false;        // ReadLine: a line of no bytes, ended by the end-of-input key
    std::size_t waiting = 0;       // Read: what the terminal said it held before; SaveModes: in finished lines
    std::size_t count = 0;         // Query: the bytes to write; Wrote: the bytes written
    Readiness readiness = Readiness::RanOut;  // Paused
    TerminalKeys keys;             // ModesRead: of the modes read
    bool answerModesOn = false;    // ModesRead: line mode and echo as the answer modes have them
    bool othersMark = false;       // ModesRead: modes that another run set
    Group group = Group::Unknown;  // ModesRead: who has the terminal
};

enum class Do {
    Lock,          // the terminal's lock, without waiting
    Unlock,
    SaveModes,     // the modes as found, kept to be put back; their keys and the foreground group
    ReadModes,     // the modes now and the foreground group
    SetModes,      // modes, on the modes found
    ReadLine,      // one line as line mode ends it, at most limit bytes, never waiting
    Read,          // what the terminal holds, at most limit bytes, never waiting
    Query,         // the query behind the display's bytes; Done with count: all of them
    Write,         // those bytes, [from, to), never waiting
    Pause,         // ms, with the signals free to act
    AwaitReading,  // ms (-1: no bound): until the terminal can be read, the signals free to act
    AwaitWriting,  // ms (-1: no bound): until it takes bytes, the signals free to act
    Inject,        // byte into the terminal's input
    Stop,          // the process stops as SIGTSTP would stop it, and goes on when continued
    End,           // the process ends with signal, as it would have
    Finish,        // cursor: the conversation is over
};

struct Action {
    Do what = Do::Finish;
    Modes modes;
    std::size_t limit = 0;  // ReadLine, Read
    std::size_t from = 0, to = 0;  // Write
    long ms = 0;             // Pause, AwaitReading, AwaitWriting
    char byte = 0;           // Inject
    int signal = 0;          // End
    std::optional<Cell> cursor;  // Finish
};

// ---- the machine

// Keys given back must fit the terminal's input queue again. Linux: 4,095
// bytes; the BSD terminals of macOS hold 1,024.
#if defined(__linux__)
constexpr std::size_t GiveBackLimit = 4095;
#else
constexpr std::size_t GiveBackLimit = 1023;
#endif
constexpr std::size_t KeptCapacity = GiveBackLimit + 64;  // with room for the answer itself
// Room left for a line begun behind finished lines typed ahead, whose length
// line mode does not tell.
constexpr std::size_t LineBegunRoom = 256;
// The longest a run waits for another run on the terminal to finish asking.
constexpr long LockWaitMs = AnswerWaitMs;

enum class Phase {
    Idle,         // the terminal's modes and input are as the run found them
    Locking,
    Saving,       // reading the modes found
    TakingLines,  // the finished lines typed ahead, read in line mode
    Setting,      // the answer modes going on
    TakingAhead,  // the rest typed ahead, read in the answer modes
    Sending,      // the query going out
    Awaiting,     // the query is out: a stop now would let the answer reach the shell
    Late,         // the wait gave up: the modes stay until the end, and a late answer is dropped
    Draining,     // what is still waiting is read, to go back behind the rest
    Settling,     // the first key's modes going on; a line begun meanwhile is read
    Injecting,    // the kept keys going back
    Restoring,    // the modes found going back
    Unlocking,
    Stopped,      // given back and stopped; the continue ends the conversation
};

// What follows the give-back.
enum class Then { Finish, Stop, End };

struct Conversation {
    Phase phase = Phase::Idle;
    Signals seen;                 // the handlers' counters as taken into account
    TerminalKeys keys;            // of the modes found
    Modes modesOn = FoundModes;   // as last set
    Group group = Group::Unknown; // as last read

    // The terminal's input while asking: keys typed ahead and around the
    // answer; kept[queryAt..] came after the query, kept[..flushedTo] was
    // thrown away by a signal key.
    std::array<char, KeptCapacity> kept{};
    std::size_t size = 0;
    std::size_t queryAt = 0;
    std::size_t flushedTo = 0;
    // Where kept holds an end-of-input key that ended a line typed ahead,
    // and the answers among the rest.
    std::bitset<KeptCapacity> inputEnd;
    std::bitset<KeptCapacity> isAnswer;

    // The query and its answers.
    std::size_t queryBytes = 0;   // the display's bytes and the query, to write
    std::size_t written = 0;
    int queriesSent = 0;          // each has an answer to come, or in kept[queryAt..]
    int answersDropped = 0;       // answers too long to be real: no answers
    bool swallowing = false;      // the rest of too long an answer is still to come
    int continuesAtQuery = 0;
    WaitClock clock;              // the lock's, then each query's
    bool extended = false;        // the answer has had its extra time
    int rounds = 0;
    bool readAfterPause = false;  // the last Await could not tell whether the terminal is readable
    std::optional<Cell> answer;
    Do pausedWith{};              // the last pause, and how long
    long pauseMs = 0;
    std::size_t limit = 0;        // what the last read of lines typed ahead could take
    int stopsNow = 0;             // the stops counted so far, some perhaps still to take

    // The give-back.
    Then then = Then::Finish;
    int endingSignal = 0;
    bool flowKeys = false;        // a key going back is the start or stop key
    bool settled = false;         // the first key's modes are on
    std::size_t next = 0;         // the next key of the plan
    bool quoteGiven = false;      // the quote before kept[next] went in
};

// One step: what came of the last action, and the next one. Start with
// Happened::Started on a Conversation{}; once it says Finish it is Idle, or
// Late with the modes left on until Happened::Closing.
Action Step(Conversation& conversation, const Event& event);

// The phase sets: the terminal taken (its modes set or keys read from it,
// which go back), and the terminal on its way back.
constexpr bool TerminalTaken(Phase phase) { return phase != Phase::Idle && phase != Phase::Locking && phase != Phase::Saving; }
constexpr bool GivingBack(Phase phase) { return phase >= Phase::Draining && phase <= Phase::Unlocking; }

// How a key goes back: the byte, whether the quote key goes in before it, and
// the modes it goes in.
struct KeyPlan {
    char byte = 0;
    bool quoted = false;
    Modes modes;
};

// The plan for kept[index], among the keys left once the answers are out.
KeyPlan PlanKey(const Conversation& conversation, std::size_t index);

// ---- the drawing around it

// What the handlers do to the display on a continue and on the way out.
struct Drawing {
    bool begun = false;     // the cursor is hidden
    bool confined = false;  // scrolling keeps off the bottom row
    bool wayOut = false;    // the restoring is going out: nothing hides the cursor again
};

// Continued after its stop in the foreground, the run hides the cursor and
// confines the region again, which its restoring undid, unless it is on its
// way out, where the restoring comes last whatever happens.
constexpr bool RedrawsOnContinue(const Drawing& drawing, bool inForeground) {
    return drawing.begun && !drawing.wayOut && inForeground;
}

}  // namespace platform
