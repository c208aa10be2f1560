// SMTP requests against tests/servers/smtp_sink.py: the envelope and the DATA the sink
// captured, CR LF line ends, STARTTLS with a trusted and an untrusted certificate, refused
// addresses, failures and resends, the debug log, and the Lua face (SMTP.SpawnRequest,
// SMTPRequest methods, managed waits).

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/documents/rapidjson_wrap.h"
#include "http_test_fixture.h"
#include "lua/c_luamanager.h"
#include "net/c_smtprequest.h"
#include "system/c_system.h"

namespace {

using http_test::CvarOverride;
using http_test::LogCapture;
using test_support::StandInHTTPServer;

// One mail as the sink recorded it.
struct SinkMail {
    bool tls = false;
    // The sender and the recipients are kept as they stood in the envelope commands, angle
    // brackets included.
    std::string mailFrom;
    std::vector<std::string> rcptTo;
    // The DATA bytes as they came over the wire: a doubled dot at the start of a line is still
    // doubled, and the dot that ends the mail is not part of it.
    std::string data;
};

// Reads the sink's log, which holds one JSON document per line, and returns the "mail" events in
// the order they were logged. Other events and lines that do not parse are skipped.
std::vector<SinkMail> Mails(const StandInHTTPServer& sink) {
    std::vector<SinkMail> mails;
    for (const std::string& line : sink.LogLines()) {
        rapidjson::Document doc;
        // The parse must come first: the short circuit keeps a line that is not valid JSON from
        // being asked for its event.
        if (!ParseJSONDocument(line.c_str(), doc) || std::string(doc["event"].GetString()) != "mail") {
            continue;
        }
        SinkMail mail;
        mail.tls = doc["tls"].GetBool();
        mail.mailFrom = doc["mail_from"].GetString();
        for (const auto& address : doc["rcpt_to"].GetArray()) {
            mail.rcptTo.emplace_back(address.GetString());
        }
        // The data is logged in hex, so CR, LF and other control bytes reach the comparison
        // unchanged.
        mail.data = test_support::DecodeHex(doc["data_hex"].GetString());
        mails.push_back(std::move(mail));
    }
    return mails;
}

// The command lines the sink saw, each with whether TLS was on.
std::vector<std::pair<bool, std::string>> Commands(const StandInHTTPServer& sink) {
    std::vector<std::pair<bool, std::string>> commands;
    for (const std::string& line : sink.LogLines()) {
        rapidjson::Document doc;
        if (ParseJSONDocument(line.c_str(), doc) && std::string(doc["event"].GetString()) == "command") {
            // TLS is noted for each command, because STARTTLS switches it on in the middle of a
            // connection.
            commands.emplace_back(doc["tls"].GetBool(), doc["line"].GetString());
        }
    }
    return commands;
}

// Joins the HTTP fixture with an SMTP sink. A test starts the sink with its own script before it
// builds a mail, because SpawnMail takes the target address from the running sink.
class SMTPTest : public http_test::HTTPTest {
protected:
    bool StartSink(const std::string& script = "{}", bool tls = false) {
        if (tls) {
            // The authority has to exist before the sink starts, since the sink needs its
            // certificate and key. It stays in authority_, so a test can decide whether the client
            // gets to trust it.
            if (!test_support::MakeTestAuthority(root_.Path() + "ca", "SMTP Sink", authority_)) {
                return false;
            }
            return sink_.Start(script, authority_.serverCertificate, authority_.serverKey, "smtp_sink.py");
        }
        return sink_.Start(script, std::string(), std::string(), "smtp_sink.py");
    }

    CSMTPRequest* Spawn() {
        CSMTPRequest* request = manager_->SpawnSMTPRequest();
        if (request != nullptr) {
            request->SetTimeouts(30, 30, 0, 0);
        }
        return request;
    }

    // A request to the sink with the sender and recipients of the usual mail.
    CSMTPRequest* SpawnMail(const std::string& message) {
        CSMTPRequest* request = Spawn();
        if (request == nullptr) {
            return nullptr;
        }
        request->SetTargetURL(sink_.Target(""));
        // These are EXPECT and not ASSERT checks because a fatal assertion can only be used in a
        // function that returns void.
        EXPECT_TRUE(request->SetSender("s@example.invalid", "Ann"));
        EXPECT_TRUE(request->AddRecipient("r1@example.invalid", "Bob"));
        // Without a display name the address appears in the "To:" line in angle brackets alone.
        EXPECT_TRUE(request->AddRecipient("r2@example.invalid", ""));
        request->SetMessage(message);
        return request;
    }

