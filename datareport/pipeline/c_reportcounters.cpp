/*
 * Keeps the event counts under one lock and hands them out as a copy, clearing them when the local
 * date has changed since the last Read.
 */
#include "datareport/pipeline/c_reportcounters.h"

#include <ctime>

#include "datareport/pipeline/report_clock.h"

namespace datareport {

namespace {

bool SameLocalDay(int64_t first, int64_t second) {
    std::tm a{};
    std::tm b{};
    if (!ToLocalTime(first, a) || !ToLocalTime(second, b)) {
        // If a time cannot be converted, the day counts as unchanged, so the totals are kept
        // rather than cleared.
        return true;
    }
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday;
}

}  // namespace

CReportCounters::CReportCounters() : lastRead_(WallClockSeconds()) {}

void CReportCounters::Raise(ECounter counter) { Add(counter, 1); }

void CReportCounters::Add(ECounter counter, uint64_t amount) {
    // Guards the array index, since callers may cast a plain int to the enum.
    if (counter < 0 || counter >= kCounterCount) {
        return;
    }
    CScopedLock lock(lock_);
    counts_[static_cast<size_t>(counter)] += amount;
}

CReportCounters::Counts CReportCounters::Read() {
    const int64_t now = WallClockSeconds();
    CScopedLock lock(lock_);
    const Counts copy = counts_;
    if (!SameLocalDay(now, lastRead_)) {
        counts_.fill(0);
    }
    lastRead_ = now;
    return copy;
}

}  // namespace datareport
