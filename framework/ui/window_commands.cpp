#include "ui/window_commands.h"

#include <X11/Xlib.h>

#include "console/c_console.h"
#include "console/c_consolecommand.h"
#include "system/c_windowlist.h"
#include "ui/c_desktopservices_x11.h"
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

CConsoleCommand g_createWindow("CreateWindow", CreateWindowHandler, 0);

}  // namespace

void InitDisplayThreads() {
    XInitThreads();
}

void InitWindowLayer(const std::string& productName) {
    CWindow::SetWindowTitle(productName);
    EnsureSkiaInitialized();
    CDesktopServicesX11::Install();
}

void RegisterWindowCommands() {
    if (CConsole* console = CConsole::GetInstance()) {
        console->AddElement(&g_createWindow);
    }
}
