/*
 * Lends out reusable request objects built around libcurl easy handles and drives their transfers
 * through one multi handle. slots_ owns the objects, while handedOut_, the free lists and
 * managedWaits_ only point at them, so an object must be out of those before its slot is cleared.
 * A request is spawned, started, moved along by Frame until it is done or failed, and then
 * released, which resets it and queues it for reuse. No lock is taken here, so calls belong on one
 * thread, and a loop that blocks in Wait must also call Frame for its transfers to progress.
 */
#include "net/c_httpmanager.h"

#include <algorithm>
#include <new>
#include <utility>
#include <vector>

#include "console/c_consolecontext.h"
#include "foundation/text/c_logline.h"
#include "lua/c_luamanager.h"
#include "lua/lua_binding.h"
#include "net/c_httprequest.h"
#include "net/c_smtprequest.h"
#include "net/c_truststore.h"
#include "net/request_lua_methods.h"
#include "platform/c_waitset.h"
#include "platform/network_posix.h"
#include "system/c_system.h"

CCvarBool http_CURLMOPT_PIPELINING("http_CURLMOPT_PIPELINING", true);
CCvarUInt http_CURLMOPT_MAX_TOTAL_CONNECTIONS("http_CURLMOPT_MAX_TOTAL_CONNECTIONS", 200);
// With the defaults one host can hold at most 100 of the 200 connections, so a slow host cannot
// use up the whole pool. Transfers beyond a limit wait inside libcurl until a connection is free.
CCvarUInt http_CURLMOPT_MAX_HOST_CONNECTIONS("http_CURLMOPT_MAX_HOST_CONNECTIONS", 100);

namespace {

void NumHTTPRequestsHandler(CConsoleContext& context) {
    const CHTTPManager* manager = CHTTPManager::GetInstance();
    const int32_t count = manager != nullptr ? manager->GetNumRequests() : 0;
    context.AddResult(std::to_string(count));
}

// Leaves one value on the Lua stack in every case; without a manager, or without an easy handle,
// the pushed object pointer is null.
int32_t SpawnRequestBody(lua_State* L) {
    CHTTPManager* manager = CHTTPManager::GetInstance();
    CHTTPRequest* request = manager != nullptr ? manager->SpawnRequest(CRequestBase::kFlagLua) : nullptr;
    LuaPushObject(L, request, kHTTPRequestClassName);
    return 1;
}

const CLuaFunctionDescriptor kSpawnRequest("HTTP", "SpawnRequest", "HTTPRequest", "", &LuaNative<&SpawnRequestBody>);
constexpr lua_CFunction kReleaseRequestFunction = &LuaNative<&RequestReleaseBody<CHTTPRequest, kHTTPRequestClassName>>;
const CLuaFunctionDescriptor kReleaseRequest("HTTP", "ReleaseRequest", "void", "HTTPRequest request",
                                             kReleaseRequestFunction);

// The program's manager lives here from CreateInstance to the end of the process.
alignas(CHTTPManager) unsigned char g_instanceStorage[sizeof(CHTTPManager)];
CHTTPManager* g_instance = nullptr;

}  // namespace

CConsoleCommand NumHTTPRequests("NumHTTPRequests", NumHTTPRequestsHandler, 0);

void RegisterHTTPManagerConsoleElements() {
    http_CURLMOPT_PIPELINING.Register();
    http_CURLMOPT_MAX_TOTAL_CONNECTIONS.Register();
    http_CURLMOPT_MAX_HOST_CONNECTIONS.Register();
    NumHTTPRequests.Register();
}

// The Lua manager is given the addresses of the descriptors, which is why they are constants at
// namespace scope and not locals of this function.
void RegisterHTTPLuaFunctions() {
    CLuaManager* lua = CLuaManager::GetInstance();
    if (lua == nullptr) {
        return;
    }
    lua->RegisterFunction(&kSpawnRequest);
    lua->RegisterFunction(&kReleaseRequest);
    RegisterHTTPRequestLuaClass();
}

void RegisterHTTPConsoleElements() {
    RegisterHTTPManagerConsoleElements();
    RegisterHTTPRequestCvars();
}

