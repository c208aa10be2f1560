#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "console/c_cvar.h"
#include "foundation/streams/c_buffer.h"
#include "net/c_requestbase.h"

// One mail sent through libcurl's SMTP support on the HTTP manager's multi handle: a
// server, a sender, recipients and the message text in, done or failed with libcurl's
// error text out. Only scripts spawn these; the transfer advances in CHTTPManager::Frame.
class CSMTPRequest : public CRequestBase {
public:
    // One mailbox: the address, the display name and the two forms the mail uses.
    struct SAddress {
        std::string address;
        std::string displayName;
        std::string angleForm;  // "<" + address + ">"
        std::string fullForm;  // display name + " " + angle form, or the angle form alone
    };

    // Called by the manager only. Takes the four time-outs from the smtp cvars.
    CSMTPRequest(CHTTPManager& manager, CurlEasyHandle easyHandle, int32_t slotIndex, uint32_t flags);
    ~CSMTPRequest() override;

    // The server URL without its scheme (host, optional port, optional path).
    void SetTargetURL(const std::string& target) { target_ = target; }
    const std::string& GetTargetURL() const { return target_; }
    // The sender and the recipients. An address or display name holding CR, LF or NUL,
    // or an address holding '<' or '>', would let the text forge mail commands or header
    // lines: it is refused with a log line (false) and the sender or recipients stay as
    // they were. The refusal sticks to the request until its release: GetError tells it
    // at once, and every later Send fails with it without sending anything, since the
    // mail would otherwise go out without its sender or to only some of its recipients.
    bool SetSender(const std::string& address, const std::string& displayName);
    bool AddRecipient(const std::string& address, const std::string& displayName);
    const SAddress& GetSender() const { return sender_; }
    const std::vector<SAddress>& GetRecipients() const { return recipients_; }
    // The text after the "From:" and "To:" lines: further header lines, an empty line and
    // the body, as the script writes them.
    void SetMessage(const std::string& message) { message_ = message; }
    const std::string& GetMessage() const { return message_; }

    // Sends to "smtp://" + target. After a refused address the request fails at once and
    // nothing is sent; otherwise, without recipients nothing happens at all. False when
    // the request is still in flight, could not be set up or was refused at the start.
    bool Send();
    // Starts the mail with a full URL; see Send.
    bool Start(const std::string& url);
    // The bytes handed to libcurl by the last start: the header lines and the message.
    std::string GetMailText() const;

    // An address record; false when the texts would break a mail command or header line.
    static bool MakeAddress(const std::string& address, const std::string& displayName, SAddress& out);

    void Reset() override;
    void OnTransferDone(CURLcode result) override;
    void OnStartFailed(CURLMcode result) override;
    const char* GetScriptClassName() const override;

private:
    void SetDefaultTimeouts();
    bool SetOptions(const std::string& url);
    void BuildMailText();
    void Refuse(const char* role);

    static int DebugCallback(CURL* handle, curl_infotype type, char* data, size_t size, void* user);

    std::string target_;
    SAddress sender_;
    std::vector<SAddress> recipients_;
    std::string message_;
    // Why an address given to this request was refused; empty when none was.
    std::string refusal_;
    CBuffer mailText_;
    CurlList recipientList_;
    std::string url_;
};

// Defaults of new and reset SMTP requests, and the debug switch of every start.
extern CCvarUInt smtp_defaultTimeout;
extern CCvarUInt smtp_defaultConnectTimeout;
extern CCvarUInt smtp_defaultLowSpeedLimit;
extern CCvarUInt smtp_defaultLowSpeedTimeout;
// Registered for configurations that set it; mail is never compressed.
extern CCvarBool smtp_useCompression;
// 1 or more: libcurl's verbose output and failure lines go to the log; 2 or more: also the
// time of every successful send.
extern CCvarInt smtp_printDebugInfo;

// Adds the six cvars above to the current console.
void RegisterSMTPRequestCvars();
// Installs SMTP.SpawnRequest, SMTP.ReleaseRequest and the class SMTPRequest with the
// current Lua manager.
void RegisterSMTPLuaFunctions();
