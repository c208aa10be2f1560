/*
 * Carries one HTTP or HTTPS request from a collected target, variables and headers to a stored
 * reply by way of a libcurl easy handle, and offers the same to Lua scripts. SendRequest and
 * SendSecureRequest lead to Start, which has SetOptions rewrite the handle's options and then
 * gives the request to the manager. During the transfer libcurl calls WriteCallback, which fills
 * response_, and, with debugging on, DebugCallback. The end arrives through OnTransferDone or
 * OnStartFailed, which settle the state and status code. libcurl holds plain pointers to this
 * object, its header list and its upload buffer, so they must stay put until then.
 */
#include "net/c_httprequest.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <limits>
#include <new>

#include "foundation/files/c_path.h"
#include "foundation/streams/c_buffer.h"
#include "foundation/text/c_logline.h"
#include "foundation/text/string_utils.h"
#include "lua/c_luamanager.h"
#include "lua/lua_binding.h"
#include "net/c_httpmanager.h"
#include "net/c_truststore.h"
#include "net/request_lua_methods.h"
#include "system/c_system.h"

// The constructor and Reset copy the four time-out cvars into a request, so a changed value
// reaches a request when it is made or reset, not one already set up. The compression and debug
// switches are read later, at each start and, for the debug level, also inside the callbacks.
CCvarUInt http_defaultTimeout("http_defaultTimeout", 30);
CCvarUInt http_defaultConnectTimeout("http_defaultConnectTimeout", 5);
CCvarUInt http_defaultLowSpeedLimit("http_defaultLowSpeedLimit", 10);
CCvarUInt http_defaultLowSpeedTimeout("http_defaultLowSpeedTimeout", 25);
CCvarBool http_useCompression("http_useCompression", true);
CCvarInt http_printDebugInfo("http_printDebugInfo", 0);

void RegisterHTTPRequestCvars() {
    http_defaultTimeout.Register();
    http_defaultConnectTimeout.Register();
    http_defaultLowSpeedLimit.Register();
    http_defaultLowSpeedTimeout.Register();
    http_useCompression.Register();
    http_printDebugInfo.Register();
}

namespace {

constexpr const char* kClassName = kHTTPRequestClassName;
// Only these schemes may be reached, also through redirects.
constexpr const char* kAllowedProtocols = "http,https";

// Header lines whose values are credentials: the debug log shows their names only.
constexpr const char* kSecretHeaders[] = {"x-q5-authorization", "authorization", "proxy-authorization", "cookie",
                                          "set-cookie"};

// The name is lowered before the comparison, so the entries of kSecretHeaders must be lower case.
// "Cookie: a=1" gives "cookie" and matches; a status line such as "HTTP/1.1 200 OK" has no colon
// and passes through as it is.
bool IsSecretHeaderLine(const std::string& line) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) {
        return false;
    }
    const std::string name = ToLowerCopy(line.substr(0, colon));
    return std::any_of(std::begin(kSecretHeaders), std::end(kSecretHeaders),
                       [&name](const char* secret) { return name == secret; });
}

// The header block with the values of credential headers replaced.
std::string HideSecretHeaders(const std::string& block) {
    std::string out;
    out.reserve(block.size());
    size_t start = 0;
    // Walks the block line by line and keeps its line ends: "Cookie: a=1\nHost: x\n" becomes
    // "Cookie: <hidden>\nHost: x\n". Lines must end in '\n' alone, which DebugCallback sees to
    // first.
    while (start < block.size()) {
        size_t end = block.find('\n', start);
        const bool hasEnd = end != std::string::npos;
        if (!hasEnd) {
            end = block.size();
        }
        const std::string line = block.substr(start, end - start);
        if (IsSecretHeaderLine(line)) {
            out += line.substr(0, line.find(':'));
            out += ": <hidden>";
        } else {
            out += line;
        }
        if (hasEnd) {
            out += '\n';
        }
        // For a last line without '\n', end is the block's size, so start passes it and the loop
        // stops.
        start = end + 1;
    }
    return out;
}

// A body as the log shows it: at most kMaxLoggedBody bytes, then how much there was.
std::string CutForLog(const std::string& body) {
    if (body.size() <= CHTTPRequest::kMaxLoggedBody) {
        return body;
    }
    return body.substr(0, CHTTPRequest::kMaxLoggedBody) + "... (" + std::to_string(body.size()) + " bytes)";
}

