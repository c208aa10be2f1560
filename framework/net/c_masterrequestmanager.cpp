/*
 * Pools service requests so that finished ones are reused, and holds back submits beyond a limit
 * in a send queue. A request is spawned, submitted into its owner's wait list, finished by that
 * owner's polling, and then released to the free list. Managed waits are the exception: Frame
 * polls them itself and runs their script callbacks, then sends from the queue while the live
 * count allows. That count covers requests handed out and not queued, so spawn, submit, queue send
 * and release must keep it balanced. Since callbacks may release or submit requests in the middle
 * of a walk, the walks compare lease numbers before touching a request again.
 */
#include "net/c_masterrequestmanager.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <utility>

#include "console/c_console.h"
#include "console/c_consolecontext.h"
#include "foundation/text/c_logline.h"
#include "foundation/text/number_format.h"
#include "lua/c_luamanager.h"
#include "lua/lua_binding.h"
#include "net/c_httpmanager.h"
#include "net/c_httprequest.h"
#include "net/c_masterrequest.h"

// Compared with the live count, which includes requests spawned but not yet submitted, so an idle
// spawned request also uses up room.
CCvarUInt http_simultaneousRequestLimit("http_simultaneousRequestLimit", 200);
CCvarUInt http_queueUpdateTimer("http_queueUpdateTimer", 4000);
// Any value above 0 sends each accepted submit through the queue, even below the limit; the queue
// still drains in Frame as the live count permits.
CCvarUInt http_simulatedQueuePos("http_simulatedQueuePos", 0);
CCvarUInt http_simulatedQueueAmplitude("http_simulatedQueueAmplitude", 0);
CCvarUInt http_simulatedAdditionalRequestTime("http_simulatedAdditionalRequestTime", 0);
// Multiplies the time in milliseconds inside a cosine, so it acts as radians per millisecond.
CCvarFloat http_simulatedQueueFrequency("http_simulatedQueueFrequency", 60.0f);

