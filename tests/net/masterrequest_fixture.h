#pragma once

// What the master-request tests share: the HTTP fixture's manager, a pool of their own on a
// clock they move by hand, the pool's cvars at their defaults, and one stand-in server
// whose routes answer as the online services would.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http_test_fixture.h"
#include "net/c_masterrequest.h"
#include "net/c_masterrequestmanager.h"

namespace master_test {

using http_test::CvarOverride;
using test_support::RecordedRequest;
using test_support::StandInHTTPServer;

// Replies of the services, by path. Paths under /r/ answer with the reply texts the
// parsing tests read.
inline std::string ServerScript() {
    const std::string longText(3000, 'q');
    return R"({
  "routes": {
    "/r/ok": {"body": "{\"body\":{\"v\":7,\"name\":\"x\"},\"meta-data\":{\"page\":2}}"},
    "/r/ok-no-meta": {"body": "{\"body\":[1,2]}"},
    "/r/no-body": {"body": "{\"other\":1}"},
    "/r/array": {"body": "[1,2]"},
    "/r/errors": {"status": 404, "body": "{\"error\":[\"A\",\"B\"]}"},
    "/r/error-object": {"status": 500, "body": "{\"error\":{\"x\":\"A\",\"y\":7}}"},
    "/r/error-string": {"status": 404, "body": "{\"error\":\"A\"}"},
    "/r/error-empty": {"status": 403, "body": "{\"error\":[]}"},
    "/r/error-missing": {"status": 400, "body": "{\"body\":{\"v\":1}}"},
    "/r/empty": {"body": ""},
    "/r/empty-404": {"status": 404, "body": ""},
    "/r/not-json": {"body": "<html>oops</html>"},
    "/r/php": {"body": "a:2:{s:4:\"body\";a:1:{s:1:\"v\";i:7;}s:9:\"meta-data\";s:1:\"m\";}"},
    "/r/php-no-body": {"body": "a:1:{s:5:\"other\";i:1;}"},
    "/r/php-errors": {"status": 404, "body": "a:1:{s:5:\"error\";a:2:{i:0;s:1:\"A\";i:1;s:1:\"B\";}}"},
    "/r/secret": {"body": "{\"body\":{\"sessionKey\":\"S3SSI0NKEY\",\"user\":\"ann\"}}"},
    "/r/long": {"body": "{\"body\":{\"text\":\")" + longText + R"(\"}}"},
    "/r/slow": {"delay": 0.3, "body": "{\"body\":{\"v\":1}}"}
  },
  "default": {"body": "{\"body\":{\"v\":1}}"}
})";
}

inline StandInHTTPServer& Server() {
    static StandInHTTPServer server;
    if (server.Port() == 0) {
        EXPECT_TRUE(server.Start(ServerScript()));
    }
    return server;
}

inline std::string ServerAddress() {
    return "127.0.0.1:" + std::to_string(Server().Port());
}

class MasterTest : public http_test::HTTPTest {
protected:
    void SetUp() override {
        HTTPTest::SetUp();
        ASSERT_NE(Server().Port(), 0);
        before_ = Server().Requests().size();
        pool_ = std::make_unique<CMasterRequestManager>(manager_.get());
        CMasterRequestManager::GetTimeSource() = [this] { return poolNow_; };
    }

    void TearDown() override {
        pool_.reset();
        CMasterRequestManager::GetTimeSource() = nullptr;
        HTTPTest::TearDown();
    }

    // A request to the stand-in server: client type and service make the path's start.
    CMasterRequest* Spawn(const std::string& clientType = "windows/", const std::string& service = "versions",
                          const std::string& resource = std::string()) {
        CMasterRequest* request = pool_->SpawnRequest(0);
        if (request != nullptr) {
            request->SetServerAddress(ServerAddress());
            request->SetRequestClientType(clientType);
            request->SetRequestService(service);
            request->SetResource(resource);
        }
        return request;
    }

    // A limit for waits on the stand-in server: it catches a hang, not a slow machine.
    static constexpr std::chrono::seconds kPatience{30};

    // Polls the list (and pumps the HTTP manager) until it is empty; false on time-out.
    bool PollUntilEmpty(CMasterRequestManager::RequestList& list) {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (!list.empty() && std::chrono::steady_clock::now() < deadline) {
            manager_->Frame();
            pool_->PollRequests(list);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return list.empty();
    }

    // Runs the pool's frame (and the HTTP manager's) until done() holds; false on time-out.
    template <class Done>
    bool FrameUntil(Done done) {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            manager_->Frame();
            pool_->Frame();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return done();
    }

    // Requests the server recorded since this test began.
    std::vector<RecordedRequest> NewRequests() const {
        std::vector<RecordedRequest> all = Server().Requests();
        if (all.size() <= before_) {
            return {};
        }
        return std::vector<RecordedRequest>(all.begin() + static_cast<std::ptrdiff_t>(before_), all.end());
    }

    std::unique_ptr<CMasterRequestManager> pool_;
    uint64_t poolNow_ = 5000;
    size_t before_ = 0;

    CvarOverride<CCvarString, std::string> format_{masterrequest_replyFormat, "json"};
    CvarOverride<CCvarUInt, uint32_t> limit_{http_simultaneousRequestLimit, 200};
    CvarOverride<CCvarUInt, uint32_t> timer_{http_queueUpdateTimer, 4000};
    CvarOverride<CCvarUInt, uint32_t> queuePos_{http_simulatedQueuePos, 0};
    CvarOverride<CCvarUInt, uint32_t> amplitude_{http_simulatedQueueAmplitude, 0};
    CvarOverride<CCvarUInt, uint32_t> additional_{http_simulatedAdditionalRequestTime, 0};
    CvarOverride<CCvarFloat, float> frequency_{http_simulatedQueueFrequency, 60.0f};
};

}  // namespace master_test
