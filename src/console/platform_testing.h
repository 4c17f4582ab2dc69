// SPDX-License-Identifier: MIT
// What the platform layer offers the tests alone.
#pragma once

namespace platform {

// Writes out everything still buffered, so that a test sees the steps so far.
void FlushTerminal();

// POSIX: whether the signal's default action ends the process, so that the
// run puts the terminal back first; the last signal number there is; and
// the handlers put in place, as drawing does.
bool EndsTheProcess(int signalNumber);
int LastSignal();
void ArmRestoring();

}  // namespace platform
