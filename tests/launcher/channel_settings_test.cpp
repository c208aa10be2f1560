/*
 * Tests the updater's channel file, the partner clean-up that depends on the channel, and the
 * desktop entries it writes. The channel is process-wide state: reading a file sets it, and later
 * calls such as the partner actions act on it, so the fixtures put a known value in before each
 * test and clear it afterwards. Shortcut tests also register a recording desktop, so that error
 * boxes can be counted instead of shown. Files are written to temporary folders and read back from
 * there, and the desktop folder tests redirect HOME and XDG_CONFIG_HOME for their own duration.
 */
#include "launcher/channel_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/desktop_shortcut.h"
#include "platform/desktop_services.h"
#include "support/stand_in_server.h"
#include "system/c_system.h"

namespace {

using test_support::ReadWholeFile;
using test_support::RunProgram;
using test_support::TempDirectory;

// Ends with a slash, so a script name can be appended directly.
std::string ToolsDirectory() {
    return std::string(VM_TEST_SERVERS_DIR) + "/../../tools/";
}

// XOR with one key byte is its own inverse, so the same function makes a scrambled file and gives
// the raw bytes to expect when no descrambling is asked for.
std::string Scramble(const std::string& text) {
    std::string out = text;
    for (char& byte : out) {
        byte = static_cast<char>(static_cast<uint8_t>(byte) ^ kChannelFileKey);
    }
    return out;
}

void WriteFile(const std::string& path, const std::string& bytes) {
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // the next call reads it. Earlier content is replaced.
    std::ofstream(path, std::ios::binary) << bytes;
}

// Sets an environment variable for the life of the object and puts the old value back.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            // The text is copied because the pointer from getenv may become invalid once the
            // variable is changed.
            old_ = old;
        }
        Set(value);
    }
    // If the variable did not exist before, old_ is empty and the variable is removed again, not
    // set to an empty text.
    ~ScopedEnvironment() { Set(old_); }
    // A copy would put the old value back a second time, possibly after a later change.
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    void Set(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name_, value->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    // Only the pointer is kept, so the name must outlive the object.
    const char* name_;
    std::optional<std::string> old_;
};

// Remembers every box instead of showing it.
class RecordingDesktop : public IDesktopServices {
public:
    struct Box {
        std::string caption;
        std::string text;
    };
    std::optional<EMessageBoxAnswer> ShowMessageBox(const std::string& caption, const std::string& text,
                                                    EMessageBoxButtons) override {
        boxes.push_back({caption, text});
        // Answers at once, so the code that shows the box goes on without waiting for a person.
        return EMessageBoxAnswer::Ok;
    }
    bool GetClipboardText(std::string&) override { return false; }
    bool SetClipboardText(const std::string&) override { return false; }
    bool GetCursorPosition(int32_t&, int32_t&) override { return false; }

    std::vector<Box> boxes;
};

class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.IsValid());
        // A leftover value makes a read that sets nothing visible: an expected "" would otherwise
        // pass by chance.
        SetChannel("left over");
    }
    void TearDown() override { SetChannel(std::string()); }
    // The folder's path already ends with a slash, so the name is appended without one.
    std::string FilePath() const { return folder_.Path() + kChannelFileName; }

    TempDirectory folder_;
};

// ---- Reading the channel file ----------------------------------------------------------

struct ChannelFileCase {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits or
    // underscores.
    const char* name;
    std::optional<std::string> fileBytes;  // nullopt: no file at all
    std::string expectedChannel;
};

// The parameter comes through WithParamInterface because ChannelTest already derives from Test,
// and TestWithParam would bring in a second Test base.
class ChannelFileTest : public ChannelTest, public ::testing::WithParamInterface<ChannelFileCase> {};

TEST_P(ChannelFileTest, GivesTheChannelOfTheFile) {
    const ChannelFileCase& test = GetParam();
    if (test.fileBytes) {
        WriteFile(FilePath(), *test.fileBytes);
    }
    ReadChannelFrom(FilePath());
    EXPECT_EQ(GetChannel(), test.expectedChannel);
    EXPECT_EQ(IsVantuChannel(), test.expectedChannel == kVantuChannel);
}

