/*
 * Checks message boxes, the clipboard and the cursor position with and without a display.
 * RunMessageBox tries its sources in turn: a valid preset from the environment variable, fitted to
 * the buttons, then the installed IDesktopServices, and finally a default for the button set, with
 * the text written to stderr. The variable and the installed services are state of the whole
 * process, so the fixture clears both around each test. CFakeDesktop stands in for the display and
 * records what reached it.
 */
#include "platform/desktop_services.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

using Answer = EMessageBoxAnswer;
using Buttons = EMessageBoxButtons;

// A display that records what it was asked and answers as told.
class CFakeDesktop : public IDesktopServices {
public:
    std::optional<Answer> ShowMessageBox(const std::string& caption, const std::string& text,
                                         Buttons buttons) override {
        // Caption and text are joined with a bar, so one comparison covers both and their order.
        shown.push_back(caption + "|" + text);
        lastButtons = buttons;
        // An empty boxAnswer tells the caller that no box could be shown, which is different from
        // the user choosing Cancel.
        return boxAnswer;
    }
    bool GetClipboardText(std::string& text) override {
        text = clipboard;
        // An empty clipboard is reported as a failed read, so a test has to write some text before
        // it expects a read to succeed.
        return !clipboard.empty();
    }
    bool SetClipboardText(const std::string& text) override {
        clipboard = text;
        return true;
    }
    bool GetCursorPosition(int32_t& x, int32_t& y) override {
        // The two values differ and one is negative, so swapped coordinates or a lost sign would
        // show up.
        x = 12;
        y = -3;
        return true;
    }

    std::optional<Answer> boxAnswer;
    std::vector<std::string> shown;
    // Starts as Ok, so a test that checks it should ask with another button set; otherwise the
    // check would pass without a call.
    Buttons lastButtons = Buttons::Ok;
    std::string clipboard;
};

// Every test starts headless and without a preset answer, and leaves it so.
class DesktopServicesTest : public ::testing::Test {
protected:
    // The variable may be set in the environment the tests are started from, where it would answer
    // boxes ahead of the display and the headless default.
    void SetUp() override {
        ::unsetenv(kMessageBoxAnswerVariable);
        SetDesktopServices(nullptr);
    }
    void TearDown() override {
        ::unsetenv(kMessageBoxAnswerVariable);
        // A test's CFakeDesktop is a local of its body and already destroyed here, so the pointer
        // to it must not stay installed.
        SetDesktopServices(nullptr);
    }
};

TEST_F(DesktopServicesTest, ParsesPresetAnswers) {
    const struct {
        const char* text;
        std::optional<Answer> expected;
    } cases[] = {
        {"ok", Answer::Ok},         {"cancel", Answer::Cancel}, {"retry", Answer::Retry},
        {"yes", Answer::Yes},       {"no", Answer::No},         {"  Yes\t", Answer::Yes},
        {"CANCEL", Answer::Cancel}, {"", std::nullopt},         {"okay", std::nullopt},
        {"y", std::nullopt},        {"no no", std::nullopt},    {"1", std::nullopt},
    };
    // The table pins down the matching: surrounding blanks and letter case are ignored, but the
    // word must be complete. "  Yes\t" gives Yes, while "y", "okay" and "no no" give no answer at
    // all.
    for (const auto& c : cases) {
        EXPECT_EQ(ParseMessageBoxAnswer(c.text), c.expected) << "'" << c.text << "'";
    }
}

// An answer the box offers is kept. Otherwise the agreeing answers Ok, Yes and Retry become the
// agreeing button, and Cancel and No become the declining one: Retry on YesNo gives Yes, Cancel
// gives No. With a single Ok button even a refusal becomes Ok.
TEST_F(DesktopServicesTest, FitsEveryAnswerToEveryButtonSet) {
    const struct {
        Answer answer;
        Buttons buttons;
        Answer expected;
    } cases[] = {
        {Answer::Ok, Buttons::Ok, Answer::Ok},
        {Answer::Cancel, Buttons::Ok, Answer::Ok},
        {Answer::No, Buttons::Ok, Answer::Ok},
        {Answer::Yes, Buttons::YesNo, Answer::Yes},
        {Answer::No, Buttons::YesNo, Answer::No},
        {Answer::Ok, Buttons::YesNo, Answer::Yes},
        {Answer::Retry, Buttons::YesNo, Answer::Yes},
        {Answer::Cancel, Buttons::YesNo, Answer::No},
        {Answer::Retry, Buttons::RetryCancel, Answer::Retry},
        {Answer::Cancel, Buttons::RetryCancel, Answer::Cancel},
        {Answer::Yes, Buttons::RetryCancel, Answer::Retry},
        {Answer::No, Buttons::RetryCancel, Answer::Cancel},
        {Answer::Ok, Buttons::RetryCancel, Answer::Retry},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FitAnswerToButtons(c.answer, c.buttons), c.expected)
            << static_cast<int>(c.answer) << " on " << static_cast<int>(c.buttons);
    }
}

