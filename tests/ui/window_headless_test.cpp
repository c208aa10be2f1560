// Without a display the window layer is inert: windows close at their first frame and
// message boxes take their headless answers.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "platform/c_messagepump.h"
#include "platform/desktop_services.h"
#include "system/c_windowlist.h"
#include "ui/c_desktopservices_x11.h"
#include "ui/c_display_x11.h"
#include "ui/c_skiawindow.h"

namespace {

TEST(WindowHeadlessTest, WindowsAreInertAndLeaveTheList) {
    ::unsetenv("DISPLAY");
    ::unsetenv("UPDATER_MESSAGEBOX_ANSWER");
    EXPECT_FALSE(CDisplay::IsConfigured());
    EXPECT_EQ(CDisplay::ForCurrentThread(), nullptr);

    auto window = std::make_shared<CSkiaWindow>(466, 237, true);
    EXPECT_FALSE(window->HasOwnWindow());
    EXPECT_FALSE(window->HasUIThread());
    EXPECT_FALSE(window->IsOpen());
    CWindowList list;
    list.Add(window);
    list.Frame();
    EXPECT_TRUE(list.IsEmpty());
    // An inert window posts no quit: the run goes on without it.
    EXPECT_FALSE(CMessagePump::ForCurrentThread()->Pump().quit);

    EXPECT_FALSE(CDesktopServicesX11::Install());
    EXPECT_EQ(RunMessageBox("c", "t", EMessageBoxButtons::RetryCancel), EMessageBoxAnswer::Cancel);
    std::string text;
    EXPECT_FALSE(ReadClipboardText(text));
}

}  // namespace
