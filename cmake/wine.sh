#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs a cross-built Windows program under Wine, for CTest. Without address
# randomisation Wine never fails to map its shared data at start; without
# WINEDEBUG=-all it prints notes of its own on standard error.
WINEDEBUG=${WINEDEBUG:--all} exec setarch x86_64 -R wine "$@"
