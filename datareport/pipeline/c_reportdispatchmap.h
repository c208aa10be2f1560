#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "datareport/pipeline/c_connectdata.h"
#include "datareport/pipeline/c_heldevents.h"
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
    // the started time; a full queue drops the item (counted) unless its event is held.
    void Send(const std::string& host, uint16_t port, CConnectData item);
    // Posts a failed item for its next pass. False (the caller drops it) after its fifth
    // pass or when it is more than seven days old; also, for an item whose event is not
    // held, when the queue is full or while Stop runs. An item whose event is held and
    // that cannot be posted stays held (the stop takes it back). True otherwise, also when
    // not started (then nothing is posted).
    bool Resend(const std::string& host, uint16_t port, const CConnectData& item);
    // Whether the connection of host and port can take another new item while keeping
    // room for the items its failed passes post again. True when nothing is started.
    bool HasRoom(const std::string& host, uint16_t port);
    // The dispatcher of host and port, made and started when there is none yet.
    std::shared_ptr<CReportDispatch> GetDispatch(const std::string& host, uint16_t port);
    uint64_t PendingCount();
    void SetKeepAliveLimit(uint32_t milliseconds);
    // Ends every dispatcher: the connection threads send what they can and end. Events
    // still held stay so for the report thread's owner, which also writes the last
    // statistics line once it has kept or counted them.
    void Stop();

    // The events of the report thread's items until each is settled.
    CHeldEvents& HeldEvents() { return held_; }
    // Settles an item that is sent (counted as sent) or dropped (counted as dropped), unless
    // the stop took its event back first; then nothing is counted.
    void Settle(const CConnectData& item, bool sent);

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
    CHeldEvents held_;
};

}  // namespace datareport
