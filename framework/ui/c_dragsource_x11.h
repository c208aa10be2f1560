#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "ui/c_display_x11.h"

struct SDragImageRecord;

// The drag side of drag and drop for a UI thread: it offers a text in the framework's
// private type to other X clients through XDND while the user holds the left button,
// shows a picture under the pointer in a window of its own, answers the targets' status
// messages and data requests, and tells how the drag ended. Runs as a modal loop on the
// thread whose connection it uses.
class CDragSource {
public:
    // How a drag ended (the byte the main thread is told).
    static constexpr uint8_t kDroppedWithEffect = 0;
    static constexpr uint8_t kDroppedWithoutEffect = 1;
    static constexpr uint8_t kCancelled = 2;
    // The class (WM_CLASS) of the picture's window.
    static constexpr const char* kImageClass = "Q5_DragWindow2";
    static constexpr long kVersion = 5;
    // How long a target may take to answer a drop before the drag counts as failed.
    static constexpr uint32_t kAnswerTimeoutMs = 15000;

    // image may be null (no picture); grab is the point of the picture under the pointer.
    CDragSource(CDisplay& display, std::string text, const SDragImageRecord* image, int32_t grabX, int32_t grabY);
    ~CDragSource();
    CDragSource(const CDragSource&) = delete;
    CDragSource& operator=(const CDragSource&) = delete;

    // Runs the drag until the left button goes up (or the right one goes down), Escape
    // is pressed or cancel is set; answers one of the results above.
    uint8_t Run(const std::atomic<bool>& cancel);

private:
    enum class EState { kDragging, kDropped, kCancelled };

    bool GrabInput();
    void CreateImageWindow(const SDragImageRecord& record, int32_t x, int32_t y);
    void MoveImage(int32_t x, int32_t y);
    // Takes one event of the loop; sets state_ on a drop or a cancel.
    void HandleEvent(XEvent& event);
    void OnStatus(const XClientMessageEvent& message);
    void OnFinished(const XClientMessageEvent& message);
    void AnswerRequest(const XSelectionRequestEvent& request);
    // The XDND-aware window under the pointer, with its version and proxy.
    Window FindTarget(int32_t x, int32_t y, long& version, Window& proxy);
    Window TopLevelAt(int32_t x, int32_t y);
    long ReadAwareVersion(Window window);
    Window ReadProxy(Window window);
    void UpdateTarget(int32_t x, int32_t y);
    void SendPosition();
    void Send(const char* type, long l1, long l2, long l3, long l4);
    // Runs the loop's event handling until done() or the answer timeout; false on time-out.
    template <typename Done>
    bool WaitFor(Done done, const std::atomic<bool>& cancel);
    uint8_t Drop(const std::atomic<bool>& cancel);

    CDisplay& display_;
    std::string text_;
    const SDragImageRecord* record_;
    int32_t grabX_;
    int32_t grabY_;
    Window source_ = 0;
    Window image_ = 0;
    Pixmap imagePixmap_ = 0;
    Colormap colormap_ = 0;
    bool pointerGrabbed_ = false;
    bool keyboardGrabbed_ = false;
    EState state_ = EState::kDragging;
    int32_t pointerX_ = 0;
    int32_t pointerY_ = 0;
    bool moved_ = false;
    // The target under the pointer and what it said last.
    Window target_ = 0;
    Window proxy_ = 0;
    long targetVersion_ = 0;
    bool waitingForStatus_ = false;
    bool positionPending_ = false;
    bool accepted_ = false;
    Atom action_ = None;
    bool finished_ = false;
    bool finishedWithEffect_ = false;
};
