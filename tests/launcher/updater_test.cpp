/*
 * Checks the launcher's update steps one at a time: version text to a 64-bit number, server reply
 * to a checked struct, version XML to a CVersionInfo, a failed update to its end, and the
 * conversion of an old config. Most tests walk a table of cases and print the failing input. The
 * failed-update tests go through the process-wide window list and the fixture's system object, so
 * they reset both before each case. The config tests work on real files in a temporary folder,
 * written first, converted next and read back last.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/core_fixture.h"
#include "foundation/documents/c_jsonvalue.h"
#include "foundation/documents/c_xmlmanager.h"
#include "foundation/streams/c_buffer.h"
#include "launcher/c_updater.h"
#include "launcher/c_appcore.h"
#include "launcher/update/c_updatecontroller.h"
#include "launcher/update/c_versioninfo.h"
#include "system/c_windowlist.h"
#include "support/stand_in_server.h"

namespace {

namespace fs = std::filesystem;

struct VersionCase {
    std::string text;
    int64_t expected;
};

// Four parts fill 16 bits each, the first one on top, so comparing two numbers orders two builds.
// Missing, empty or non-numeric parts count as 0 and a fifth part is ignored: "..7" has two empty
// parts before the 7 and gives 7 << 16 = 458752.
TEST(UpdaterTest, VersionNumbersOrderBuilds) {
    const std::vector<VersionCase> cases = {
        {"1.2.3.4", (int64_t{1} << 48) | (int64_t{2} << 32) | (int64_t{3} << 16) | 4},
        {"1.2", (int64_t{1} << 48) | (int64_t{2} << 32)},
        {"", 0},
        {"0.0.0.0", 0},
        {"1.2.3.4.5", (int64_t{1} << 48) | (int64_t{2} << 32) | (int64_t{3} << 16) | 4},
        {"..7", int64_t{7} << 16},
        {"a.b", 0},
        // A micro part of 32768 and more stays a later build.
        {"0.0.32768.0", int64_t{32768} << 16},
        {"0.0.65535.0", int64_t{65535} << 16},
        // Pieces past 16 bits carry into the next part instead of overflowing.
        {"0.0.0.65536", int64_t{1} << 16},
        {"0.0.0.-1", -1},
    };
    for (const VersionCase& c : cases) {
        EXPECT_EQ(ParseVersionNumber(c.text), c.expected) << c.text;
    }
    EXPECT_GT(ParseVersionNumber("1.2.3.5"), ParseVersionNumber("1.2.3.4"));
    // 32768 << 16 is 2147483648 and 32767 << 16 plus 9 is 2147418121; reading the third part as a
    // signed 16-bit value would turn this order round.
    EXPECT_GT(ParseVersionNumber("1.0.32768.0"), ParseVersionNumber("1.0.32767.9"));
    // Pieces saturate at 32 bits like atoi.
    EXPECT_EQ(ParseVersionNumber("0.0.0.99999999999"), INT32_MAX);
}

struct ReplyCase {
    std::string json;
    bool ok;
    // Compared only when ok is true. The four numbers are joined by dots, so a reply without them
    // gives "...", three dots between empty parts.
    std::string version;
    std::string host;
};

// A number may be a JSON integer or a string of digits, and null counts as missing; fractions,
// arrays and other text fail the whole reply. The hash needs exactly 40 hex digits and the
// checksum at most 8. The host must start with http or https in either case, hold no blanks or
// line breaks and stay within a length limit.
TEST(UpdaterTest, VersionRepliesAreTypeCheckedBeforeUse) {
    const std::string hash = "0123456789abcdef0123456789abcdef01234567";
    const std::vector<ReplyCase> cases = {
        {R"({"major":1,"minor":2,"micro":3,"hotfix":5,"manifestHash":")" + hash +
             R"(","containerChecksum":"deadbeef","downloadHosts":"http://dl.example.invalid"})",
         true, "1.2.3.5", "http://dl.example.invalid"},
        {R"({"major":"1","minor":"2","micro":"3","hotfix":"5","downloadHosts":"HTTPS://h.invalid:8443/x"})", true,
         "1.2.3.5", "HTTPS://h.invalid:8443/x"},
        {R"({})", true, "...", ""},
        {R"({"major":null})", true, "...", ""},
        {R"({"major":[1]})", false, "", ""},
        {R"({"major":"1; rm"})", false, "", ""},
        {R"({"minor":1.5})", false, "", ""},
        {R"({"manifestHash":"abc"})", false, "", ""},
        {R"({"manifestHash":")" + std::string(40, 'g') + R"("})", false, "", ""},
        {R"({"manifestHash":42})", false, "", ""},
        {R"({"containerChecksum":"123456789"})", false, "", ""},
        {R"({"containerChecksum":"xyz"})", false, "", ""},
        {R"({"downloadHosts":"file:///etc/passwd"})", false, "", ""},
        {R"({"downloadHosts":"ftp://h.invalid"})", false, "", ""},
        {R"({"downloadHosts":"http://h.invalid/a b"})", false, "", ""},
        {R"({"downloadHosts":"http://h.invalid\r\nX: y"})", false, "", ""},
        {R"({"downloadHosts":["http://h.invalid"]})", false, "", ""},
        {R"({"downloadHosts":"http://)" + std::string(3000, 'a') + R"("})", false, "", ""},
    };
    for (const ReplyCase& c : cases) {
        CJSONValue manifest;
        // Every row is well-formed JSON, so a refusal below comes from the field checks and not
        // from the parser.
        ASSERT_TRUE(manifest.Parse(c.json)) << c.json;
        // Fresh for each row, so that a field or error text left by the row before can't satisfy a
        // check.
        SVersionReply reply;
        std::string error;
        EXPECT_EQ(ReadVersionReply(manifest, reply, error), c.ok) << c.json;
        if (c.ok) {
            EXPECT_EQ(reply.version, c.version) << c.json;
            EXPECT_EQ(reply.downloadHost, c.host) << c.json;
        } else {
            EXPECT_FALSE(error.empty()) << c.json;
        }
    }
    // An array parses as JSON too, but it has no named fields to read and is refused as a whole.
    CJSONValue notObject;
    ASSERT_TRUE(notObject.Parse("[1,2]"));
    SVersionReply reply;
    std::string error;
    EXPECT_FALSE(ReadVersionReply(notObject, reply, error));
}

// The hash keeps its leading zeros on the way back to hex, and a checksum shorter than 8 digits is
// read as a plain hex number: "abc" is 0xABC.
TEST(UpdaterTest, ReplyHashAndChecksumAreDecoded) {
    CJSONValue manifest;
    ASSERT_TRUE(manifest.Parse(
        R"({"manifestHash":"00112233445566778899aabbccddeeff00112233","containerChecksum":"abc"})"));
    SVersionReply reply;
    std::string error;
    ASSERT_TRUE(ReadVersionReply(manifest, reply, error));
    EXPECT_EQ(reply.manifestHash.ToHex(), "00112233445566778899aabbccddeeff00112233");
    EXPECT_EQ(reply.containerChecksum.GetValue(), 0xABCu);
}

TEST(UpdaterTest, VersionFileIsReadByTheVersionProcessor) {
    // Must come before ProcessBuffer, which finds the handler by the name "version".
    RegisterVersionXMLProcessor();
    const std::string xml =
        R"(<version version="1.2.3.4" arch="x86" os="windows" buildType="client" branch="main" product="vellmark"/>)";
    CBuffer text;
    text.Assign(xml.data(), static_cast<uint32_t>(xml.size()));
    CVersionInfo info;
    // The processor receives the address of this pointer, not of info, and fills info through it.
    CVersionInfo* target = &info;
    ASSERT_TRUE(CXMLManager::Get().ProcessBuffer(text, "version", &target));
    EXPECT_EQ(info, CVersionInfo("vellmark", "main", "client", "windows", "x86", "1.2.3.4"));

    const std::string partial = R"(<version product="p"/>)";
    CBuffer partialText;
    partialText.Assign(partial.data(), static_cast<uint32_t>(partial.size()));
    ASSERT_TRUE(CXMLManager::Get().ProcessBuffer(partialText, "version", &target));
    EXPECT_EQ(info, CVersionInfo("p", "", "", "", "", ""));

    EXPECT_EQ(CVersionInfo::MakeDefault(), CVersionInfo("vellmark", "main", "client", "windows", "x86", "0.0.0.0"));
}

// The last folder is swapped for its sibling and the closing slash stays. A path without the
// updater's folder gives an empty text, which a caller has to test for.
TEST(UpdaterTest, GameUserFolderSitsBesideTheUpdaters) {
    EXPECT_EQ(GameUserFolderOf("/home/u/Documents/Rathen/Updater/"), "/home/u/Documents/Rathen/game/");
    EXPECT_EQ(GameUserFolderOf("/home/u/Documents/Other/"), "");
}

// A window that stays open until the test lets it go.
class COpenWindow : public IWindow {
public:
    bool Frame() override { return true; }
};

class FailedUpdateTest : public core_test::CoreTest {
protected:
    // The window list outlives the test, so a window left by the last case would still count as
    // open in the next test.
    void TearDown() override {
        CWindowList::Instance().Clear();
        core_test::CoreTest::TearDown();
    }

    // Runs an update that fails at once (no download host names its files) to its end.
    void FailAnUpdate(CUpdater& updater) {
        const CVersionInfo info("vellmark", "main", "client", "windows", "x86", "1.2.0.0");
        CHash160 digest;
        digest.FromHex("0123456789abcdef0123456789abcdef01234567");
        // The empty braces are the host list. With no host the controller has failed by the time
        // this call returns, before any frame has run.
        updater.CreateController(info, CPath("/"), digest, CHash32(0x1234), {}, CUpdater::kModeUpdate);
        // A failed ASSERT leaves only this helper; the calling test goes on with its own checks.
        ASSERT_TRUE(updater.HasController());
        ASSERT_TRUE(updater.GetController()->IsFailed());
        // One frame is enough for the updater to notice the failure, drop the controller and
        // choose between quitting and waiting.
        updater.Frame();
        EXPECT_FALSE(updater.HasController());
    }
};

TEST_F(FailedUpdateTest, WithoutWindowOrRetryDelayTheRunEnds) {
    struct Case {
        const char* name;
        bool window;
        int32_t retryDelay;
        bool quits;
    };
    const std::vector<Case> cases = {
        // Nobody could close a window that is not there: the run ends as after an error box.
        {"Headless", false, -1, true},
        // The window stays until the user closes it.
        {"WindowOpen", true, -1, false},
        // The launch list starts once the delay has passed.
        {"RetryDelay", false, 30, false},
    };
    for (const Case& c : cases) {
        // The quit flag set by the first case would otherwise make the later ones look as if they
        // had quit.
        system->SetQuit(false, 0);
        CWindowList::Instance().Clear();
        if (c.window) {
            CWindowList::Instance().Add(std::make_shared<COpenWindow>());
        }
        CUpdater updater;
        // Delay and launch list are set before the failure, because the frame that handles it
        // depends on them.
        updater.SetRetryDelay(c.retryDelay);
        updater.SetLaunchList({"/g/bin/vellmark.exe", "updater=1"});
        FailAnUpdate(updater);
        EXPECT_EQ(system->IsQuitting(), c.quits) << c.name;
        if (c.quits) {
            EXPECT_EQ(system->GetExitCode(), kUpdateFailedExitCode) << c.name;
            // The updater's launch list must not reach the system here, or the game would start
            // after a failed update.
            EXPECT_TRUE(system->GetLaunchList().empty()) << c.name;
        }
        // A delay of 30 sets a deadline; -1 stands for no delay and leaves kNoDeadline.
        EXPECT_EQ(updater.GetDeadline() != CUpdater::kNoDeadline, c.retryDelay != -1) << c.name;
    }
}

class ConvertGameConfigTest : public ::testing::Test {
protected:
    // File names are appended directly, so the path has to end in a separator.
    std::string Folder() const { return temp.Path(); }
    // Binary mode keeps "\r\n" as written on every platform, and the temporary stream closes at
    // the end of the statement, so the file is complete before the conversion reads it.
    void Write(const std::string& name, const std::string& bytes) {
        std::ofstream(Folder() + name, std::ios::binary) << bytes;
    }
    std::string Read(const std::string& name) const { return test_support::ReadWholeFile(Folder() + name); }

    test_support::TempDirectory temp;
};

// "a=1\r\nb=ü\r\n" as UTF-16 little-endian behind the mark FF FE.
std::string Utf16Config() {
    const std::u16string text = u"a=1\r\nb=\u00fc\r\n";
    std::string bytes = "\xFF\xFE";
    // Low byte first: 'a' becomes 61 00 and the u-umlaut, U+00FC, becomes FC 00.
    for (char16_t unit : text) {
        bytes.push_back(static_cast<char>(unit & 0xFF));
        bytes.push_back(static_cast<char>(unit >> 8));
    }
    return bytes;
}

TEST_F(ConvertGameConfigTest, Utf16ConfigBecomesUtf8AndCachesGo) {
    // Stops without a valid folder, since the conversion deletes directories below the path it is
    // given.
    ASSERT_TRUE(temp.IsValid());
    Write("startup.cfg", Utf16Config());
    fs::create_directories(Folder() + "filecache/sub");
    fs::create_directories(Folder() + "luadata");
    Write("filecache/sub/x", "1");

    ConvertGameConfigIn(Folder());

    // The mark and the carriage returns are gone, and FC 00 has become the two UTF-8 bytes C3 BC.
    EXPECT_EQ(Read("startup.cfg"), "a=1\nb=\xC3\xBC\n");
    EXPECT_FALSE(fs::exists(Folder() + "startup.cfg.bak"));
    EXPECT_FALSE(fs::exists(Folder() + "filecache"));
    EXPECT_FALSE(fs::exists(Folder() + "luadata"));
}

// The FF FE mark is what triggers the work. Without it line ends and cache folders stay, so a
// config that was already converted isn't touched again.
TEST_F(ConvertGameConfigTest, ConfigWithoutMarkStaysAsItIs) {
    ASSERT_TRUE(temp.IsValid());
    Write("startup.cfg", "a=1\r\n");
    fs::create_directories(Folder() + "luadata");

    ConvertGameConfigIn(Folder());

    EXPECT_EQ(Read("startup.cfg"), "a=1\r\n");
    EXPECT_TRUE(fs::exists(Folder() + "luadata"));
}

// No config is created, and the cache folder stays because nothing was converted.
TEST_F(ConvertGameConfigTest, MissingConfigChangesNothing) {
    ASSERT_TRUE(temp.IsValid());
    fs::create_directories(Folder() + "luadata");
    ConvertGameConfigIn(Folder());
    EXPECT_FALSE(fs::exists(Folder() + "startup.cfg"));
    EXPECT_TRUE(fs::exists(Folder() + "luadata"));
}

}  // namespace
