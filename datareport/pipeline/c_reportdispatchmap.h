#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "datareport/pipeline/c_connectdata.h"
#include "datareport/pipeline/c_reportdispatch.h"
#include "datareport/threads/c_criticalsection.h"

namespace datareport {

class CReportContext;

// The dispatchers of the report thread, one per host key (the host, followed by the port
// when it is not 80). Items go in between Start and Stop; a failed item comes back
// through Resend for its next pass, until its fifth pass failed or it is more than seven
// days old.
class CReportDispatchMap {
public:
    static constexpr int32_t kMaxPasses = 5;
    static constexpr int64_t kMaxItemAgeSeconds = 604800;
    // Places of a connection queue that new items leave free for items posted again.
    static constexpr size_t kResendReserve = 64;

    explicit CReportDispatchMap(CReportContext* context);
    ~CReportDispatchMap();
    CReportDispatchMap(const CReportDispatchMap&) = delete;
    CReportDispatchMap& operator=(const CReportDispatchMap&) = delete;

    void Start();
    // Posts a new item (its tries set to 1) to the dispatcher of host and port. An empty
    // report id gets a new one, an unset request time the current time. Nothing outside
    // the started time; a full queue drops the item (counted).
    void Send(const std::string& host, uint16_t port, CConnectData item);
    // Posts a failed item for its next pass. False (the caller drops it) after its fifth
    // pass, when it is more than seven days old, or, unless its event is kept (Keep), when
    // the queue is full or while Stop runs; true otherwise, also when not started (then
    // nothing is posted).
    bool Resend(const std::string& host, uint16_t port, const CConnectData& item);
    // Whether the connection of host and port can take another new item while keeping
    // room for the items its failed passes post again. True when nothing is started.
    bool HasRoom(const std::string& host, uint16_t port);
    // The dispatcher of host and port, made and started when there is none yet.
    std::shared_ptr<CReportDispatch> GetDispatch(const std::string& host, uint16_t port);
    uint64_t PendingCount();
    void SetKeepAliveLimit(uint32_t milliseconds);
    // Ends every dispatcher (the connection threads send what they can and end), then
    // offers a statistics line and closes the report files.
    void Stop();

    // Keeps the event of an item that cannot be sent (the stop came, or its queue is
    // full) for the report thread to hand back. False, with nothing kept, when the item
    // carries no event: the caller drops it.
    bool Keep(const CConnectData& item);
    // The events kept so far, taken out.
    std::vector<KeyValueMap> TakeKept();

    size_t DispatcherCount();
    static std::string HostKey(const std::string& host, uint16_t port);

private:
    // Takes every dispatcher out of the map and ends each; meanwhile nothing new is
    // posted.
    void QuitDispatchers();

    bool started_ = false;
    bool stopping_ = false;
    std::map<std::string, std::shared_ptr<CReportDispatch>> dispatchers_;
    CReportContext* context_;
    CCriticalSection lock_;
    std::mutex keptLock_;
    std::vector<std::shared_ptr<const KeyValueMap>> kept_;
};

}  // namespace datareport
