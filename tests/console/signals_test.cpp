// SPDX-License-Identifier: MIT
// Which signals the POSIX layer handles, against what each one's default
// action does to a process of this system.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "console/platform_testing.h"

namespace {

enum class Default { Ends, Stops, Goes };

// The C library keeps some real-time signals for itself: no program may
// change their action.
bool KeptByTheLibrary(int signalNumber) {
    struct sigaction action {};
    return sigaction(signalNumber, nullptr, &action) != 0;
}

// What the signal's default action does to a child of ours. Cores are not
// written.
Default DefaultAction(int signalNumber) {
    const pid_t child = fork();
    if (child == 0) {
        const rlimit noCore{0, 0};
        (void)setrlimit(RLIMIT_CORE, &noCore);
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        (void)sigaction(signalNumber, &action, nullptr);
        sigset_t all;
        sigfillset(&all);
        (void)sigprocmask(SIG_UNBLOCK, &all, nullptr);
        (void)raise(signalNumber);
        _exit(0);
    }
    int status = 0;
    (void)waitpid(child, &status, WUNTRACED);
    if (WIFSTOPPED(status)) {
        (void)kill(child, SIGKILL);
        (void)waitpid(child, &status, 0);
        return Default::Stops;
    }
    return WIFSIGNALED(status) && WTERMSIG(status) == signalNumber ? Default::Ends : Default::Goes;
}

// Every signal whose default action ends the process is handled, but the
// one that cannot be caught and the two whose errors the run reports
// instead.
TEST(EndingSignals, AreEveryOneWhoseDefaultEndsTheProcess) {
    for (int signalNumber = 1; signalNumber <= platform::LastSignal(); ++signalNumber) {
        if (KeptByTheLibrary(signalNumber)) continue;
        const bool ends = DefaultAction(signalNumber) == Default::Ends;
        const bool leftOut = signalNumber == SIGKILL || signalNumber == SIGPIPE || signalNumber == SIGXFSZ;
        EXPECT_EQ(platform::EndsTheProcess(signalNumber), ends && !leftOut)
            << "signal " << signalNumber << " (" << strsignal(signalNumber) << ")";
    }
}

// No handler runs inside another but the one for continuing: each one's
// mask holds every ending signal and the stop.
TEST(EndingSignals, NoHandlerRunsInsideAnother) {
    platform::ArmRestoring();
    for (int handled = 1; handled <= platform::LastSignal(); ++handled) {
        struct sigaction action {};
        if (sigaction(handled, nullptr, &action) != 0 || (action.sa_flags & SA_SIGINFO) == 0) continue;
        for (int other = 1; other <= platform::LastSignal(); ++other) {
            const bool held = platform::EndsTheProcess(other) || other == SIGTSTP;
            if (handled == SIGCONT || !held || KeptByTheLibrary(other)) continue;
            EXPECT_EQ(sigismember(&action.sa_mask, other), 1) << "signal " << other << " during " << handled;
        }
    }
    struct sigaction stop {};
    ASSERT_EQ(sigaction(SIGTSTP, nullptr, &stop), 0);
    EXPECT_NE(stop.sa_flags & SA_SIGINFO, 0) << "the stop is not handled";
}

// After each continue the stop is handled again, so that a second Ctrl-Z
// in the same run gives the terminal back too.
TEST(EndingSignals, StopIsHandledAgainAfterEachContinue) {
    const pid_t child = fork();
    if (child == 0) {
        platform::ArmRestoring();
        for (int stop = 0; stop < 2; ++stop) {
            (void)raise(SIGTSTP);
            struct sigaction action {};
            if (sigaction(SIGTSTP, nullptr, &action) != 0 || (action.sa_flags & SA_SIGINFO) == 0) _exit(1);
        }
        _exit(0);
    }
    int status = 0;
    for (int stops = 0; stops < 3; ++stops) {
        ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
        if (!WIFSTOPPED(status)) break;
        (void)kill(child, SIGCONT);
    }
    ASSERT_TRUE(WIFEXITED(status)) << "the child was stopped or killed: " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the stop was not handled again after a continue";
}

}  // namespace
