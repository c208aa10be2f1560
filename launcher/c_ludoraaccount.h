#pragma once

#include <string>

#include "console/c_consolecommand.h"
#include "console/c_cvar.h"
#include "net/c_masterrequest.h"
#include "net/c_masterrequestmanager.h"
#include "net/c_srpclient.h"

class CJSONValue;

// The account options of the command line (and the result of a login). The session key is
// a secret: it is never logged.
struct SAccountOptions {
    std::string accountID;
    std::string sessionKey;
    std::string authService;
    std::string authClientType;  // "c" a user, "s" a game server
};

// Logs a user or a game server in at the account service with SRP-6a, in two pooled
// requests, and keeps the account id and session key that result; between logins it holds
// the account options the command line gave.
class CLudoraAccount {
public:
    // Builds the program's account object in static storage the first time.
    static CLudoraAccount& CreateInstance();
    static CLudoraAccount* GetInstance();

    CLudoraAccount();
    CLudoraAccount(const CLudoraAccount&) = delete;
    CLudoraAccount& operator=(const CLudoraAccount&) = delete;
    ~CLudoraAccount();

    // Starts a login of the user (or, with the client type "s", of the game server) with
    // its password: cancels what an earlier login left outstanding and sends step one.
    void Login(const std::string& user, const std::string& password);
    // The completion callbacks of the two steps.
    void OnAuthenticateReply(CMasterRequest* request);
    void OnSessionReply(CMasterRequest* request);
    // Logs the text, clears the SRP client and keeps the text as the last error.
    void LogError(const std::string& text);
    // Finishes the replies that arrived; the application frame calls it every frame.
    void Frame();
    // Drops the outstanding requests of one login step (no callback runs).
    void CancelRequests(const void* tag);

    SAccountOptions& GetOptions() { return options_; }
    const SAccountOptions& GetOptions() const { return options_; }
    const std::string& GetLastError() const { return lastError_; }
    const CSRPClient& GetSRPClient() const { return srpClient_; }
    size_t GetOutstandingCount() const { return waitList_.size(); }
    // A game server logs in (client type "s"); anything else is a user.
    bool IsGameServer() const { return options_.authClientType == "s"; }

    // The pool the requests go through; null (the default) means the program's pool.
    void SetPool(CMasterRequestManager* pool) { pool_ = pool; }

    // The two steps' request tags.
    static const void* AuthenticateTag();
    static const void* SessionTag();

private:
    CMasterRequestManager* Pool() const;
    // Fills in a login step: the resource (the server's or the user's form, followed by the
    // URL-encoded name), "slave" = "1" for a game server, the step's variable, the tag and
    // the callback, then the server, service, client type and method both steps share; and
    // submits it, over HTTPS unless the setting says otherwise.
    void Submit(CMasterRequest* request, const char* serverResource, const char* userResource, const char* name,
                const std::string& value, const void* tag, CMasterRequest::Callback callback);
    // The reply's "srp" member; null (after LogError) for a failed request, a reply
    // without body or a body without "srp".
    const CJSONValue* TakeSRPReply(CMasterRequest* request);

    CMasterRequestManager::RequestList waitList_;
    CSRPClient srpClient_;
    SAccountOptions options_;
    std::string lastError_;
    CMasterRequestManager* pool_ = nullptr;
};

// The account service's host (host[:port]) of both login steps.
extern CCvarString ludora_updateServerAddress;
// 1 (the default): the login steps go out over HTTPS; 0: plain HTTP.
extern CCvarBool ludora_updateServerSecure;
// Login <e-mail> <password>, ServerLogin <server id> <password>. Both carry a password:
// their input lines never enter the histories or the configuration file.
extern CConsoleCommand Login;
extern CConsoleCommand ServerLogin;

// Adds the cvars and the two commands to the current console.
void RegisterLudoraAccountConsoleElements();
