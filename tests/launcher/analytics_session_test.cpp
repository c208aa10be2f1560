// The updater's analytics session: one per process, opened once and closed once, and the
// session record it hands the library.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "launcher/analytics_session.h"
#include "support/stand_in_server.h"

namespace {

TEST(AnalyticsSessionTest, TheDisplayModeBecomesTheScreenTexts) {
    struct Case {
        bool known;
        int32_t width, height, depth;
        const char* resolution;
        const char* colours;
    };
    // The last case passes a real size with known set to false and still expects "0.0" and "0":
    // the numbers count only when the mode could be read.
    for (const Case& c : {Case{true, 1920, 1080, 32, "1920.1080", "32"}, Case{true, 800, 600, 24, "800.600", "24"},
                          Case{false, 1920, 1080, 32, "0.0", "0"}}) {
        // Both texts start with old content, so a case passes only if the call replaces them, also
        // when the mode is unknown.
        std::string resolution = "old";
        std::string depth = "old";
        FormatDisplayMode(c.known, c.width, c.height, c.depth, resolution, depth);
        EXPECT_EQ(resolution, c.resolution);
        EXPECT_EQ(depth, c.colours);
    }
}

TEST(AnalyticsSessionTest, TheRecordHoldsTheProgramsSettings) {
    ::unsetenv("DISPLAY");  // no display: the mode cannot be read
    qxdata_report_telvo::SessionInfo info;
    FillSessionInfo("", "", "click", info);
    EXPECT_EQ(info.channel, "pc_mPelto");
    EXPECT_EQ(info.runSource, "click");
    EXPECT_EQ(info.clientVersion, "1.0");
    EXPECT_EQ(info.updateVersion, "1.0");
    EXPECT_EQ(info.language, "zh_cn");
    EXPECT_EQ(info.operatingSystem, qxdata_report_telvo::GetOsPlatformVersion());
    // An unreadable mode gives the same texts as known being false above, not empty ones.
    EXPECT_EQ(info.screenResolution, "0.0");
    EXPECT_EQ(info.screenColourDepth, "0");
    EXPECT_TRUE(info.passport.empty());
    EXPECT_TRUE(info.addAccessTime);
}

TEST(AnalyticsSessionTest, OpensOnceAndClosesOnce) {
    test_support::TempDirectory folder;
    ASSERT_TRUE(folder.IsValid());
    ::setenv("QXDATA_REPORT_LOG_FOLDER", (folder.Path() + "reports/").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (folder.Path() + "config").c_str(), 1);

    // The session is shared by the whole process, so this holds only while no earlier test leaves
    // one open.
    EXPECT_EQ(GetAnalyticsSession(), nullptr);
    CAnalyticsSession* session = OpenAnalyticsSession("click");
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->GetRunSource(), "click");
    EXPECT_FALSE(qxdata_report_telvo::GetSessionId().empty()) << "the library was started";
    const std::string sessionId = qxdata_report_telvo::GetSessionId();

    // A second open hands back the same object and drops its argument: the run source stays
    // "click".
    EXPECT_EQ(OpenAnalyticsSession("other"), session);
    EXPECT_EQ(session->GetRunSource(), "click");
    EXPECT_EQ(qxdata_report_telvo::GetSessionId(), sessionId) << "started only once";

    CloseAnalyticsSession();
    EXPECT_EQ(GetAnalyticsSession(), nullptr);
    // Closing with no session open must be harmless and leave the pointer null.
    CloseAnalyticsSession();
    EXPECT_EQ(GetAnalyticsSession(), nullptr);
}

}  // namespace