CHTTPManager::CHTTPManager(const std::string& productName, const std::string& version)
    : userAgent_("Q5 Games/" + productName + "/" + version) {
    // Requests ask libcurl to leave signals alone (it would otherwise swap the SIGPIPE
    // handler on every call): a write to a closed peer must not end the process.
    int error = 0;
    if (!IgnoreBrokenPipeSignal(error)) {
        LOG_LINE << "CHTTPManager - SIGPIPE stays in force: " << CSystem::FormatErrorText(static_cast<uint32_t>(error))
                 << kEndLine;
    }
    // The outcome is remembered so that curl_global_cleanup runs only to match a start that
    // succeeded.
    globalStarted_ = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK;
    if (!globalStarted_) {
        LOG_LINE << "CHTTPManager - libcurl did not start" << kEndLine;
    }
    multi_.reset(curl_multi_init());
    if (!multi_) {
        // The manager stays usable as an object without a multi handle: requests can still be
        // spawned, but StartRequest reports CURLM_BAD_HANDLE to each of them and Frame moves no
        // data.
        LOG_LINE << "CHTTPManager - no multi handle" << kEndLine;
        return;
    }
    // curl_multi_setopt is variadic and reads these options as long, so the values must be passed
    // as long; a plain int would have the wrong width where the two types differ.
    curl_multi_setopt(multi_.get(), CURLMOPT_PIPELINING, http_CURLMOPT_PIPELINING.value ? 1L : 0L);
    curl_multi_setopt(multi_.get(), CURLMOPT_MAX_TOTAL_CONNECTIONS,
                      static_cast<long>(http_CURLMOPT_MAX_TOTAL_CONNECTIONS.value));
    curl_multi_setopt(multi_.get(), CURLMOPT_MAX_HOST_CONNECTIONS,
                      static_cast<long>(http_CURLMOPT_MAX_HOST_CONNECTIONS.value));
}

// The order matters to libcurl: easy handles leave the multi handle first, then the requests that
// own them are destroyed with slots_, then the multi handle goes, and the global cleanup comes
// last. The containers cleared before slots_ hold plain pointers and free nothing.
CHTTPManager::~CHTTPManager() {
    if (multi_) {
        for (const auto& [handle, request] : handedOut_) {
            curl_multi_remove_handle(multi_.get(), handle);
        }
    }
    handedOut_.clear();
    managedWaits_.clear();
    for (auto& list : freeLists_) {
        list.clear();
    }
    slots_.clear();
    multi_.reset();
    CTrustStore::Get().FinishLoadingSystemStore();
    if (globalStarted_) {
        curl_global_cleanup();
    }
}

CHTTPManager& CHTTPManager::CreateInstance(const std::string& productName, const std::string& version) {
    if (g_instance == nullptr) {
        // g_instance is set only after the constructor has returned, so GetInstance still gives
        // null to code that runs during construction. The names passed to a later call are
        // ignored.
        g_instance = new (g_instanceStorage) CHTTPManager(productName, version);
    }
    return *g_instance;
}

CHTTPManager* CHTTPManager::GetInstance() {
    return g_instance;
}

uint64_t CHTTPManager::GetFrameTime() const {
    return timeSource_ ? timeSource_() : GetTickCountMs();
}

CHTTPRequest* CHTTPManager::SpawnRequest(uint32_t flags) {
    static const RequestFactory factory = [](CHTTPManager& manager, CurlEasyHandle easyHandle, int32_t slotIndex,
                                             uint32_t requestFlags) -> std::unique_ptr<CRequestBase> {
        return std::make_unique<CHTTPRequest>(manager, std::move(easyHandle), slotIndex, requestFlags);
    };
    // The cast holds because free lists are kept per kind and a new object whose GetKind differs
    // is refused; a null result stays null.
    return static_cast<CHTTPRequest*>(SpawnRequestOfKind(CRequestBase::kKindHTTP, flags, factory));
}

CSMTPRequest* CHTTPManager::SpawnSMTPRequest() {
    static const RequestFactory factory = [](CHTTPManager& manager, CurlEasyHandle easyHandle, int32_t slotIndex,
                                             uint32_t requestFlags) -> std::unique_ptr<CRequestBase> {
        return std::make_unique<CSMTPRequest>(manager, std::move(easyHandle), slotIndex, requestFlags);
    };
    return static_cast<CSMTPRequest*>(
        SpawnRequestOfKind(CRequestBase::kKindSMTP, CRequestBase::kFlagLua, factory));
}

