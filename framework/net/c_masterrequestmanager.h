#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <vector>

#include "console/c_consolecommand.h"
#include "console/c_cvar.h"

class CConsole;
class CHTTPManager;
class CMasterRequest;

// The one pool of requests to the online services: hands requests out and takes them back
// for reuse, holds native submits in a send queue while too many are live (or while a
// queue is simulated), runs the script callbacks of managed waits and keeps the running
// average of how long a request lives.
class CMasterRequestManager {
public:
    // A caller's wait list: the requests it submitted and polls every frame.
    using RequestList = std::list<CMasterRequest*>;
    // Milliseconds of the pool's clock; every reading within one frame is the same.
    using TimeSource = std::function<uint64_t()>;

    // http: the HTTP manager that requests take their HTTP requests from; null means the
    // program's manager (CHTTPManager::GetInstance) at the time of each send.
    explicit CMasterRequestManager(CHTTPManager* http = nullptr);
    // The program's pool is never destroyed; one that is (tests) frees its requests.
    ~CMasterRequestManager();
    CMasterRequestManager(const CMasterRequestManager&) = delete;
    CMasterRequestManager& operator=(const CMasterRequestManager&) = delete;

    // Builds the program's pool in static storage, once; later calls return it.
    static CMasterRequestManager& CreateInstance();
    // The program's pool, or null before CreateInstance.
    static CMasterRequestManager* GetInstance();

    // The pool's clock, shared by every pool. When it is empty at a reading it is set to
    // the HTTP manager's frame clock; the core sets it to its own frame time.
    static TimeSource& GetTimeSource();
    static uint64_t GetTime();

    void SetHTTPManager(CHTTPManager* http) { http_ = http; }
    // The HTTP manager requests use now; null when there is none.
    CHTTPManager* GetHTTPManager() const;

    // A request ready to be filled (flags: CMasterRequest::kFlagLua for scripts, 0 for
    // native callers); the most recently released one first. Null when none can be made.
    CMasterRequest* SpawnRequest(uint32_t flags);
    // Sends the request (HTTPS when secure) or puts it into the send queue, and appends it
    // to the caller's wait list.
    void SubmitRequest(CMasterRequest* request, RequestList& waitList, bool secure);
    // Finishes what has finished in the list: completion callbacks, then release.
    void PollRequests(RequestList& waitList);
    // Releases and removes every request of the list that carries the tag.
    void CancelRequests(RequestList& waitList, const void* tag);
    // Hands a request back. Null, and a request already back in the pool, are ignored, so
    // a request never enters the free list twice; a queued request leaves the queue.
    void ReleaseRequest(CMasterRequest* request);
    // Releases every request of the list (no callbacks run) and empties it. The core's
    // shutdown calls it with GetManagedWaitList().
    void ReleaseAll(RequestList& requests);
    // Marks the request as managed and appends it to the managed-wait list (once).
    void AddToManagedWait(CMasterRequest* request);
    // The per-frame step: managed waits, the send queue, the queue refresh.
    void Frame();

    // Requests that hold an HTTP request (sent at least once since their last reset).
    int32_t GetNumRequests() const;

    RequestList& GetManagedWaitList() { return managedWait_; }
    const std::deque<CMasterRequest*>& GetSendQueue() const { return sendQueue_; }
    uint32_t GetLiveCount() const { return liveCount_; }
    float GetAverageRequestTime() const { return averageRequestTime_; }
    size_t GetSlotCount() const { return slots_.size(); }
    size_t GetFreeCount() const { return freeList_.size(); }
    bool IsHandedOut(const CMasterRequest* request) const;

private:
    // One request of a walk, with the hand-out it was seen in.
    struct SEntry {
        CMasterRequest* request;
        uint64_t lease;
    };

    bool IsSameLease(const SEntry& entry) const;
    std::vector<SEntry> Snapshot(const RequestList& list) const;
    // The simulated queue offset at the pool time now: never negative.
    int32_t SimulatedOffset(uint64_t now) const;
    void RunManagedWaits();
    void SendQueued();
    void RefreshQueue(bool sentFromQueue);

    CHTTPManager* http_;
    std::vector<std::unique_ptr<CMasterRequest>> slots_;
    std::vector<CMasterRequest*> freeList_;
    RequestList managedWait_;
    uint32_t liveCount_ = 0;
    std::deque<CMasterRequest*> sendQueue_;
    float averageRequestTime_ = 0.0f;
    uint64_t lastQueueRefresh_ = 0;
    uint64_t nextLease_ = 1;
};

extern CCvarUInt http_simultaneousRequestLimit;
extern CCvarUInt http_queueUpdateTimer;
extern CCvarUInt http_simulatedQueuePos;
extern CCvarUInt http_simulatedQueueAmplitude;
extern CCvarUInt http_simulatedAdditionalRequestTime;
extern CCvarFloat http_simulatedQueueFrequency;
// Hands back the number of master requests that hold an HTTP request.
extern CConsoleCommand NumMasterRequests;

// Adds the pool's cvars and NumMasterRequests to the current console.
void RegisterMasterRequestCvars();
// Adds every console element of the pool and its requests (the cvars above, the command
// and masterrequest_replyFormat) to the given console.
void RegisterMasterRequestConsoleElements(CConsole& console);
// Installs Master.SpawnRequest, Master.ReleaseRequest and the class MasterRequest with the
// current Lua manager.
void RegisterMasterLuaFunctions();
