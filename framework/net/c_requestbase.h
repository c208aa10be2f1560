#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <memory>

class CHTTPManager;

// Frees a libcurl easy handle.
struct CurlEasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlEasyHandle = std::unique_ptr<CURL, CurlEasyDeleter>;

// Frees a libcurl text list (header lines, mail recipients).
struct CurlListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;

// What the HTTP manager drives in every request it hands out, whatever the protocol:
// the slot, the kind, the easy handle, the transfer state, the time stamp and the flags.
class CRequestBase {
public:
    static constexpr int32_t kKindHTTP = 0;
    static constexpr int32_t kKindSMTP = 1;
    static constexpr int32_t kNumKinds = 2;

    static constexpr int32_t kStateIdle = 0;
    static constexpr int32_t kStateInFlight = 1;
    static constexpr int32_t kStateDone = 2;
    static constexpr int32_t kStateFailed = 3;

    // Spawned for a script: its Lua finaliser may release it.
    static constexpr uint32_t kFlagLua = 0x1;
    // Stands in the manager's managed-wait list.
    static constexpr uint32_t kFlagManaged = 0x2;
    // The multi handle refused the last start.
    static constexpr uint32_t kFlagStartFailed = 0x4;
    // The manager releases it as soon as its transfer finishes.
    static constexpr uint32_t kFlagReleaseWhenDone = 0x8;

    CRequestBase(CHTTPManager& manager, CurlEasyHandle easyHandle, int32_t slotIndex, int32_t kind,
                 uint32_t flags);
    virtual ~CRequestBase();
    CRequestBase(const CRequestBase&) = delete;
    CRequestBase& operator=(const CRequestBase&) = delete;

    // Back to a blank request for the next owner; run by every release.
    virtual void Reset() = 0;
    // libcurl finished the transfer with this result.
    virtual void OnTransferDone(CURLcode result) = 0;
    // The multi handle refused the request.
    virtual void OnStartFailed(CURLMcode result) = 0;
    bool IsReleaseWhenDone() const { return (flags_ & kFlagReleaseWhenDone) != 0; }
    // The managed wait ended done or failed: the script's callback runs.
    virtual void OnManagedSuccess() = 0;
    virtual void OnManagedError() = 0;
    void SetManaged(bool managed);

    int32_t GetSlotIndex() const { return slotIndex_; }
    int32_t GetKind() const { return kind_; }
    CURL* GetEasyHandle() const { return easyHandle_.get(); }
    int32_t GetState() const { return state_; }
    int64_t GetTimeStamp() const { return timeStamp_; }
    uint32_t GetFlags() const { return flags_; }
    CHTTPManager& GetManager() const { return manager_; }

    // libcurl's read hook for an upload held in a CBuffer (user): copies what is left
    // from the read position on, at most size * count bytes; 0 ends the upload.
    static size_t ReadFromBuffer(char* destination, size_t size, size_t count, void* user);
    // The prefix of a libcurl debug line of the kinds the requests log ("CURL: " for
    // text, "CURL (header in): ", "CURL (header out): ", "CURL (data out): "); null
    // for every other kind.
    static const char* DebugLabel(curl_infotype type);

protected:
    void SetState(int32_t state) { state_ = state; }
    void SetTimeStamp(int64_t stamp) { timeStamp_ = stamp; }
    void SetFlags(uint32_t flags) { flags_ = flags; }
    void AddFlags(uint32_t flags) { flags_ |= flags; }

private:
    friend class CHTTPManager;

    CHTTPManager& manager_;
    int32_t slotIndex_;
    int32_t kind_;
    CurlEasyHandle easyHandle_;
    int32_t state_ = kStateIdle;
    int64_t timeStamp_ = -1;
    uint32_t flags_;
    // Which hand-out this is: a new number at every spawn, so the manager can tell a
    // request that was released and handed out again from the one it knew.
    uint64_t lease_ = 0;
};