// The explicit length 3 keeps the NUL in the search set; built from the bare literal, the string
// would stop before it. CR or LF would end the header line early, and a NUL would cut it off where
// SetOptions passes the line on as a C string.
bool HasForbiddenHeaderBytes(const std::string& text) {
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

}  // namespace

CHTTPRequest::CHTTPRequest(CHTTPManager& manager, CurlEasyHandle easyHandle, int32_t slotIndex, uint32_t flags)
    : CRequestBase(manager, std::move(easyHandle), slotIndex, kKindHTTP, flags) {
    SetTimeouts(http_defaultTimeout.value, http_defaultConnectTimeout.value, http_defaultLowSpeedLimit.value,
                http_defaultLowSpeedTimeout.value);
}

CHTTPRequest::~CHTTPRequest() {
    ForgetScript();
}

const char* CHTTPRequest::GetScriptClassName() const {
    return kClassName;
}

// Encoding happens on entry because SetOptions joins the pairs with bare '=' and '&'. The pair "q"
// and "a&b c" is stored as "q" and "a%26b+c", so its '&' cannot be taken for a separator. A
// repeated name is kept as a further pair, in the order added.
void CHTTPRequest::AddVariable(const std::string& name, const std::string& value) {
    variables_.emplace_back(URLEncodeText(name, false, false), URLEncodeText(value, false, false));
}

bool CHTTPRequest::SetCustomHeader(const std::string& name, const std::string& value) {
    if (name.empty() || name.find(':') != std::string::npos || HasForbiddenHeaderBytes(name) ||
        HasForbiddenHeaderBytes(value)) {
        LOG_LINE << "CHTTPRequest::SetCustomHeader() - refused a header name or value that would break the "
                    "header line"
                 << kEndLine;
        return false;
    }
    // An entry with the same spelling is overwritten, so setting a header again before a re-send
    // does not double it.
    customHeaders_[name] = value;
    return true;
}

bool CHTTPRequest::SendRequest(int32_t method) {
    // A secure start that the multi handle refused is sent again over HTTPS only: falling
    // back to clear text would hand the credentials to whoever listens.
    if (HasStartFailed() && lastStartSecure_) {
        LOG_LINE << "CHTTPRequest::SendRequest() - request " << GetSlotIndex()
                 << " was secure; it stays secure" << kEndLine;
        return Start("https://" + target_, method, true);
    }
    return Start("http://" + target_, method, false);
}

bool CHTTPRequest::SendSecureRequest(int32_t method) {
    return Start("https://" + target_, method, true);
}

int32_t CHTTPRequest::MethodFromWord(const std::string& word) {
    if (word == "POST") {
        return kMethodPost;
    }
    if (word == "PUT") {
        return kMethodPut;
    }
    if (word == "DELETE") {
        return kMethodDelete;
    }
    return kMethodGet;
}

bool CHTTPRequest::Start(const std::string& url, int32_t method, bool secure) {
    // This test comes before anything is touched: SetOptions empties the response and frees the
    // header list, both of which a running transfer still uses.
    if (GetState() == kStateInFlight) {
        LOG_LINE << "CHTTPRequest - request " << GetSlotIndex() << " is still in flight; not sent again"
                 << kEndLine;
        return false;
    }
    lastStartSecure_ = secure;
    // A failed set-up does not add kFlagStartFailed, the flag that CMasterRequest::Update looks
    // for before it sends again. Lack of memory or an oversized body is thus reported rather than
    // retried on that ground.
    if (!SetOptions(url, method, secure)) {
        // Nothing reached the multi handle: the request failed here, not at the start.
        SetErrorText("Request could not be set up");
        SetState(kStateFailed);
        response_.clear();
        statusCode_ = 0;
        return false;
    }
    // The state must be set before StartRequest, not after it: a refused start ends in
    // OnStartFailed, which sets kStateFailed, and a later assignment would cover that up. The
    // return value reads the state back for the same reason.
    SetState(kStateInFlight);
    SetTimeStamp(static_cast<int64_t>(GetManager().GetFrameTime()));
    GetManager().StartRequest(this);
    return GetState() == kStateInFlight;
}