// Reuse takes the request that was released longest ago, since releases append at the back. The
// factory is called only when the free list of the kind is empty.
CRequestBase* CHTTPManager::SpawnRequestOfKind(int32_t kind, uint32_t flags, const RequestFactory& factory) {
    if (kind < 0 || kind >= CRequestBase::kNumKinds) {
        return nullptr;
    }
    std::deque<CRequestBase*>& freeList = freeLists_[kind];
    CRequestBase* request = nullptr;
    if (!freeList.empty()) {
        request = freeList.front();
        freeList.pop_front();
        request->flags_ = flags;
    } else {
        CurlEasyHandle easyHandle(curl_easy_init());
        if (!easyHandle) {
            LOG_LINE << "CHTTPManager::SpawnRequest() - no easy handle" << kEndLine;
            return nullptr;
        }
        const bool reuseSlot = !freeSlots_.empty();
        // A new slot index is the current size, so the push_back below lands exactly there: with
        // three slots and none free the index is 3. With slot 1 free it is 1 and the vector does
        // not grow. The factory must not spawn requests itself, because the index is chosen before
        // it runs.
        const int32_t slotIndex = reuseSlot ? freeSlots_.back() : static_cast<int32_t>(slots_.size());
        std::unique_ptr<CRequestBase> made = factory(*this, std::move(easyHandle), slotIndex, flags);
        if (!made || made->GetKind() != kind) {
            return nullptr;
        }
        request = made.get();
        if (reuseSlot) {
            slots_[static_cast<size_t>(slotIndex)] = std::move(made);
            // The free slot is given up only once the object is in place, so a factory that fails
            // leaves it available for the next spawn.
            freeSlots_.pop_back();
        } else {
            slots_.push_back(std::move(made));
        }
    }
    // Each handing out gets a new number, also for a reused object, so a remembered slot and lease
    // can tell this use from an earlier one.
    request->lease_ = nextLease_++;
    // Keyed by easy handle because that is what a libcurl completion message carries;
    // ReadCompletions finds the request through it.
    handedOut_[request->GetEasyHandle()] = request;
    return request;
}

void CHTTPManager::StartRequest(CRequestBase* request) {
    if (request == nullptr) {
        return;
    }
    const CURLMcode result =
        multi_ ? curl_multi_add_handle(multi_.get(), request->GetEasyHandle()) : CURLM_BAD_HANDLE;
    if (result != CURLM_OK) {
        request->OnStartFailed(result);
    }
}

void CHTTPManager::ReleaseRequest(CRequestBase* request) {
    if (request == nullptr) {
        return;
    }
    // The manager is read from the request before the map is consulted, so the pointer must still
    // refer to an allocated request, such as one waiting in a free list.
    if (&request->GetManager() != this || !IsHandedOut(request)) {
        LOG_LINE << "CHTTPManager::ReleaseRequest() - request " << request->GetSlotIndex()
                 << " is not handed out; ignored" << kEndLine;
        return;
    }
    handedOut_.erase(request->GetEasyHandle());
    // An explicit release ends a managed wait too, so the frame never releases it again.
    if ((request->GetFlags() & CRequestBase::kFlagManaged) != 0) {
        std::erase(managedWaits_, request);
    }
    if (multi_) {
        // The handle leaves the multi handle before Reset, so libcurl is no longer driving the
        // transfer while the request is being reset. This also ends a transfer still under way.
        curl_multi_remove_handle(multi_.get(), request->GetEasyHandle());
    }
    request->Reset();
    // Ageing counts from this moment. Because stamping and appending happen together, the front of
    // a free list is its oldest entry.
    request->timeStamp_ = static_cast<int64_t>(GetFrameTime());
    freeLists_[request->GetKind()].push_back(request);
}

void CHTTPManager::AddManagedWait(CRequestBase* request) {
    if (request == nullptr || !IsHandedOut(request)) {
        return;
    }
    // The flag keeps a request from entering the list twice, which would otherwise queue its
    // callback twice.
    if ((request->GetFlags() & CRequestBase::kFlagManaged) != 0) {
        return;
    }
    request->SetManaged(true);
    managedWaits_.push_back(request);
}