    StandInHTTPServer sink_;
    test_support::TestAuthority authority_;
    // Keeps the mail debug output off by default. The test of the debug log sets its own value on
    // top of this one.
    CvarOverride<CCvarInt, int32_t> quietMail_{smtp_printDebugInfo, 0};
};

TEST_F(SMTPTest, EnvelopeAndDataReachTheSink) {
    ASSERT_TRUE(StartSink()) << sink_.ErrorOutput();
    // Mixes the three kinds of line end, LF, CR LF and a lone CR, and starts one line with a dot.
    // Each line end must arrive as a single CR LF, and the last line gets one although the message
    // has none.
    CSMTPRequest* request = SpawnMail("Subject: Hello\n\nfirst line\r\n.starts with a dot\rlast line");
    ASSERT_NE(request, nullptr);
    EXPECT_TRUE(request->Send());
    request->Wait();
    ASSERT_EQ(request->GetState(), CRequestBase::kStateDone) << request->GetError();
    EXPECT_EQ(request->GetError(), "");

    const std::vector<SinkMail> mails = Mails(sink_);
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_FALSE(mails[0].tls);
    EXPECT_EQ(mails[0].mailFrom, "<s@example.invalid>");
    EXPECT_EQ(mails[0].rcptTo, (std::vector<std::string>{"<r1@example.invalid>", "<r2@example.invalid>"}));
    // Every line ends with CR LF; the dot that begins a line is doubled on the wire.
    EXPECT_EQ(mails[0].data,
              "From: Ann <s@example.invalid>\r\n"
              "To: Bob <r1@example.invalid>, <r2@example.invalid>\r\n"
              "Subject: Hello\r\n"
              "\r\n"
              "first line\r\n"
              "..starts with a dot\r\n"
              "last line\r\n");
    // libcurl sends VRFY for a request that has recipients but uploads nothing, so this command
    // would show that the mail text was never attached.
    for (const auto& [tls, line] : Commands(sink_)) {
        EXPECT_NE(line.rfind("VRFY", 0), 0u) << "the mail was only verified, not sent";
    }
    manager_->ReleaseRequest(request);
}

TEST_F(SMTPTest, WithoutRecipientsNothingHappens) {
    ASSERT_TRUE(StartSink()) << sink_.ErrorOutput();
    CSMTPRequest* request = Spawn();
    ASSERT_NE(request, nullptr);
    request->SetTargetURL(sink_.Target(""));
    request->SetSender("s@example.invalid", "Ann");
    request->SetMessage("text");
    // No recipients is not treated as an error: Send returns false, the state stays idle and no
    // error text is set. Wait must then return instead of waiting for a transfer that never
    // started.
    EXPECT_FALSE(request->Send());
    EXPECT_EQ(request->GetState(), CRequestBase::kStateIdle);
    request->Wait();
    EXPECT_EQ(request->GetError(), "");
    EXPECT_TRUE(Commands(sink_).empty());
    manager_->ReleaseRequest(request);
}

TEST_F(SMTPTest, AResendAfterAFailureCarriesTheMailOnce) {
    ASSERT_TRUE(StartSink()) << sink_.ErrorOutput();
    CSMTPRequest* request = SpawnMail("Subject: Again\r\n\r\nbody");
    ASSERT_NE(request, nullptr);
    // Nothing listens on this port, so the first attempt fails at the connection, after the mail
    // text has been put together.
    request->SetTargetURL("127.0.0.1:" + std::to_string(test_support::UnusedLoopbackPort()));
    request->Send();
    request->Wait();
    EXPECT_EQ(request->GetState(), CRequestBase::kStateFailed);
    EXPECT_NE(request->GetError(), "");

    // Only the target changes. Sender, recipients and message are still set from before, and the
    // header lines must be built afresh, or the mail would carry "From:" and "To:" twice.
    request->SetTargetURL(sink_.Target(""));
    request->Send();
    request->Wait();
    ASSERT_EQ(request->GetState(), CRequestBase::kStateDone) << request->GetError();
    const std::vector<SinkMail> mails = Mails(sink_);
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].data,
              "From: Ann <s@example.invalid>\r\nTo: Bob <r1@example.invalid>, <r2@example.invalid>\r\n"
              "Subject: Again\r\n\r\nbody\r\n");
    // The text held by the request ends with "body". The CR LF after it in the sink's data is
    // added during the transfer.
    EXPECT_EQ(request->GetMailText(),
              "From: Ann <s@example.invalid>\r\nTo: Bob <r1@example.invalid>, <r2@example.invalid>\r\n"
              "Subject: Again\r\n\r\nbody");
    manager_->ReleaseRequest(request);
}

