// SPDX-License-Identifier: MIT
// What the platform layer offers the tests alone.
#pragma once

namespace platform {

// Writes out everything still buffered, so that a test sees the steps so far.
void FlushTerminal();

// The handlers that give the terminal back put in place, as drawing does.
void ArmRestoring();

// POSIX: whether the signal's default action ends the process, so that the
// run puts the terminal back first, and the last signal number there is.
bool EndsTheProcess(int signalNumber);
int LastSignal();

}  // namespace platform