// Data moves first and completions are read next, so a managed request that finishes in this frame
// gets its callback in this frame too. The clock is read after ReadCompletions, so requests
// released there are not stamped later than the time they are aged against.
void CHTTPManager::Frame() {
    PerformTransfers();
    ReadCompletions();
    AgeFreeLists(GetFrameTime());
    RunManagedWaits();
}

void CHTTPManager::PerformTransfers() {
    if (!multi_) {
        return;
    }
    int running = 0;
    CURLMcode result;
    // CURLM_CALL_MULTI_PERFORM is libcurl's request to be called again at once; other results end
    // the loop.
    do {
        result = curl_multi_perform(multi_.get(), &running);
    } while (result == CURLM_CALL_MULTI_PERFORM);
    if (result != CURLM_OK) {
        LOG_LINE << "CHTTPManager::Frame() - " << curl_multi_strerror(result) << kEndLine;
    }
}

void CHTTPManager::ReadCompletions() {
    if (!multi_) {
        return;
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
        if (message->msg != CURLMSG_DONE) {
            continue;
        }
        // Handle and result are copied out because the message is no longer valid once
        // curl_multi_remove_handle has been called for its handle.
        CURL* handle = message->easy_handle;
        const CURLcode result = message->data.result;
        const auto found = handedOut_.find(handle);
        if (found == handedOut_.end()) {
            continue;
        }
        CRequestBase* request = found->second;
        request->OnTransferDone(result);
        curl_multi_remove_handle(multi_.get(), handle);
        if (request->IsReleaseWhenDone()) {
            ReleaseRequest(request);
        }
    }
}

// Looks only at the front of each list, so at most one request per kind is deleted in a call and a
// large backlog shrinks over many frames. The limit itself is still kept: a request stamped 1000
// stays at 31000 (age 30000) and goes at 31001.
void CHTTPManager::AgeFreeLists(uint64_t now) {
    for (auto& list : freeLists_) {
        if (list.empty()) {
            continue;
        }
        CRequestBase* oldest = list.front();
        const uint64_t age = now - static_cast<uint64_t>(oldest->GetTimeStamp());
        if (age > kFreeRequestAge) {
            list.pop_front();
            DeleteRequest(oldest);
        }
    }
}

void CHTTPManager::RunManagedWaits() {
    // Finished requests leave the list before any callback runs: a callback may wait on
    // another request (which runs this frame again) or release requests itself.
    std::vector<SManagedEntry> finished;
    for (auto it = managedWaits_.begin(); it != managedWaits_.end();) {
        CRequestBase* request = *it;
        if (request->GetState() == CRequestBase::kStateInFlight) {
            ++it;
            continue;
        }
        finished.push_back({request->GetSlotIndex(), request->lease_});
        it = managedWaits_.erase(it);
    }
    // Entries are looked up again by slot and lease instead of by pointer, because an earlier
    // callback may have released or deleted a later request. A request in neither the done nor the
    // failed state gets no callback but is still released.
    for (const SManagedEntry& entry : finished) {
        CRequestBase* request = FindLeased(entry);
        if (request == nullptr) {
            continue;  // released by an earlier callback
        }
        if (request->GetState() == CRequestBase::kStateDone) {
            request->OnManagedSuccess();
        } else if (request->GetState() == CRequestBase::kStateFailed) {
            request->OnManagedError();
        }
        // The callback may have released the request itself, or it may already be handed out again
        // under a new lease; both make this lookup null and prevent a second release.
        request = FindLeased(entry);
        if (request != nullptr) {
            ReleaseRequest(request);
        }
    }
}

CRequestBase* CHTTPManager::FindLeased(const SManagedEntry& entry) const {
    if (entry.slotIndex < 0 || static_cast<size_t>(entry.slotIndex) >= slots_.size()) {
        return nullptr;
    }
    CRequestBase* request = slots_[static_cast<size_t>(entry.slotIndex)].get();
    // All three checks are needed: a deleted request leaves a null slot, a reused one has another
    // lease (7 remembered, 8 now), and one merely released can keep its lease but is no longer in
    // handedOut_.
    if (request == nullptr || request->lease_ != entry.lease || !IsHandedOut(request)) {
        return nullptr;
    }
    return request;
}