bool CHTTPRequest::SetOptions(const std::string& url, int32_t method, bool secure) {
    CURL* handle = GetEasyHandle();
    response_.clear();
    responseTooLarge_ = false;

    // Joins the pairs as they are, since both parts are already encoded: ("a", "1") and ("b",
    // "x+y") give "a=1&b=x+y". Without variables the query stays empty, and GET and DELETE then
    // add no '?'.
    std::string query;
    bool first = true;
    for (const auto& [name, value] : variables_) {
        if (!first) {
            query += '&';
        }
        first = false;
        query += name;
        query += '=';
        query += value;
    }

    // Every start sets its method from scratch: a GET, POST or PUT of an earlier send
    // (and its body) must not ride along with this one.
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
    // The easy handle keeps its options from one send to the next. CURLOPT_CUSTOMREQUEST would
    // otherwise still carry the word "DELETE" of an earlier send into this one, as it overrides
    // the method word of any request type.
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    url_ = url;
    switch (method) {
        case kMethodPost:
            curl_easy_setopt(handle, CURLOPT_POST, 1L);
            // The query is a local string, so libcurl must take its own copy; CURLOPT_POSTFIELDS
            // would keep a pointer that dangles once this method returns. The size of -1 makes
            // libcurl measure the text up to its NUL, which suits encoded text.
            curl_easy_setopt(handle, CURLOPT_COPYPOSTFIELDS, query.c_str());
            curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, -1L);
            break;
        case kMethodGet:
            if (!query.empty()) {
                url_ += "?" + query;
            }
            break;
        case kMethodPut: {
            // CBuffer takes its length as 32 bits. Without this test the cast below would wrap a
            // longer query round and send just a part of it.
            if (query.size() > std::numeric_limits<uint32_t>::max()) {
                LOG_LINE << "CHTTPRequest - request " << GetSlotIndex() << ": body too large" << kEndLine;
                return false;
            }
            const auto length = static_cast<uint32_t>(query.size());
            // libcurl pulls a PUT body piece by piece during the transfer, so the bytes live in a
            // member that outlasts this call. Replacing the pointer also frees the body of an
            // earlier PUT.
            uploadBuffer_ = std::make_unique<CBuffer>(length);
            if (uploadBuffer_->Write(query.data(), length) != length) {
                LOG_LINE << "CHTTPRequest - request " << GetSlotIndex() << ": no memory for the body" << kEndLine;
                uploadBuffer_.reset();
                return false;
            }
            curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(handle, CURLOPT_READFUNCTION, &CRequestBase::ReadFromBuffer);
            curl_easy_setopt(handle, CURLOPT_READDATA, uploadBuffer_.get());
            curl_easy_setopt(handle, CURLOPT_INFILESIZE, static_cast<long>(uploadBuffer_->GetSize()));
            break;
        }
        case kMethodDelete:
            if (!query.empty()) {
                url_ += "?" + query;
            }
            // This changes the method word alone. The request otherwise stays the GET set above,
            // which is why the variables travel in the URL and not in a body.
            curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "DELETE");
            break;
        // An unknown code goes out as the GET set above, without the variables.
        default:
            break;
    }

    // On a kept-alive connection that closes without an answer, libcurl sends the request
    // once more on a new one: the server may then act on it twice. A new connection of its
    // own is never retried that way; it costs a connection set-up (and a TLS handshake),
    // which requests that must not be repeated pay.
    const bool fresh = freshConnection_ || method == kMethodPost;
    curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, fresh ? 1L : 0L);
    curl_easy_setopt(handle, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
    curl_easy_setopt(handle, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, GetManager().GetUserAgent().c_str());

    // libcurl does not copy the header list, so it is kept in a member and rebuilt at each start
    // from customHeaders_. In that map the names are sorted, which fixes the order of the lines.
    headerList_.reset();
    for (const auto& [name, value] : customHeaders_) {
        const std::string line = name + ": " + value;
        curl_slist* grown = curl_slist_append(headerList_.get(), line.c_str());
        // On failure curl_slist_append leaves the old list as it was, and headerList_ still owns
        // it.
        if (grown == nullptr) {
            LOG_LINE << "CHTTPRequest - request " << GetSlotIndex() << ": no memory for the headers" << kEndLine;
            return false;
        }
        (void)headerList_.release();
        // From the second header on, the append returns the same head that headerList_ already
        // owns. Ownership is therefore let go first; a reset alone would free the very list it is
        // about to keep.
        headerList_.reset(grown);
    }
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headerList_.get());

    ApplyTimeouts();

    // Both branches write all three options, since the handle remembers them: switching the cvar
    // off takes effect at the next start, and no old callback or user pointer stays behind.
    if (http_printDebugInfo.value >= 1) {
        curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);
        curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, &CHTTPRequest::DebugCallback);
        curl_easy_setopt(handle, CURLOPT_DEBUGDATA, this);
    } else {
        curl_easy_setopt(handle, CURLOPT_VERBOSE, 0L);
        curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, static_cast<curl_debug_callback>(nullptr));
        curl_easy_setopt(handle, CURLOPT_DEBUGDATA, static_cast<void*>(nullptr));
    }

    // The buffer is cleared so that HasErrorText in OnTransferDone speaks of this transfer and not
    // of an earlier one.
    ZeroErrorBuffer();
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, GetErrorBuffer());

    if (secure) {
        // The peer must chain to the system's store or to "ca-bundle.crt", and its
        // certificate must name the host.
        SetSecureOptions(handle);
    }

    // With a list, libcurl asks for compressed replies and unpacks them before WriteCallback sees
    // them. A null pointer turns off both the request header and the unpacking.
    curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING,
                     http_useCompression.value ? "gzip,deflate" : static_cast<const char*>(nullptr));

    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &CHTTPRequest::WriteCallback);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, this);
    return true;
}

