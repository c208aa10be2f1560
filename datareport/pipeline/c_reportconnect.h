#pragma once

#include <cstdint>
#include <string>

#include "datareport/pipeline/c_addresslist.h"
#include "datareport/pipeline/c_connectdata.h"
#include "datareport/pipeline/c_connectqueue.h"
#include "datareport/threads/c_runnable.h"
#include "datareport/transport/c_httpclient.h"
#include "datareport/transport/c_httpsclient.h"

namespace datareport {

class CReportContext;

// One connection to a host of the analytics service. As a connection thread it works off
// its dispatcher's queue: each item gets a pass of up to four requests (two to the host,
// two to fallback addresses of the strategy), and a failed pass posts the item again
// for a later one. In its synchronous form it sends single requests for the strategy and
// the upload job, silently: no counters, no failure lines.
class CReportConnect : public CRunnable {
public:
    // The limit of every connect, send and receive wait of one request.
    static constexpr uint32_t kRequestTimeoutMs = 2000;
    // A connection thread whose host refuses everything (every waiting item failed since
    // the host last took one) waits before its next item: from the first wait, doubling up
    // to the last, until a pass succeeds again. A quick quit or a new item ends a wait.
    static constexpr uint32_t kFirstBackoffMs = 100;
    static constexpr uint32_t kLastBackoffMs = 30000;
    // Items a quick quit still sends, one request each.
    static constexpr int kQuickQuitBudget = 20;

    // A connection thread serving a dispatcher's queue.
    CReportConnect(const std::string& host, uint16_t port, CConnectQueue* servedQueue, CReportContext* context,
                   CAddressList* getFallback, CAddressList* postFallback);
    // A connection for synchronous requests.
    CReportConnect(const std::string& host, uint16_t port, CReportContext* context, CAddressList* getFallback,
                   CAddressList* postFallback);
    ~CReportConnect() override;
    CReportConnect(const CReportConnect&) = delete;
    CReportConnect& operator=(const CReportConnect&) = delete;

    // The connection thread.
    void Run() override;

    // Single synchronous requests. The reply receives the body of a successful request.
    bool Get(const std::string& path, int32_t postFlag, const std::string& content, std::string& reply);
    bool GetWithId(const std::string& path, int32_t postFlag, const std::string& content, const std::string& reportId,
                   const std::string& act, int64_t requestTime, bool once);
    // Over TLS; its fallback attempts use TLS as well, never clear text.
    bool GetSecure(const std::string& path, int32_t postFlag, const std::string& content, std::string& reply);

    void SetKeepAliveLimit(uint32_t milliseconds);

    // The request text of one attempt at an item (path, attempt counter "EC", report id,
    // SDK version and, for GET, the content). sdkVersion empty: none added.
    static std::string BuildRequestText(const CConnectData& item, int attempt, const std::string& sdkVersion);

private:
    // One pass over an item: attempts 1 and 2 to the client's host, 3 and 4 to fallback
    // addresses (only attempt 1 when once).
    bool Send(CHttpClientBase& client, const CConnectData& item, bool silent, std::string& reply, bool once,
              bool secure);
    bool SendOnce(CHttpClientBase& client, const CConnectData& item, int attempt, bool fallback, bool silent,
                  std::string& reply, bool once);
    bool SendToFallback(const CConnectData& item, int attempt, bool silent, std::string& reply, bool once, bool secure);

    // A synchronous request: order key 0, no report id or act, tries 0, no time, no flags.
    static CConnectData SynchronousItem(const std::string& path, int32_t postFlag, const std::string& content);
    // Sets a client up for a host of this connection.
    void Prepare(CHttpClientBase& client, const std::string& host);
    void Raise(int counter);
    void QuickQuit();
    void HandleFailedPass(const CConnectData& item);
    // Counts an item sent or dropped, unless the stop took its event back first.
    void Settle(const CConnectData& item, bool sent);

    std::string host_;
    uint16_t port_;
    CConnectQueue ownQueue_;
    CConnectQueue* servedQueue_;
    CHttpClient mainClient_;
    CHttpClient fallbackClient_;
    CHttpClient directClient_;
    CHttpsClient secureClient_;
    CHttpsClient secureFallbackClient_;
    CAddressList* getFallback_;
    CAddressList* postFallback_;
    CReportContext* context_;
    uint32_t backoffMs_ = 0;
};

}  // namespace datareport
