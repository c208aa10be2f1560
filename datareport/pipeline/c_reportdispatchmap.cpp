/*
 * Routes each item to the dispatcher of its host and decides whether a failed one gets another
 * pass. Dispatchers are made on first use and kept by host key until QuitDispatchers takes them
 * all out. lock_ guards the map and the two state flags. Start must come before Send has any
 * effect, and Stop returns the map to the state before Start.
 */
#include "datareport/pipeline/c_reportdispatchmap.h"

#include "datareport/pipeline/c_reportcontext.h"
#include "datareport/pipeline/report_clock.h"
#include "datareport/pipeline/report_texts.h"

namespace datareport {

CReportDispatchMap::CReportDispatchMap(CReportContext* context) : context_(context) {}

CReportDispatchMap::~CReportDispatchMap() { QuitDispatchers(); }

void CReportDispatchMap::QuitDispatchers() {
    std::map<std::string, std::shared_ptr<CReportDispatch>> dispatchers;
    {
        CScopedLock lock(lock_);
        stopping_ = true;
        // The swap empties the shared map in one step, and stopping_ keeps GetDispatch from adding
        // new entries afterwards.
        dispatchers.swap(dispatchers_);
    }
    // No lock is held while the connection threads end: a thread that fails a pass
    // meanwhile asks for its dispatcher (and is told no).
    for (auto& entry : dispatchers) {
        entry.second->QuitConnections();
    }
}

std::string CReportDispatchMap::HostKey(const std::string& host, uint16_t port) {
    // Port 80 is left out of the key, so "host" stands for port 80 and "host8080" for port 8080.
    return port == 80 ? host : host + std::to_string(port);
}

void CReportDispatchMap::Start() {
    CScopedLock lock(lock_);
    started_ = true;
}

void CReportDispatchMap::Send(const std::string& host, uint16_t port, CConnectData item) {
    {
        CScopedLock lock(lock_);
        if (!started_ || stopping_) {
            // An item that comes before Start or during a stop is ignored and not counted.
            return;
        }
    }
    context_->GetCounters().Raise(CReportCounters::kHandedOn);
    if (item.reportId.empty()) {
        item.reportId = MakeReportId();
    }
    if (item.requestTime == CConnectData::kNoRequestTime) {
        item.requestTime = WallClockSeconds();
    }
    item.tries = 1;
    std::shared_ptr<CReportDispatch> dispatch = GetDispatch(host, port);
    // A held item that finds no place is not counted as dropped, because it stays held.
    if ((!dispatch || !dispatch->Post(item)) && !item.held) {
        context_->GetCounters().Raise(CReportCounters::kItemsDropped);
    }
}

void CReportDispatchMap::Settle(const CConnectData& item, bool sent) {
    // An item that is not held always counts. A held one counts only if held_ accepts the
    // settling, so an event already taken back is not counted.
    if (!item.held || held_.Settle(item.held)) {
        context_->GetCounters().Raise(sent ? CReportCounters::kItemsSent : CReportCounters::kItemsDropped);
    }
}

// True tells the connection that it has nothing to drop, which is not always a new pass: a held
// item gives true during a stop or with a full queue. False makes the connection settle the item
// as dropped.
bool CReportDispatchMap::Resend(const std::string& host, uint16_t port, const CConnectData& item) {
    if (item.tries >= kMaxPasses) {
        return false;
    }
    if (item.requestTime != CConnectData::kNoRequestTime &&
        WallClockSeconds() - item.requestTime > kMaxItemAgeSeconds) {
        return false;
    }
    {
        CScopedLock lock(lock_);
        if (stopping_) {
            return item.held != nullptr;
        }
        if (!started_) {
            return true;
        }
    }
    context_->GetCounters().Raise(CReportCounters::kReposted);
    // The copy carries the raised pass number, which also moves the "EC" counter on by four.
    CConnectData next = item;
    ++next.tries;
    std::shared_ptr<CReportDispatch> dispatch = GetDispatch(host, port);
    return (dispatch && dispatch->Post(next)) || item.held != nullptr;
}

bool CReportDispatchMap::HasRoom(const std::string& host, uint16_t port) {
    {
        CScopedLock lock(lock_);
        if (!started_ || stopping_) {
            return true;
        }
    }
    std::shared_ptr<CReportDispatch> dispatch = GetDispatch(host, port);
    // New items must leave kResendReserve places free, so that failed ones can still be posted
    // again. Where no dispatcher can be had, the answer is true.
    return !dispatch || dispatch->PendingCount() + kResendReserve < CConnectQueue::kMaxPendingItems;
}

std::shared_ptr<CReportDispatch> CReportDispatchMap::GetDispatch(const std::string& host, uint16_t port) {
    CScopedLock lock(lock_);
    // Checked again under the lock that covers the insertion, as a stop may have begun since the
    // caller looked.
    if (stopping_) {
        return nullptr;
    }
    const std::string key = HostKey(host, port);
    auto found = dispatchers_.find(key);
    if (found != dispatchers_.end()) {
        return found->second;
    }
    try {
        auto dispatch = std::make_shared<CReportDispatch>(host, port, context_);
        dispatch->Start();
        dispatchers_.emplace(key, dispatch);
        return dispatch;
    } catch (...) {
        // A failure to make the dispatcher is reported as null, which callers treat like a full
        // queue or, in HasRoom, as room.
        return nullptr;
    }
}

uint64_t CReportDispatchMap::PendingCount() {
    CScopedLock lock(lock_);
    uint64_t count = 0;
    for (auto& entry : dispatchers_) {
        count += entry.second->PendingCount();
    }
    return count;
}

void CReportDispatchMap::SetKeepAliveLimit(uint32_t milliseconds) {
    CScopedLock lock(lock_);
    for (auto& entry : dispatchers_) {
        entry.second->SetKeepAliveLimit(milliseconds);
    }
}

void CReportDispatchMap::Stop() {
    QuitDispatchers();
    CScopedLock lock(lock_);
    // Reset only after all threads have ended, so that a failed pass during the stop still finds
    // stopping_ set. A later Start can then use the map again.
    stopping_ = false;
    started_ = false;
}

size_t CReportDispatchMap::DispatcherCount() {
    CScopedLock lock(lock_);
    return dispatchers_.size();
}

}  // namespace datareport