void CHTTPRequest::OnTransferDone(CURLcode result) {
    // CURLE_OK means that a reply arrived, not that the server agreed: as SetOptions does not ask
    // for CURLOPT_FAILONERROR, a 404 also ends in kStateDone, with its body in response_. Callers
    // have to look at the status code too.
    if (result == CURLE_OK) {
        SetState(kStateDone);
        if (http_printDebugInfo.value >= 2) {
            // Start stored the frame time of the send, so a start at 5000 and an end at 5250 log
            // 250 ms. Both values are frame times, so the figure is no finer than the frames.
            const uint64_t elapsed = GetManager().GetFrameTime() - static_cast<uint64_t>(GetTimeStamp());
            LOG_LINE << GetSlotIndex() << "> Request time: " << elapsed << " ms" << kEndLine;
            LOG_LINE << CutForLog(response_) << kEndLine;
        }
    } else {
        // To libcurl a refusal by WriteCallback is just a write error. The flag brings back the
        // real reason, and its text is set before LogFailure and the HasErrorText test so that the
        // general message does not take its place.
        if (responseTooLarge_) {
            SetErrorText("Response larger than " + std::to_string(maxResponseSize_) + " bytes");
            LOG_LINE << "CHTTPRequest - request " << GetSlotIndex() << ": " << GetError() << "; transfer stopped"
                     << kEndLine;
        }
        LogFailure(curl_easy_strerror(result), http_printDebugInfo.value);
        if (!HasErrorText()) {
            // Some failures leave libcurl's buffer empty; callers still get a reason.
            SetErrorText(curl_easy_strerror(result));
        }
        SetState(kStateFailed);
        response_.clear();
    }
    // The code is read after failures as well: a reply stopped for its size still shows the status
    // the server sent. It stays 0 when no answer came.
    long code = 0;
    curl_easy_getinfo(GetEasyHandle(), CURLINFO_RESPONSE_CODE, &code);
    statusCode_ = static_cast<int32_t>(code);
}

void CHTTPRequest::OnStartFailed(CURLMcode result) {
    LogFailure(curl_multi_strerror(result), http_printDebugInfo.value);
    // Marks a request that the multi handle never took on. SendRequest uses the flag to stay on
    // HTTPS, and CMasterRequest::Update to decide on a re-send.
    AddFlags(kFlagStartFailed);
    SetState(kStateFailed);
    response_.clear();
    long code = 0;
    curl_easy_getinfo(GetEasyHandle(), CURLINFO_RESPONSE_CODE, &code);
    statusCode_ = static_cast<int32_t>(code);
}

// Must not run during a transfer, because it frees the upload buffer and the header list that
// libcurl reads from.
void CHTTPRequest::Reset() {
    ForgetScript();
    SetFlags(0);
    SetState(kStateIdle);
    SetTimeStamp(static_cast<int64_t>(GetManager().GetFrameTime()));
    target_.clear();
    variables_.clear();
    response_.clear();
    statusCode_ = 0;
    ZeroErrorBuffer();
    uploadBuffer_.reset();
    SetTimeouts(http_defaultTimeout.value, http_defaultConnectTimeout.value, http_defaultLowSpeedLimit.value,
                http_defaultLowSpeedTimeout.value);
    headerList_.reset();
    customHeaders_.clear();
    url_.clear();
    maxResponseSize_ = kDefaultMaxResponseSize;
    responseTooLarge_ = false;
    lastStartSecure_ = false;
    freshConnection_ = false;
    // Clears the options, among them the pointers to the buffers freed above, but keeps the
    // handle's live connections and caches, so a reused request can still profit from them.
    curl_easy_reset(GetEasyHandle());
}