TEST_F(SMTPTest, ARefusedRecipientFailsTheMail) {
    // The sink accepts the first recipient and refuses the second. The whole mail must fail, and
    // not go out to the one recipient that was accepted.
    ASSERT_TRUE(StartSink(R"({"reject_rcpt": ["<r2@example.invalid>"]})")) << sink_.ErrorOutput();
    CSMTPRequest* request = SpawnMail("Subject: x\r\n\r\nbody");
    ASSERT_NE(request, nullptr);
    request->Send();
    request->Wait();
    EXPECT_EQ(request->GetState(), CRequestBase::kStateFailed);
    EXPECT_NE(request->GetError(), "");
    EXPECT_TRUE(Mails(sink_).empty());
    manager_->ReleaseRequest(request);
}

TEST_F(SMTPTest, StartTLSIsTriedAndItsCertificateChecked) {
    struct Case {
        const char* name;
        bool trusted;
        bool delivered;
    };
    for (const Case& c : std::vector<Case>{{"trusted sink", true, true}, {"untrusted sink", false, false}}) {
        SCOPED_TRACE(c.name);
        // Each pass starts a new sink with a new authority, so the bundle written for the trusted
        // pass does not vouch for the second sink.
        ASSERT_TRUE(StartSink("{}", true)) << sink_.ErrorOutput();
        if (c.trusted) {
            WriteBundle(authority_.caCertificate);
        } else {
            // Removes the bundle left by the pass before, so the client has nothing to check the
            // certificate against and has to give up.
            std::remove((root_.Path() + CHTTPRequest::kCABundlePath).c_str());
        }
        CSMTPRequest* request = SpawnMail("Subject: tls\r\n\r\nsecret body");
        ASSERT_NE(request, nullptr);
        request->Send();
        request->Wait();
        // Read while the sink of this pass is still the current one; it is stopped at the end of
        // the pass to make way for the next.
        const std::vector<SinkMail> mails = Mails(sink_);
        if (c.delivered) {
            ASSERT_EQ(request->GetState(), CRequestBase::kStateDone) << request->GetError();
            ASSERT_EQ(mails.size(), 1u);
            EXPECT_TRUE(mails[0].tls);
        } else {
            EXPECT_EQ(request->GetState(), CRequestBase::kStateFailed);
            EXPECT_TRUE(mails.empty());
        }
        // Nothing but the greeting and the upgrade goes out in clear.
        for (const auto& [tls, line] : Commands(sink_)) {
            if (!tls) {
                // A MAIL, RCPT or DATA command here would mean that the client went on without
                // TLS, which it must not do even when the certificate is refused.
                EXPECT_TRUE(line.rfind("EHLO", 0) == 0 || line == "STARTTLS") << line;
            }
        }
        manager_->ReleaseRequest(request);
        sink_.Stop();
    }
}

TEST_F(SMTPTest, AddressesThatWouldBreakTheProtocolAreRefused) {
    struct Case {
        const char* name;
        std::string address;
        std::string displayName;
    };
    // The strings with a NUL need an explicit length, because a plain literal would end at the NUL
    // and look harmless: 11 characters of address, the NUL and the x make 13.
    const std::vector<Case> cases = {
        {"LF in the address", "a@b.invalid\nRCPT TO:<x@y.invalid>", ""},
        {"CR in the address", "a@b.invalid\r", ""},
        {"NUL in the address", std::string("a@b.invalid\0x", 13), ""},
        {"angle bracket in the address", "a@b.invalid> SIZE=1", ""},
        {"LF in the name", "a@b.invalid", "Ann\nBcc: c@d.invalid"},
        {"CR in the name", "a@b.invalid", "Ann\r"},
    };
    CSMTPRequest* request = Spawn();
    ASSERT_NE(request, nullptr);
    // A valid sender is set first, so the checks after the loop can show that a refused address
    // leaves the earlier one in place and adds no recipient.
    ASSERT_TRUE(request->SetSender("good@example.invalid", "Good"));
    for (const Case& c : cases) {
        EXPECT_FALSE(request->SetSender(c.address, c.displayName)) << c.name;
        EXPECT_FALSE(request->AddRecipient(c.address, c.displayName)) << c.name;
    }
    // The two forms have different uses: the angle form goes into the envelope commands, the full
    // form with the name into the header lines.
    EXPECT_EQ(request->GetSender().angleForm, "<good@example.invalid>");
    EXPECT_EQ(request->GetSender().fullForm, "Good <good@example.invalid>");
    EXPECT_TRUE(request->GetRecipients().empty());
    EXPECT_TRUE(LogCapture::Contains("refused a mail address"));
    manager_->ReleaseRequest(request);
}

