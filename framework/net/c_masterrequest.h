#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "console/c_cvar.h"
#include "foundation/documents/c_jsonvalue.h"

class CConsole;
class CHTTPRequest;
class CMasterRequestManager;

// One call to the game's online services: the service-level description (server, identity,
// service, method, resource, variables, headers) turned into an HTTP request with the
// authorization header and method override, and the reply turned into its "body",
// "meta-data" or "error" parts. Taken from and handed back to CMasterRequestManager.
class CMasterRequest {
public:
    static constexpr int32_t kMethodPost = 0;
    static constexpr int32_t kMethodGet = 1;
    static constexpr int32_t kMethodPut = 2;
    static constexpr int32_t kMethodDelete = 3;

    // Spawned for a script: its Lua finaliser may release it.
    static constexpr uint32_t kFlagLua = 0x1;
    // Stands in the pool's managed-wait list.
    static constexpr uint32_t kFlagManaged = 0x2;

    static constexpr const char* kAuthorizationHeader = "X-Q5-Authorization";
    static constexpr const char* kOutputFormatHeader = "X-Vexil-Output-Format";
    static constexpr const char* kMethodOverrideVariable = "REQUEST_METHOD_OVERRIDE";
    static constexpr const char* kClassName = "MasterRequest";

    using Callback = std::function<void(CMasterRequest* request)>;
    // (position in the queue, estimated waiting time in milliseconds)
    using QueueUpdateCallback = std::function<void(int32_t position, float estimatedTime)>;
    using Variables = std::vector<std::pair<std::string, std::string>>;

    // Made by the pool only; pool is the one that hands it out and takes it back.
    CMasterRequest(CMasterRequestManager& pool, int32_t slotIndex, uint32_t flags);
    ~CMasterRequest();
    CMasterRequest(const CMasterRequest&) = delete;
    CMasterRequest& operator=(const CMasterRequest&) = delete;

    // Appends the pair, both texts form-encoded (a space as "+", '/' escaped).
    void AddVariable(const std::string& name, const std::string& value);
    // Stores (or replaces) one header sent after the two of the system. A name or value
    // that would break the header line (CR, LF, NUL; an empty name or one with ':') is
    // refused with a log line (false).
    bool SetCustomHeader(const std::string& name, const std::string& value);

    // Builds the HTTP request from the fields and starts it over HTTPS or HTTP. Without an
    // HTTP request nothing goes out and the next Update reports the failure.
    void Send(bool secure);
    // True while queued or in flight; false once finished, with the outcome in place.
    bool Update();
    // The first, then the second completion callback, each when set.
    void RunCompletionCallbacks();
    // Pumps the HTTP manager until the transfer has ended, then takes its outcome.
    void Wait();
    // Empties the request for its next owner; slot index, flags and tag stay.
    void Reset();
    void SetError(const std::string& text);
    // The script callbacks of a managed wait, each run when set.
    void RunLuaSuccessCallback();
    void RunLuaErrorCallback();

    // ---- Fields ------------------------------------------------------------------------------
    void SetServerAddress(const std::string& text) { serverAddress_ = text; }
    void SetAuthService(const std::string& text) { authService_ = text; }
    void SetAuthClientType(const std::string& text) { authClientType_ = text; }
    void SetAuthID(const std::string& text) { authID_ = text; }
    void SetAuthSessionKey(const std::string& text) { authSessionKey_ = text; }
    void SetRequestService(const std::string& text) { requestService_ = text; }
    void SetRequestClientType(const std::string& text) { requestClientType_ = text; }
    void SetMethod(int32_t method) { method_ = method; }
    void SetResource(const std::string& text) { resource_ = text; }
    void SetRetries(int32_t retries) { retries_ = retries; }
    void SetTag(const void* tag) { tag_ = tag; }
    void SetNoTimeout(bool noTimeout) { noTimeout_ = noTimeout; }
    void SetSendCallback(Callback callback) { sendCallback_ = std::move(callback); }
    void SetFirstCompletionCallback(Callback callback) { firstCompletionCallback_ = std::move(callback); }
    void SetSecondCompletionCallback(Callback callback) { secondCompletionCallback_ = std::move(callback); }
    void SetQueueUpdateCallback(QueueUpdateCallback callback) { queueUpdateCallback_ = std::move(callback); }
    // Lua reference ids of a managed wait; an earlier reference is released first.
    void SetLuaSuccessCallback(int32_t reference);
    void SetLuaErrorCallback(int32_t reference);