TEST_F(DesktopServicesTest, PresetAnswerAnswersWithoutShowingAnything) {
    CFakeDesktop desktop;
    // The display would say Yes, so the answers below can only come from the preset.
    desktop.boxAnswer = Answer::Yes;
    SetDesktopServices(&desktop);
    ::setenv(kMessageBoxAnswerVariable, "cancel", 1);
    testing::internal::CaptureStderr();
    // One preset serves all three button sets: "cancel" stays Cancel here, turns into No for YesNo
    // and into Ok where that is the only button.
    EXPECT_EQ(RunMessageBox("caption", "text", Buttons::RetryCancel), Answer::Cancel);
    EXPECT_EQ(RunMessageBox("caption", "text", Buttons::YesNo), Answer::No);
    EXPECT_EQ(RunMessageBox("caption", "text", Buttons::Ok), Answer::Ok);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(desktop.shown.empty());
}

TEST_F(DesktopServicesTest, InvalidPresetFallsBackToTheDisplay) {
    CFakeDesktop desktop;
    // No is chosen because the headless default for YesNo is Yes; the answer thus proves that the
    // display was asked.
    desktop.boxAnswer = Answer::No;
    SetDesktopServices(&desktop);
    ::setenv(kMessageBoxAnswerVariable, "whatever", 1);
    EXPECT_EQ(RunMessageBox("Cap", "Body", Buttons::YesNo), Answer::No);
    ASSERT_EQ(desktop.shown.size(), 1u);
    EXPECT_EQ(desktop.shown[0], "Cap|Body");
    EXPECT_EQ(desktop.lastButtons, Buttons::YesNo);
}

TEST_F(DesktopServicesTest, HeadlessBoxWritesToStderrAndTakesDefault) {
    const struct {
        Buttons buttons;
        Answer expected;
    } cases[] = {
        {Buttons::Ok, Answer::Ok},
        {Buttons::YesNo, Answer::Yes},
        // Nobody can fix what a retry waits for: unattended, the box cancels.
        {Buttons::RetryCancel, Answer::Cancel},
    };
    for (const auto& c : cases) {
        // Each case captures on its own, so the text found below belongs to this box and not to an
        // earlier one.
        testing::internal::CaptureStderr();
        EXPECT_EQ(RunMessageBox("updater", "Close the game", c.buttons), c.expected);
        const std::string written = testing::internal::GetCapturedStderr();
        EXPECT_NE(written.find("updater: Close the game"), std::string::npos) << written;
    }
}

TEST_F(DesktopServicesTest, DisplayThatCannotShowFallsBackToHeadless) {
    CFakeDesktop desktop;  // answers nullopt: no box could be shown
    SetDesktopServices(&desktop);
    testing::internal::CaptureStderr();
    // The default for RetryCancel applies here just as it does with no display installed.
    EXPECT_EQ(RunMessageBox("c", "t", Buttons::RetryCancel), Answer::Cancel);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("c: t"), std::string::npos);
    // The display was asked exactly once before the fallback, and its refusal did not lead to a
    // second attempt.
    EXPECT_EQ(desktop.shown.size(), 1u);
}

TEST_F(DesktopServicesTest, HeadlessTextCannotSteerTheTerminal) {
    testing::internal::CaptureStderr();
    // ESC ]0; up to the bell character sets a terminal's window title, and ESC [2J clears its
    // screen. Both the caption and the text carry such a sequence, so both must be filtered.
    RunMessageBox("cap\x1b]0;evil\x07", "line1\nline2\x1b[2J", Buttons::Ok);
    const std::string written = testing::internal::GetCapturedStderr();
    EXPECT_EQ(written.find('\x1b'), std::string::npos);
    EXPECT_EQ(written.find('\x07'), std::string::npos);
    // The control character is replaced by a question mark and the rest of the sequence stays as
    // plain text. The line break is kept, so messages of several lines remain readable.
    EXPECT_NE(written.find("line1\nline2?[2J"), std::string::npos) << written;
}

TEST_F(DesktopServicesTest, ClipboardAndCursorNeedADisplay) {
    // The old content shows that a failed read empties the string instead of leaving it as it was.
    std::string text = "stale";
    EXPECT_FALSE(ReadClipboardText(text));
    EXPECT_EQ(text, "");
    EXPECT_FALSE(WriteClipboardText("x"));
    // Non-zero starting values make it visible that a failed read sets both coordinates to 0.
    int32_t x = 5;
    int32_t y = 5;
    EXPECT_FALSE(ReadCursorPosition(x, y));
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 0);

    CFakeDesktop desktop;
    SetDesktopServices(&desktop);
    // The write comes first because the fake refuses to read an empty clipboard.
    EXPECT_TRUE(WriteClipboardText("copied"));
    EXPECT_TRUE(ReadClipboardText(text));
    EXPECT_EQ(text, "copied");
    EXPECT_TRUE(ReadCursorPosition(x, y));
    EXPECT_EQ(x, 12);
    EXPECT_EQ(y, -3);
}

}  // namespace
