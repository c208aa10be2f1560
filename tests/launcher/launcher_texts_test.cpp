// The launcher window's texts: the string table, its "en" fallback, the status keys and
// the status line, and the launcher's content built without a display.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/files/c_filemanager.h"
#include "foundation/files/c_path.h"
#include "launcher/c_launcherbitmap.h"
#include "launcher/c_launchermoveelement.h"
#include "launcher/c_launcherprogresselement.h"
#include "launcher/c_launcherstatustext.h"
#include "launcher/c_stringtable.h"
#include "launcher/c_updater.h"
#include "support/stand_in_server.h"

namespace {

namespace fs = std::filesystem;

// Gives each test its own folder as the path root, set before the file manager and the updater are
// created. Tests write their string tables there first and then let the updater load them.
class LauncherTextsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp.IsValid());
        fs::create_directories(temp.Path() + "updater");
        SetPathRootFolder(temp.Path());
        CFileManager::CreateInstance();
        updater = &CUpdater::CreateInstance();
        updater->SetLanguage("");
    }
    // The stream is a temporary, so the file is flushed and closed when the statement ends and a
    // load right after it sees the whole text. Binary mode keeps the bytes as given.
    void Write(const std::string& name, const std::string& text) {
        std::ofstream(temp.Path() + "updater/" + name, std::ios::binary) << text;
    }

    test_support::TempDirectory temp;
    CUpdater* updater = nullptr;
};

// The key ends at the first run of spaces or tabs, and that run is dropped. Later blanks belong to
// the text, even at its end, while a line end of \n or \r\n is removed: the second line keeps both
// its double space and its trailing one.
TEST_F(LauncherTextsTest, TableLinesSplitAtTheFirstBlankRun) {
    CStringTable table;
    const std::vector<std::pair<std::string, std::string>> lines = {
        {"checking_files\t  Checking files\n", "Checking files"},
        {"installing_files Installing  twice \r\n", "Installing  twice "},
        {"update_error \xE6\x9B\xB4\xE6\x96\xB0\xE5\xA4\xB1\xE8\xB4\xA5", "\xE6\x9B\xB4\xE6\x96\xB0\xE5\xA4\xB1\xE8\xB4\xA5"},
    };
    for (const auto& [line, text] : lines) table.ParseLine(line);
    EXPECT_EQ(table.Lookup("checking_files", "-"), "Checking files");
    EXPECT_EQ(table.Lookup("installing_files", "-"), "Installing  twice ");
    EXPECT_EQ(table.Lookup("update_error", "-"), lines[2].second);
    // Lines without a key or without a text are no entries.
    for (const char* bad : {"onlykey\n", " leading blank\n", "key \t \n", "\n"}) table.ParseLine(bad);
    // The four bad lines have added nothing to the three good ones.
    EXPECT_EQ(table.GetCount(), 3u);
    EXPECT_EQ(table.Lookup("onlykey", "missing"), "missing");
    // A key that comes again replaces the earlier text.
    table.ParseLine("checking_files later text\n");
    EXPECT_EQ(table.Lookup("checking_files", "-"), "later text");
}

// The "zh" file exists, but its only filled line has a key and no text, so it counts as no table.
// The language itself then changes to "en", and with it the font path.
TEST_F(LauncherTextsTest, ATableWithoutEntriesFallsBackToEnglish) {
    Write("updater_zh.str", "no_text_here\n\n");
    Write("updater_en.str", "checking_files Checking\ninstalling_files Installing\n");
    updater->LoadStringTable("zh", "/updater/updater");
    EXPECT_EQ(updater->GetLanguage(), "en");
    EXPECT_EQ(CLauncherBitmap::GetFontPath(updater->GetLanguage()), "/updater/game.ttf");
    EXPECT_EQ(updater->GetStringTable().Lookup("installing_files", "-"), "Installing");
}

TEST_F(LauncherTextsTest, NoTableAtAllKeepsTheLanguageEmptyAndShowsKeys) {
    updater->LoadStringTable("zh", "/updater/updater");
    EXPECT_EQ(updater->GetLanguage(), "");
    EXPECT_FALSE(updater->GetStringTable().IsLoaded());
    // The word is first mapped to its key, and the key stands in for the text that no table has.
    EXPECT_EQ(GetStatusText("downloading_files"), "installing_files");
    EXPECT_EQ(CLauncherBitmap::GetFontPath("zh"), "/updater/game_zh.ttf");
}

