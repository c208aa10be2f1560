#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The buttons a message box offers.
enum class EMessageBoxButtons {
    Ok,
    YesNo,
    RetryCancel,
};

// The button a message box was closed with.
enum class EMessageBoxAnswer {
    Ok,
    Cancel,
    Retry,
    Yes,
    No,
};

// What the display gives the system layer: modal message boxes, the clipboard and the
// pointer. The window layer installs an implementation when a display is open; without
// one the system layer runs headless.
class IDesktopServices {
public:
    virtual ~IDesktopServices() = default;

    // Shows a modal box and answers the button chosen; nullopt when no box can be shown
    // (the headless form answers instead). A box's loop keeps running the pump hooks.
    virtual std::optional<EMessageBoxAnswer> ShowMessageBox(const std::string& caption,
                                                            const std::string& text,
                                                            EMessageBoxButtons buttons) = 0;

    // The clipboard's text; false when there is none.
    virtual bool GetClipboardText(std::string& text) = 0;
    // Offers text on the clipboard; false when that failed.
    virtual bool SetClipboardText(const std::string& text) = 0;

    // The pointer's position on the screen; false when it is unknown.
    virtual bool GetCursorPosition(int32_t& x, int32_t& y) = 0;
};
