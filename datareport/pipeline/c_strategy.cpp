/*
 * Fetches the strategy reply on a separate thread and carries it from Run through TakeReply to
 * Apply, which puts its values in force. Until a reply reads well, the addresses and limit set at
 * construction stay in use. The lock guards the keep-alive limit and the upload flag, which the
 * getters read under it.
 */
#include "datareport/pipeline/c_strategy.h"

#include "datareport/pipeline/c_reportconnect.h"
#include "datareport/pipeline/c_reportcontext.h"
#include "datareport/pipeline/c_reportdispatchmap.h"

namespace datareport {

CStrategy::CStrategy(CReportContext* context, const SServiceEndpoints& endpoints)
    : endpoints_(endpoints),
      getFallback_(endpoints.getFallback),
      postFallback_(endpoints.postFallback),
      context_(context) {}

// The thread runs on this object, so it has to end before the members go.
CStrategy::~CStrategy() { Join(); }

uint32_t CStrategy::KeepAliveLimit() {
    CScopedLock lock(lock_);
    return keepAliveLimit_;
}

void CStrategy::SetUploadStarted() {
    CScopedLock lock(lock_);
    uploadStarted_ = true;
}

bool CStrategy::IsUploadStarted() {
    CScopedLock lock(lock_);
    return uploadStarted_;
}

void CStrategy::Start(std::atomic<bool>* stopOldSdk) {
    try {
        if (thread_.IsRunning()) {
            return;
        }
        // Stored before the thread starts, because Apply reads it on that thread.
        stopOldSdk_.store(stopOldSdk);
        thread_.Start(*this);
    } catch (...) {
        // No fetch this run: the built-in strategy stays.
    }
}

void CStrategy::Join() { thread_.Join(); }

void CStrategy::Run() {
    try {
        CReportConnect connection(endpoints_.strategy.host, endpoints_.strategy.port, context_, &strategyFallback_,
                                  &strategyFallback_);
        std::string body;
        if (connection.Get(kStrategyPath, 0, std::string(), body)) {
            TakeReply(body);
        }
    } catch (...) {
        // A failed fetch changes nothing.
    }
}

bool CStrategy::TakeReply(const std::string& body) {
    if (body.empty() || body == lastReply_) {
        return false;
    }
    // Remembered before it is read, so that a reply that does not read is not read again
    // until the service sends another.
    lastReply_ = body;
    SStrategyReply reply;
    // Read in full before Apply, so a reply that fails to read leaves the current values
    // untouched.
    if (!ReadStrategyReply(lastReply_, reply)) {
        return false;
    }
    Apply(reply);
    return true;
}

void CStrategy::Apply(const SStrategyReply& reply) {
    CScopedLock lock(lock_);
    getFallback_.Replace(reply.getFallback);
    postFallback_.Replace(reply.postFallback);
    const uint32_t limit = KeepAliveMilliseconds(reply.keepAliveSeconds);
    // The dispatchers hear of a limit only when it changes: a first reply that works out at 60000
    // equals the default and is not passed on.
    if (limit != keepAliveLimit_) {
        keepAliveLimit_ = limit;
        CReportDispatchMap* dispatchMap = context_ != nullptr ? context_->GetDispatchMap() : nullptr;
        if (dispatchMap != nullptr) {
            dispatchMap->SetKeepAliveLimit(limit);
        }
    }
    std::atomic<bool>* stopOldSdk = stopOldSdk_.load();
    // A reply without the switch leaves the flag as it was; otherwise 0 clears it and any other
    // digit sets it.
    if (reply.hasSwitch && stopOldSdk != nullptr) {
        stopOldSdk->store(reply.switchDigit != 0, std::memory_order_release);
    }
}

}  // namespace datareport
