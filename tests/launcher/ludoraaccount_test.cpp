// The account login against tests/servers/account_service.py: users and game servers log
// in over the two pooled steps, the service verifying with the framework's own SRP server
// (tests/support/srp_server_helper.cpp) or with the reference formulas; failures end in
// the last error; a new login cancels the old; passwords and keys stay out of the logs and
// the input histories.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "console/c_console.h"
#include "console/c_consolecontext.h"
#include "foundation/text/c_stringstream.h"
#include "foundation/text/string_utils.h"
#include "launcher/c_appcore.h"
#include "launcher/c_ludoraaccount.h"
#include "net/c_masterrequest.h"
#include "net/c_masterrequestmanager.h"
#include "net/http_test_fixture.h"

namespace {

using http_test::CvarOverride;
using http_test::LogCapture;
using test_support::RecordedRequest;
using test_support::StandInHTTPServer;

constexpr const char* kUser = "Alice Smith/x@Example.com";
constexpr const char* kUserKey = "alice smith/x@example.com";
constexpr const char* kUserPath = "alice+smith%2Fx%40example.com";
constexpr const char* kPassword = "Pa55 word!";

// The service's accounts; extra is spliced into the "accounts" object, options into the
// script's top level.
std::string Script(const std::string& keysFile, bool helper, const std::string& extra = std::string(),
                   const std::string& options = std::string()) {
    std::string script = R"({"keys_file": ")" + keysFile + R"(", "accounts": {
        ")" + std::string(kUserKey) + R"(": {"password": ")" + kPassword + R"(", "account_id": "1234"},
        "42": {"password": "server secret"})";
    if (!extra.empty()) {
        script += ", " + extra;
    }
    script += "}";
    if (helper) {
        script += R"(, "srp_helper": ")" VM_SRP_SERVER_HELPER R"(")";
    }
    if (!options.empty()) {
        script += ", " + options;
    }
    return script + "}";
}

class AccountTest : public http_test::HTTPTest {
protected:
    void SetUp() override {
        HTTPTest::SetUp();
        pool_ = std::make_unique<CMasterRequestManager>(manager_.get());
        CMasterRequestManager::GetTimeSource() = [this] { return now_; };
        account_ = &CLudoraAccount::CreateInstance();
        account_->SetPool(pool_.get());
        account_->GetOptions() = SAccountOptions();
        keysFile_ = root_.Path() + "keys.txt";
    }

    void TearDown() override {
        account_->CancelRequests(CLudoraAccount::AuthenticateTag());
        account_->CancelRequests(CLudoraAccount::SessionTag());
        account_->SetPool(nullptr);
        pool_.reset();
        CMasterRequestManager::GetTimeSource() = nullptr;
        HTTPTest::TearDown();
    }

    bool StartService(bool helper, const std::string& extra = std::string(), bool secure = false,
                      const std::string& options = std::string()) {
        const std::string script = Script(keysFile_, helper, extra, options);
        if (secure) {
            if (!test_support::MakeTestAuthority(root_.Path() + "ca", "Accounts", authority_)) {
                return false;
            }
            WriteBundle(authority_.caCertificate);
            return service_.Start(script, authority_.serverCertificate, authority_.serverKey, "account_service.py");
        }
        return service_.Start(script, std::string(), std::string(), "account_service.py");
    }

    // Runs the frames of the HTTP manager, the pool and the account until no login step is
    // outstanding (at most 30 s).
    bool RunUntilIdle() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (account_->GetOutstandingCount() != 0 && std::chrono::steady_clock::now() < deadline) {
            manager_->Frame();
            pool_->Frame();
            account_->Frame();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return account_->GetOutstandingCount() == 0;
    }

    std::string AgreedKey(const std::string& name) const {
        // Lines of "<name> <key>"; names may hold blanks, keys do not.
        std::ifstream keys(keysFile_);
        std::string line;
        std::string found;
        while (std::getline(keys, line)) {
            const size_t blank = line.rfind(' ');
            if (blank != std::string::npos && line.substr(0, blank) == name) {
                found = line.substr(blank + 1);
            }
        }
        return found;
    }

    // A form body as name/value pairs, in order.
    static std::vector<std::pair<std::string, std::string>> Form(const std::string& body) {
        std::vector<std::pair<std::string, std::string>> pairs;
        std::istringstream fields(body);
        std::string field;
        while (std::getline(fields, field, '&')) {
            const size_t equals = field.find('=');
            pairs.emplace_back(field.substr(0, equals), equals == std::string::npos ? "" : field.substr(equals + 1));
        }
        return pairs;
    }

