#pragma once

// What the client tests share: the stand-in analytics service, its requests since a
// mark, and one request through a client with its outcome.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "datareport/transport/c_httpclientbase.h"
#include "support/stand_in_server.h"

namespace client_test {

using test_support::RecordedRequest;
using test_support::StandInHTTPServer;

// A client time-out for steps that must succeed: long enough for any load.
inline constexpr uint32_t kPatientMs = 30000;
// A client time-out for steps that are meant to run out.
inline constexpr uint32_t kShortMs = 300;

// A service of tests/servers/analytics_service.py.
inline bool StartService(StandInHTTPServer& server, const std::string& script,
                         const std::string& certificate = std::string(), const std::string& key = std::string()) {
    return server.Start(script, certificate, key, "analytics_service.py");
}

// The requests a server recorded after the first `before` ones.
inline std::vector<RecordedRequest> RequestsSince(const StandInHTTPServer& server, size_t before) {
    std::vector<RecordedRequest> all = server.Requests();
    if (all.size() <= before) {
        return {};
    }
    return std::vector<RecordedRequest>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
}

// Polls a condition until it holds; false after 30 s (a hang, not slowness).
template <class Condition>
bool Eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The outcome of one request.
struct Outcome {
    int32_t code = -1;
    int32_t status = 0;
    bool keepAlive = false;
    std::string body;
};

inline Outcome Get(datareport::CHttpClientBase& client, const std::string& path, bool keepAlive = false,
                   bool wantBody = true) {
    Outcome outcome;
    outcome.code = client.Request(keepAlive, false, path, std::string(), wantBody, outcome.status, outcome.keepAlive,
                                  outcome.body);
    return outcome;
}

}  // namespace client_test
