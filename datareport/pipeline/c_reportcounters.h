#pragma once

#include <array>
#include <cstdint>

#include "datareport/threads/c_criticalsection.h"

namespace datareport {

// What happens to reports, counted for the statistics lines. The counters add up through
// a calendar day: the first Read of a new local day still gives the totals up to then
// and clears them behind it.
class CReportCounters {
public:
    // The counters, in the order of the statistics line.
    enum ECounter {
        kHandedOn,          // items given to a dispatcher
        kReposted,          // failed items posted for another pass
        kItemsSent,         // passes that succeeded
        kPassesFailed,
        kFirstRequests,     // attempt 1 of a first pass
        kRepeatedRequests,  // every other attempt
        kRequestsSucceeded,
        kRequestsFailed,
        kItemsDropped,
        kCounterCount
    };
    using Counts = std::array<uint64_t, kCounterCount>;

    CReportCounters();
    CReportCounters(const CReportCounters&) = delete;
    CReportCounters& operator=(const CReportCounters&) = delete;

    void Raise(ECounter counter);
    void Add(ECounter counter, uint64_t amount);
    // The counters as they stand; on the first read of a new local day they are cleared
    // after being copied.
    Counts Read();

private:
    CCriticalSection lock_;
    Counts counts_{};
    int64_t lastRead_;
};

}  // namespace datareport
