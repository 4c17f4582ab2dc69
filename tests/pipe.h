// SPDX-License-Identifier: MIT
// A pipe whose ends are closed on exec, for the tests' harnesses. pipe2 would
// do it in one call but is Linux's; the harnesses are single-threaded when
// they make pipes, so no exec can come between the two steps.
#pragma once

#include <fcntl.h>
#include <unistd.h>

inline int PipeClosedOnExec(int ends[2]) {
    if (pipe(ends) != 0) return -1;
    if (fcntl(ends[0], F_SETFD, FD_CLOEXEC) != 0 || fcntl(ends[1], F_SETFD, FD_CLOEXEC) != 0) {
        close(ends[0]);
        close(ends[1]);
        return -1;
    }
    return 0;
}
