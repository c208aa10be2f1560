/*
 * Logs in to the account service with two chained POST requests around an SRP client. Login sends
 * the client's value A, OnAuthenticateReply turns the salts and B of the reply into the proof for
 * the second request, and OnSessionReply checks the server's proof before it stores the account id
 * and session key. Both requests wait in one list whose replies are handled from Frame, so a login
 * advances only while Frame is being called. LogError clears the SRP client, so a login that
 * failed there has to start again from Login.
 */
#include "launcher/c_ludoraaccount.h"

#include <new>

#include "console/c_consolecontext.h"
#include "foundation/documents/c_jsonvalue.h"
#include "foundation/text/c_logline.h"
#include "foundation/text/string_utils.h"
#include "net/c_masterrequest.h"
#include "net/c_secretbytes.h"

// The built-in host is a placeholder that never resolves: a build meant for players is
// pointed at the real service through this setting.
CCvarString ludora_updateServerAddress("ludora_updateServerAddress", "accounts.vellmark.invalid");
CCvarBool ludora_updateServerSecure("ludora_updateServerSecure", true);

namespace {

constexpr const char* kUserService = "ludora";
constexpr const char* kServerService = "rathen";
constexpr const char* kUserClientType = "c";
constexpr const char* kServerClientType = "s";

// Each tag is told apart by its address alone.
const char g_authenticateTag = 0;
const char g_sessionTag = 0;

// Raw storage for placement new: the language runs no destructor for the account at exit, unlike
// for an ordinary static object.
alignas(CLudoraAccount) unsigned char g_instanceStorage[sizeof(CLudoraAccount)];
CLudoraAccount* g_instance = nullptr;

// Service and client type must be set before Login, because Submit reads them for the request and
// IsGameServer picks the resource by them. They stay in the options, where the second step reads
// them again.
void StartLogin(CConsoleContext& context, const char* service, const char* clientType) {
    CLudoraAccount& account = CLudoraAccount::CreateInstance();
    account.GetOptions().authService = service;
    account.GetOptions().authClientType = clientType;
    // Held in a named local so that the text can be wiped once Login has returned.
    std::string password = context.GetArg(1);
    account.Login(context.GetArg(0), password);
    WipeText(password);
}

void LoginHandler(CConsoleContext& context) {
    StartLogin(context, kUserService, kUserClientType);
}

void ServerLoginHandler(CConsoleContext& context) {
    StartLogin(context, kServerService, kServerClientType);
}

// A text member of an object, or the empty text when it is missing.
std::string TextMember(const CJSONValue& object, const char* name) {
    return object.GetMemberString(name, std::string());
}

}  // namespace

CConsoleCommand Login("Login", LoginHandler, 2, CConsoleElement::kFlagSensitive);
CConsoleCommand ServerLogin("ServerLogin", ServerLoginHandler, 2, CConsoleElement::kFlagSensitive);

void RegisterLudoraAccountConsoleElements() {
    ludora_updateServerAddress.Register();
    ludora_updateServerSecure.Register();
    Login.Register();
    ServerLogin.Register();
}

CLudoraAccount& CLudoraAccount::CreateInstance() {
    if (g_instance == nullptr) {
        g_instance = ::new (static_cast<void*>(g_instanceStorage)) CLudoraAccount();
    }
    return *g_instance;
}

// Null until CreateInstance has been called; this one does not build the object.
CLudoraAccount* CLudoraAccount::GetInstance() {
    return g_instance;
}

CLudoraAccount::CLudoraAccount() = default;

CLudoraAccount::~CLudoraAccount() {
    // The waiting requests hold callbacks that capture this, so they are handed back to the pool
    // before the account's members go away.
    if (CMasterRequestManager* pool = Pool()) {
        pool->ReleaseAll(waitList_);
    }
    WipeText(options_.sessionKey);
}

const void* CLudoraAccount::AuthenticateTag() {
    return &g_authenticateTag;
}

const void* CLudoraAccount::SessionTag() {
    return &g_sessionTag;
}

// Looked up on each call instead of being kept, so a program pool made after the account is still
// found. A pool given to SetPool takes precedence.
CMasterRequestManager* CLudoraAccount::Pool() const {
    return pool_ != nullptr ? pool_ : CMasterRequestManager::GetInstance();
}

void CLudoraAccount::Login(const std::string& user, const std::string& password) {
    // Cleared first, so that an error found after this point belongs to this login and not to an
    // earlier one.
    lastError_.clear();
    std::string A;
    if (!srpClient_.Begin(user, password, A)) {
        LogError(srpClient_.GetLastMessage());
        return;
    }
    // An earlier login may be waiting in either step, so both tags are cancelled. A late reply of
    // it would otherwise be worked into the SRP state that Begin has just set up for the new user.
    CancelRequests(AuthenticateTag());
    CancelRequests(SessionTag());
    CMasterRequestManager* pool = Pool();
    CMasterRequest* request = pool != nullptr ? pool->SpawnRequest(0) : nullptr;
    if (request == nullptr) {
        LogError("Failed to spawn HTTP request");
        return;
    }
    Submit(request, "/authenticate/gameserverid/", "/authenticate/email/", "A", A, AuthenticateTag(),
           [this](CMasterRequest* finished) { OnAuthenticateReply(finished); });
}

