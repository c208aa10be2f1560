/*
 * Keeps the program's one reporting session and wraps the reporting library's calls around it.
 * Opening creates the session, sets the library up, fills in the machine and product details and
 * starts the reports; closing shuts the library down and frees the session. Events go straight to
 * the library without a look at the session, so they belong between those two calls.
 */
#include "launcher/analytics_session.h"

#include "core/c_core.h"
#include "platform/display_mode_x11.h"
#include "system/c_system.h"

namespace {

constexpr uint32_t kMachineIdWaitMs = 10000;
constexpr uint32_t kHeartbeatMs = 30000;
constexpr uint32_t kExitWaitMs = 10000;
// The library ignores this address: reports go to its service's report host.
constexpr const char16_t* kStatisticsUrl = u"http://statistics.invalid/data.do";
constexpr const char* kAppKey = "pas";
constexpr const char* kProduct = "vellmark";
constexpr const char* kChannel = "pc_mPelto";
constexpr const char* kClientVersion = "1.0";
constexpr const char* kLanguage = "zh_cn";

// The words of the program's event paths and what they mean, for the library to describe
// every event it sends.
const qxdata_report_telvo::EidDescPtrPair kEventDescriptions[] = {
    {"run", u"启动"},
    {"init_error", u"升级器初始化失败"},
    {"update_success", u"升级成功"},
    {"update_self_success", u"自升级成功"},
    {"update_fail", u"升级失败"},
    {"first_run_update_fail", u"首次启动升级失败"},
    {"invalid_time", u"超时"},
    {"manifest_error", u"请求manifest错误"},
    {"start_game", u"游戏启动"},
    {"updater", u"启动器"},
    {"all_update_begin", u"开始全量更新"},
    {"update_begin", u"开始普通升级更新"},
    {"first_run", u"首次启动"},
    {nullptr, nullptr},
};

// Owned by this file. A pointer handed out by the functions below dangles after
// CloseAnalyticsSession, so callers should fetch it again and not keep it. Access takes no lock,
// so opening and closing must not overlap with other uses.
CAnalyticsSession* g_session = nullptr;

}  // namespace

CAnalyticsSession* OpenAnalyticsSession(const std::string& runSource) {
    // A repeated call returns the existing session and ignores its runSource, so the first
    // caller's source stands.
    if (g_session != nullptr) {
        return g_session;
    }
    g_session = new CAnalyticsSession(std::string());
    // Asked early so that the machine id is known before the report thread runs.
    static_cast<void>(qxdata_report_telvo::GetMachineIdTimeout(kMachineIdWaitMs));
    // The array goes in without a count, so its closing null pair has to stay last when events are
    // added.
    qxdata_report_telvo::AddEidDescList(kEventDescriptions);
    // No result of the library changes the run: a refused start only means no reports.
    qxdata_report_telvo::Init(kStatisticsUrl, kAppKey, kProduct, kHeartbeatMs, nullptr, std::u16string(), 0, true);
    qxdata_report_telvo::SetOutputDebugString(true);

    qxdata_report_telvo::SessionInfo info;
    g_session->SetRunSource(runSource);
    FillSessionInfo(std::string(), std::string(), g_session->GetRunSource(), info);
    // The details are given before Run, so they are in place when reporting starts, and the same
    // record is then posted.
    qxdata_report_telvo::InitSessionInfo(info);
    qxdata_report_telvo::Run();
    qxdata_report_telvo::PostSessionInfo(info);
    return g_session;
}

void CloseAnalyticsSession() {
    if (g_session == nullptr) {
        return;
    }
    // The library is shut down while the session still exists. Clearing the pointer afterwards
    // makes a second close do nothing and lets a later open start afresh.
    qxdata_report_telvo::Exit(true, kExitWaitMs);
    delete g_session;
    g_session = nullptr;
}

CAnalyticsSession* GetAnalyticsSession() {
    return g_session;
}

void HookAnalyticsTimers() {
    // Without a system object no hook is added and nothing reports it, so the system must exist
    // first. The hook captures nothing and so holds no session pointer that could go stale.
    if (CSystem* system = CCore::GetSystem()) {
        system->AddPumpHook([] { qxdata_report_telvo::DispatchTimers(); });
    }
}

void FormatDisplayMode(bool known, int32_t width, int32_t height, int32_t bitsPerPixel, std::string& resolution,
                       std::string& depth) {
    // These values stand when the mode is unknown. A known mode of 1920 by 1080 at 24 bits gives
    // "1920.1080" and "24".
    resolution = "0.0";
    depth = "0";
    if (known) {
        resolution = std::to_string(width) + "." + std::to_string(height);
        depth = std::to_string(bitsPerPixel);
    }
}

void FillSessionInfo(const std::string& passport, const std::string& platformUserId, const std::string& runSource,
                     qxdata_report_telvo::SessionInfo& info) {
    SDisplayMode mode;
    const bool known = ReadCurrentDisplayMode(mode);
    // The fields of mode are passed even after a failed read; known keeps them from being used.
    FormatDisplayMode(known, mode.width, mode.height, mode.bitsPerPixel, info.screenResolution,
                      info.screenColourDepth);
    info.channel = kChannel;
    info.runSource = runSource;
    info.clientVersion = kClientVersion;
    info.passport = passport;
    info.platformUserId = platformUserId;
    // Copied from the field set above, so clientVersion has to be assigned first.
    info.updateVersion = info.clientVersion;
    info.language = kLanguage;
    info.operatingSystem = qxdata_report_telvo::GetOsPlatformVersion();
}

void PostEvent(const std::string& eid, const std::string& src, const std::string& desc) {
    // The strings go over without lengths, so text after a NUL inside an argument is not seen.
    qxdata_report_telvo::PostEventWithSrc(eid.c_str(), src.c_str(), desc.c_str());
}
