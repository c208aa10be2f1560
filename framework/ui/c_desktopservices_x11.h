#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/i_desktopservices.h"
#include "ui/c_display_x11.h"

// The display's services for the system layer, on the main thread's connection: modal
// message boxes drawn by the window layer, the CLIPBOARD selection as UTF-8 text, and the
// pointer position as the display's events last told it.
class CDesktopServicesX11 : public IDesktopServices, public IDisplayEventHandler {
public:
    // Clipboard texts above this size are refused both ways.
    static constexpr size_t kMaxClipboardBytes = 4u << 20;
    // How long a read of another client's clipboard waits for its answer.
    static constexpr uint32_t kClipboardWaitMs = 2000;

    // Opens the calling (main) thread's connection and installs the services when a
    // display is there; nothing happens without one. False without a display.
    static bool Install();
    // The installed services; null when none are installed.
    static CDesktopServicesX11* GetInstance();

    explicit CDesktopServicesX11(CDisplay& display);
    ~CDesktopServicesX11() override;
    CDesktopServicesX11(const CDesktopServicesX11&) = delete;
    CDesktopServicesX11& operator=(const CDesktopServicesX11&) = delete;

    std::optional<EMessageBoxAnswer> ShowMessageBox(const std::string& caption, const std::string& text,
                                                    EMessageBoxButtons buttons) override;
    bool GetClipboardText(std::string& text) override;
    bool SetClipboardText(const std::string& text) override;
    bool GetCursorPosition(int32_t& x, int32_t& y) override;

    void HandleDisplayEvent(XEvent& event) override;
    void OnDisplayLost() override;

private:
    void AnswerSelectionRequest(const XSelectionRequestEvent& request);
    bool ReadSelectionProperty(Atom property, std::string& text);

    CDisplay* display_ = nullptr;
    Window helper_ = 0;  // owns the selection and receives converted clipboards
    bool ownsClipboard_ = false;
    std::string clipboardText_;
};
