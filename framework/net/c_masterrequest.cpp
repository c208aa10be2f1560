/*
 * Turns a service call, described by address, identity, method and variables, into a CHTTPRequest,
 * and its answer into a parsed reply or an error text. Send fills and starts the HTTP request.
 * Update is then polled: it returns true while work is pending and false once TakeReply or
 * SetError has settled the outcome, which the getters show. Completion callbacks and Lua callbacks
 * are separate calls that Update does not make. Each object sits in a slot of its pool, and Reset
 * empties it for the next use.
 */
#include "net/c_masterrequest.h"

#include <algorithm>
#include <cctype>

#include "foundation/documents/c_phpvalue.h"
#include "foundation/text/c_logline.h"
#include "foundation/text/c_stringstream.h"
#include "foundation/text/string_utils.h"
#include "lua/c_luamanager.h"
#include "lua/lua_binding.h"
#include "net/c_httpmanager.h"
#include "net/c_httprequest.h"
#include "net/c_masterrequestmanager.h"

// Used in two places: Send asks the server for JSON when the value is "json", and TakeReply parses
// PHP data when it is "php". With any other word no format is asked for and the reply is parsed as
// JSON.
CCvarString masterrequest_replyFormat("masterrequest_replyFormat", "json");

void RegisterMasterRequestReplyFormatCvar() {
    masterrequest_replyFormat.Register();
}