namespace {

// Reports 0 while no pool exists, so the command also works before CreateInstance.
void NumMasterRequestsHandler(CConsoleContext& context) {
    const CMasterRequestManager* pool = CMasterRequestManager::GetInstance();
    context.AddResult(IntToString(pool != nullptr ? pool->GetNumRequests() : 0));
}

int32_t MasterRequestManagerSpawnRequestBody(lua_State* L) {
    CMasterRequestManager* pool = CMasterRequestManager::GetInstance();
    CMasterRequest* request = pool != nullptr ? pool->SpawnRequest(CMasterRequest::kFlagLua) : nullptr;
    LuaPushObject(L, request, CMasterRequest::kClassName);
    return 1;
}

// Releases through the request's own pool rather than the global instance, because ReleaseRequest
// refuses a request that belongs to another pool.
int32_t ReleaseRequestBody(lua_State* L) {
    if (auto* request = LuaCheckObject<CMasterRequest>(L, CMasterRequest::kClassName)) {
        request->GetPool().ReleaseRequest(request);
    }
    return 0;
}

const CLuaFunctionDescriptor kMasterRequestManagerSpawnRequest("Master", "SpawnRequest", "MasterRequest", "",
                                           &LuaNative<&MasterRequestManagerSpawnRequestBody>);
const CLuaFunctionDescriptor kMasterRequestManagerReleaseRequest("Master", "ReleaseRequest", "void", "MasterRequest request",
                                             &LuaNative<&ReleaseRequestBody>);

// The program's pool lives here from CreateInstance to the end of the process.
alignas(CMasterRequestManager) unsigned char g_masterRequestManagerStorage[sizeof(CMasterRequestManager)];
// Null until CreateInstance runs. Nothing here calls the destructor of the object in the static
// storage, so pointers to the pool stay valid until the process ends.
CMasterRequestManager* g_masterRequestManagerInstance = nullptr;

// One clock for all pools, as it is not a member; an empty function means the default is installed
// at the next use.
CMasterRequestManager::TimeSource g_timeSource;

// Runs a copy of the callback: the callback may release its own request, whose reset
// would otherwise destroy the function object while it runs.
template <class Callback, class... Args>
void RunCopy(const Callback& callback, Args... args) {
    if (callback) {
        Callback copy = callback;
        copy(args...);
    }
}

// Removes the first match only and does nothing when the request is absent.
void EraseOne(CMasterRequestManager::RequestList& list, CMasterRequest* request) {
    if (const auto it = std::find(list.begin(), list.end(), request); it != list.end()) {
        list.erase(it);
    }
}

// Queue positions are computed in 64 bits and narrowed here, so a huge simulated position
// saturates instead of wrapping to a negative number.
int32_t ClampToInt32(int64_t value) {
    return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

}  // namespace

CConsoleCommand NumMasterRequests("NumMasterRequests", NumMasterRequestsHandler, 0);

void RegisterMasterRequestCvars() {
    http_simultaneousRequestLimit.Register();
    http_queueUpdateTimer.Register();
    http_simulatedQueuePos.Register();
    http_simulatedQueueAmplitude.Register();
    http_simulatedAdditionalRequestTime.Register();
    http_simulatedQueueFrequency.Register();
    NumMasterRequests.Register();
}

// Unlike RegisterMasterRequestCvars, this takes an explicit console and also adds the reply format
// variable.
void RegisterMasterRequestConsoleElements(CConsole& console) {
    console.AddElement(&http_simultaneousRequestLimit);
    console.AddElement(&http_queueUpdateTimer);
    console.AddElement(&http_simulatedQueuePos);
    console.AddElement(&http_simulatedQueueAmplitude);
    console.AddElement(&http_simulatedAdditionalRequestTime);
    console.AddElement(&http_simulatedQueueFrequency);
    console.AddElement(&NumMasterRequests);
    console.AddElement(&masterrequest_replyFormat);
}

void RegisterMasterLuaFunctions() {
    CLuaManager* lua = CLuaManager::GetInstance();
    if (lua == nullptr) {
        return;
    }
    lua->RegisterFunction(&kMasterRequestManagerSpawnRequest);
    lua->RegisterFunction(&kMasterRequestManagerReleaseRequest);
    RegisterMasterRequestLuaClass();
}

CMasterRequestManager::CMasterRequestManager(CHTTPManager* http) : http_(http) {}

CMasterRequestManager::~CMasterRequestManager() = default;

CMasterRequestManager& CMasterRequestManager::CreateInstance() {
    if (g_masterRequestManagerInstance == nullptr) {
        g_masterRequestManagerInstance = new (g_masterRequestManagerStorage) CMasterRequestManager();
    }
    return *g_masterRequestManagerInstance;
}

CMasterRequestManager* CMasterRequestManager::GetInstance() {
    return g_masterRequestManagerInstance;
}

// Returned by reference so that a caller can install another clock; assigning an empty function
// brings the default back. The default looks up the HTTP manager on each call, using its frame
// time when there is one and the system tick count otherwise.
CMasterRequestManager::TimeSource& CMasterRequestManager::GetTimeSource() {
    if (!g_timeSource) {
        g_timeSource = [] {
            const CHTTPManager* http = CHTTPManager::GetInstance();
            return http != nullptr ? http->GetFrameTime() : GetTickCountMs();
        };
    }
    return g_timeSource;
}

uint64_t CMasterRequestManager::GetTime() {
    return GetTimeSource()();
}

// The global manager is looked up at each call, so a pool without its own can be built before that
// manager exists.
CHTTPManager* CMasterRequestManager::GetHTTPManager() const {
    return http_ != nullptr ? http_ : CHTTPManager::GetInstance();
}

// Reading a released request is valid because slots_ keeps owning the objects; release only moves
// the pointer to the free list. The pool comparison turns away requests of another pool.
bool CMasterRequestManager::IsHandedOut(const CMasterRequest* request) const {
    return request != nullptr && &request->pool_ == this && request->handedOut_;
}

bool CMasterRequestManager::IsSameLease(const SEntry& entry) const {
    return IsHandedOut(entry.request) && entry.request->lease_ == entry.lease;
}

// Reuses the most recently released request first and makes a new one only when the free list is
// empty. The new lease number makes entries remembered from an earlier hand-out stop matching.
// Returns null when memory runs out.
CMasterRequest* CMasterRequestManager::SpawnRequest(uint32_t flags) {
    CMasterRequest* request = nullptr;
    if (!freeList_.empty()) {
        request = freeList_.back();
        freeList_.pop_back();
        // Replaces the flags left by the previous owner, including the managed mark, which release
        // does not clear.
        request->flags_ = flags;
    } else {
        try {
            // The slot index is the size before the push, so it equals the request's position in
            // slots_. If the push itself throws, the local owner frees the request.
            auto made = std::make_unique<CMasterRequest>(*this, static_cast<int32_t>(slots_.size()), flags);
            request = made.get();
            slots_.push_back(std::move(made));
        } catch (const std::bad_alloc&) {
            LOG_LINE << "CMasterRequestManager::SpawnRequest() - no memory for a request" << kEndLine;
            return nullptr;
        }
    }
    request->startTime_ = GetTime();
    request->handedOut_ = true;
    request->lease_ = nextLease_++;
    ++liveCount_;
    return request;
}

// Base position plus a cosine swing, cut toward zero and never below 0. With position 10 and a
// wave of -4.7 the result is 6; with a wave of -15.5 it is 0.
int32_t CMasterRequestManager::SimulatedOffset(uint64_t now) const {
    const float t = static_cast<float>(now);
    const float wave =
        static_cast<float>(http_simulatedQueueAmplitude.value) * std::cos(t * http_simulatedQueueFrequency.value);
    // A frequency of infinity or NaN makes no wave at all rather than an undefined cast.
    const int64_t swing = std::isfinite(wave) ? static_cast<int64_t>(std::trunc(wave)) : 0;
    const int64_t position = static_cast<int64_t>(http_simulatedQueuePos.value) + swing;
    return position > 0 ? ClampToInt32(position) : 0;
}

// Either sends at once or queues, and in both cases adds the request to waitList, whose owner must
// poll it. A refused request is not added to the list.
void CMasterRequestManager::SubmitRequest(CMasterRequest* request, RequestList& waitList, bool secure) {
    if (!IsHandedOut(request)) {
        LOG_LINE << "CMasterRequestManager::SubmitRequest() - the request is not handed out; ignored" << kEndLine;
        return;
    }
    if (request->queued_) {
        LOG_LINE << "CMasterRequestManager::SubmitRequest() - request " << request->GetSlotIndex()
                 << " is already queued; ignored" << kEndLine;
        return;
    }
    // The test is "greater than" because the request was already counted when spawned. With a
    // limit of 200, the 200th live request is sent; the 201st is queued and the count drops back
    // to 200.
    if (liveCount_ > http_simultaneousRequestLimit.value || http_simulatedQueuePos.value > 0) {
        const int32_t offset = SimulatedOffset(GetTime());
        sendQueue_.push_back(request);
        if (liveCount_ > 0) {
            --liveCount_;
        }
        request->queued_ = true;
        // Kept for the send out of the queue: a secure request never goes out in clear.
        request->secure_ = secure;
        // The size already includes this request: third in the queue with an offset of 6 is
        // reported as position 9.
        const int32_t position = ClampToInt32(static_cast<int64_t>(sendQueue_.size()) + offset);
        const float time = static_cast<float>(http_simulatedAdditionalRequestTime.value) + averageRequestTime_;
        waitList.push_back(request);
        // Runs last, since the callback may release the request and nothing here may touch it
        // afterwards.
        RunCopy(request->queueUpdateCallback_, position, time);
        return;
    }
    request->Send(secure);
    waitList.push_back(request);
}

void CMasterRequestManager::PollRequests(RequestList& waitList) {
    // The walk follows a snapshot of the list: a callback may submit to, cancel from or
    // poll this same list. A request that a callback cancelled (released, or taken out of
    // the list) is skipped; one submitted meanwhile waits for the next poll.
    for (const SEntry& entry : Snapshot(waitList)) {
        if (!IsSameLease(entry)) {
            // Released behind the list's back: the entry goes. One handed out again may
            // have been submitted to this list anew; it stays for the next poll.
            if (!IsHandedOut(entry.request)) {
                EraseOne(waitList, entry.request);
            }
            continue;
        }
        const auto it = std::find(waitList.begin(), waitList.end(), entry.request);
        // Update runs only for a request still in the list; a true result means it is queued or in
        // flight and stays there.
        if (it == waitList.end() || entry.request->Update()) {
            continue;
        }
        // Leaves the list before the callbacks run, so a nested poll of the same list cannot
        // complete it a second time.
        waitList.erase(it);
        entry.request->RunCompletionCallbacks();
        // A callback may have released the request, and it may even have a new owner by now; the
        // lease check prevents releasing it from under that owner. Replies read in the callbacks
        // do not outlive this release.
        if (IsSameLease(entry)) {
            ReleaseRequest(entry.request);
        }
    }
}

// Pairs each pointer with its current lease, so later steps can detect a release and a new
// hand-out behind the same address.
std::vector<CMasterRequestManager::SEntry> CMasterRequestManager::Snapshot(const RequestList& list) const {
    std::vector<SEntry> entries;
    entries.reserve(list.size());
    for (CMasterRequest* request : list) {
        entries.push_back({request, IsHandedOut(request) ? request->lease_ : 0});
    }
    return entries;
}

// Matches by tag pointer, so a null tag selects the requests whose tag is null. Completion
// callbacks are not run. Matches leave the list first and are released afterwards.
void CMasterRequestManager::CancelRequests(RequestList& waitList, const void* tag) {
    std::vector<CMasterRequest*> cancelled;
    for (auto it = waitList.begin(); it != waitList.end();) {
        if ((*it)->GetTag() == tag) {
            cancelled.push_back(*it);
            it = waitList.erase(it);
        } else {
            ++it;
        }
    }
    for (CMasterRequest* request : cancelled) {
        ReleaseRequest(request);
    }
}

void CMasterRequestManager::ReleaseRequest(CMasterRequest* request) {
    if (request == nullptr) {
        return;
    }
    if (!IsHandedOut(request)) {
        LOG_LINE << "CMasterRequestManager::ReleaseRequest() - request " << request->GetSlotIndex()
                 << " is not handed out; ignored" << kEndLine;
        return;
    }
    // The time runs from spawn, so waiting in the queue counts too. The new sample weighs one
    // fifth: an average of 100 ms and a request of 600 ms give 200 ms.
    const auto elapsed = static_cast<int64_t>(GetTime() - request->startTime_);
    averageRequestTime_ = 0.2f * static_cast<float>(elapsed) + 0.8f * averageRequestTime_;

    if (request->queued_) {
        // It was taken off the live count when it was queued; it leaves the queue unsent.
        std::erase(sendQueue_, request);
    } else if (liveCount_ > 0) {
        --liveCount_;
    }
    if ((request->flags_ & CMasterRequest::kFlagManaged) != 0) {
        managedWait_.remove(request);
    }
    // The HTTP request returns to the manager it came from before Reset empties the fields.
    if (CHTTPRequest* http = request->httpRequest_) {
        http->GetManager().ReleaseRequest(http);
    }
    request->Reset();
    request->handedOut_ = false;
    freeList_.push_back(request);
}

void CMasterRequestManager::ReleaseAll(RequestList& requests) {
    RequestList taken;
    // The caller's list is empty before the first release, and the walk runs over a private list
    // that outside changes cannot reach.
    taken.swap(requests);
    for (CMasterRequest* request : taken) {
        ReleaseRequest(request);
    }
}

// The flag doubles as the guard against a second entry. This only registers the wait; it does not
// send the request.
void CMasterRequestManager::AddToManagedWait(CMasterRequest* request) {
    if (!IsHandedOut(request) || (request->flags_ & CMasterRequest::kFlagManaged) != 0) {
        return;
    }
    request->flags_ |= CMasterRequest::kFlagManaged;
    managedWait_.push_back(request);
}

// Finished managed waits are released first, which lowers the live count and lets queued requests
// take their places in the same frame.
void CMasterRequestManager::Frame() {
    RunManagedWaits();
    SendQueued();
}

void CMasterRequestManager::RunManagedWaits() {
    // As in PollRequests: a script callback may wait, release requests of this list or
    // start managed waits of its own while the walk goes on.
    for (const SEntry& entry : Snapshot(managedWait_)) {
        if (!IsSameLease(entry)) {
            if (!IsHandedOut(entry.request)) {
                EraseOne(managedWait_, entry.request);
            }
            continue;
        }
        CMasterRequest* request = entry.request;
        const auto it = std::find(managedWait_.begin(), managedWait_.end(), request);
        if (it == managedWait_.end() || request->Update()) {
            continue;
        }
        managedWait_.erase(it);
        if (const CHTTPRequest* http = request->GetHTTPRequest()) {
            const int32_t state = http->GetState();
            // Success needs a finished transfer, a status below 400, a body and no error. A reply
            // with status 200 but no body therefore runs the error callback.
            if (state == CHTTPRequest::kStateDone && http->GetStatusCode() < 400 && request->GetBody() != nullptr &&
                !request->HasError()) {
                request->RunLuaSuccessCallback();
            } else if (state == CHTTPRequest::kStateDone || state == CHTTPRequest::kStateFailed) {
                request->RunLuaErrorCallback();
            }
        }
        if (IsSameLease(entry)) {
            ReleaseRequest(request);
        }
    }
}

void CMasterRequestManager::SendQueued() {
    bool sentFromQueue = false;
    // Strictly below the limit, because queued requests are not counted: at 199 of 200 one more
    // goes out. Requests that a callback adds to the queue can still be sent in this loop.
    while (!sendQueue_.empty() && liveCount_ < http_simultaneousRequestLimit.value) {
        // Counted and marked as no longer queued before the callback runs, so a release inside it
        // takes the live count down again instead of searching the queue.
        ++liveCount_;
        sentFromQueue = true;
        CMasterRequest* request = sendQueue_.front();
        sendQueue_.pop_front();
        request->queued_ = false;
        const SEntry entry{request, request->lease_};
        // Position 0 with no waiting time tells the owner that the request is leaving the queue.
        RunCopy(request->queueUpdateCallback_, int32_t{0}, 0.0f);
        if (IsSameLease(entry)) {
            request->Send(request->secure_);
        }
    }
    RefreshQueue(sentFromQueue);
}

void CMasterRequestManager::RefreshQueue(bool sentFromQueue) {
    const uint64_t now = GetTime();
    // Positions are reported only after a pass that sent something, and not more often than the
    // timer. With 4000 ms and a last refresh at 10000, the next can happen from 14001 on.
    if (!sentFromQueue || now <= lastQueueRefresh_ + http_queueUpdateTimer.value) {
        return;
    }
    lastQueueRefresh_ = now;
    std::vector<SEntry> queued;
    queued.reserve(sendQueue_.size());
    for (CMasterRequest* request : sendQueue_) {
        // The lease is read without a hand-out check, since ReleaseRequest takes a queued request
        // out of this queue.
        queued.push_back({request, request->lease_});
    }
    const int32_t offset = SimulatedOffset(now);
    const float estimate = static_cast<float>(http_simulatedAdditionalRequestTime.value) + averageRequestTime_;
    const auto count = static_cast<float>(queued.size());
    for (size_t i = 0; i < queued.size(); ++i) {
        const SEntry& entry = queued[i];
        if (!IsSameLease(entry) || !entry.request->queued_) {
            continue;  // released or sent by an earlier callback
        }
        const int64_t k = static_cast<int64_t>(i) + 1;
        // Spreads the estimate evenly over the queue: with three waiting and an estimate of 900
        // ms, they are told 300, 600 and 900.
        const float time = static_cast<float>(k) / count * estimate;
        RunCopy(entry.request->queueUpdateCallback_, ClampToInt32(k + offset), time);
    }
}

// Counts slots that hold an HTTP request, which differs from the live count: a request spawned but
// not yet sent is left out.
int32_t CMasterRequestManager::GetNumRequests() const {
    int32_t count = 0;
    for (const auto& request : slots_) {
        if (request->GetHTTPRequest() != nullptr) {
            ++count;
        }
    }
    return count;
}
