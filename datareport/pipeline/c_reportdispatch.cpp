/*
 * Runs the connection threads that empty one host's queue. Post only adds to the queue, which the
 * connections made in Start share by pointer. QuitConnections must therefore join the threads
 * before the connections and the queue go away, and the destructor calls it for that reason.
 */
#include "datareport/pipeline/c_reportdispatch.h"

#include <new>

#include "datareport/pipeline/c_reportcontext.h"
#include "datareport/pipeline/c_strategy.h"

namespace datareport {

CReportDispatch::CReportDispatch(const std::string& host, uint16_t port, CReportContext* context)
    : host_(host), port_(port), context_(context) {}

CReportDispatch::~CReportDispatch() { QuitConnections(); }

void CReportDispatch::Start() {
    while (activeCount_ < connectionLimit_) {
        ++activeCount_;
        bool restarted = false;
        // A known thread that has ended is started again with its own connection before a new pair
        // is made.
        for (auto& [thread, connection] : connections_) {
            if (!thread->IsRunning()) {
                thread->Start(connection);
                restarted = true;
                break;
            }
        }
        if (restarted) {
            continue;
        }
        try {
            CStrategy& strategy = context_->GetStrategy();
            auto connection = std::make_shared<CReportConnect>(host_, port_, &queue_, context_,
                                                               &strategy.GetFallbackList(), &strategy.PostFallbackList());
            auto thread = std::make_shared<CThread>();
            thread->Start(connection);
            // No handle means the thread did not start, so its place is given back and the pair is
            // discarded.
            if (!thread->HasHandle()) {
                --activeCount_;
                return;
            }
            connections_.emplace(std::move(thread), std::move(connection));
        } catch (...) {
            --activeCount_;
            return;
        }
    }
}

bool CReportDispatch::Post(const CConnectData& item) { return queue_.Push(item); }

size_t CReportDispatch::PendingCount() { return queue_.Count(); }

void CReportDispatch::QuitConnections() {
    // Each connection thread ends on one notification, so one is queued for each active thread.
    for (int i = 0; i < activeCount_; ++i) {
        queue_.QuickQuit();
    }
    for (auto& entry : connections_) {
        entry.first->Join();
    }
    connections_.clear();
    activeCount_ = 0;
    // Cleared only after the joins, when no connection takes items any more.
    queue_.Clear();
}

void CReportDispatch::SetKeepAliveLimit(uint32_t milliseconds) {
    for (auto& entry : connections_) {
        entry.second->SetKeepAliveLimit(milliseconds);
    }
}

}  // namespace datareport