TEST_F(SMTPTest, ARefusedAddressFailsTheMailAndNothingIsSent) {
    ASSERT_TRUE(StartSink()) << sink_.ErrorOutput();
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> senders;  // in the order set
        std::vector<std::pair<std::string, std::string>> recipients;
        const char* role;
    };
    // Each case names the role that the error text must mention. In the last one the length of 18
    // covers the 17 characters of the address and the NUL after it.
    const std::vector<Case> cases = {
        // Would have gone out with MAIL FROM:<> and an empty "From:" line.
        {"the only sender", {{"s@example.invalid\r\nRCPT TO:<x@y.invalid>", "Ann"}}, {{"r@example.invalid", ""}},
         "sender"},
        // Would have replaced nothing and gone out from the earlier sender.
        {"a later sender", {{"s@example.invalid", "Ann"}, {"t@example.invalid", "Tom\nBcc: x@y.invalid"}},
         {{"r@example.invalid", ""}}, "sender"},
        // Would have gone out to the remaining recipients.
        {"one recipient of three",
         {{"s@example.invalid", "Ann"}},
         {{"r1@example.invalid", ""}, {"r2@example.invalid>\r\nDATA", ""}, {"r3@example.invalid", "Cy"}},
         "recipient"},
        {"a recipient's name", {{"s@example.invalid", "Ann"}}, {{"r@example.invalid", "Bob\r"}}, "recipient"},
        // Without any recipient left, the refusal still fails the request.
        {"the only recipient", {{"s@example.invalid", "Ann"}}, {{std::string("r@example.invalid\0", 18), ""}},
         "recipient"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSMTPRequest* request = Spawn();
        ASSERT_NE(request, nullptr);
        request->SetTargetURL(sink_.Target(""));
        for (const auto& [address, name] : c.senders) {
            // The results are ignored on purpose, like a caller that does not check them. The
            // refusal has to be remembered by the request itself.
            request->SetSender(address, name);
        }
        for (const auto& [address, name] : c.recipients) {
            request->AddRecipient(address, name);
        }
        request->SetMessage("Subject: refused\r\n\r\nbody");
        // The reason is there before the send, and the send keeps it.
        EXPECT_NE(request->GetError().find(std::string("a ") + c.role + " address"), std::string::npos)
            << request->GetError();
        // Send returns false here as it does without recipients, but the state becomes failed
        // instead of idle, so a caller that only looks at the state and the error still learns of
        // it.
        EXPECT_FALSE(request->Send());
        request->Wait();
        EXPECT_EQ(request->GetState(), CRequestBase::kStateFailed);
        EXPECT_NE(request->GetError().find("Mail not sent"), std::string::npos) << request->GetError();
        // A second send does not go out either.
        EXPECT_FALSE(request->Send());
        EXPECT_EQ(request->GetState(), CRequestBase::kStateFailed);
        manager_->ReleaseRequest(request);
    }
    // All cases share one sink, so this covers them together: none got as far as a single command.
    EXPECT_TRUE(Commands(sink_).empty());
    EXPECT_TRUE(Mails(sink_).empty());

    // The release forgets the refusal: the next script's mail goes out.
    CSMTPRequest* request = SpawnMail("Subject: after\r\n\r\nbody");
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->GetError(), "");
    EXPECT_TRUE(request->Send());
    request->Wait();
    ASSERT_EQ(request->GetState(), CRequestBase::kStateDone) << request->GetError();
    EXPECT_EQ(Mails(sink_).size(), 1u);
    manager_->ReleaseRequest(request);
}