// Two outcomes must be kept apart. A missing or empty file gives the default "cn_prod_Pelto",
// while a file with content but no usable channel gives "". So {"channel":5} yields "" and not the
// default. The member must be a string directly in the root object, and the 100000 open brackets
// check that deep nesting is refused without exhausting the stack.
const std::vector<ChannelFileCase> kChannelFileCases = {
    {"Missing", std::nullopt, "cn_prod_Pelto"},
    {"Empty", std::string(), "cn_prod_Pelto"},
    {"Valid", Scramble(R"({"channel":"cn_prod_vantu"})"), "cn_prod_vantu"},
    {"OtherChannel", Scramble(R"({ "channel" : "cn_beta_x", "extra": [1, 2] })"), "cn_beta_x"},
    {"WithComments", Scramble("// publisher note\n{\"channel\": /* here */ \"cn_prod_vantu\"}"), "cn_prod_vantu"},
    {"NoMember", Scramble(R"({"chanel":"cn_prod_vantu"})"), ""},
    {"MemberOfNestedObject", Scramble(R"({"inner":{"channel":"cn_prod_vantu"}})"), ""},
    {"ArrayRoot", Scramble(R"(["channel","cn_prod_vantu"])"), ""},
    {"StringRoot", Scramble(R"("cn_prod_vantu")"), ""},
    {"NumberMember", Scramble(R"({"channel":5})"), ""},
    {"ObjectMember", Scramble(R"({"channel":{"name":"cn_prod_vantu"}})"), ""},
    {"EmptyChannel", Scramble(R"({"channel":""})"), ""},
    {"Garbage", std::string("\x01\xff\x7f garbage \x80\x90", 14), ""},
    {"NotScrambled", R"({"channel":"cn_prod_vantu"})", ""},
    {"CutJSON", Scramble(R"({"channel":"cn_prod_vantu",)"), ""},
    {"DeepNesting", Scramble(std::string(100000, '[')), ""},
    {"OnlyNul", Scramble(std::string(8, '\0')), ""},
    // The text ends at the first NUL: whatever follows it is not read.
    {"TextEndsAtNul", Scramble(std::string(R"({"channel":"cn_prod_vantu"})") + std::string(1, '\0') + "junk"),
     "cn_prod_vantu"},
    {"NulInsideObject", Scramble(std::string(R"({"channel":"cn_)") + std::string(1, '\0') + R"(x"})"), ""},
    {"NonAsciiChannel", Scramble("{\"channel\":\"\xe6\xb5\x8b\xe8\xaf\x95\"}"), "\xe6\xb5\x8b\xe8\xaf\x95"},
    // Far larger than any channel file: refused unread, and not taken for a missing file.
    {"TooLarge", Scramble(R"({"channel":"cn_prod_vantu","pad":")" + std::string(200000, 'x') + "\"}"), ""},
};

INSTANTIATE_TEST_SUITE_P(Files, ChannelFileTest, ::testing::ValuesIn(kChannelFileCases),
                         [](const ::testing::TestParamInfo<ChannelFileCase>& info) { return info.param.name; });

TEST_F(ChannelTest, ReadScrambledFileDescramblesOnlyWhenAsked) {
    const std::string plain = R"({"channel":"x"})";
    WriteFile(FilePath(), Scramble(plain));
    EXPECT_EQ(ReadScrambledFile(FilePath(), true), plain);
    EXPECT_EQ(ReadScrambledFile(FilePath(), false), Scramble(plain));
    // A file that cannot be read gives the same empty text as an empty file, so this result alone
    // does not tell them apart.
    EXPECT_EQ(ReadScrambledFile(folder_.Path() + "absent.ini", true), "");
    // A folder is no file.
    EXPECT_EQ(ReadScrambledFile(folder_.Path(), true), "");
}

TEST_F(ChannelTest, ChannelFileToolWritesWhatTheUpdaterReads) {
    const std::string tool = ToolsDirectory() + "make_channels.py";
    // The third name holds quotes and non-ASCII characters: the script has to escape them and the
    // reader has to turn them back into the same bytes.
    for (const std::string channel : {"cn_prod_vantu", "cn_prod_Pelto", "with \"quote\" and \xe6\xb5\x8b"}) {
        ASSERT_EQ(RunProgram({"python3", tool, channel, FilePath()}), 0);
        ReadChannelFrom(FilePath());
        EXPECT_EQ(GetChannel(), channel);
    }
    // With --text the script scrambles the text as given instead of building an object around it.
    // The read that follows must replace the channel left by the loop with "".
    ASSERT_EQ(RunProgram({"python3", tool, "--text", "not json", FilePath()}), 0);
    EXPECT_EQ(ReadScrambledFile(FilePath(), true), "not json");
    ReadChannelFrom(FilePath());
    EXPECT_EQ(GetChannel(), "");
}

