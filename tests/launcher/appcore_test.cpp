/*
 * Checks how the updater builds and edits argument lists for the programs it starts, and which
 * texts it shows for update errors. The first-run marker is followed through its stages: it is
 * taken off the incoming arguments, put into the game's launch list as part of one option text, or
 * appended again when the updater itself is restarted. Other tests cover the list that starts the
 * game under another user's ids and the answer for a list without a program. Most tests walk a
 * table of cases and print the input on failure.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/c_appcore.h"

namespace {

using Args = std::vector<std::string>;

struct FirstRunCase {
    Args arguments;
    bool firstRun;
    Args remaining;
};

// The marker counts only as the last of at least three arguments, and it is then removed. With
// {"x", "first_run"} the list is too short, so it stays as it was.
TEST(AppCoreTest, FirstRunMarkerNeedsMoreThanTwoArgumentsAndExactLastWord) {
    const std::vector<FirstRunCase> cases = {
        {{"a", "b", "first_run"}, true, {"a", "b"}},
        {{"x", "first_run"}, false, {"x", "first_run"}},
        {{"first_run"}, false, {"first_run"}},
        {{}, false, {}},
        {{"a", "b", "First_run"}, false, {"a", "b", "First_run"}},
        {{"a", "first_run", "b"}, false, {"a", "first_run", "b"}},
        {{"a", "b", "c", "first_run"}, true, {"a", "b", "c"}},
    };
    for (const FirstRunCase& c : cases) {
        // The call edits the list in place, so it works on a copy and the failure message can
        // still print the input.
        Args arguments = c.arguments;
        EXPECT_EQ(TakeFirstRunMarker(arguments), c.firstRun) << testing::PrintToString(c.arguments);
        EXPECT_EQ(arguments, c.remaining) << testing::PrintToString(c.arguments);
    }
}

// Here the word is "first_start", matched whole and with case, at any position. It adds
// "&first_run=1" to the same single argument rather than a new one.
TEST(AppCoreTest, DefaultLaunchListMarksAFirstStartAnywhere) {
    EXPECT_EQ(BuildDefaultLaunchList("/g/bin/vellmark.exe", {}), (Args{"/g/bin/vellmark.exe", "updater=1"}));
    EXPECT_EQ(BuildDefaultLaunchList("/g/bin/vellmark.exe", {"a", "first_start", "b"}),
              (Args{"/g/bin/vellmark.exe", "updater=1&first_run=1"}));
    EXPECT_EQ(BuildDefaultLaunchList("/g/bin/vellmark.exe", {"first_start_x", "FIRST_START"}),
              (Args{"/g/bin/vellmark.exe", "updater=1"}));
}

struct MarkerCase {
    Args launchList;
    bool firstRun;
    Args expected;
};

// The game's list already carries first_run=1 in its option text, so it stays unchanged even when
// firstRun is true. An empty list must not gain the marker as its program name.
TEST(AppCoreTest, FirstRunMarkerIsHandedOnlyToARestartedUpdater) {
    const std::vector<MarkerCase> cases = {
        {{"/g/bin/updater", "-noconfig", "-resume"}, true, {"/g/bin/updater", "-noconfig", "-resume", "first_run"}},
        {{"/g/bin/updater"}, false, {"/g/bin/updater"}},
        {{"/g/bin/vellmark.exe", "updater=1&first_run=1"}, true, {"/g/bin/vellmark.exe", "updater=1&first_run=1"}},
        {{}, true, {}},
    };
    for (const MarkerCase& c : cases) {
        Args list = c.launchList;
        AddFirstRunMarker(list, c.firstRun);
        EXPECT_EQ(list, c.expected) << testing::PrintToString(c.launchList);
    }
}

TEST(AppCoreTest, EndsWithIsByteWiseAndCaseSensitive) {
    struct Case {
        std::string text;
        std::string suffix;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"/a/vellmark.exe", "vellmark.exe", true}, {"/a/Vellmark.exe", "vellmark.exe", false},
        {"exe", "vellmark.exe", false},            {"", "", true},
        {"abc", "", true},                         {"vellmark.exe", "vellmark.exe", true},
    };
    // An empty suffix fits any text, and a suffix longer than the text must answer false rather
    // than read before its start.
    for (const Case& c : cases) {
        EXPECT_EQ(EndsWith(c.text, c.suffix), c.expected) << c.text << " / " << c.suffix;
    }
}

TEST(AppCoreTest, GameStartsWithTheSudoCallersIdsWhenRunAsRoot) {
    const Args game = {"/g/bin/vellmark.exe", "updater=1"};
    const std::string tool = "/bin/sh";  // any file that exists stands for the id tool here
    struct Case {
        uint32_t euid;
        std::string uid;
        std::string gid;
        std::string toolPath;
        bool ok;
        Args expected;
    };
    // The user and group ids differ so that a swap would show. The "--" ends the tool's own
    // options, so the game's path and arguments are passed on untouched.
    const Args dropped = {tool, "--reuid=1000", "--regid=1001", "--init-groups", "--", game[0], game[1]};
    const std::vector<Case> cases = {
        {1000, "1000", "1000", tool, true, game},        // not root: plain start
        {0, "", "", tool, true, game},                   // root without sudo: plain start
        {0, "1000", "1001", tool, true, dropped},        // root under sudo: the caller's ids
        {0, "0", "0", tool, true, game},                 // sudo by root itself
        {0, "10x", "1001", tool, true, game},            // junk is no id
        {0, "1000", "1001", "/nonexistent/setpriv", false, {}},
    };
    for (const Case& c : cases) {
        Args out;
        const bool ok = BuildMediumIntegrityArguments(game, c.euid, c.uid, c.gid, c.toolPath, out);
        EXPECT_EQ(ok, c.ok) << c.euid << " " << c.uid << " " << c.gid;
        // When the tool is absent the call fails instead of falling back to a plain start as root,
        // and the output list is not compared.
        if (ok) {
            EXPECT_EQ(out, c.expected) << c.euid << " " << c.uid << " " << c.gid;
        }
    }
}

TEST(AppCoreTest, UpdateErrorTextsByCode) {
    for (int32_t code : {0, 1, 2}) {
        EXPECT_EQ(GetUpdateErrorText(code), "request mainifest fail") << code;
    }
    for (int32_t code : {3, 4, 5}) {
        EXPECT_EQ(GetUpdateErrorText(code), "download file fail") << code;
    }
    // Codes outside 0 to 5 have no text, on either side of the range.
    EXPECT_EQ(GetUpdateErrorText(6), "");
    EXPECT_EQ(GetUpdateErrorText(-1), "");
    EXPECT_EQ(GetUpdateErrorBoxText(4), "下载文件失败，关闭重启 ( 4 ) ");
}

// A list whose program name is empty is refused with 1, just like a list with no entries.
TEST(AppCoreTest, StartProgramRefusesAnEmptyList) {
    EXPECT_EQ(StartProgram({}), 1);
    EXPECT_EQ(StartProgram({""}), 1);
}

}  // namespace