TEST_F(SMTPTest, DebugLogWithholdsCredentials) {
    ASSERT_TRUE(StartSink(R"({"auth": true})")) << sink_.ErrorOutput();
    // Overrides the quiet default of the fixture, so that the protocol lines are written to the
    // log.
    CvarOverride<CCvarInt, int32_t> verbose(smtp_printDebugInfo, 2);
    CSMTPRequest* request = SpawnMail("Subject: auth\r\n\r\nbody");
    ASSERT_NE(request, nullptr);
    // The credentials are part of the target, in the form user:password@host, so the log must hide
    // them wherever the target or the login exchange could show up.
    request->SetTargetURL("mailer:Sup3rSecret@" + sink_.Target(""));
    request->Send();
    request->Wait();
    ASSERT_EQ(request->GetState(), CRequestBase::kStateDone) << request->GetError();
    // These lines must be found first. They prove that the log is being written, without which the
    // checks for missing text below would pass for the wrong reason.
    EXPECT_TRUE(LogCapture::Contains("CURL (header out): MAIL FROM:<s@example.invalid>"));
    EXPECT_TRUE(LogCapture::Contains("AUTH <hidden>"));
    EXPECT_TRUE(LogCapture::Contains("Request time: "));
    // "mailer\0mailer\0Sup3rSecret" in base64, and the password itself.
    EXPECT_FALSE(LogCapture::Contains("bWFpbGVyAG1haWxlcgBTdXAzclNlY3JldA"));
    EXPECT_FALSE(LogCapture::Contains("Sup3rSecret"));
    manager_->ReleaseRequest(request);
}

TEST_F(SMTPTest, ReleaseResetsForTheNextScript) {
    // An unusual default makes it visible that the timeout of the reused request is read from the
    // setting and not left over from SetTimeouts.
    CvarOverride<CCvarUInt, uint32_t> timeout(smtp_defaultTimeout, 77);
    CSMTPRequest* request = SpawnMail("x");
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->GetFlags(), CRequestBase::kFlagLua);
    request->SetTimeouts(1, 2, 3, 4);
    manager_->ReleaseRequest(request);
    CSMTPRequest* again = manager_->SpawnSMTPRequest();
    // The test relies on getting the same object back; a different one would say nothing about the
    // reset. The Lua flag is there both times, so it is set with each spawn.
    ASSERT_EQ(again, request);
    EXPECT_EQ(again->GetFlags(), CRequestBase::kFlagLua);
    EXPECT_TRUE(again->GetRecipients().empty());
    EXPECT_TRUE(again->GetSender().address.empty());
    EXPECT_TRUE(again->GetTargetURL().empty());
    EXPECT_TRUE(again->GetMessage().empty());
    EXPECT_EQ(again->GetTimeout(), 77u);
    EXPECT_EQ(again->GetConnectTimeout(), smtp_defaultConnectTimeout.value);
    // Mail requests are not counted with the HTTP requests.
    EXPECT_EQ(manager_->GetNumRequests(), 0);
    manager_->ReleaseRequest(again);
}

// ---- Lua ---------------------------------------------------------------------------------

class SMTPLuaTest : public http_test::LuaTest {
protected:
    void SetUp() override {
        // The sink must be running before its address can be handed to Lua below. A fatal failure
        // in SetUp also keeps the test body from running.
        ASSERT_TRUE(sink_.Start("{}", std::string(), std::string(), "smtp_sink.py")) << sink_.ErrorOutput();
        manager_ = &CHTTPManager::CreateInstance(http_test::kProduct, http_test::kVersion);
        LuaTest::SetUp();
        RegisterSMTPLuaFunctions();
        Run("target = '" + sink_.Target("") + "'");
        Run("refused = '127.0.0.1:" + std::to_string(test_support::UnusedLoopbackPort()) + "'");
    }

    StandInHTTPServer sink_;
    CHTTPManager* manager_ = nullptr;
};

TEST_F(SMTPLuaTest, ScriptSendsAndWaits) {
    // In the raw string the escapes in the message reach Lua as written, and Lua turns them into
    // CR and LF. The pcall at the end uses the request after its release, which must raise a Lua
    // error instead of touching a request that is back in the pool.
    const std::vector<std::string> results = Run(R"(
        local r = SMTP.SpawnRequest()
        r:SetTargetURL(target)
        r:SetSender('s@example.invalid', 'Ann')
        r:AddRecipient('r@example.invalid', 'Bob')
        r:SetMessage('Subject: from Lua\r\n\r\nhello')
        r:Send()
        r:Wait()
        local err = r:GetError()
        SMTP.ReleaseRequest(r)
        local ok, message = pcall(r.Send, r)
        return err, ok, message
    )");
    ASSERT_EQ(results.size(), 3u) << LogCapture::All();
    EXPECT_EQ(results[0], "");
    EXPECT_EQ(results[1], "false");
    EXPECT_NE(results[2].find("invalid SMTPRequest"), std::string::npos) << results[2];
    const std::vector<SinkMail> mails = Mails(sink_);
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].data, "From: Ann <s@example.invalid>\r\nTo: Bob <r@example.invalid>\r\n"
                             "Subject: from Lua\r\n\r\nhello\r\n");
}