void CLudoraAccount::Submit(CMasterRequest* request, const char* serverResource, const char* userResource,
                            const char* name, const std::string& value, const void* tag,
                            CMasterRequest::Callback callback) {
    // The SRP client's (lower-cased) user name is the one the proofs are made for.
    const std::string who = URLEncodeText(srpClient_.GetUserName(), false, false);
    std::string resource;
    // In step one the user "anna" posts to "/authenticate/email/anna", while the game server "42"
    // posts to "/authenticate/gameserverid/42" with "slave" set to "1".
    if (IsGameServer()) {
        resource = serverResource + who;
        request->AddVariable("slave", "1");
    } else {
        resource = userResource + who;
    }
    request->AddVariable(name, value);
    request->SetFirstCompletionCallback(std::move(callback));
    request->SetServerAddress(ludora_updateServerAddress.value);
    request->SetRequestService(options_.authService);
    request->SetRequestClientType(options_.authClientType);
    request->SetMethod(CMasterRequest::kMethodPost);
    request->SetResource(resource);
    request->SetTag(tag);
    // The pool is not tested for null here, since both callers have just spawned the request from
    // it.
    Pool()->SubmitRequest(request, waitList_, ludora_updateServerSecure.value);
}

// The result is part of the request's reply, so the callers use it only within their callback. A
// null result has already been logged, and they simply return.
const CJSONValue* CLudoraAccount::TakeSRPReply(CMasterRequest* request) {
    if (request->HasError()) {
        LogError(request->GetError());
        return nullptr;
    }
    const CJSONValue* body = request->GetBody();
    if (body == nullptr) {
        LogError("No body");
        return nullptr;
    }
    const CJSONValue* srp = body->FindMember("srp");
    if (srp == nullptr) {
        LogError("No SRP");
    }
    return srp;
}

void CLudoraAccount::OnAuthenticateReply(CMasterRequest* request) {
    const CJSONValue* srp = TakeSRPReply(request);
    if (srp == nullptr) {
        return;
    }
    std::string M;
    // TextMember turns a missing "salt", "B" or "salt2" into empty text, so judging an incomplete
    // reply is left to Middle.
    if (!srpClient_.Middle(TextMember(*srp, "salt"), TextMember(*srp, "B"), TextMember(*srp, "salt2"), M)) {
        LogError(srpClient_.GetLastMessage());
        return;
    }
    // Without a user name there is no resource to address, so the login ends here without an error
    // text.
    if (srpClient_.GetUserName().empty()) {
        return;
    }
    CMasterRequest* next = Pool()->SpawnRequest(0);
    if (next == nullptr) {
        LogError("Failed to spawn MasterServer request");
        return;
    }
    Submit(next, "/gameServerSession/serverid/", "/session/email/", "proof", M, SessionTag(),
           [this](CMasterRequest* finished) { OnSessionReply(finished); });
}

void CLudoraAccount::OnSessionReply(CMasterRequest* request) {
    const CJSONValue* srp = TakeSRPReply(request);
    if (srp == nullptr) {
        return;
    }
    // The server has to prove itself before anything is stored; when it fails to, accountID and
    // sessionKey keep the values they had.
    if (!srpClient_.Finish(TextMember(*srp, "serverProof"))) {
        LogError(srpClient_.GetLastMessage());
        return;
    }
    // A game server's id is made from its own name, "42" becoming "42:1". A user's id is read from
    // the reply body itself, beside "srp" and not inside it; the body is known to exist because
    // TakeSRPReply found "srp" in it.
    options_.accountID =
        IsGameServer() ? srpClient_.GetUserName() + ":1" : TextMember(*request->GetBody(), "account_id");
    options_.sessionKey = srpClient_.GetSessionKey();
}

void CLudoraAccount::LogError(const std::string& text) {
    // The text is a request's error or one message of the SRP client: never the session
    // key, which only the client's success line carries.
    LOG_LINE << text << kEndLine;
    srpClient_.Clear();
    lastError_ = text;
}

// OnAuthenticateReply submits the second request to waitList_ from within its callback, so the
// list can grow while it is being polled.
void CLudoraAccount::Frame() {
    if (CMasterRequestManager* pool = Pool()) {
        pool->PollRequests(waitList_);
    }
}

void CLudoraAccount::CancelRequests(const void* tag) {
    if (CMasterRequestManager* pool = Pool()) {
        pool->CancelRequests(waitList_, tag);
    }
}