TEST_F(ChannelTest, ProgramFilesLieBesideTheProgram) {
    const std::string folder = CSystem::GetProgramDirectory();
    // The expected paths below add the slash themselves, so the program's folder must come without
    // one at its end.
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(GetGameClientPath(), folder + "/vellmark.exe");
    EXPECT_EQ(GetPartnerLoginPath(), folder + "/QXLogin_Pelto.exe");
    EXPECT_EQ(GetUpdaterPath(), folder + "/" + kUpdaterFileName);
}

// ---- Partner actions at the end of the run ---------------------------------------------

struct PartnerCase {
    const char* name;
    std::string channel;
    bool loginProgramPresent;
    // True means that a login program was really deleted, not just that the channel matched.
    bool expectedResult;
};

class PartnerActionTest : public ChannelTest, public ::testing::WithParamInterface<PartnerCase> {};

TEST_P(PartnerActionTest, DeletesThePartnersLoginProgramOnlyOnItsChannel) {
    const PartnerCase& test = GetParam();
    const std::string loginProgram = folder_.Path() + "QXLogin_Pelto.exe";
    const std::string neighbour = folder_.Path() + "vellmark.exe";
    // A second file in the same folder shows that nothing but the login program is removed.
    WriteFile(neighbour, "game");
    if (test.loginProgramPresent) {
        WriteFile(loginProgram, "partner");
    }
    SetChannel(test.channel);
    // The trailing slash is cut off, so the call has to put its own separator between folder and
    // file name.
    EXPECT_EQ(RunPartnerExitActionsIn(folder_.Path().substr(0, folder_.Path().size() - 1)), test.expectedResult);
    // The file may remain only if it was there and the call reported no deletion. For
    // "VantuWithLogin" that is true and not false, so it must still exist; for "PartnerWithLogin"
    // it must be gone.
    EXPECT_EQ(std::filesystem::exists(loginProgram), test.loginProgramPresent && !test.expectedResult);
    EXPECT_TRUE(std::filesystem::exists(neighbour));
}

// Only the exact text "cn_prod_Pelto" triggers the deletion: another case of the letters or an
// empty channel leaves the file alone. On the right channel without the file the answer is false.
const std::vector<PartnerCase> kPartnerCases = {
    {"PartnerWithLogin", "cn_prod_Pelto", true, true},
    {"PartnerWithoutLogin", "cn_prod_Pelto", false, false},
    {"VantuWithLogin", "cn_prod_vantu", true, false},
    {"EmptyChannelWithLogin", "", true, false},
    {"OtherCaseWithLogin", "cn_prod_pelto", true, false},
};

INSTANTIATE_TEST_SUITE_P(Channels, PartnerActionTest, ::testing::ValuesIn(kPartnerCases),
                         [](const ::testing::TestParamInfo<PartnerCase>& info) { return info.param.name; });

// ---- Desktop shortcut ------------------------------------------------------------------

// The value of key in a desktop entry; nullopt when the key is absent.
std::optional<std::string> EntryValue(const std::string& entry, const std::string& key) {
    std::istringstream lines(entry);
    std::string line;
    while (std::getline(lines, line)) {
        // Searching from position 0 backwards tests only the start of the line, and the "=" keeps
        // a longer key with the same beginning from matching. The first matching line wins.
        if (line.rfind(key + "=", 0) == 0) {
            return line.substr(key.size() + 1);
        }
    }
    return std::nullopt;
}

class ShortcutTest : public ChannelTest {
protected:
    void SetUp() override {
        // The base must run first: it checks the folder and sets the channel before the desktop is
        // registered.
        ChannelTest::SetUp();
        SetDesktopServices(&desktop_);
    }
    void TearDown() override {
        // The registered pointer refers to a member of this fixture, so it must be withdrawn
        // before the fixture is destroyed.
        SetDesktopServices(nullptr);
        ChannelTest::TearDown();
    }

    RecordingDesktop desktop_;
    // Boxes must reach the recording desktop rather than an unattended answer.
    ScopedEnvironment noAnswer_{kMessageBoxAnswerVariable, std::nullopt};
};

TEST_F(ShortcutTest, DesktopShortcutStartsTheUpdaterFromItsFolder) {
    ASSERT_TRUE(CreateDesktopShortcutIn(folder_.Path()));
    const std::string link = folder_.Path() + "PeltoQuarrow.desktop";
    const std::string entry = ReadWholeFile(link);
    EXPECT_EQ(entry.rfind("[Desktop Entry]\n", 0), 0u);
    EXPECT_EQ(EntryValue(entry, "Type"), "Application");
    EXPECT_EQ(EntryValue(entry, "Name"), "PeltoQuarrow");
    EXPECT_EQ(EntryValue(entry, "Exec"), "\"" + GetUpdaterPath() + "\"");
    EXPECT_EQ(EntryValue(entry, "Path"), CSystem::GetProgramDirectory());
    // No icon is given for this shortcut, so the key must be left out entirely rather than written
    // empty.
    EXPECT_FALSE(EntryValue(entry, "Icon").has_value());
    struct stat info {};
    ASSERT_EQ(::stat(link.c_str(), &info), 0);
    // The entry must carry the owner's execute bit, not only the right text.
    EXPECT_NE(info.st_mode & S_IXUSR, 0u);
    EXPECT_TRUE(desktop_.boxes.empty());
}

