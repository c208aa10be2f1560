/*
 * Ties window creation to the console and to program start-up. Each window made here is added to
 * the shared window list, whether a command, the system console's opener or a direct caller asked
 * for it. Registering the commands is a separate call from setting up the layer.
 */
#include "ui/window_commands.h"

#include <X11/Xlib.h>

#include "console/c_console.h"
#include "console/c_consolecommand.h"
#include "system/c_systemconsole.h"
#include "system/c_windowlist.h"
#include "ui/c_consoleskiabitmap.h"
#include "ui/c_consolewindow.h"
#include "ui/c_desktopservices_x11.h"
#include "ui/c_skiawindow.h"
#include "ui/c_typeface.h"
#include "ui/c_window.h"

namespace {

constexpr int32_t kCommandWindowWidth = 640;
constexpr int32_t kCommandWindowHeight = 480;
// Own UI thread, resizable.
constexpr uint32_t kCommandWindowFlags = 0x108;

void CreateWindowHandler(CConsoleContext&) {
    CWindowList::Instance().Add(CWindow::CreateWindowed(0, 0, kCommandWindowWidth, kCommandWindowHeight,
                                                        kCommandWindowFlags, 1, CWindow::GetWindowTitle()));
}

constexpr int32_t kSkiaConsoleWidth = 964;
constexpr int32_t kSkiaConsoleHeight = 576;

void CreateConsoleWindowHandler(CConsoleContext&) {
    CreateConsoleWindow();
}

// The console is handed the addresses of these two objects, so they live at file scope and not
// inside the function that registers them.
CConsoleCommand g_createWindow("CreateWindow", CreateWindowHandler, 0);
CConsoleCommand g_createConsoleWindow("CreateConsoleWindow", CreateConsoleWindowHandler, 0);

}  // namespace

void InitDisplayThreads() {
    XInitThreads();
}

void InitWindowLayer(const std::string& productName) {
    // CreateWindowHandler reads this title each time it runs, so it has to be set before the
    // command is used.
    CWindow::SetWindowTitle(productName);
    StartSkiaInitialization();
    CDesktopServicesX11::Install();
    CSystemConsole::Instance().SetConsoleWindowOpener([] { CreateSkiaConsoleWindow(); });
}

void RegisterWindowCommands() {
    // Without a console nothing is registered and nothing reports it, so the console must be
    // created first.
    if (CConsole* console = CConsole::GetInstance()) {
        console->AddElement(&g_createWindow);
        console->AddElement(&g_createConsoleWindow);
    }
}

std::shared_ptr<CConsoleWindow> CreateConsoleWindow() {
    auto window = std::make_shared<CConsoleWindow>();
    CWindowList::Instance().Add(window);
    return window;
}

std::shared_ptr<CSkiaWindow> CreateSkiaConsoleWindow() {
    // Built in two steps because the bitmap needs the window's pointer and client size. The window
    // is listed only once it has its surface.
    auto window = std::make_shared<CSkiaWindow>(kSkiaConsoleWidth, kSkiaConsoleHeight, false);
    window->AdoptSurface(
        std::make_unique<CConsoleSkiaBitmap>(window.get(), window->GetClientWidth(), window->GetClientHeight()));
    CWindowList::Instance().Add(window);
    return window;
}
