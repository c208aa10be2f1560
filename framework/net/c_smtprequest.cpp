/*
 * Sends a mail through libcurl's SMTP support and offers the same request to Lua scripts. The
 * setters collect sender, recipients and text; Send forms the URL, Start checks that the mail may
 * go out, SetOptions builds the mail and loads the curl handle, and the HTTP manager then drives
 * the transfer until OnTransferDone or OnStartFailed sets the final state. A refused address is
 * remembered in refusal_ and blocks every start until Reset. The recipient list and the mail
 * buffer are members because libcurl reads them during the transfer.
 */
#include "net/c_smtprequest.h"


#include "foundation/text/c_logline.h"
#include "foundation/text/string_utils.h"
#include "lua/c_luamanager.h"
#include "lua/lua_binding.h"
#include "net/c_httpmanager.h"
#include "net/c_httprequest.h"
#include "net/request_lua_methods.h"

// These four are read when a request is built or reset, so a change does not reach a request that
// is already handed out. The low-speed limit is in bytes per second, the others are in seconds.
CCvarUInt smtp_defaultTimeout("smtp_defaultTimeout", 30);
CCvarUInt smtp_defaultConnectTimeout("smtp_defaultConnectTimeout", 5);
CCvarUInt smtp_defaultLowSpeedLimit("smtp_defaultLowSpeedLimit", 10);
CCvarUInt smtp_defaultLowSpeedTimeout("smtp_defaultLowSpeedTimeout", 25);
CCvarBool smtp_useCompression("smtp_useCompression", true);
// From 1 on, failures and libcurl's debug lines are logged; from 2 on, the duration of each
// successful send as well.
CCvarInt smtp_printDebugInfo("smtp_printDebugInfo", 0);

void RegisterSMTPRequestCvars() {
    smtp_defaultTimeout.Register();
    smtp_defaultConnectTimeout.Register();
    smtp_defaultLowSpeedLimit.Register();
    smtp_defaultLowSpeedTimeout.Register();
    smtp_useCompression.Register();
    smtp_printDebugInfo.Register();
}

