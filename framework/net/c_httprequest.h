#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "console/c_cvar.h"
#include "foundation/streams/c_buffer.h"
#include "net/c_requestbase.h"

// One HTTP or HTTPS request carried out through the manager's multi handle: target,
// form variables and custom headers in, status code, response body and error text out.
// It never blocks by itself; its transfer advances in CHTTPManager::Frame.
class CHTTPRequest : public CRequestBase {
public:
    static constexpr int32_t kMethodPost = 0;
    static constexpr int32_t kMethodGet = 1;
    static constexpr int32_t kMethodPut = 2;
    static constexpr int32_t kMethodDelete = 3;

    // A reply body larger than this fails the transfer rather than exhaust memory.
    static constexpr size_t kDefaultMaxResponseSize = 64u * 1024u * 1024u;
    // Bodies written to the debug log are cut after this many bytes.
    static constexpr size_t kMaxLoggedBody = 1024;
    // The header whose value carries account ids and session keys.
    static constexpr const char* kAuthorizationHeader = "X-Q5-Authorization";
    // The framework path of the extra trusted certificates.
    static constexpr const char* kCABundlePath = "ca-bundle.crt";

    using Variables = std::vector<std::pair<std::string, std::string>>;

    // Called by the manager only. Takes the four time-outs from the cvars.
    CHTTPRequest(CHTTPManager& manager, CurlEasyHandle easyHandle, int32_t slotIndex, uint32_t flags);
    ~CHTTPRequest() override;

    // The URL without its scheme: host, optional port, path, optional query.
    void SetTargetURL(const std::string& target) { target_ = target; }
    const std::string& GetTargetURL() const { return target_; }
    // Appends the pair, both parts form-encoded (a space as "+", '/' escaped).
    void AddVariable(const std::string& name, const std::string& value);
    // The pairs, already encoded by the caller, become the whole variable list.
    void SetVariables(Variables variables) { variables_ = std::move(variables); }
    const Variables& GetVariables() const { return variables_; }
    // Sets (or replaces) one header line. A name or value holding CR, LF or NUL, and an
    // empty name or one holding ':', would let the text forge other header lines: it is
    // refused with a log line (false).
    bool SetCustomHeader(const std::string& name, const std::string& value);
    const std::map<std::string, std::string>& GetCustomHeaders() const { return customHeaders_; }

    // Starts the transfer to "http://" + target (SendRequest) or "https://" + target
    // (SendSecureRequest) with a method code. False when the request is still in flight
    // (nothing changes) or when it could not be set up or started (state failed).
    bool SendRequest(int32_t method);
    bool SendSecureRequest(int32_t method);

    const std::string& GetResponse() const { return response_; }
    int32_t GetStatusCode() const { return statusCode_; }
    bool HasStartFailed() const { return (GetFlags() & kFlagStartFailed) != 0; }
    // The URL, with scheme and query, of the last start.
    const std::string& GetLastURL() const { return url_; }

    // Whether the request goes out on a new connection, never on one kept alive from an
    // earlier transfer. libcurl sends a request again, unseen, when a reused connection
    // closes before any answer came, although the server may have read and acted on it;
    // on a new connection it never does, so the request reaches the server at most once.
    // A POST (not idempotent) always takes a new connection; this asks the same for every
    // method. Reset turns it off.
    void SetFreshConnection(bool fresh) { freshConnection_ = fresh; }
    bool GetFreshConnection() const { return freshConnection_; }

    // The largest reply body accepted; Reset restores kDefaultMaxResponseSize.
    void SetMaxResponseSize(size_t bytes) { maxResponseSize_ = bytes; }
    size_t GetMaxResponseSize() const { return maxResponseSize_; }

    // "POST" 0, "GET" 1, "PUT" 2, "DELETE" 3, exactly as written; any other word is GET.
    static int32_t MethodFromWord(const std::string& word);

    // libcurl's TLS set-up hook: the TLS context trusts the shared trust store, the
    // system's certificates plus every PEM certificate of "ca-bundle.crt" (a missing or
    // empty file adds nothing).
    static CURLcode LoadCABundle(CURL* handle, void* sslContext, void* user);
    // Sets a handle up for a verified secure transfer: the peer must chain to the trust
    // store and its certificate must name the host.
    static void SetSecureOptions(CURL* handle);

    void Reset() override;
    void OnTransferDone(CURLcode result) override;
    void OnStartFailed(CURLMcode result) override;
    const char* GetScriptClassName() const override;

private:
    bool Start(const std::string& url, int32_t method, bool secure);
    bool SetOptions(const std::string& url, int32_t method, bool secure);
    bool CarriesAuthorization() const;

    static size_t WriteCallback(char* data, size_t size, size_t count, void* user);
    static int DebugCallback(CURL* handle, curl_infotype type, char* data, size_t size, void* user);

    std::string target_;
    std::string response_;
    Variables variables_;
    int32_t statusCode_ = 0;
    std::unique_ptr<CBuffer> uploadBuffer_;
    CurlList headerList_;
    std::map<std::string, std::string> customHeaders_;

    std::string url_;
    size_t maxResponseSize_ = kDefaultMaxResponseSize;
    bool responseTooLarge_ = false;
    // The last start went out over HTTPS; a re-send after a refused start stays secure.
    bool lastStartSecure_ = false;
    bool freshConnection_ = false;
};

// Defaults of new and reset requests, and switches of every start.
extern CCvarUInt http_defaultTimeout;
extern CCvarUInt http_defaultConnectTimeout;
extern CCvarUInt http_defaultLowSpeedLimit;
extern CCvarUInt http_defaultLowSpeedTimeout;
extern CCvarBool http_useCompression;
// 1 or more: libcurl's verbose output and failure lines go to the log; 2 or more: also
// the time and (cut) body of every successful request.
extern CCvarInt http_printDebugInfo;

// Adds the six cvars above to the current console.
void RegisterHTTPRequestCvars();
// Installs the Lua class HTTPRequest with the current Lua manager.
void RegisterHTTPRequestLuaClass();