    std::unique_ptr<CMasterRequestManager> pool_;
    CLudoraAccount* account_ = nullptr;
    StandInHTTPServer service_;
    test_support::TestAuthority authority_;
    std::string keysFile_;
    CvarOverride<CCvarString, std::string> address_{ludora_updateServerAddress, ""};
    CvarOverride<CCvarBool, bool> secure_{ludora_updateServerSecure, false};
};

TEST_F(AccountTest, UsersLogInAgainstEitherServerSide) {
    struct Case {
        const char* name;
        bool helper;
        bool secure;
    };
    const std::vector<Case> cases = {
        {"the framework's SRP server", true, false},
        {"the reference formulas", false, false},
        {"the framework's SRP server over HTTPS", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(StartService(c.helper, std::string(), c.secure)) << service_.ErrorOutput();
        ludora_updateServerAddress.value = "127.0.0.1:" + std::to_string(service_.Port());
        ludora_updateServerSecure.value = c.secure;
        account_->GetOptions() = SAccountOptions{"old id", "old key", "ludora", "c"};

        account_->Login(kUser, kPassword);
        ASSERT_TRUE(RunUntilIdle());
        EXPECT_EQ(account_->GetLastError(), "") << LogCapture::All();
        EXPECT_EQ(account_->GetOptions().accountID, "1234");
        EXPECT_EQ(account_->GetOptions().sessionKey.size(), 64u);
        EXPECT_EQ(account_->GetOptions().sessionKey, AgreedKey(kUserKey));

        const std::vector<RecordedRequest> seen = service_.Requests();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].requestLine, std::string("POST /cludora/authenticate/email/") + kUserPath + " HTTP/1.1");
        const auto step1 = Form(seen[0].body);
        ASSERT_EQ(step1.size(), 1u);
        EXPECT_EQ(step1[0].first, "A");
        EXPECT_EQ(step1[0].second.size(), 512u);
        EXPECT_EQ(seen[1].requestLine, std::string("POST /cludora/session/email/") + kUserPath + " HTTP/1.1");
        const auto step2 = Form(seen[1].body);
        ASSERT_EQ(step2.size(), 1u);
        EXPECT_EQ(step2[0].first, "proof");
        EXPECT_EQ(step2[0].second.size(), 64u);
        service_.Stop();
    }
}

TEST_F(AccountTest, EachStepReachesTheServiceOnceWhenItDropsKeptAliveConnections) {
    // The service reads a request that comes on a kept-alive connection, then drops the
    // connection without an answer. The proof of step 2 must not be sent a second time on a
    // new connection: the service would take it twice (and fail the second, its exchange
    // being used up).
    struct Case {
        const char* name;
        bool helper;
        bool secure;
    };
    const std::vector<Case> cases = {
        {"the reference formulas", false, false},
        {"the framework's SRP server over HTTPS", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(StartService(c.helper, std::string(), c.secure, R"("drop_reused": true)"))
            << service_.ErrorOutput();
        ludora_updateServerAddress.value = "127.0.0.1:" + std::to_string(service_.Port());
        ludora_updateServerSecure.value = c.secure;
        account_->GetOptions() = SAccountOptions{"", "", "ludora", "c"};

        account_->Login(kUser, kPassword);
        ASSERT_TRUE(RunUntilIdle());
        EXPECT_EQ(account_->GetLastError(), "") << LogCapture::All();
        EXPECT_EQ(account_->GetOptions().accountID, "1234");
        EXPECT_EQ(account_->GetOptions().sessionKey, AgreedKey(kUserKey));
        std::vector<std::string> paths;
        for (const RecordedRequest& request : service_.Requests()) {
            paths.push_back(request.path);
        }
        EXPECT_EQ(paths, (std::vector<std::string>{std::string("/cludora/authenticate/email/") + kUserPath,
                                                   std::string("/cludora/session/email/") + kUserPath}));
        service_.Stop();
    }
}

TEST_F(AccountTest, GameServersLogInWithTheirId) {
    ASSERT_TRUE(StartService(true)) << service_.ErrorOutput();
    ludora_updateServerAddress.value = "127.0.0.1:" + std::to_string(service_.Port());
    account_->GetOptions().authService = "rathen";
    account_->GetOptions().authClientType = "s";
    account_->Login("42", "server secret");
    ASSERT_TRUE(RunUntilIdle());
    EXPECT_EQ(account_->GetLastError(), "") << LogCapture::All();
    EXPECT_EQ(account_->GetOptions().accountID, "42:1");
    EXPECT_EQ(account_->GetOptions().sessionKey, AgreedKey("42"));

    const std::vector<RecordedRequest> seen = service_.Requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, "/srathen/authenticate/gameserverid/42");
    const auto step1 = Form(seen[0].body);
    ASSERT_EQ(step1.size(), 2u);
    EXPECT_EQ(step1[0], (std::pair<std::string, std::string>{"slave", "1"}));
    EXPECT_EQ(step1[1].first, "A");
    EXPECT_EQ(seen[1].path, "/srathen/gameServerSession/serverid/42");
    const auto step2 = Form(seen[1].body);
    ASSERT_EQ(step2.size(), 2u);
    EXPECT_EQ(step2[0], (std::pair<std::string, std::string>{"slave", "1"}));
    EXPECT_EQ(step2[1].first, "proof");
}