// The request must already be out of its free list. Its handle is detached before the slot is
// reset, since the request owns the easy handle and libcurl wants it removed from the multi handle
// before it is freed. The emptied slot stays in the vector, so the indices of other requests do
// not shift.
void CHTTPManager::DeleteRequest(CRequestBase* request) {
    CURL* handle = request->GetEasyHandle();
    handedOut_.erase(handle);
    if (multi_) {
        curl_multi_remove_handle(multi_.get(), handle);
    }
    const int32_t slotIndex = request->GetSlotIndex();
    slots_[static_cast<size_t>(slotIndex)].reset();
    freeSlots_.push_back(slotIndex);
}

// Only waits: libcurl moves no data here, so the caller has to run Frame afterwards. The result
// does not say which descriptor became ready.
bool CHTTPManager::Wait(const CWaitSet& set) {
    const std::vector<CWaitSet::SDescriptor>& descriptors = set.GetDescriptors();
    // libcurl returns at once when it has no socket and is given no descriptor: without
    // a transfer under way that would turn the wait into a busy loop.
    const bool transfers = std::any_of(handedOut_.begin(), handedOut_.end(), [](const auto& entry) {
        return entry.second->GetState() == CRequestBase::kStateInFlight;
    });
    if (!multi_ || (descriptors.empty() && !transfers)) {
        return set.Wait();
    }
    std::vector<curl_waitfd> extra;
    extra.reserve(descriptors.size());
    for (const CWaitSet::SDescriptor& descriptor : descriptors) {
        curl_waitfd entry{};
        entry.fd = descriptor.fd;
        entry.events = static_cast<short>((descriptor.read ? CURL_WAIT_POLLIN : 0) |
                                          (descriptor.write ? CURL_WAIT_POLLOUT : 0));
        extra.push_back(entry);
    }
    // The framework never waits without a limit on the main thread; a set without one
    // still gets a long bound rather than libcurl's "return at once".
    constexpr int kLongestWait = 60000;
    // A negative limit becomes 60000 ms, while 0 stays 0 and only polls.
    const int timeout = set.GetTimeout() < 0 ? kLongestWait : set.GetTimeout();
    int ready = 0;
    const CURLMcode result =
        curl_multi_wait(multi_.get(), extra.data(), static_cast<unsigned int>(extra.size()), timeout, &ready);
    if (result != CURLM_OK) {
        LOG_LINE << "CHTTPManager::Wait() - " << curl_multi_strerror(result) << kEndLine;
        return set.Wait();
    }
    return ready > 0;
}

int32_t CHTTPManager::GetNumRequests() const {
    int32_t count = 0;
    for (const auto& request : slots_) {
        // slots_ also holds the requests in the free lists, so the count relies on Reset putting a
        // request back to kStateIdle. Finished requests not yet released are counted.
        if (request && request->GetKind() == CRequestBase::kKindHTTP &&
            request->GetState() != CRequestBase::kStateIdle) {
            ++count;
        }
    }
    return count;
}

void CHTTPManager::Shutdown() {
    if (multi_) {
        // Detach running transfers first, so no easy handle keeps a pointer to the
        // multi handle that is about to go. They can never finish now: they end failed,
        // so that nobody waits on them for ever.
        for (const auto& [handle, request] : handedOut_) {
            curl_multi_remove_handle(multi_.get(), handle);
            if (request->GetState() == CRequestBase::kStateInFlight) {
                // OnTransferDone must not release the request here: the loop is walking
                // handedOut_, and ReleaseRequest would erase the current element.
                // Release-when-done is not acted on either, so the requests stay handed out.
                request->OnTransferDone(CURLE_ABORTED_BY_CALLBACK);
            }
        }
        multi_.reset();
    }
    CTrustStore::Get().FinishLoadingSystemStore();
    if (globalStarted_) {
        curl_global_cleanup();
        // Cleared so that a second Shutdown, or the destructor after it, does not run the global
        // cleanup again.
        globalStarted_ = false;
    }
}

bool CHTTPManager::IsHandedOut(const CRequestBase* request) const {
    if (request == nullptr) {
        return false;
    }
    const auto found = handedOut_.find(request->GetEasyHandle());
    // The stored pointer is compared as well as the key, so the answer is about this very object
    // and not just its handle.
    return found != handedOut_.end() && found->second == request;
}

size_t CHTTPManager::GetFreeCount(int32_t kind) const {
    if (kind < 0 || kind >= CRequestBase::kNumKinds) {
        return 0;
    }
    return freeLists_[kind].size();
}
