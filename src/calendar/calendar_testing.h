// SPDX-License-Identifier: MIT
// For tests only: the month table as LoadMonthTable filled it.
#pragma once

#include "calendar/calendar.h"

const MonthTable& LoadedMonthTable();
