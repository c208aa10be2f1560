#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "datareport/pipeline/c_connectqueue.h"
#include "datareport/pipeline/c_reportconnect.h"
#include "datareport/threads/c_thread.h"

namespace datareport {

class CReportContext;

// The items of one host key and the connection thread that sends them, one after the
// other. The thread starts with the dispatcher and ends at QuitConnections.
class CReportDispatch {
public:
    CReportDispatch(const std::string& host, uint16_t port, CReportContext* context);
    ~CReportDispatch();
    CReportDispatch(const CReportDispatch&) = delete;
    CReportDispatch& operator=(const CReportDispatch&) = delete;

    // Starts connection threads up to the limit (one).
    void Start();
    // False when the queue is full and the item was not queued.
    bool Post(const CConnectData& item);
    size_t PendingCount();
    // Tells every connection to send what it can at once and end, waits for each, and
    // clears the queue.
    void QuitConnections();
    void SetKeepAliveLimit(uint32_t milliseconds);

    const std::string& Host() const { return host_; }
    uint16_t Port() const { return port_; }

private:
    std::string host_;
    uint16_t port_;
    CConnectQueue queue_;
    std::map<std::shared_ptr<CThread>, std::shared_ptr<CReportConnect>> connections_;
    int32_t activeCount_ = 0;
    int32_t connectionLimit_ = 1;
    CReportContext* context_;
};

}  // namespace datareport
