#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "datareport/pipeline/c_addresslist.h"
#include "datareport/pipeline/service_settings.h"
#include "datareport/pipeline/strategy_reply.h"
#include "datareport/threads/c_criticalsection.h"
#include "datareport/threads/c_runnable.h"
#include "datareport/threads/c_thread.h"

namespace datareport {

class CReportContext;

// Where the library sends things: the hosts of the analytics service, the fallback
// addresses of the report host, the keep-alive limit of the connections and the
// stop-old-SDK switch. Once per run of the report thread it fetches the service's
// strategy reply on a thread of its own and takes the addresses, the limit and the
// switch from it.
class CStrategy : public CRunnable {
public:
    static constexpr const char* kStrategyPath = "/zhsdkinfo.php?ver=1";
    static constexpr uint32_t kDefaultKeepAliveMs = 60000;

    CStrategy(CReportContext* context, const SServiceEndpoints& endpoints);
    ~CStrategy() override;
    CStrategy(const CStrategy&) = delete;
    CStrategy& operator=(const CStrategy&) = delete;

    const SServiceEndpoint& ReportHost() const { return endpoints_.report; }
    const SServiceEndpoint& StrategyHost() const { return endpoints_.strategy; }
    const SServiceEndpoint& DeviceConfigHost() const { return endpoints_.deviceConfig; }
    CAddressList& GetFallbackList() { return getFallback_; }
    CAddressList& PostFallbackList() { return postFallback_; }
    CAddressList& StrategyFallbackList() { return strategyFallback_; }
    CAddressList& DeviceConfigFallbackList() { return deviceConfigFallback_; }

    uint32_t KeepAliveLimit();
    // Set by the upload job when its pass begins; until then the report context makes no
    // lines.
    void SetUploadStarted();
    bool IsUploadStarted();

    // Starts the fetch unless it still runs; the reply's switch digit goes to stopOldSdk.
    void Start(std::atomic<bool>* stopOldSdk);
    // Waits for the fetch to end.
    void Join();
    // The fetch (on the strategy thread).
    void Run() override;

    // Takes a reply body: a new one is remembered and read, and what it says applied.
    // False when it was empty, the same as the last one, or did not read.
    bool TakeReply(const std::string& body);

private:
    void Apply(const SStrategyReply& reply);

    SServiceEndpoints endpoints_;
    CAddressList getFallback_;
    CAddressList postFallback_;
    CAddressList strategyFallback_;
    CAddressList deviceConfigFallback_;
    std::string lastReply_;
    CThread thread_;
    CReportContext* context_;
    uint32_t keepAliveLimit_ = kDefaultKeepAliveMs;
    bool uploadStarted_ = false;
    CCriticalSection lock_;
    std::atomic<std::atomic<bool>*> stopOldSdk_{nullptr};
};

}  // namespace datareport