// Several status words share one key, the four keys map to themselves, and an unknown word gives
// an empty key.
TEST_F(LauncherTextsTest, StatusWordsMapToTheirKeys) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"retrieving_manifest", "checking_files"}, {"updating_updater", "checking_files"},
        {"running vcredist", "checking_files"},    {"update_complete", "checking_files"},
        {"downloading_files", "installing_files"}, {"decrypting_files", "installing_files"},
        {"checking_files", "checking_files"},      {"installing_files", "installing_files"},
        {"update_canceled", "update_canceled"},    {"update_error", "update_error"},
        {"unknown", ""},
    };
    for (const auto& [word, key] : cases) EXPECT_EQ(GetStatusKey(word), key) << word;
}

TEST_F(LauncherTextsTest, StatusLineIsTextPercentAndDots) {
    Write("updater_zh.str", "installing_files \xE5\xAE\x89\xE8\xA3\x85\xE4\xB8\xAD\n");
    updater->LoadStringTable("zh", "/updater/updater");
    EXPECT_EQ(updater->GetLanguage(), "zh");
    // The literal is split because a hex escape takes in every hex digit that follows: unsplit,
    // the 5 and 0 would become part of \xAD.
    EXPECT_EQ(CLauncherStatusText::BuildText("decrypting_files", 0.5f), "\xE5\xAE\x89\xE8\xA3\x85\xE4\xB8\xAD" "50%...");
    // Before the version reply: no status text, no progress.
    EXPECT_EQ(CLauncherStatusText::BuildText("unknown", 0.0f), "0%...");
    // The percentage is cut, not rounded: 99.9 gives 99. This table has no checking_files entry,
    // so the key is shown as the text.
    EXPECT_EQ(CLauncherStatusText::BuildText("checking_files", 0.999f), "checking_files99%...");
    EXPECT_EQ(CLauncherStatusText::BuildText("checking_files", 1.0f), "checking_files100%...");
    // A percentage that needs four characters is left out.
    EXPECT_EQ(CLauncherStatusText::BuildText("checking_files", 10.0f), "checking_files%...");
    // The limit counts characters, not size: -50 has three, sign included, and is shown, while the
    // 1000 above has four.
    EXPECT_EQ(CLauncherStatusText::BuildText("checking_files", -0.5f), "checking_files-50%...");
}

TEST_F(LauncherTextsTest, ContentWithoutPicturesUsesTheFallbacks) {
    // No background, no bar picture, no font: the content is built all the same.
    CLauncherProgressElement::ResetLastFilled();
    CLauncherBitmap content(nullptr, 466, 237);
    EXPECT_TRUE(content.GetBackgroundPicture().IsEmpty());
    const SFloatRect bar = content.GetProgressElement()->GetRect();
    // Without a bar picture the size is 682 by 41, so the rectangle runs to 726 and 239, past the
    // 466 by 237 content.
    EXPECT_EQ(bar, (SFloatRect{44.0f, 198.0f, 44.0f + 682.0f, 198.0f + 41.0f}));
    EXPECT_EQ(content.GetElements().size(), 3u);
    EXPECT_EQ(content.FindElement("text_progress"), static_cast<CBitmapElement*>(content.GetStatusText()));
    // The move element covers the full width and the top 24 pixels.
    EXPECT_EQ(content.GetMoveElement()->GetRect(), (SFloatRect{0.0f, 0.0f, 466.0f, 24.0f}));
    // One full pass without an updater run. The pixel read afterwards, at 100 and 210, lies inside
    // the bar's rectangle, so a drawn bar would show there.
    content.Update();
    content.Draw();
    // No update: nothing of the bar is drawn, the background stays black.
    EXPECT_EQ(content.GetDevice().GetPixel(100, 210), 0xFF000000);
    // The value is an x position, not a width: 44 is the bar's left edge, so nothing is filled. It
    // is static and outlives the element, hence the reset at the start of the test.
    EXPECT_EQ(CLauncherProgressElement::GetLastFilled(), 44);
}

}  // namespace