TEST_F(ShortcutTest, FailedShortcutShowsTheErrorBox) {
    // The parent folders do not exist and are not created, so writing fails and exactly one box
    // appears.
    EXPECT_FALSE(CreateDesktopShortcutIn(folder_.Path() + "no/such/desktop"));
    ASSERT_EQ(desktop_.boxes.size(), 1u);
    EXPECT_EQ(desktop_.boxes[0].caption, "Error");
    EXPECT_EQ(desktop_.boxes[0].text, "创建快捷方式失败");

    // An empty desktop folder is a failure of its own and adds a second box.
    EXPECT_FALSE(CreateDesktopShortcutIn(std::string()));
    EXPECT_EQ(desktop_.boxes.size(), 2u);
}

TEST_F(ShortcutTest, ShellLinkReplacesAnOlderFileAndKeepsTheIcon) {
    const std::string link = folder_.Path() + "Game.desktop";
    WriteFile(link, "old content that is much longer than nothing at all\n");
    // Copying the path byte by byte into UTF-16 is right only because the temporary path is plain
    // ASCII.
    ASSERT_TRUE(CreateShellLink(u"/opt/game/run", u"", std::u16string(link.begin(), link.end()), u"/opt/game/icon.png"));
    const std::string entry = ReadWholeFile(link);
    // The old text is longer than a short entry might be, so a write without truncation would
    // leave part of it behind. Name comes from the link's file name without ".desktop", and Path
    // from the target's folder.
    EXPECT_EQ(entry.find("old content"), std::string::npos);
    EXPECT_EQ(EntryValue(entry, "Name"), "Game");
    EXPECT_EQ(EntryValue(entry, "Icon"), "/opt/game/icon.png");
    EXPECT_EQ(EntryValue(entry, "Path"), "/opt/game");
}

TEST_F(ShortcutTest, ShellLinkKeepsCharactersOutsideTheBasicPlane) {
    const std::string link = folder_.Path() + "link.desktop";
    // U+1F3AE as a surrogate pair must arrive as one four-byte character.
    const std::u16string target = u"/games/\U0001F3AE/run";
    ASSERT_TRUE(CreateShellLink(target, u"", std::u16string(link.begin(), link.end())));
    EXPECT_EQ(EntryValue(ReadWholeFile(link), "Exec"), "\"/games/\xF0\x9F\x8E\xAE/run\"");
}

struct ExecCase {
    const char* name;
    std::string target;
    std::string arguments;
    // Compared with the raw line, before any unescaping, so both layers of escaping show in it.
    std::string expectedExec;  // as it stands in the file
};

class ShellLinkExecTest : public ShortcutTest, public ::testing::WithParamInterface<ExecCase> {};

TEST_P(ShellLinkExecTest, QuotesEveryArgument) {
    const ExecCase& test = GetParam();
    const std::string link = folder_.Path() + "exec.desktop";
    ASSERT_TRUE(CreateShellLinkUTF8(test.target, test.arguments, link));
    EXPECT_EQ(EntryValue(ReadWholeFile(link), "Exec"), test.expectedExec);
}

// Each word gets its own quotes, and the two blanks in "-x  first_start" add no empty argument
// between them. A single backslash becomes two by the Exec rules and four by the entry's string
// escaping. A percent sign is doubled because a single one would start a field code such as %u.
const std::vector<ExecCase> kExecCases = {
    {"Plain", "/a/updater", "", R"("/a/updater")"},
    {"Blank", "/my games/updater", "", R"("/my games/updater")"},
    {"Arguments", "/a/u", "-x  first_start", R"("/a/u" "-x" "first_start")"},
    {"QuotedArgument", "/a/u", R"("two words")", R"("/a/u" "two words")"},
    // Quote, backtick and dollar are escaped for the Exec rules; the backslash that
    // escapes them is doubled again by the entry's own string escaping.
    {"ShellCharacters", "/a/$HOME`x`\"q\"", "", R"("/a/\\$HOME\\`x\\`\\"q\\"")"},
    {"Backslash", "/a/b\\c", "", R"("/a/b\\\\c")"},
    {"Percent", "/a/100%u", "", R"("/a/100%%u")"},
};