namespace {

constexpr const char* kSmtpRequestClassName = kSMTPRequestClassName;
// Mail leaves only over SMTP, upgraded to TLS whenever the server offers it.
constexpr const char* kSmtpRequestAllowedProtocols = "smtp";
// SMTP ends every line with CR LF.
constexpr const char* kLineEnd = "\r\n";

bool BreaksLine(const std::string& text) {
    // The explicit length of 3 brings the NUL into the search set; built from the bare literal,
    // the string would end before it.
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// A debug line as the log may show it: the credentials of an AUTH command are withheld.
std::string HideCredentials(const std::string& text) {
    // Compares the first five characters in any letter case, so "AUTH PLAIN x" and "auth plain x"
    // are both replaced as a whole.
    if (text.size() >= 5 && ToLowerCopy(text.substr(0, 5)) == "auth ") {
        return "AUTH <hidden>\n";
    }
    return text;
}

}  // namespace

CSMTPRequest::CSMTPRequest(CHTTPManager& manager, CurlEasyHandle easyHandle, int32_t slotIndex, uint32_t flags)
    : CRequestBase(manager, std::move(easyHandle), slotIndex, kKindSMTP, flags) {
    // The base class starts with all limits at 0, and a request on its first use has not been
    // through Reset.
    SetDefaultTimeouts();
}

CSMTPRequest::~CSMTPRequest() {
    ForgetScript();
}

const char* CSMTPRequest::GetScriptClassName() const {
    return kSmtpRequestClassName;
}

void CSMTPRequest::SetDefaultTimeouts() {
    SetTimeouts(smtp_defaultTimeout.value, smtp_defaultConnectTimeout.value, smtp_defaultLowSpeedLimit.value,
                smtp_defaultLowSpeedTimeout.value);
}

// Angle brackets are barred from the address alone, because they are added around it here. The
// address "a@b" with the name "Ann" gives the angle form "<a@b>" for the SMTP commands and the
// full form "Ann <a@b>" for the header lines; without a name both are "<a@b>". On refusal, out is
// left as it was.
bool CSMTPRequest::MakeAddress(const std::string& address, const std::string& displayName, SAddress& out) {
    if (BreaksLine(address) || BreaksLine(displayName) || address.find_first_of("<>") != std::string::npos) {
        LOG_LINE << "CSMTPRequest - refused a mail address or name that would break a mail command or header line"
                 << kEndLine;
        return false;
    }
    out.address = address;
    out.displayName = displayName;
    out.angleForm = "<" + address + ">";
    out.fullForm = displayName.empty() ? out.angleForm : displayName + " " + out.angleForm;
    return true;
}

// The first refusal is kept: a later one changes neither refusal_ nor the reason a script reads.
// Because Start looks at refusal_, callers may ignore the result of the setters.
void CSMTPRequest::Refuse(const char* role) {
    if (refusal_.empty()) {
        refusal_ = std::string("Mail not sent: a ") + role +
                   " address or name held a line break, a NUL or an angle bracket and was refused";
    }
    SetErrorText(refusal_);
}

// Replaces an earlier sender. A refused address leaves the earlier one in place, but the mail is
// still blocked.
bool CSMTPRequest::SetSender(const std::string& address, const std::string& displayName) {
    SAddress sender;
    if (!MakeAddress(address, displayName, sender)) {
        Refuse("sender");
        return false;
    }
    sender_ = std::move(sender);
    return true;
}

bool CSMTPRequest::AddRecipient(const std::string& address, const std::string& displayName) {
    SAddress recipient;
    if (!MakeAddress(address, displayName, recipient)) {
        Refuse("recipient");
        return false;
    }
    // Duplicates are not filtered: an address added twice is passed to libcurl twice and stands
    // twice in the To line.
    recipients_.push_back(std::move(recipient));
    return true;
}

bool CSMTPRequest::Send() {
    return Start("smtp://" + target_);
}

// True means the request was still in flight when StartRequest returned. A refused address or a
// failed set-up ends in kStateFailed with an error text, whereas an empty recipient list returns
// false and leaves state and error text untouched.
bool CSMTPRequest::Start(const std::string& url) {
    // A running transfer still reads the mail buffer and the recipient list, which a new start
    // would rebuild underneath it.
    if (GetState() == kStateInFlight) {
        LOG_LINE << "CSMTPRequest - request " << GetSlotIndex() << " is still in flight; not sent again" << kEndLine;
        return false;
    }
    if (!refusal_.empty()) {
        // The mail the script described cannot be sent as described: without its sender
        // or short of a recipient it is another mail, so none goes out.
        LOG_LINE << "CSMTPRequest - request " << GetSlotIndex() << ": " << refusal_ << kEndLine;
        SetErrorText(refusal_);
        SetState(kStateFailed);
        return false;
    }
    if (recipients_.empty()) {
        return false;
    }
    if (!SetOptions(url)) {
        SetErrorText("Request could not be set up");
        SetState(kStateFailed);
        return false;
    }
    // State and time stamp are set before the manager gets the request, because a refused start
    // sets kStateFailed through OnStartFailed; set afterwards, they would hide that failure.
    SetState(kStateInFlight);
    SetTimeStamp(static_cast<int64_t>(GetManager().GetFrameTime()));
    GetManager().StartRequest(this);
    return GetState() == kStateInFlight;
}

// Only From and To are written here, and the message follows directly. The caller's text therefore
// supplies any further header lines, the blank line and the body: "Subject: Hi", an empty line and
// "Hello" make a complete mail. All recipients are listed in To, so they see each other.
void CSMTPRequest::BuildMailText() {
    // Built anew at every start, so a second send after a failure carries it once.
    mailText_.Clear();
    std::string text = "From: " + sender_.fullForm + kLineEnd + "To: ";
    for (size_t i = 0; i < recipients_.size(); ++i) {
        if (i > 0) {
            text += ", ";
        }
        text += recipients_[i].fullForm;
    }
    text += kLineEnd;
    // Bare LF or CR in the script's text would reach the server as lines it may read
    // differently from the next hop: every line ends with CR LF.
    text += ReplaceLineEndings(message_, kLineEnd);
    mailText_.Write(text.data(), static_cast<uint32_t>(text.size()));
}

// Fills the handle anew for each start. libcurl copies the option strings but keeps bare pointers
// to the recipient list, the read data and the error buffer, so these must stay in place until the
// transfer ends.
bool CSMTPRequest::SetOptions(const std::string& url) {
    CURL* handle = GetEasyHandle();
    CurlList list;
    for (const SAddress& recipient : recipients_) {
        // On failure the append returns null and leaves the old list alone, so the unique pointer
        // still frees it. On success the result is the head of the whole list, usually the pointer
        // already held; that is why ownership is released before the reset, which would otherwise
        // free the list just extended.
        curl_slist* grown = curl_slist_append(list.get(), recipient.angleForm.c_str());
        if (grown == nullptr) {
            LOG_LINE << "CSMTPRequest - request " << GetSlotIndex() << ": no memory for the recipients" << kEndLine;
            return false;
        }
        (void)list.release();
        list.reset(grown);
    }
    // The list of an earlier start is freed only now that the new one is complete.
    recipientList_ = std::move(list);
    BuildMailText();
    if (mailText_.GetSize() == 0 && !message_.empty()) {
        LOG_LINE << "CSMTPRequest - request " << GetSlotIndex() << ": no memory for the mail" << kEndLine;
        return false;
    }
    url_ = url;

    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
    // Host names are resolved to IPv4 addresses only, so a server that has just an IPv6 address
    // cannot be reached.
    curl_easy_setopt(handle, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
    curl_easy_setopt(handle, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, kSmtpRequestAllowedProtocols);
    ApplyTimeouts();
    // Both branches set all three options because the handle keeps them between starts; a request
    // sent again after the cvar went back to 0 would otherwise still call the hook.
    if (smtp_printDebugInfo.value >= 1) {
        curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);
        curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, &CSMTPRequest::DebugCallback);
        curl_easy_setopt(handle, CURLOPT_DEBUGDATA, this);
    } else {
        curl_easy_setopt(handle, CURLOPT_VERBOSE, 0L);
        curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, static_cast<curl_debug_callback>(nullptr));
        curl_easy_setopt(handle, CURLOPT_DEBUGDATA, static_cast<void*>(nullptr));
    }
    // Emptied before the transfer, so that HasErrorText afterwards tells whether libcurl gave a
    // reason for this attempt and not for an earlier one.
    ZeroErrorBuffer();
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, GetErrorBuffer());
    // Without the upload switch libcurl only verifies the recipients (VRFY) and reports
    // success although no mail went out.
    curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
    // Covers the header lines as well as the message, so BuildMailText has to run before this.
    curl_easy_setopt(handle, CURLOPT_INFILESIZE, static_cast<long>(mailText_.GetSize()));
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, &CRequestBase::ReadFromBuffer);
    curl_easy_setopt(handle, CURLOPT_READDATA, &mailText_);
    curl_easy_setopt(handle, CURLOPT_MAIL_FROM, sender_.angleForm.c_str());
    curl_easy_setopt(handle, CURLOPT_MAIL_RCPT, recipientList_.get());
    // STARTTLS whenever the server offers it; the server's certificate is then checked like
    // an HTTPS server's, and a failed check fails the mail rather than sending it in clear.
    curl_easy_setopt(handle, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
    CHTTPRequest::SetSecureOptions(handle);
    return true;
}