TEST_F(AccountTest, FailuresEndInTheLastError) {
    // Step-one answers (an http_stand_in route) with a given B.
    const auto srpWithB = [](const std::string& B) {
        return R"({"body": "{\"body\":{\"srp\":{\"salt\":\"01\",\"salt2\":\"ab\",\"B\":\")" + B +
               R"(\"}}}"})";
    };
    const std::string fakeSrp = srpWithB("05");
    struct Case {
        const char* name;
        std::string user;
        std::string password;
        std::string extra;  // more accounts
        std::string error;
        size_t requests;
    };
    const std::vector<Case> cases = {
        {"wrong password", kUser, "wrong", "", "User authentication failed", 2},
        {"no body in step 1", "nobody", "pw", R"("nobody": {"password": "pw", "step1": {"body": "{\"other\":1}"}})",
         "No body", 1},
        {"no srp in step 1", "nosrp", "pw", R"("nosrp": {"password": "pw", "step1": {"body": "{\"body\":{}}"}})",
         "No SRP", 1},
        {"B = 0", "zero", "pw",
         R"("zero": {"password": "pw", "step1": )" + srpWithB("00") + "}",
         "User SRP-6a safety check violation!", 1},
        {"no salt", "nosalt", "pw",
         R"("nosalt": {"password": "pw", "step1": {"body": "{\"body\":{\"srp\":{\"B\":\"05\"}}}"}})", "No salt", 1},
        {"no srp in step 2", "nosrp2", "pw", R"("nosrp2": {"password": "pw", "step1": )" + fakeSrp +
         R"(, "step2": {"body": "{\"body\":{}}"}})", "No SRP", 2},
        {"wrong server proof", "badproof", "pw", R"("badproof": {"password": "pw", "step1": )" + fakeSrp +
         R"(, "step2": {"body": "{\"body\":{\"srp\":{\"serverProof\":\"00\"}}}"}})",
         "Server authentication failed!", 2},
        {"no server proof", "noproof", "pw", R"("noproof": {"password": "pw", "step1": )" + fakeSrp +
         R"(, "step2": {"body": "{\"body\":{\"srp\":{}}}"}})", "No HAMK", 2},
        {"unknown account", "nobody@example.com", "pw", "", "Unknown account", 1},
    };
    // One service holds every account of the table.
    std::string extra;
    for (const Case& c : cases) {
        if (!c.extra.empty()) {
            extra += (extra.empty() ? "" : ", ") + c.extra;
        }
    }
    ASSERT_TRUE(StartService(true, extra)) << service_.ErrorOutput();
    ludora_updateServerAddress.value = "127.0.0.1:" + std::to_string(service_.Port());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = service_.Requests().size();
        account_->GetOptions() = SAccountOptions{"kept id", "kept key", "ludora", "c"};
        account_->Login(c.user, c.password);
        ASSERT_TRUE(RunUntilIdle());
        EXPECT_EQ(account_->GetLastError(), c.error);
        EXPECT_TRUE(LogCapture::Contains(c.error));
        EXPECT_EQ(account_->GetOptions().accountID, "kept id");
        EXPECT_EQ(account_->GetOptions().sessionKey, "kept key");
        // The SRP client was cleared.
        EXPECT_TRUE(account_->GetSRPClient().GetUserName().empty());
        EXPECT_FALSE(account_->GetSRPClient().HasExchange());
        EXPECT_EQ(service_.Requests().size() - before, c.requests);
    }
}

TEST_F(AccountTest, WithoutAPoolTheLoginFailsAtOnce) {
    account_->SetPool(nullptr);
    CvarOverride<CCvarString, std::string> address(ludora_updateServerAddress, "127.0.0.1:1");
    ASSERT_EQ(CMasterRequestManager::GetInstance(), nullptr);
    account_->Login(kUser, kPassword);
    EXPECT_EQ(account_->GetLastError(), "Failed to spawn HTTP request");
    EXPECT_EQ(account_->GetOutstandingCount(), 0u);
}

