// SPDX-License-Identifier: MIT
// What the platform layer offers the tests alone.
#pragma once

namespace platform {

// Writes out everything still buffered, so that a test sees the steps so far.
void FlushTerminal();

}  // namespace platform
