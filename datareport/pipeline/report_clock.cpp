/*
 * Gives the time from a replaceable function or, when none is set, from the system clock. Seconds
 * are derived from the milliseconds, so both follow a replacement, and the function pointer is
 * atomic because it may be swapped while other threads read the time.
 */
#include "datareport/pipeline/report_clock.h"

#include <atomic>
#include <chrono>

namespace datareport {

namespace {

std::atomic<WallClockFunction> gWallClock{nullptr};

}  // namespace

int64_t WallClockMilliseconds() {
    // Loaded once, so that a reset to null between the test and the call does no harm.
    const WallClockFunction function = gWallClock.load();
    if (function != nullptr) {
        return function();
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int64_t WallClockSeconds() {
    // For example, -1 ms gives -((1 + 999) / 1000) = -1, where plain division would give 0; -1000
    // ms gives -(1999 / 1000) = -1 as well.
    const int64_t milliseconds = WallClockMilliseconds();
    // Floor, so that instants before 1970 still fall into their own second.
    return milliseconds >= 0 ? milliseconds / 1000 : -((-milliseconds + 999) / 1000);
}

void SetWallClockFunction(WallClockFunction function) { gWallClock.store(function); }

bool ToLocalTime(int64_t seconds, std::tm& out) {
    const std::time_t time = static_cast<std::time_t>(seconds);
    return ::localtime_r(&time, &out) != nullptr;
}

}  // namespace datareport