// Gives the bytes built by the last start, header lines included. The null check is needed because
// std::string must not be built from a null pointer.
std::string CSMTPRequest::GetMailText() const {
    const uint8_t* data = mailText_.GetData();
    return data != nullptr ? std::string(reinterpret_cast<const char*>(data), mailText_.GetSize()) : std::string();
}

void CSMTPRequest::OnTransferDone(CURLcode result) {
    if (result == CURLE_OK) {
        SetState(kStateDone);
        if (smtp_printDebugInfo.value >= 2) {
            // Both times are the manager's frame time, so the result is only as fine as a frame: a
            // start at 5000 and an end at 5350 log 350 ms.
            const uint64_t elapsed = GetManager().GetFrameTime() - static_cast<uint64_t>(GetTimeStamp());
            LOG_LINE << GetSlotIndex() << "> Request time: " << elapsed << " ms" << kEndLine;
        }
        return;
    }
    // Logged before the fallback text is filled in; in the other order the log would show the same
    // reason twice.
    LogFailure(curl_easy_strerror(result), smtp_printDebugInfo.value);
    if (!HasErrorText()) {
        // Some failures leave libcurl's buffer empty; scripts still get a reason.
        SetErrorText(curl_easy_strerror(result));
    }
    SetState(kStateFailed);
}