namespace {

// Members whose values are credentials: the debug dump of a reply shows their names only.
// Proofs of a login (serverProof) count too: with the exchange they would let a listener test
// password guesses offline.
constexpr const char* kSecretMemberParts[] = {"password", "secret", "sessionkey", "session_key", "token", "proof"};
// The debug dump of a reply is cut after this many bytes.
constexpr size_t kMaxLoggedReply = CHTTPRequest::kMaxLoggedBody;

// Matches parts of names, so "authToken", lowered to "authtoken", is caught by "token". The
// entries of kSecretMemberParts must be lower case for this to work.
bool IsSecretMemberName(const std::string& name) {
    const std::string lowered = ToLowerCopy(name);
    return std::any_of(std::begin(kSecretMemberParts), std::end(kSecretMemberParts),
                       [&lowered](const char* part) { return lowered.find(part) != std::string::npos; });
}

// A copy of the value with the values of credential members replaced by "<hidden>".
CJSONValue HideSecretMembers(const CJSONValue& value) {
    // Works on a copy, so reply_ keeps the real values for its readers. The walk goes down through
    // objects and arrays, while names are tested in objects alone: {"user":{"sessionKey":"k"}} is
    // shown as {"user":{"sessionKey":"<hidden>"}}. A matching member is replaced whole, with
    // whatever is nested in it.
    CJSONValue copy = value;
    for (CJSONValue::Member& member : copy.GetMembers()) {
        if (copy.GetType() == CJSONValue::TYPE_OBJECT && IsSecretMemberName(member.name)) {
            member.value = CJSONValue("<hidden>");
        } else {
            member.value = HideSecretMembers(member.value);
        }
    }
    return copy;
}

// The length 3 is needed for the NUL to be part of the search set.
bool BreaksHeaderLine(const std::string& text) {
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

lua_State* ScriptState() {
    CLuaManager* lua = CLuaManager::GetInstance();
    return lua != nullptr ? lua->GetState() : nullptr;
}

}  // namespace

CMasterRequest::CMasterRequest(CMasterRequestManager& pool, int32_t slotIndex, uint32_t flags)
    : pool_(pool), slotIndex_(slotIndex), flags_(flags) {}

// A script may hold its object longer than this request lives, so the object is invalidated before
// the memory goes.
CMasterRequest::~CMasterRequest() {
    ReleaseLuaReferences();
    LuaInvalidateObject(ScriptState(), this, kClassName);
}

// Pairs are encoded here because Send passes them to CHTTPRequest::SetVariables, which takes them
// as they are. Sending them through CHTTPRequest::AddVariable as well would encode them twice.
void CMasterRequest::AddVariable(const std::string& name, const std::string& value) {
    variables_.emplace_back(URLEncodeText(name, false, false), URLEncodeText(value, false, false));
}

bool CMasterRequest::SetCustomHeader(const std::string& name, const std::string& value) {
    // Refusing here tells the caller at once; Send later copies the stored headers without looking
    // at the result.
    if (name.empty() || name.find(':') != std::string::npos || BreaksHeaderLine(name) || BreaksHeaderLine(value)) {
        LOG_LINE << "CMasterRequest::SetCustomHeader() - refused a header name or value that would break the "
                    "header line"
                 << kEndLine;
        return false;
    }
    customHeaders_[name] = value;
    return true;
}

// Joins the parts with single spaces: "game", "shop" and "42" give "game shop 42", and a session
// key "k9" makes it "game shop 42 k9". Without a key the trailing space is left out too.
std::string CMasterRequest::BuildAuthorization() const {
    std::string value = authClientType_ + " " + authService_ + " " + authID_;
    if (!authSessionKey_.empty()) {
        value += " " + authSessionKey_;
    }
    return value;
}

// Only the address is followed by a slash; client type, service and resource are joined directly.
// "host:80", "c", "game" and "/login" give "host:80/cgame/login", so a resource must bring its own
// leading slash. The scheme is added by CHTTPRequest.
std::string CMasterRequest::BuildTarget() const {
    return serverAddress_ + "/" + requestClientType_ + requestService_ + resource_;
}

// The comparison is exact, so "post" in lower case means GET.
int32_t CMasterRequest::MethodFromWord(const std::string& word) {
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

// Reports nothing to its caller: each way it can fail leaves a trace, a null httpRequest_, a text
// in sendError_ or a failed HTTP state, that the next Update turns into an error.
void CMasterRequest::Send(bool secure) {
    secure_ = secure;
    // A text left from an earlier send would make Update fail this one.
    sendError_.clear();
    if (httpRequest_ == nullptr) {
        CHTTPManager* http = pool_.GetHTTPManager();
        httpRequest_ = http != nullptr ? http->SpawnRequest(0) : nullptr;
        if (httpRequest_ == nullptr) {
            return;
        }
    } else if (httpRequest_->GetState() == CHTTPRequest::kStateInFlight) {
        LOG_LINE << "CMasterRequest::Send() - request " << slotIndex_ << " is still in flight; not sent again"
                 << kEndLine;
        return;
    }
    // Runs before headers and variables are read, so what the callback sets goes into this very
    // send. It runs again on each re-send. The copy keeps the function alive should the callback
    // replace sendCallback_.
    if (sendCallback_) {
        const Callback callback = sendCallback_;
        callback(this);
    }

    if (noTimeout_) {
        httpRequest_->SetTimeouts(0, 0, 0, 0);
    }
    // The identity texts come from the owner and, for scripts, from outside: a value that
    // would forge further header lines fails the request instead of going out.
    if (!httpRequest_->SetCustomHeader(kAuthorizationHeader, BuildAuthorization())) {
        sendError_ = "Invalid authorization";
        return;
    }
    if (masterrequest_replyFormat.value == "json") {
        httpRequest_->SetCustomHeader(kOutputFormatHeader, "json");
    }
    // These come last, so a custom header spelled like one of the two above replaces it.
    for (const auto& [name, value] : customHeaders_) {
        httpRequest_->SetCustomHeader(name, value);
    }

    // The override variable goes into a copy. Added to variables_ itself, it would pile up, one
    // more with each re-send.
    Variables variables = variables_;
    int32_t httpMethod = CHTTPRequest::kMethodGet;
    switch (method_) {
        case kMethodPost:
            httpMethod = CHTTPRequest::kMethodPost;
            break;
        // PUT and DELETE travel as POST, with the real method named in an extra variable, so their
        // variables go in the body like those of a POST.
        case kMethodPut:
            variables.emplace_back(kMethodOverrideVariable, "PUT");
            httpMethod = CHTTPRequest::kMethodPost;
            break;
        case kMethodDelete:
            variables.emplace_back(kMethodOverrideVariable, "DELETE");
            httpMethod = CHTTPRequest::kMethodPost;
            break;
        default:
            break;
    }
    httpRequest_->SetVariables(std::move(variables));
    httpRequest_->SetTargetURL(BuildTarget());
    // A request to the online services reaches them at most once, whatever its method: a
    // failed one is not sent again behind its owner's back (a login proof, say).
    httpRequest_->SetFreshConnection(true);

    if (secure) {
        httpRequest_->SendSecureRequest(httpMethod);
    } else {
        httpRequest_->SendRequest(httpMethod);
    }
}

// False means finished, not successful: hasError_ tells the two apart.
bool CMasterRequest::Update() {
    // A queued request has not been sent and has no HTTP request yet, so this must come before the
    // null test, which would report it as failed.
    if (queued_) {
        return true;
    }
    if (httpRequest_ == nullptr) {
        SetError("Failed to spawn HTTPRequest");
        return false;
    }
    // Tested before the state, because Send stopped before starting anything and the HTTP
    // request's state says nothing about this send.
    if (!sendError_.empty()) {
        SetError(sendError_);
        return false;
    }
    const int32_t state = httpRequest_->GetState();
    if (state == CHTTPRequest::kStateInFlight) {
        return true;
    }
    if (state != CHTTPRequest::kStateDone) {
        // A refused start never left the machine, so sending it again cannot make the server act
        // twice. With retries_ at 2, up to three sends are made: refused (2 to 1), refused (1 to
        // 0), refused, then the error. The result is true even if the new start fails at once; the
        // next call deals with that.
        if (httpRequest_->HasStartFailed() && retries_ != 0) {
            --retries_;
            Send(secure_);
            return true;
        }
        SetError(httpRequest_->GetError());
        return false;
    }
    // The result is not needed here, as a bad reply has already been recorded through SetError.
    TakeReply();
    return false;
}

bool CMasterRequest::TakeReply() {
    hasError_ = false;
    error_.clear();
    // body_ and metaData_ point into reply_, so they are emptied together with it; left alone they
    // would dangle.
    reply_ = CJSONValue();
    body_ = nullptr;
    metaData_ = nullptr;

    const std::string& text = httpRequest_->GetResponse();
    if (text.empty()) {
        SetError("Empty response from server");
        return false;
    }
    // PHP data is converted to a CJSONValue, so the code below and the readers of the reply deal
    // with one type whichever format came in.
    if (masterrequest_replyFormat.value == "php") {
        // Parsed without the value's own debug dump: the dump below hides credentials.
        CPHPValue value;
        if (value.Parse(text.data(), text.data() + text.size()) == nullptr || !value.IsValid()) {
            SetError("Bad Data");
            return false;
        }
        reply_ = value.ToJSON(true);
    } else if (!reply_.Parse(text)) {
        SetError("Bad Data");
        return false;
    }
    // Comes before the status test, so error replies are logged as well.
    if (CPHPValue::GetPrintDebugInfo()) {
        LogReply();
    }

    // Statuses below 400 count as success, but "body" must be there: a 200 without it still ends
    // as the error "No body". "meta-data" is optional, and metaData_ stays null without it.
    if (httpRequest_->GetStatusCode() < 400) {
        body_ = reply_.FindMember("body");
        if (body_ == nullptr) {
            SetError("No body");
            return false;
        }
        metaData_ = reply_.FindMember("meta-data");
        return true;
    }

    // Error texts are joined with '|': {"error":["bad id","expired"]} gives "bad id|expired". If
    // "error" is missing, empty or a plain string, the text stays empty and "Unknown Error" is
    // reported.
    std::string joined;
    if (const CJSONValue* errors = reply_.FindMember("error");
        errors != nullptr &&
        (errors->GetType() == CJSONValue::TYPE_ARRAY || errors->GetType() == CJSONValue::TYPE_OBJECT)) {
        bool first = true;
        for (const CJSONValue::Member& member : errors->GetMembers()) {
            if (!first) {
                joined += '|';
            }
            first = false;
            joined += member.value.ToString();
        }
    }
    SetError(joined.empty() ? "Unknown Error" : joined);
    return false;
}

// Credentials are hidden before the text is cut, so the cut cannot split a member and spoil its
// recognition.
void CMasterRequest::LogReply() const {
    CStringStream text;
    HideSecretMembers(reply_).PrintIndented(text, 0);
    const std::string& dump = text.GetText();
    if (dump.size() <= kMaxLoggedReply) {
        LOG_LINE << dump << kEndLine;
    } else {
        LOG_LINE << dump.substr(0, kMaxLoggedReply) << "... (" << static_cast<uint64_t>(dump.size()) << " bytes)"
                 << kEndLine;
    }
}

void CMasterRequest::RunCompletionCallbacks() {
    // Copies run: a callback may release the request, whose reset empties both slots.
    const Callback first = firstCompletionCallback_;
    const Callback second = secondCompletionCallback_;
    if (first) {
        first(this);
    }
    if (second) {
        second(this);
    }
}

// Does nothing for a request that was never sent. Update follows directly, so that what the
// transfer left is taken in here and not at some later poll.
void CMasterRequest::Wait() {
    if (httpRequest_ == nullptr) {
        return;
    }
    httpRequest_->Wait();
    Update();
}

void CMasterRequest::SetError(const std::string& text) {
    hasError_ = true;
    error_ = text;
}

int32_t CMasterRequest::GetStatusCode() const {
    return httpRequest_ != nullptr ? httpRequest_->GetStatusCode() : 0;
}

// The old reference is released so that Lua can collect its function. The comparison guards
// against setting the same reference again, which would release the one being kept.
void CMasterRequest::SetLuaSuccessCallback(int32_t reference) {
    if (CLuaManager* lua = CLuaManager::GetInstance(); lua != nullptr && luaSuccessCallback_ != reference) {
        lua->ReleaseReference(luaSuccessCallback_);
    }
    luaSuccessCallback_ = reference;
}

void CMasterRequest::SetLuaErrorCallback(int32_t reference) {
    if (CLuaManager* lua = CLuaManager::GetInstance(); lua != nullptr && luaErrorCallback_ != reference) {
        lua->ReleaseReference(luaErrorCallback_);
    }
    luaErrorCallback_ = reference;
}

void CMasterRequest::RunLuaSuccessCallback() {
    RunLuaCallback(luaSuccessCallback_);
}

void CMasterRequest::RunLuaErrorCallback() {
    RunLuaCallback(luaErrorCallback_);
}

void CMasterRequest::RunLuaCallback(int32_t reference) {
    CLuaManager* lua = CLuaManager::GetInstance();
    lua_State* L = lua != nullptr ? lua->GetState() : nullptr;
    // The stack needs two free places, one for the function and one for the request passed to it.
    // A reference of -1 means that no callback was set.
    if (L == nullptr || reference == -1 || !lua_checkstack(L, 2) || !lua->PushReference(L, reference)) {
        return;
    }
    LuaPushObject(L, this, kClassName);
    lua->Call(L, 1, nullptr);
}

void CMasterRequest::ReleaseLuaReferences() {
    if (CLuaManager* lua = CLuaManager::GetInstance()) {
        lua->ReleaseReference(luaSuccessCallback_);
        lua->ReleaseReference(luaErrorCallback_);
    }
    // With -1 in both slots, a Reset followed by the destructor does not release a reference
    // twice.
    luaSuccessCallback_ = -1;
    luaErrorCallback_ = -1;
}

// Returns the slot to an unused state while flags_, slotIndex_ and pool_ stay. With httpRequest_
// null, the next Send spawns another HTTP request and does not inherit the headers or time-outs of
// this one.
void CMasterRequest::Reset() {
    ReleaseLuaReferences();
    LuaInvalidateObject(ScriptState(), this, kClassName);
    httpRequest_ = nullptr;
    variables_.clear();
    customHeaders_.clear();
    noTimeout_ = false;
    queued_ = false;
    hasError_ = false;
    error_.clear();
    reply_ = CJSONValue();
    body_ = nullptr;
    metaData_ = nullptr;
    retries_ = 0;
    sendCallback_ = nullptr;
    firstCompletionCallback_ = nullptr;
    secondCompletionCallback_ = nullptr;
    queueUpdateCallback_ = nullptr;
    serverAddress_.clear();
    authService_.clear();
    authClientType_.clear();
    authID_.clear();
    // Clearing the identity keeps the next user of the slot from sending another login's session
    // key.
    authSessionKey_.clear();
    requestService_.clear();
    requestClientType_.clear();
    resource_.clear();
    method_ = kMethodGet;
    secure_ = false;
    sendError_.clear();
}

// ---- Lua class MasterRequest ---------------------------------------------------------------

namespace {

CMasterRequest* MasterRequestCheckRequest(lua_State* L) {
    return LuaCheckLiveObject<CMasterRequest>(L, CMasterRequest::kClassName);
}

// The setter is a template argument because a lua_CFunction is a plain function pointer and cannot
// carry it along; each setter thus gets a function of its own.
template <void (CMasterRequest::*Setter)(const std::string&)>
int32_t SetTextBody(lua_State* L) {
    CMasterRequest* request = MasterRequestCheckRequest(L);
    (request->*Setter)(LuaCheckString(L, 2));
    return 0;
}

int32_t SetRequestMethodBody(lua_State* L) {
    CMasterRequest* request = MasterRequestCheckRequest(L);
    request->SetMethod(CMasterRequest::MethodFromWord(LuaCheckString(L, 2)));
    return 0;
}

int32_t MasterRequestAddVariableBody(lua_State* L) {
    CMasterRequest* request = MasterRequestCheckRequest(L);
    const std::string name = LuaGetStringArg(L, 2);
    const std::string value = LuaGetStringArg(L, 3);
    request->AddVariable(name, value);
    return 0;
}

int32_t MasterRequestSetCustomHeaderBody(lua_State* L) {
    CMasterRequest* request = MasterRequestCheckRequest(L);
    const std::string name = LuaGetStringArg(L, 2);
    const std::string value = LuaGetStringArg(L, 3);
    request->SetCustomHeader(name, value);
    return 0;
}

template <bool Secure>
int32_t SendBody(lua_State* L) {
    CMasterRequest* request = MasterRequestCheckRequest(L);
    // The argument can only switch the time-outs off: leaving it out or passing false keeps an
    // earlier true until Reset.
    if (LuaOptBoolean(L)) {
        request->SetNoTimeout(true);
    }
    request->Send(Secure);
    return 0;
}

int32_t WaitBody(lua_State* L) {
    MasterRequestCheckRequest(L)->Wait();
    return 0;
}

int32_t GetBodyBody(lua_State* L) {
    const CJSONValue* body = MasterRequestCheckRequest(L)->GetBody();
    // Returning 0 results gives the script nil, as after an error or before the reply is in.
    if (body == nullptr) {
        return 0;
    }
    LuaPushJSON(L, *body);
    return 1;
}

int32_t MasterRequestGetStatusCodeBody(lua_State* L) {
    const CMasterRequest* request = MasterRequestCheckRequest(L);
    // Nil tells a request that was never sent from one that was sent but got no answer, whose code
    // is 0.
    if (request->GetHTTPRequest() == nullptr) {
        lua_pushnil(L);
    } else {
        lua_pushnumber(L, static_cast<lua_Number>(request->GetStatusCode()));
    }
    return 1;
}

int32_t GetErrorBody(lua_State* L) {
    LuaPushString(L, MasterRequestCheckRequest(L)->GetError());
    return 1;
}

int32_t ManagedWaitBody(lua_State* L) {
    CMasterRequest* request = MasterRequestCheckRequest(L);
    const LuaCallbackRefs refs = LuaReferenceCallbacks(L);
    // The callbacks are stored before the pool takes the request over, so they are in place
    // whenever it finishes.
    request->SetLuaSuccessCallback(refs.success);
    request->SetLuaErrorCallback(refs.error);
    request->GetPool().AddToManagedWait(request);
    return 0;
}

int32_t CollectBody(lua_State* L) {
    // The finalizer also runs for objects that were invalidated earlier, so it handles a null
    // result itself where the other bodies ask for a live object.
    CMasterRequest* request = LuaCheckObject<CMasterRequest>(L, CMasterRequest::kClassName);
    if (request == nullptr) {
        return 0;
    }
    const uint32_t flags = request->GetFlags();
    // Only a request made by a script is released with its object. One in managed wait stays,
    // since its callbacks are still due even when the script has dropped the object.
    if ((flags & CMasterRequest::kFlagLua) != 0 && (flags & CMasterRequest::kFlagManaged) == 0) {
        request->GetPool().ReleaseRequest(request);
    }
    return 0;
}

constexpr const char* kClass = CMasterRequest::kClassName;

// The send entries share one template, with Secure choosing the scheme. "__gc" is Lua's finalizer
// and leads to CollectBody.
const CLuaFunctionDescriptor kMasterRequestRequestMethods[] = {
    {kClass, "SetServerAddress", "void", "string address",
     &LuaNative<&SetTextBody<&CMasterRequest::SetServerAddress>>, true},
    {kClass, "SetAuthService", "void", "string service", &LuaNative<&SetTextBody<&CMasterRequest::SetAuthService>>,
     true},
    {kClass, "SetAuthClientType", "void", "string clienttype",
     &LuaNative<&SetTextBody<&CMasterRequest::SetAuthClientType>>, true},
    {kClass, "SetAuthID", "void", "string id", &LuaNative<&SetTextBody<&CMasterRequest::SetAuthID>>, true},
    {kClass, "SetAuthSessionKey", "void", "string sessionkey",
     &LuaNative<&SetTextBody<&CMasterRequest::SetAuthSessionKey>>, true},
    {kClass, "SetRequestService", "void", "string service",
     &LuaNative<&SetTextBody<&CMasterRequest::SetRequestService>>, true},
    {kClass, "SetRequestClientType", "void", "string clienttype",
     &LuaNative<&SetTextBody<&CMasterRequest::SetRequestClientType>>, true},
    {kClass, "SetRequestMethod", "void", "string method", &LuaNative<&SetRequestMethodBody>, true},
    {kClass, "SetResource", "void", "string resource", &LuaNative<&SetTextBody<&CMasterRequest::SetResource>>,
     true},
    {kClass, "AddVariable", "void", "string name, string value", &LuaNative<&MasterRequestAddVariableBody>, true},
    {kClass, "SetCustomHeader", "string", "string name, string value", &LuaNative<&MasterRequestSetCustomHeaderBody>, true},
    {kClass, "SendRequest", "void", "boolean notimeout = false", &LuaNative<&SendBody<false>>, true},
    {kClass, "SendSecureRequest", "void", "boolean notimeout = false", &LuaNative<&SendBody<true>>, true},
    {kClass, "Wait", "void", "", &LuaNative<&WaitBody>, true},
    {kClass, "GetBody", "table", "", &LuaNative<&GetBodyBody>, true},
    {kClass, "GetStatusCode", "number", "", &LuaNative<&MasterRequestGetStatusCodeBody>, true},
    {kClass, "GetError", "string", "", &LuaNative<&GetErrorBody>, true},
    {kClass, "ManagedWait", "void", "function successCallback, function errorCallback",
     &LuaNative<&ManagedWaitBody>, true},
    {kClass, "__gc", "void", "", &LuaNative<&CollectBody>, true},
};

}  // namespace

void RegisterMasterRequestLuaClass() {
    CLuaManager* lua = CLuaManager::GetInstance();
    if (lua == nullptr) {
        return;
    }
    lua->RegisterFunctions(kMasterRequestRequestMethods);
}