TEST_F(AccountTest, ANewLoginCancelsTheOutstandingOne) {
    const std::string extra = R"("slow": {"password": "pw", "step1": {"delay": 1.5, "body":
        "{\"body\":{\"srp\":{\"salt\":\"01\",\"salt2\":\"ab\",\"B\":\"00\"}}}"}})";
    ASSERT_TRUE(StartService(true, extra)) << service_.ErrorOutput();
    ludora_updateServerAddress.value = "127.0.0.1:" + std::to_string(service_.Port());
    account_->GetOptions().authService = "ludora";
    account_->GetOptions().authClientType = "c";
    account_->Login("slow", "pw");
    EXPECT_EQ(account_->GetOutstandingCount(), 1u);
    account_->Login(kUser, kPassword);
    EXPECT_EQ(account_->GetOutstandingCount(), 1u);
    ASSERT_TRUE(RunUntilIdle());
    // Had the slow reply arrived, its B = 0 would have ended in an error.
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    for (int i = 0; i < 100; ++i) {
        manager_->Frame();
        pool_->Frame();
        account_->Frame();
    }
    EXPECT_EQ(account_->GetLastError(), "") << LogCapture::All();
    EXPECT_EQ(account_->GetOptions().accountID, "1234");
    EXPECT_EQ(account_->GetOptions().sessionKey, AgreedKey(kUserKey));
}

TEST_F(AccountTest, ConsoleCommandsKeepPasswordsAndKeysOutOfHistoriesAndLogs) {
    CConsole console;
    console.MakeCurrent();
    RegisterLudoraAccountConsoleElements();
    LogCapture capture;  // after the console: its lines come here too
    CvarOverride<CCvarInt, int32_t> verbose(http_printDebugInfo, 2);
    ASSERT_TRUE(StartService(true)) << service_.ErrorOutput();
    ludora_updateServerAddress.value = "127.0.0.1:" + std::to_string(service_.Port());

    console.GetShell().Execute(0, std::string("Login \"") + kUser + "\" \"" + kPassword + "\"", nullptr);
    console.GetShell().Execute(0, "Echo after", nullptr);
    EXPECT_EQ(account_->GetOptions().authService, "ludora");
    EXPECT_EQ(account_->GetOptions().authClientType, "c");
    ASSERT_TRUE(RunUntilIdle());
    EXPECT_EQ(account_->GetLastError(), "") << LogCapture::All();
    const std::string key = account_->GetOptions().sessionKey;
    ASSERT_EQ(key.size(), 64u);

    console.GetShell().Execute(0, "ServerLogin 42 \"server secret\"", nullptr);
    EXPECT_EQ(account_->GetOptions().authService, "rathen");
    EXPECT_EQ(account_->GetOptions().authClientType, "s");
    ASSERT_TRUE(RunUntilIdle());
    EXPECT_EQ(account_->GetOptions().accountID, "42:1");

    const std::deque<std::string>& history = console.GetInputHistory(0);
    for (const std::string& line : history) {
        EXPECT_EQ(line.find("Login"), std::string::npos) << line;
    }
    EXPECT_FALSE(history.empty());
    CStringStream written;
    console.WriteHistory(written);
    EXPECT_EQ(written.GetText().find(kPassword), std::string::npos);

    const std::string log = LogCapture::All();
    EXPECT_NE(log.find("CURL (header out)"), std::string::npos) << "the debug log was on";
    for (const std::string& secret : {std::string(kPassword), std::string("server secret"), key,
                                      account_->GetOptions().sessionKey}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
    std::string shown;
    for (const auto& line : console.GetOutput()) {
        shown += WideToUTF8(line.text) + "\n";
    }
    EXPECT_EQ(shown.find(kPassword), std::string::npos) << shown;
    EXPECT_EQ(shown.find(key), std::string::npos) << shown;
    // Too few arguments: the login does not start.
    console.GetShell().Execute(0, "Login onlyuser", nullptr);
    EXPECT_EQ(account_->GetOutstandingCount(), 0u);
}

TEST(AccountOptions, CommandLineFillsTheAccountObject) {
    CLudoraAccount& account = CLudoraAccount::CreateInstance();
    account.GetOptions() = SAccountOptions();
    ParseCommandLine({"-accountID", "77", "-sessionKey", "k3y", "-authService", "svc", "-authClientType", "s"});
    EXPECT_EQ(GetAccountOptions().accountID, "77");
    EXPECT_EQ(GetAccountOptions().sessionKey, "k3y");
    EXPECT_EQ(GetAccountOptions().authService, "svc");
    EXPECT_EQ(GetAccountOptions().authClientType, "s");
    EXPECT_EQ(&GetAccountOptions(), &account.GetOptions());
}

}  // namespace
