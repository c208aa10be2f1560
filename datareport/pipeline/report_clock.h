#pragma once

// The wall clock of the report pipeline: the times on the wire, the stamps in the report
// file names and the calendar day of the statistics counters all read it, so that a test
// can set one fixed instant for all of them.

#include <cstdint>
#include <ctime>

namespace datareport {

// Milliseconds since 1970 (UTC).
int64_t WallClockMilliseconds();
// Whole seconds since 1970 (UTC).
int64_t WallClockSeconds();

// Replaces the clock (null restores the system's). The function may be called from any
// library thread.
using WallClockFunction = int64_t (*)();
void SetWallClockFunction(WallClockFunction function);

// The local calendar time of seconds since 1970; false when it cannot be represented.
bool ToLocalTime(int64_t seconds, std::tm& out);

}  // namespace datareport
