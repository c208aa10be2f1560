#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "console/c_consolecommand.h"
#include "console/c_cvar.h"
#include "net/c_requestbase.h"

class CHTTPRequest;
class CSMTPRequest;
class CWaitSet;

// Frees a libcurl multi handle.
struct CurlMultiDeleter {
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
using CurlMultiHandle = std::unique_ptr<CURLM, CurlMultiDeleter>;

// The one owner of every HTTP and SMTP request: hands requests out and takes them back,
// keeps released ones for reuse and deletes them once they have aged, and drives every
// transfer through one libcurl multi handle from the main thread's frame.
class CHTTPManager {
public:
    // A released request is deleted once it has waited longer than this in its free list.
    static constexpr uint64_t kFreeRequestAge = 30000;

    // Milliseconds of the frame clock: every reading within one frame is the same.
    using TimeSource = std::function<uint64_t()>;
    // Makes a request object of one kind around a fresh easy handle.
    using RequestFactory =
        std::function<std::unique_ptr<CRequestBase>(CHTTPManager& manager, CurlEasyHandle easyHandle,
                                                    int32_t slotIndex, uint32_t flags)>;

    // Starts libcurl, makes the multi handle with the three connection cvars as they
    // stand now, and fixes the user agent "Q5 Games/<product>/<version>".
    CHTTPManager(const std::string& productName, const std::string& version);
    // The program's manager is never destroyed; a manager that is (tests) frees its
    // requests and easy handles.
    ~CHTTPManager();
    CHTTPManager(const CHTTPManager&) = delete;
    CHTTPManager& operator=(const CHTTPManager&) = delete;

    // Builds the program's manager in static storage, once; later calls return it.
    static CHTTPManager& CreateInstance(const std::string& productName, const std::string& version);
    // The program's manager, or null before CreateInstance.
    static CHTTPManager* GetInstance();

    // The frame clock that start and release stamps and the ageing read; without one the
    // monotonic clock is read.
    void SetTimeSource(TimeSource source) { timeSource_ = std::move(source); }
    uint64_t GetFrameTime() const;

    // An HTTP request with the given flags (0 for native callers, kFlagLua for scripts);
    // null when libcurl gives no easy handle.
    CHTTPRequest* SpawnRequest(uint32_t flags);
    // An SMTP request for a script (flags always kFlagLua); null without an easy handle.
    CSMTPRequest* SpawnSMTPRequest();
    // A request of any kind: the front of that kind's free list, or a new one made by the
    // factory in the next free slot. Null for an unknown kind or without an easy handle.
    CRequestBase* SpawnRequestOfKind(int32_t kind, uint32_t flags, const RequestFactory& factory);

    // Adds the request's easy handle to the multi handle; a refusal is reported to the
    // request (OnStartFailed), never retried here.
    void StartRequest(CRequestBase* request);
    // Hands a request back: its transfer stops, it is reset and waits in the free list
    // of its kind. Null, and a request that is not handed out (released before), are
    // ignored, so a request never enters a free list twice.
    void ReleaseRequest(CRequestBase* request);
    // The frame releases the request once it has finished, after its callback ran.
    void AddManagedWait(CRequestBase* request);

    // The per-frame pump: transfers, completions, ageing of released requests, managed
    // waits. The core calls it once per frame; blocking waits call it in their loop.
    void Frame();

    // Blocks until one of set's descriptors or a socket of a running transfer is ready,
    // or set's limit passes; libcurl shortens the wait to its own next timeout (a connect
    // or speed check due). True when a descriptor or socket ended it.
    bool Wait(const CWaitSet& set);

    // Handed-out HTTP requests that were started and not released.
    int32_t GetNumRequests() const;
    const std::string& GetUserAgent() const { return userAgent_; }
    // The core's shutdown: ends the multi handle and libcurl. Requests stay allocated.
    void Shutdown();

    // Drives the transfers once, as a frame does (no completion is read): a request sent
    // before the first frame starts its connection at once instead of after what the
    // program does before its frames begin.
    void PerformTransfers();

    // Read by tests and listings.
    bool IsHandedOut(const CRequestBase* request) const;
    size_t GetFreeCount(int32_t kind) const;
    size_t GetHandedOutCount() const { return handedOut_.size(); }
    size_t GetSlotCount() const { return slots_.size(); }
    size_t GetManagedWaitCount() const { return managedWaits_.size(); }

private:
    // One entry of a pass over the managed waits: enough to notice a request that was
    // released, handed out again or deleted while a callback ran.
    struct SManagedEntry {
        int32_t slotIndex;
        uint64_t lease;
    };

    void ReadCompletions();
    void AgeFreeLists(uint64_t now);
    void RunManagedWaits();
    CRequestBase* FindLeased(const SManagedEntry& entry) const;
    void DeleteRequest(CRequestBase* request);

    CurlMultiHandle multi_;
    bool globalStarted_ = false;
    std::map<CURL*, CRequestBase*> handedOut_;
    std::vector<std::unique_ptr<CRequestBase>> slots_;
    std::deque<CRequestBase*> freeLists_[CRequestBase::kNumKinds];
    std::vector<int32_t> freeSlots_;
    std::string userAgent_;
    std::deque<CRequestBase*> managedWaits_;
    TimeSource timeSource_;
    uint64_t nextLease_ = 1;
};

// Connection settings of the multi handle, read once when the manager is made.
extern CCvarBool http_CURLMOPT_PIPELINING;
extern CCvarUInt http_CURLMOPT_MAX_TOTAL_CONNECTIONS;
extern CCvarUInt http_CURLMOPT_MAX_HOST_CONNECTIONS;
// Hands back the number of started, unreleased HTTP requests.
extern CConsoleCommand NumHTTPRequests;

// Adds the manager's cvars and its command to the current console.
void RegisterHTTPManagerConsoleElements();
// Adds every console element of the HTTP layer: the manager's and the requests'.
void RegisterHTTPConsoleElements();
// Installs HTTP.SpawnRequest, HTTP.ReleaseRequest and the class HTTPRequest with the
// current Lua manager.
void RegisterHTTPLuaFunctions();