TEST_F(SMTPLuaTest, ARefusedAddressFailsTheScriptsMail) {
    // The header-injection guard refuses the address; the script's send then fails with the
    // reason instead of sending a mail without its sender or short of a recipient.
    const std::vector<std::string> results = Run(R"(
        local function mail(sender, recipient)
            local r = SMTP.SpawnRequest()
            r:SetTargetURL(target)
            r:SetSender(sender, 'Ann')
            r:AddRecipient('r1@example.invalid', '')
            r:AddRecipient(recipient, '')
            r:SetMessage('Subject: injected\r\n\r\nbody')
            return r
        end
        local a = mail('s@example.invalid\r\nRCPT TO:<evil@example.invalid>', 'r2@example.invalid')
        a:Send()
        a:Wait()
        local first = a:GetError()
        SMTP.ReleaseRequest(a)
        local b = mail('s@example.invalid', 'r2@example.invalid\nBcc: evil@example.invalid')
        b:Send()
        b:ManagedWait(function(r) managed = 'success' end, function(r) managed = r:GetError() end)
        return first
    )");
    ASSERT_EQ(results.size(), 1u) << LogCapture::All();
    // The first mail is waited for directly and its error returned by the script. The second
    // reports through its error callback and still has a valid first recipient, which must not
    // receive anything.
    EXPECT_NE(results[0].find("a sender address or name"), std::string::npos) << results[0];
    // The frames of the manager drive the managed wait. Both conditions are needed, the callback
    // having run and the list being empty, and the bound of 30000 rounds keeps a lost callback
    // from hanging the test.
    for (int i = 0; i < 30000 && (Run("return managed ~= nil")[0] != "true" || manager_->GetManagedWaitCount() != 0);
         ++i) {
        manager_->Frame();
        CSystem::Sleep(1);
    }
    const std::vector<std::string> managed = Run("return managed");
    ASSERT_EQ(managed.size(), 1u);
    EXPECT_NE(managed[0].find("a recipient address or name"), std::string::npos) << managed[0];
    EXPECT_TRUE(Commands(sink_).empty());
}

TEST_F(SMTPLuaTest, ManagedWaitCallsBackAndReleases) {
    // Taken before the script runs, so the final comparison shows that all three requests were
    // given back, whatever was handed out earlier.
    const size_t handedOut = manager_->GetHandedOutCount();
    Run(R"(
        local ok = SMTP.SpawnRequest()
        ok:SetTargetURL(target)
        ok:SetSender('s@example.invalid', '')
        ok:AddRecipient('r@example.invalid', '')
        ok:SetMessage('Subject: managed\r\n\r\nbody')
        ok:Send()
        ok:ManagedWait(function(r) done = 'success' end, function(r) done = 'error' end)
        local bad = SMTP.SpawnRequest()
        bad:SetTargetURL(refused)
        bad:AddRecipient('r@example.invalid', '')
        bad:Send()
        bad:ManagedWait(function(r) failed = 'success' end, function(r) failed = r:GetError() end)
        local none = SMTP.SpawnRequest()
        none:ManagedWait(function(r) idle = 'success' end, function(r) idle = 'error' end)
    )");
    // Only done and failed can be waited for, since the request that was never sent sets nothing.
    // The empty managed list shows that its wait has ended as well.
    for (int i = 0; i < 30000 && (Run("return done ~= nil and failed ~= nil")[0] != "true" ||
                                  manager_->GetManagedWaitCount() != 0);
         ++i) {
        manager_->Frame();
        CSystem::Sleep(1);
    }
    // The tostring turns a nil into the text "nil", so the third result can be compared like the
    // others.
    const std::vector<std::string> results = Run("return done, failed, tostring(idle)");
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0], "success");
    EXPECT_NE(results[1], "success");
    EXPECT_NE(results[1], "");
    // A request without recipients never started: its wait ends without a callback.
    EXPECT_EQ(results[2], "nil");
    EXPECT_EQ(manager_->GetHandedOutCount(), handedOut);
    // Only the first request reaches the sink: the second was aimed at the address where nobody
    // listens, and the third was never sent.
    EXPECT_EQ(Mails(sink_).size(), 1u);
}

}  // namespace
