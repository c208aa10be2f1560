#pragma once

// What the tests of the report pipeline share: a fixed wall clock, local time in UTC, the
// service endpoints and report folder pointed at the test's own, and the pieces of a
// recorded request target.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "datareport/pipeline/report_clock.h"
#include "datareport/pipeline/service_settings.h"
#include "datareport/transport/client_test_support.h"

namespace report_test {

// Local time is UTC in every program that includes this, set before any thread runs, so
// that dates and file stamps are the same on every machine.
inline const bool kLocalTimeIsUtc = [] {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    return true;
}();

// The registry store of the library (the hardware id it keeps, the machine id) lives in a
// throw-away folder of each test program, never in the user's configuration.
inline test_support::TempDirectory& PrivateConfigHome() {
    static test_support::TempDirectory folder;
    return folder;
}
inline const bool kConfigHomeIsPrivate = [] {
    ::setenv("XDG_CONFIG_HOME", PrivateConfigHome().Path().c_str(), 1);
    return true;
}();

// Sets an environment variable for the life of a scope (nothing for an empty value).
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
        if (!value.empty()) {
            ::setenv(name_, value.c_str(), 1);
        }
    }
    ~ScopedEnvironment() { ::unsetenv(name_); }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    const char* name_;
};

// 2023-11-14 22:13:20.123 UTC.
inline constexpr int64_t kFixedMilliseconds = 1700000000123;

inline std::atomic<int64_t>& FixedClockValue() {
    static std::atomic<int64_t> value{kFixedMilliseconds};
    return value;
}

inline int64_t FixedClock() { return FixedClockValue().load(); }

// Holds the wall clock at a given instant for the life of a scope.
class ScopedFixedClock {
public:
    explicit ScopedFixedClock(int64_t milliseconds = kFixedMilliseconds) {
        FixedClockValue() = milliseconds;
        datareport::SetWallClockFunction(&FixedClock);
    }
    ~ScopedFixedClock() { datareport::SetWallClockFunction(nullptr); }
    ScopedFixedClock(const ScopedFixedClock&) = delete;
    ScopedFixedClock& operator=(const ScopedFixedClock&) = delete;

    void Set(int64_t milliseconds) { FixedClockValue() = milliseconds; }
    void Advance(int64_t milliseconds) { FixedClockValue() += milliseconds; }
};

// Points every host of the service at 127.0.0.1:port (the device-configuration host at
// devicePort, when given) with the given fallback addresses, for the life of a scope.
class ScopedEndpoints {
public:
    ScopedEndpoints(int port, std::vector<std::string> getFallback = {}, std::vector<std::string> postFallback = {},
                    int devicePort = 0) {
        datareport::SServiceEndpoints endpoints;
        const auto portOf = [](int number) { return static_cast<uint16_t>(number); };
        endpoints.report = {"127.0.0.1", portOf(port)};
        endpoints.strategy = {"127.0.0.1", portOf(port)};
        endpoints.deviceConfig = {"127.0.0.1", portOf(devicePort != 0 ? devicePort : port)};
        endpoints.getFallback = std::move(getFallback);
        endpoints.postFallback = std::move(postFallback);
        datareport::SetServiceEndpoints(endpoints);
    }
    explicit ScopedEndpoints(const datareport::SServiceEndpoints& endpoints) {
        datareport::SetServiceEndpoints(endpoints);
    }
    ~ScopedEndpoints() { datareport::ResetServiceEndpoints(); }
    ScopedEndpoints(const ScopedEndpoints&) = delete;
    ScopedEndpoints& operator=(const ScopedEndpoints&) = delete;
};

// Report files go to a folder of the test's own for the life of a scope.
class ScopedReportFolder {
public:
    explicit ScopedReportFolder(const std::string& folder) { datareport::SetReportLogFolder(folder); }
    ~ScopedReportFolder() { datareport::SetReportLogFolder(std::string()); }
    ScopedReportFolder(const ScopedReportFolder&) = delete;
    ScopedReportFolder& operator=(const ScopedReportFolder&) = delete;
};

// MD5 through OpenSSL's one-shot digest, as lower-case hex: what the service checks a
// report signature with.
inline std::string OpenSslMd5Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr), 1);
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex.push_back(kDigits[digest[i] >> 4]);
        hex.push_back(kDigits[digest[i] & 0x0F]);
    }
    return hex;
}

// The stand-in analytics service of a test suite: started once for the suite (starting
// one costs seconds on a loaded machine), each test marking where its own requests begin.
class SuiteService {
public:
    // From SetUpTestSuite.
    static void Start(const char* script) {
        Server() = std::make_unique<test_support::StandInHTTPServer>();
        if (!client_test::StartService(*Server(), script)) {
            ADD_FAILURE() << Server()->ErrorOutput();
        }
    }
    // From TearDownTestSuite.
    static void Stop() { Server().reset(); }

    static int Port() { return Server() ? Server()->Port() : 0; }
    static std::unique_ptr<test_support::StandInHTTPServer>& Server() {
        static std::unique_ptr<test_support::StandInHTTPServer> server;
        return server;
    }

    // From SetUp: the requests so far belong to earlier tests.
    void Mark() { before_ = Server()->Requests().size(); }
    // This test's requests, in arrival order.
    std::vector<test_support::RecordedRequest> Requests() const {
        return client_test::RequestsSince(*Server(), before_);
    }
    // This test's report requests ("/d.gif"), the strategy request left out.
    std::vector<test_support::RecordedRequest> Reports() const {
        std::vector<test_support::RecordedRequest> reports;
        for (test_support::RecordedRequest& request : Requests()) {
            if (request.path == "/d.gif") {
                reports.push_back(std::move(request));
            }
        }
        return reports;
    }

private:
    size_t before_ = 0;
};

// The query pairs of a request target, in order, undecoded.
inline std::vector<std::pair<std::string, std::string>> QueryPairs(const std::string& target) {
    std::vector<std::pair<std::string, std::string>> pairs;
    const size_t mark = target.find('?');
    if (mark == std::string::npos) {
        return pairs;
    }
    size_t start = mark + 1;
    while (start <= target.size()) {
        size_t end = target.find('&', start);
        if (end == std::string::npos) {
            end = target.size();
        }
        const std::string pair = target.substr(start, end - start);
        if (!pair.empty()) {
            const size_t equals = pair.find('=');
            pairs.emplace_back(pair.substr(0, equals), equals == std::string::npos ? "" : pair.substr(equals + 1));
        }
        start = end + 1;
    }
    return pairs;
}

// The first value of a query key of a target; empty when absent.
inline std::string QueryValue(const std::string& target, const std::string& key) {
    for (const auto& [name, value] : QueryPairs(target)) {
        if (name == key) {
            return value;
        }
    }
    return std::string();
}

inline bool HasQueryKey(const std::string& target, const std::string& key) {
    for (const auto& pair : QueryPairs(target)) {
        if (pair.first == key) {
            return true;
        }
    }
    return false;
}

// The attempt counters ("EC") of requests, in order.
inline std::vector<int> AttemptCounters(const std::vector<test_support::RecordedRequest>& requests) {
    std::vector<int> counters;
    for (const auto& request : requests) {
        counters.push_back(std::atoi(QueryValue(request.target, "EC").c_str()));
    }
    return counters;
}

}  // namespace report_test