// The map keeps the caller's spelling while header names ignore case, so both sides are lowered:
// "x-q5-authorization" counts as well.
bool CHTTPRequest::CarriesAuthorization() const {
    const std::string wanted = ToLowerCopy(kAuthorizationHeader);
    return std::any_of(customHeaders_.begin(), customHeaders_.end(),
                       [&wanted](const auto& header) { return ToLowerCopy(header.first) == wanted; });
}

// ---- libcurl callbacks ----------------------------------------------------------------

size_t CHTTPRequest::WriteCallback(char* data, size_t size, size_t count, void* user) {
    auto* request = static_cast<CHTTPRequest*>(user);
    const size_t bytes = size * count;
    // The first test keeps the subtraction from wrapping below zero. With a limit of 100 and 60
    // bytes stored, a piece of 40 passes (60 > 60 is false) and fills the limit exactly; a piece
    // of 50 is refused (60 > 50). Sizes are counted after unpacking, so a small compressed reply
    // can also reach the limit.
    if (bytes > request->maxResponseSize_ || request->response_.size() > request->maxResponseSize_ - bytes) {
        request->responseTooLarge_ = true;
        // Any return value other than the number of bytes offered makes libcurl stop the transfer
        // with an error.
        return 0;
    }
    // The exception is caught here because it must not travel through libcurl's C code.
    try {
        request->response_.append(data, bytes);
    } catch (const std::bad_alloc&) {
        request->responseTooLarge_ = true;
        return 0;
    }
    return bytes;
}

CURLcode CHTTPRequest::LoadCABundle(CURL* /*handle*/, void* sslContext, void* /*user*/) {
    if (sslContext == nullptr) {
        return CURLE_OK;
    }
    X509_STORE* store = CTrustStore::Get().Acquire();
    if (store == nullptr) {
        // Without a store no peer could be trusted: the connection fails here.
        return CURLE_SSL_CACERT_BADFILE;
    }
    // The context takes over the reference it is given and drops it when it is freed, so nothing
    // is released here and Acquire has to supply a reference for each call.
    SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(sslContext), store);
    return CURLE_OK;
}

