#pragma once

// What the HTTP tests share: a manager of their own on a clock they drive, a root folder
// for "ca-bundle.crt", short cvar time-outs, and the log lines written meanwhile.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/files/c_path.h"
#include "foundation/text/c_logline.h"
#include "lua/c_luamanager.h"
#include "net/c_httpmanager.h"
#include "net/c_httprequest.h"
#include "support/stand_in_server.h"

namespace http_test {

inline constexpr const char* kProduct = "Vellmark Updater";
inline constexpr const char* kVersion = "0.2.0.0";
inline constexpr const char* kUserAgent = "Q5 Games/Vellmark Updater/0.2.0.0";

// Collects every log line written while it is installed.
class LogCapture {
public:
    LogCapture() {
        Lines().clear();
        SetLogOutput(&output_);
    }
    ~LogCapture() { SetLogOutput(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    static std::vector<std::string>& Lines() {
        static std::vector<std::string> lines;
        return lines;
    }
    static std::string All() {
        std::string all;
        for (const std::string& line : Lines()) {
            all += line;
        }
        return all;
    }
    static bool Contains(const std::string& text) { return All().find(text) != std::string::npos; }

private:
    static void Write(const std::string& text) { Lines().push_back(text); }
    static bool NoHeader() { return false; }

    LogOutput output_{&LogCapture::Write, &LogCapture::NoHeader};
};

// Sets a cvar for one test and puts the old value back.
template <class Cvar, class T>
class CvarOverride {
public:
    CvarOverride(Cvar& cvar, T value) : cvar_(cvar), saved_(cvar.value) { cvar_.value = value; }
    ~CvarOverride() { cvar_.value = saved_; }
    CvarOverride(const CvarOverride&) = delete;
    CvarOverride& operator=(const CvarOverride&) = delete;

private:
    Cvar& cvar_;
    T saved_;
};

class HTTPTest : public ::testing::Test {
protected:
    static constexpr uint32_t kTimeout = 60;
    static constexpr uint32_t kConnectTimeout = 30;

    void SetUp() override {
        ASSERT_TRUE(root_.IsValid());
        SetPathRoots(root_.Path(), root_.Path() + "user/");
        manager_ = std::make_unique<CHTTPManager>(kProduct, kVersion);
        manager_->SetTimeSource([this] { return now_; });
    }

    void TearDown() override {
        manager_.reset();
        SetPathRoots(std::string(), std::string());
    }

    // A spawned request whose time limits catch a hang, never a slow peer on a loaded
    // machine.
    CHTTPRequest* Spawn() {
        CHTTPRequest* request = manager_->SpawnRequest(0);
        if (request != nullptr) {
            request->SetTimeouts(kTimeout, kConnectTimeout, 0, 0);
        }
        return request;
    }

    // Sends and waits; returns the request's state afterwards.
    int32_t SendAndWait(CHTTPRequest* request, int32_t method, bool secure = false) {
        if (secure) {
            request->SendSecureRequest(method);
        } else {
            request->SendRequest(method);
        }
        request->Wait();
        return request->GetState();
    }

    void WriteBundle(const std::string& pemFile) {
        std::ofstream(root_.Path() + CHTTPRequest::kCABundlePath) << test_support::ReadWholeFile(pemFile);
    }

    test_support::TempDirectory root_;
    std::unique_ptr<CHTTPManager> manager_;
    uint64_t now_ = 1000;
    LogCapture log_;
    CvarOverride<CCvarInt, int32_t> quiet_{http_printDebugInfo, 0};
    // Requests that take their limits from the cvars (the pooled ones) get as long.
    CvarOverride<CCvarUInt, uint32_t> connectLimit_{http_defaultConnectTimeout, kConnectTimeout};
    CvarOverride<CCvarUInt, uint32_t> totalLimit_{http_defaultTimeout, kTimeout};
};

// A Lua manager of its own for each test, current while the test runs.
class LuaTest : public ::testing::Test {
protected:
    void SetUp() override {
        lua_ = std::make_unique<CLuaManager>(root_.Path());
        lua_->MakeCurrent();
    }

    void TearDown() override { lua_.reset(); }

    // Runs the chunk; its results as texts.
    std::vector<std::string> Run(const std::string& text) {
        std::vector<std::string> results;
        lua_->RunText(text, "=test", {}, &results);
        return results;
    }

    test_support::TempDirectory root_;
    LogCapture log_;
    std::unique_ptr<CLuaManager> lua_;
};

}  // namespace http_test