INSTANTIATE_TEST_SUITE_P(Texts, ShellLinkExecTest, ::testing::ValuesIn(kExecCases),
                         [](const ::testing::TestParamInfo<ExecCase>& info) { return info.param.name; });

TEST_F(ShortcutTest, ShellLinkRefusesTextsThatWouldAddKeys) {
    const std::string link = folder_.Path() + "bad.desktop";
    // A line break in the target would start a new line in the entry, here a second Exec key. The
    // NUL case needs its explicit length of 6, since the literal would otherwise end at "/a/u".
    // The empty target is refused as well.
    const std::vector<std::string> targets = {"/a/u\nExec=/bin/evil", "/a/u\rx", std::string("/a/u\0x", 6), ""};
    for (const std::string& target : targets) {
        EXPECT_FALSE(CreateShellLinkUTF8(target, "", link));
        // Refusal must come before anything is created: not even an empty file may remain.
        EXPECT_FALSE(std::filesystem::exists(link));
    }
    // A line break inside a quoted argument stays part of it.
    EXPECT_FALSE(CreateShellLinkUTF8("/a/u", "\"x\ny\"", link));
    // The icon path is held to the same rule as the target and the arguments.
    EXPECT_FALSE(CreateShellLinkUTF8("/a/u", "", link, "/i\n"));
    // Here the texts are fine but the link's path is a folder, so the failure comes from writing.
    EXPECT_FALSE(CreateShellLinkUTF8("/a/u", "", folder_.Path()));
    EXPECT_FALSE(std::filesystem::exists(link));
}

// ---- Desktop folder --------------------------------------------------------------------

struct DesktopFolderCase {
    const char* name;
    std::optional<std::string> userDirs;  // content of user-dirs.dirs; nullopt: no file
    std::string expected;                 // "$H" stands for the home folder
};

// Needs neither the channel nor the desktop, so it has no part in the fixtures above.
class DesktopFolderTest : public ::testing::TestWithParam<DesktopFolderCase> {};

TEST_P(DesktopFolderTest, FollowsTheUserDirectories) {
    const DesktopFolderCase& test = GetParam();
    TempDirectory home;
    TempDirectory config;
    ASSERT_TRUE(home.IsValid() && config.IsValid());
    const std::string homePath = home.Path().substr(0, home.Path().size() - 1);
    if (test.userDirs) {
        WriteFile(config.Path() + "user-dirs.dirs", *test.userDirs);
    }
    // HOME gets a trailing slash while the expected path is built without it, so an answer with a
    // doubled slash would fail.
    ScopedEnvironment homeVariable("HOME", homePath + "/");
    ScopedEnvironment configVariable("XDG_CONFIG_HOME", config.Path());
    std::string expected = test.expected;
    // For "$H/Desktop" the first two characters are replaced by the home folder and "/Desktop" is
    // kept.
    if (expected.rfind("$H", 0) == 0) {
        expected = homePath + expected.substr(2);
    }
    EXPECT_EQ(GetDesktopDirectory(), expected);
}

// The fallback is the Desktop folder under HOME, used when the file is missing, the key is absent
// or its value is not an absolute path. "$HOME" is expanded, an escaped quote loses its backslash,
// and "/srv/desk/" loses its final slash. XDG_DESKTOP_DIRX checks that the key is compared whole.
const std::vector<DesktopFolderCase> kDesktopFolderCases = {
    {"NoFile", std::nullopt, "$H/Desktop"},
    {"HomeRelative", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", "$H/Schreibtisch"},
    {"Absolute", "# comment\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\nXDG_DESKTOP_DIR=\"/srv/desk/\"\n", "/srv/desk"},
    {"LastWins", "XDG_DESKTOP_DIR=\"/one\"\nXDG_DESKTOP_DIR=\"/two\"\n", "/two"},
    {"Escaped", "XDG_DESKTOP_DIR=\"$HOME/a\\\"b\"\n", "$H/a\"b"},
    {"RelativeIgnored", "XDG_DESKTOP_DIR=\"Desk\"\n", "$H/Desktop"},
    {"OtherKeyOnly", "XDG_DESKTOP_DIRX=\"/x\"\n", "$H/Desktop"},
};

INSTANTIATE_TEST_SUITE_P(Files, DesktopFolderTest, ::testing::ValuesIn(kDesktopFolderCases),
                         [](const ::testing::TestParamInfo<DesktopFolderCase>& info) { return info.param.name; });

}  // namespace