void CSMTPRequest::OnStartFailed(CURLMcode result) {
    LogFailure(curl_multi_strerror(result), smtp_printDebugInfo.value);
    if (!HasErrorText()) {
        SetErrorText(curl_multi_strerror(result));
    }
    // Lets a start that was refused be told apart from a transfer that broke off, since both end
    // in kStateFailed.
    AddFlags(kFlagStartFailed);
    SetState(kStateFailed);
}

// Nothing here stops a transfer, so it must be over or taken off the multi handle before the
// buffers it reads are emptied.
void CSMTPRequest::Reset() {
    ForgetScript();
    SetFlags(0);
    SetState(kStateIdle);
    SetTimeStamp(static_cast<int64_t>(GetManager().GetFrameTime()));
    target_.clear();
    sender_ = SAddress();
    recipients_.clear();
    message_.clear();
    refusal_.clear();
    ZeroErrorBuffer();
    mailText_.Clear();
    SetDefaultTimeouts();
    recipientList_.reset();
    url_.clear();
    // Drops the handle's pointers to the list, the buffer and this object, along with every other
    // option. libcurl keeps open connections and its DNS cache, which the next owner of the handle
    // can use.
    curl_easy_reset(GetEasyHandle());
}

int CSMTPRequest::DebugCallback(CURL* /*handle*/, curl_infotype type, char* data, size_t size, void* user) {
    const auto* request = static_cast<const CSMTPRequest*>(user);
    const char* label = DebugLabel(type);
    // The cvar is read again for each line, so setting it to 0 silences a transfer that was
    // started with the hook installed.
    if (label == nullptr || smtp_printDebugInfo.value == 0 || request == nullptr) {
        return 0;
    }
    // libcurl does not end the data with a NUL, so the length has to come from size.
    std::string text = ReplaceLineEndings(std::string(data, size), "\n");
    // libcurl reports the commands it sends to the server under this kind, so the AUTH check
    // applies here.
    if (type == CURLINFO_HEADER_OUT) {
        text = HideCredentials(text);
    }
    LOG_LINE << request->GetSlotIndex() << "> " << label << text << kEndLine;
    return 0;
}

// ---- Lua: SMTP.SpawnRequest, SMTP.ReleaseRequest and the class SMTPRequest ----------------

