// SPDX-License-Identifier: MIT
// What the harnesses that start calpage share: a file read whole, and a
// descriptor read to its end and a child waited for, each within a deadline
// so that a run that hangs fails instead of hanging the suite.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

namespace harness {

using Clock = std::chrono::steady_clock;

// The file's bytes; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Reads the descriptor to its end, or until the deadline.
inline std::string ReadToEnd(int fd, Clock::time_point deadline) {
    std::string text;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        pollfd waiting{fd, POLLIN, 0};
        const int ready = poll(&waiting, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char chunk[65536];
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) break;
        text.append(chunk, static_cast<std::size_t>(got));
    }
    return text;
}

// Waits for the child, which leads a process group of its own; once the
// deadline has passed, kills that group and sets timedOut. The wait status,
// or -1 when waitpid fails.
inline int WaitBounded(pid_t pid, Clock::time_point deadline, bool& timedOut) {
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        if (done < 0 && errno != EINTR) return -1;
        if (Clock::now() > deadline) {
            timedOut = true;
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);  // SIGKILL cannot be held off
            return status;
        }
        usleep(1000);
    }
}

}  // namespace harness