void CHTTPRequest::SetSecureOptions(CURL* handle) {
    // The system's trusted certificates are read while this connection looks up its host
    // and connects, instead of when its TLS context is made; a run that never connects
    // securely (a version service in clear, an early exit) never reads them.
    CTrustStore::Get().StartLoadingSystemStore();
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 asks for a certificate that matches the host name; checking the chain alone
    // would accept a valid certificate issued for some other host.
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    // libcurl would read the system's certificates again for every connection; the
    // context takes the shared trust store instead, which holds the same ones. libcurl's
    // own store cache stays off: it would hand a later connection an earlier store and
    // so miss a changed bundle.
    curl_easy_setopt(handle, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    curl_easy_setopt(handle, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    curl_easy_setopt(handle, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &CHTTPRequest::LoadCABundle);
}

int CHTTPRequest::DebugCallback(CURL* /*handle*/, curl_infotype type, char* data, size_t size, void* user) {
    const auto* request = static_cast<const CHTTPRequest*>(user);
    const char* label = DebugLabel(type);
    // The level is tested again because the cvar can be set to 0 while a transfer that started
    // with logging is still running.
    if (label == nullptr || http_printDebugInfo.value == 0 || request == nullptr) {
        return 0;
    }
    std::string text;
    if (type == CURLINFO_DATA_OUT && request->CarriesAuthorization()) {
        // Requests to the online services carry logins and proofs in their bodies.
        text = "<" + std::to_string(size) + " bytes withheld>";
    } else {
        // The data has no closing NUL, so its length must go along. Line ends become '\n' because
        // HideSecretHeaders splits at that character.
        text = ReplaceLineEndings(std::string(data, size), "\n");
        if (type == CURLINFO_HEADER_IN || type == CURLINFO_HEADER_OUT) {
            text = HideSecretHeaders(text);
        } else if (type == CURLINFO_DATA_OUT) {
            text = CutForLog(text);
        }
    }
    if (type == CURLINFO_DATA_OUT) {
        LOG_LINE << request->GetSlotIndex() << "> " << label << text << "\n" << kEndLine;
    } else {
        LOG_LINE << request->GetSlotIndex() << "> " << label << text << kEndLine;
    }
    return 0;
}

// ---- Lua class HTTPRequest ------------------------------------------------------------

namespace {

CHTTPRequest* CheckRequest(lua_State* L) {
    return CheckLiveRequest<CHTTPRequest, kHTTPRequestClassName>(L);
}

// Index 1 holds the request itself, as scripts call with a colon, so the arguments start at 2.
int32_t AddVariableBody(lua_State* L) {
    CHTTPRequest* request = CheckRequest(L);
    const std::string name = LuaCheckString(L, 2);
    const std::string value = LuaCheckString(L, 3);
    request->AddVariable(name, value);
    return 0;
}

// The script method returns nothing, so the result of the start is dropped here; a script learns
// of a failure through GetError or the callbacks of ManagedWait.
int32_t SendRequestBody(lua_State* L) {
    CHTTPRequest* request = CheckRequest(L);
    request->SendRequest(CHTTPRequest::MethodFromWord(LuaCheckString(L, 2)));
    return 0;
}

int32_t SendSecureRequestBody(lua_State* L) {
    CHTTPRequest* request = CheckRequest(L);
    request->SendSecureRequest(CHTTPRequest::MethodFromWord(LuaCheckString(L, 2)));
    return 0;
}

int32_t GetResponseBody(lua_State* L) {
    LuaPushString(L, CheckRequest(L)->GetResponse());
    return 1;
}

// Gives 0 before the first transfer has ended and after one that got no answer.
int32_t GetStatusCodeBody(lua_State* L) {
    lua_pushnumber(L, static_cast<lua_Number>(CheckRequest(L)->GetStatusCode()));
    return 1;
}

int32_t SetCustomHeaderBody(lua_State* L) {
    CHTTPRequest* request = CheckRequest(L);
    const std::string name = LuaCheckString(L, 2);
    const std::string value = LuaCheckString(L, 3);
    request->SetCustomHeader(name, value);
    return 0;
}

// The methods HTTPRequest shares with SMTPRequest.
constexpr lua_CFunction kSetTargetURLFunction =
    &LuaNative<&RequestSetTargetURLBody<CHTTPRequest, kHTTPRequestClassName>>;
constexpr lua_CFunction kWaitFunction = &LuaNative<&RequestWaitBody<CHTTPRequest, kHTTPRequestClassName>>;
constexpr lua_CFunction kGetErrorFunction = &LuaNative<&RequestGetErrorBody<CHTTPRequest, kHTTPRequestClassName>>;
constexpr lua_CFunction kManagedWaitFunction =
    &LuaNative<&RequestManagedWaitBody<CHTTPRequest, kHTTPRequestClassName>>;
constexpr lua_CFunction kCollectFunction = &LuaNative<&RequestCollectBody<CHTTPRequest, kHTTPRequestClassName>>;

// Entry names are what scripts call, and the text columns describe the return type and arguments.
// "__gc" is Lua's finalizer, so kCollectFunction runs when the garbage collector takes a script's
// request object.
const CLuaFunctionDescriptor kRequestMethods[] = {
    {kClassName, "SetTargetURL", "void", "string url", kSetTargetURLFunction, true},
    {kClassName, "AddVariable", "void", "string name, string value", &LuaNative<&AddVariableBody>, true},
    {kClassName, "SendRequest", "void", "string method", &LuaNative<&SendRequestBody>, true},
    {kClassName, "SendSecureRequest", "void", "string method", &LuaNative<&SendSecureRequestBody>, true},
    {kClassName, "Wait", "void", "", kWaitFunction, true},
    {kClassName, "GetResponse", "string", "", &LuaNative<&GetResponseBody>, true},
    {kClassName, "GetError", "string", "", kGetErrorFunction, true},
    {kClassName, "GetStatusCode", "number", "", &LuaNative<&GetStatusCodeBody>, true},
    {kClassName, "SetCustomHeader", "string", "string name, string value", &LuaNative<&SetCustomHeaderBody>, true},
    {kClassName, "ManagedWait", "void", "function successCallback, function errorCallback", kManagedWaitFunction,
     true},
    {kClassName, "__gc", "void", "", kCollectFunction, true},
};

}  // namespace

// Without a Lua manager nothing is registered and no error is raised, so the manager has to exist
// before this call.
void RegisterHTTPRequestLuaClass() {
    CLuaManager* lua = CLuaManager::GetInstance();
    if (lua == nullptr) {
        return;
    }
    lua->RegisterFunctions(kRequestMethods);
}