namespace {

CSMTPRequest* SmtpRequestCheckRequest(lua_State* L) {
    return CheckLiveRequest<CSMTPRequest, kSMTPRequestClassName>(L);
}

int32_t SmtpRequestSpawnRequestBody(lua_State* L) {
    CHTTPManager* manager = CHTTPManager::GetInstance();
    // Without a manager a null request is pushed, and the call still reports one result to Lua.
    LuaPushObject(L, manager != nullptr ? manager->SpawnSMTPRequest() : nullptr, kSmtpRequestClassName);
    return 1;
}

// The request itself is argument 1, so the script's own values begin at 2. The setter's result is
// dropped; a script finds the reason for a refusal through GetError.
int32_t SetSenderBody(lua_State* L) {
    CSMTPRequest* request = SmtpRequestCheckRequest(L);
    const std::string address = LuaCheckString(L, 2);
    const std::string displayName = LuaCheckString(L, 3);
    request->SetSender(address, displayName);
    return 0;
}

int32_t AddRecipientBody(lua_State* L) {
    CSMTPRequest* request = SmtpRequestCheckRequest(L);
    const std::string address = LuaCheckString(L, 2);
    const std::string displayName = LuaCheckString(L, 3);
    request->AddRecipient(address, displayName);
    return 0;
}

int32_t SetMessageBody(lua_State* L) {
    CSMTPRequest* request = SmtpRequestCheckRequest(L);
    request->SetMessage(LuaCheckString(L, 2));
    return 0;
}

// Returns nothing to the script, which learns the outcome through Wait and GetError or through the
// callbacks of ManagedWait.
int32_t SmtpRequestSendBody(lua_State* L) {
    SmtpRequestCheckRequest(L)->Send();
    return 0;
}

// The methods SMTPRequest shares with HTTPRequest.
constexpr lua_CFunction kSmtpRequestReleaseRequestFunction = &LuaNative<&RequestReleaseBody<CSMTPRequest, kSMTPRequestClassName>>;
constexpr lua_CFunction kSmtpRequestSetTargetURLFunction =
    &LuaNative<&RequestSetTargetURLBody<CSMTPRequest, kSMTPRequestClassName>>;
constexpr lua_CFunction kSmtpRequestWaitFunction = &LuaNative<&RequestWaitBody<CSMTPRequest, kSMTPRequestClassName>>;
constexpr lua_CFunction kSmtpRequestGetErrorFunction = &LuaNative<&RequestGetErrorBody<CSMTPRequest, kSMTPRequestClassName>>;
constexpr lua_CFunction kSmtpRequestManagedWaitFunction =
    &LuaNative<&RequestManagedWaitBody<CSMTPRequest, kSMTPRequestClassName>>;
// Bound to __gc below, so Lua runs it when it collects the script's object.
constexpr lua_CFunction kSmtpRequestCollectFunction = &LuaNative<&RequestCollectBody<CSMTPRequest, kSMTPRequestClassName>>;

const CLuaFunctionDescriptor kSmtpRequestSpawnRequest("SMTP", "SpawnRequest", "SMTPRequest", "", &LuaNative<&SmtpRequestSpawnRequestBody>);
const CLuaFunctionDescriptor kSmtpRequestReleaseRequest("SMTP", "ReleaseRequest", "void", "SMTPRequest request",
                                             kSmtpRequestReleaseRequestFunction);

const CLuaFunctionDescriptor kSmtpRequestRequestMethods[] = {
    {kSmtpRequestClassName, "SetTargetURL", "void", "string url", kSmtpRequestSetTargetURLFunction, true},
    {kSmtpRequestClassName, "SetSender", "void", "string address, string displayName", &LuaNative<&SetSenderBody>, true},
    {kSmtpRequestClassName, "AddRecipient", "void", "string address, string displayName", &LuaNative<&AddRecipientBody>,
     true},
    {kSmtpRequestClassName, "SetMessage", "void", "string message", &LuaNative<&SetMessageBody>, true},
    {kSmtpRequestClassName, "Send", "void", "", &LuaNative<&SmtpRequestSendBody>, true},
    {kSmtpRequestClassName, "Wait", "void", "", kSmtpRequestWaitFunction, true},
    {kSmtpRequestClassName, "GetError", "string", "", kSmtpRequestGetErrorFunction, true},
    {kSmtpRequestClassName, "ManagedWait", "void", "function successCallback, function errorCallback", kSmtpRequestManagedWaitFunction,
     true},
    {kSmtpRequestClassName, "__gc", "void", "", kSmtpRequestCollectFunction, true},
};

}  // namespace

// Needs the Lua manager to exist already; without one it returns silently and registers nothing.
void RegisterSMTPLuaFunctions() {
    CLuaManager* lua = CLuaManager::GetInstance();
    if (lua == nullptr) {
        return;
    }
    // The manager is given the descriptors by address; as constants at namespace scope they stay
    // valid after this call.
    lua->RegisterFunction(&kSmtpRequestSpawnRequest);
    lua->RegisterFunction(&kSmtpRequestReleaseRequest);
    lua->RegisterFunctions(kSmtpRequestRequestMethods);
}