    const std::string& GetServerAddress() const { return serverAddress_; }
    const std::string& GetAuthService() const { return authService_; }
    const std::string& GetAuthClientType() const { return authClientType_; }
    const std::string& GetAuthID() const { return authID_; }
    const std::string& GetAuthSessionKey() const { return authSessionKey_; }
    const std::string& GetRequestService() const { return requestService_; }
    const std::string& GetRequestClientType() const { return requestClientType_; }
    int32_t GetMethod() const { return method_; }
    const std::string& GetResource() const { return resource_; }
    int32_t GetRetries() const { return retries_; }
    const void* GetTag() const { return tag_; }
    bool IsNoTimeout() const { return noTimeout_; }
    const Variables& GetVariables() const { return variables_; }
    const std::map<std::string, std::string>& GetCustomHeaders() const { return customHeaders_; }
    const QueueUpdateCallback& GetQueueUpdateCallback() const { return queueUpdateCallback_; }
    int32_t GetLuaSuccessCallback() const { return luaSuccessCallback_; }
    int32_t GetLuaErrorCallback() const { return luaErrorCallback_; }

    // The authorization value: client type, service and ID, then the session key when there
    // is one, separated by single blanks.
    std::string BuildAuthorization() const;
    // Server address + "/" + request client type + request service + resource.
    std::string BuildTarget() const;

    bool HasError() const { return hasError_; }
    const std::string& GetError() const { return error_; }
    // The reply's member "body" and "meta-data"; null when there is none.
    const CJSONValue* GetBody() const { return body_; }
    const CJSONValue* GetMetaData() const { return metaData_; }
    const CJSONValue& GetReply() const { return reply_; }
    // The HTTP request's status code; 0 without an HTTP request.
    int32_t GetStatusCode() const;
    CHTTPRequest* GetHTTPRequest() const { return httpRequest_; }

    int32_t GetSlotIndex() const { return slotIndex_; }
    uint32_t GetFlags() const { return flags_; }
    uint64_t GetStartTime() const { return startTime_; }
    bool IsQueued() const { return queued_; }
    // The secure choice of the last send (or of the submit that queued it).
    bool IsSecure() const { return secure_; }
    CMasterRequestManager& GetPool() const { return pool_; }

    // "GET" 1, "POST" 0, "PUT" 2, "DELETE" 3, exactly as written; any other word is GET.
    static int32_t MethodFromWord(const std::string& word);

private:
    friend class CMasterRequestManager;

    // Reply handling of a finished transfer (HTTP state done).
    bool TakeReply();
    void LogReply() const;
    void ReleaseLuaReferences();
    void RunLuaCallback(int32_t reference);

    CMasterRequestManager& pool_;
    CHTTPRequest* httpRequest_ = nullptr;
    Variables variables_;
    std::map<std::string, std::string> customHeaders_;
    bool noTimeout_ = false;
    uint64_t startTime_ = 0;
    int32_t slotIndex_;
    uint32_t flags_;
    const void* tag_ = nullptr;
    std::string serverAddress_;
    std::string authService_;
    std::string authClientType_;
    std::string authID_;
    std::string authSessionKey_;
    std::string requestService_;
    std::string requestClientType_;
    int32_t method_ = kMethodGet;
    std::string resource_;
    bool queued_ = false;
    bool hasError_ = false;
    std::string error_;
    CJSONValue reply_;
    const CJSONValue* body_ = nullptr;
    const CJSONValue* metaData_ = nullptr;
    int32_t luaSuccessCallback_ = -1;
    int32_t luaErrorCallback_ = -1;
    int32_t retries_ = 0;
    Callback sendCallback_;
    Callback firstCompletionCallback_;
    Callback secondCompletionCallback_;
    QueueUpdateCallback queueUpdateCallback_;

    // A secure request stays secure: a re-send after a refused start, and a send out of
    // the pool's queue, use the choice its owner made.
    bool secure_ = false;
    // Set when Send could not build the HTTP request (a refused header); the next Update
    // ends the request with it.
    std::string sendError_;
    // Pool bookkeeping: handed out (not in the free list), and a new number per hand-out
    // so a walk can tell a request released and handed out again from the one it saw.
    bool handedOut_ = false;
    uint64_t lease_ = 0;
};

// "json" (the default): ask for JSON output and read replies as JSON; "php": read replies
// as PHP-serialize text; anything else: no output-format header, replies read as JSON.
extern CCvarString masterrequest_replyFormat;

// Adds masterrequest_replyFormat to the current console.
void RegisterMasterRequestReplyFormatCvar();
// Installs the Lua class MasterRequest with the current Lua manager.
void RegisterMasterRequestLuaClass();
