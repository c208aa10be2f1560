#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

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
// the slot, the kind, the easy handle, the transfer state, the time stamp and the flags;
// and what every kind shares: libcurl's error text, the four time-outs, the blocking
// wait and the script callbacks of a managed wait.
class CRequestBase {
public:
    // libcurl's error text plus a final NUL.
    static constexpr size_t kErrorBufferSize = CURL_ERROR_SIZE + 1;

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
    // The managed wait ended done or failed: the script's callback runs with the request.
    virtual void OnManagedSuccess();
    virtual void OnManagedError();
    void SetManaged(bool managed);

    // Runs the manager's frame with 1 ms sleeps while the request is in flight.
    void Wait();
    // libcurl's text for the last failure; empty when there is none.
    std::string GetError() const;

    // Total, connect, low-speed limit (bytes per second) and low-speed time; 0 turns a
    // limit off. Reset takes them from the kind's cvars again.
    void SetTimeouts(uint32_t timeout, uint32_t connectTimeout, uint32_t lowSpeedLimit, uint32_t lowSpeedTime);
    uint32_t GetTimeout() const { return timeout_; }
    uint32_t GetConnectTimeout() const { return connectTimeout_; }
    uint32_t GetLowSpeedLimit() const { return lowSpeedLimit_; }
    uint32_t GetLowSpeedTime() const { return lowSpeedTime_; }

    // Script callbacks of a managed wait (Lua reference ids, -1 none); an earlier
    // reference is released first.
    void SetSuccessCallback(int32_t reference);
    void SetErrorCallback(int32_t reference);
    int32_t GetSuccessCallback() const { return successCallback_; }
    int32_t GetErrorCallback() const { return errorCallback_; }
    // The Lua class scripts see the request as ("HTTPRequest", "SMTPRequest").
    virtual const char* GetScriptClassName() const = 0;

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
    char* GetErrorBuffer() { return errorBuffer_; }
    bool HasErrorText() const { return errorBuffer_[0] != '\0'; }
    void ZeroErrorBuffer();
    void SetErrorText(const std::string& text);
    // With debugLevel 1 or more: "Request returned: " and the result, and the error
    // buffer's text when there is one.
    void LogFailure(const char* resultText, int32_t debugLevel) const;
    // CURLOPT_TIMEOUT, _LOW_SPEED_LIMIT, _LOW_SPEED_TIME and _CONNECTTIMEOUT from the
    // request's values.
    void ApplyTimeouts() const;
    // Drops both callback references and the Lua object that stood for the request.
    void ForgetScript();

    void SetState(int32_t state) { state_ = state; }
    void SetTimeStamp(int64_t stamp) { timeStamp_ = stamp; }
    void SetFlags(uint32_t flags) { flags_ = flags; }
    void AddFlags(uint32_t flags) { flags_ |= flags; }

private:
    friend class CHTTPManager;

    void RunScriptCallback(int32_t reference);
    void ReleaseScriptReferences();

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
    char errorBuffer_[kErrorBufferSize] = {};
    uint32_t timeout_ = 0;
    uint32_t connectTimeout_ = 0;
    uint32_t lowSpeedLimit_ = 0;
    uint32_t lowSpeedTime_ = 0;
    int32_t successCallback_ = -1;
    int32_t errorCallback_ = -1;
};
