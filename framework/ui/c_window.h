#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "system/i_window.h"
#include "ui/c_display_x11.h"
#include "ui/c_inputstate.h"

class CDropTarget;
class CUIMessageReader;
class CUIMessageWriter;
struct SUIThreadBlock;

// The framework's native window: one X window of the main thread, either top-level or,
// with the UI-thread flag, a child inside a container window that a UI thread owns. It
// carries its creation flags, its input state and the Lua callbacks of moves and closes.
// All its event handling, input and drawing run on the main thread; the window list runs
// its frame. Without a display the window is inert and closes at once.
class CWindow : public IWindow, public IDisplayEventHandler, public std::enable_shared_from_this<CWindow> {
public:
    // Creation flags.
    static constexpr uint32_t kFlagScrollBar = 0x1;
    static constexpr uint32_t kFlagLayered = 0x2;
    static constexpr uint32_t kFlagBorderless = 0x4;
    static constexpr uint32_t kFlagUIThread = 0x8;
    static constexpr uint32_t kFlagDwmFrame = 0x10;
    static constexpr uint32_t kFlagHidden = 0x20;
    static constexpr uint32_t kFlagNoOwnWindow = 0x40;
    static constexpr uint32_t kFlagMaximizeBox = 0x80;
    static constexpr uint32_t kFlagResizable = 0x100;
    static constexpr uint32_t kFlagCenter = 0x200;
    static constexpr uint32_t kFlagPosition = 0x400;
    static constexpr uint32_t kFlagTopmost = 0x800;
    static constexpr uint32_t kFlagToolWindow = 0x1000;
    static constexpr uint32_t kFlagOverlay = 0x2000;
    static constexpr uint32_t kFlagNoDropTarget = 0x8000;
    static constexpr uint32_t kFlagMinimized = 0x10000;
    static constexpr uint32_t kFlagMaximized = 0x20000;
    static constexpr uint32_t kFlagNoActivate = 0x40000;

    // How long creation waits for the UI thread's report, and how long the destructor
    // waits for the thread's end (per attempt, six attempts).
    static constexpr uint32_t kHandshakeTimeoutMs = 10000;
    static constexpr uint32_t kCloseWaitMs = 500;
    static constexpr int32_t kCloseAttempts = 6;

    CWindow();
    ~CWindow() override;

    // The text native windows carry as their title: the product name, which the core
    // sets at start-up.
    static void SetWindowTitle(const std::string& title);
    static const std::string& GetWindowTitle();
    CWindow(const CWindow&) = delete;
    CWindow& operator=(const CWindow&) = delete;

    // A window created at once (x and y are not used), shown unless flag 0x20, with its
    // input state bound and the pointer read.
    static std::shared_ptr<CWindow> CreateWindowed(int32_t x, int32_t y, int32_t width, int32_t height,
                                                   uint32_t flags, int32_t border, const std::string& title);

    virtual void OnResize() {}
    bool Frame() override;
    virtual bool IsOpen() const { return !closed_; }
    void Create(int32_t x, int32_t y, int32_t width, int32_t height, uint32_t flags, int32_t border,
                const std::string& title);
    virtual void HandleUIMessage(uint16_t code, CUIMessageReader& reader);
    // The window class, named in WM_CLASS.
    virtual std::string GetClassName() const { return "Q5_Window"; }

    void Show();
    void Center(bool workArea);
    // Starts moving the window with the pointer: point is the press point and grab the
    // point of the window that stays under the pointer (client coordinates); luaRef is
    // called when the move ends (-1: nothing). A window without a container moves itself
    // with the pointer held where it is, until the left button goes up.
    void BeginDragMove(const int32_t point[2], const int32_t grab[2], int32_t luaRef);
    void ToggleFullscreen();
    // The client area on the screen, from what events told (no round trip).
    SPixelRect GetScreenClientRect() const;
    bool IsMaximized() const { return false; }
    void UpdateLayout();
    bool PostUIMessage(const CUIMessageWriter& message);
    void OnDestroy();
    void CallLuaReference(int32_t ref);
    void ReleaseDragCallbacks();
    void SetCloseCallback(int32_t ref) { closeCallback_ = ref; }

    CInputState& GetInputState() { return input_; }
    bool IsInFront() const;
    void GetClientOrigin(int32_t& x, int32_t& y) const;
    // Applies a cursor shape of the input state (or kCursorHidden) to the own window.
    void ShowCursorShape(int32_t shape);

    int32_t GetClientWidth() const { return clientWidth_; }
    int32_t GetClientHeight() const { return clientHeight_; }
    uint32_t GetFlags() const { return flags_; }
    int32_t GetBorder() const { return border_; }
    Window GetNativeWindow() const { return window_; }
    Window GetContainer() const { return container_; }
    bool HasOwnWindow() const { return window_ != 0; }
    bool HasUIThread() const { return uiThread_.joinable(); }
    // A move of a window without a container is under way.
    bool IsMoving() const { return moving_; }
    // What other clients drag over the window (none with flag 0x8000 or no own window).
    const CDropTarget* GetDropTarget() const { return dropTarget_.get(); }
    size_t GetPendingMoveCount() const { return dragMoveQueue_.size(); }

    void HandleDisplayEvent(XEvent& event) override;
    void OnDisplayLost() override;

protected:
    // The own window's end (the window procedure's WM_DESTROY).
    virtual void OnDestroyMessage();
    // Ends the main loop with exit code 0 when the window closing is the last one and no
    // text console keeps the program in use.
    static void QuitIfLastWindowCloses();
    // Part of the own window must be drawn again.
    virtual void OnExposed(const SPixelRect&) {}
    CDisplay* GetDisplay() const { return display_; }

private:
    void StartUIThread(int32_t x, int32_t y, int32_t width, int32_t height, const std::string& title);
    void WaitForContainer();
    void OnPumpMessage(uint32_t message, const uint8_t* data, uint32_t size);
    void HandleKey(XKeyEvent& event, bool down);
    void HandleButton(const XButtonEvent& event, bool down);
    void ForgetNativeWindow();
    void StartOwnMove();
    // Takes the pointer's events while the window moves itself; false for the others.
    bool HandleMoveEvent(XEvent& event);

    int32_t clientWidth_ = 0;
    int32_t clientHeight_ = 0;
    uint32_t flags_ = 0;
    int32_t border_ = 0;
    int32_t dragDroppedRef_ = -1;
    int32_t dragNoEffectRef_ = -1;
    int32_t dragCancelledRef_ = -1;
    std::vector<int32_t> dragMoveQueue_;
    int32_t closeCallback_ = -1;
    bool dragInProgress_ = false;
    CInputState input_;
    bool inFront_ = false;
    bool closed_ = false;
    bool destroyHandled_ = false;
    Window window_ = 0;
    Window container_ = 0;
    bool uiReady_ = false;
    uint64_t receiver_ = 0;  // the message-only window of the UI thread's messages
    std::thread uiThread_;
    std::shared_ptr<SUIThreadBlock> block_;

    CDisplay* display_ = nullptr;
    XIC inputContext_ = nullptr;
    std::unique_ptr<CDropTarget> dropTarget_;
    bool focused_ = false;
    int32_t cursorShown_ = -1;
    int32_t topLevelX_ = 0;
    int32_t topLevelY_ = 0;
    bool moving_ = false;
    int32_t moveOffsetX_ = 0;  // the pointer from the window's origin
    int32_t moveOffsetY_ = 0;
};
