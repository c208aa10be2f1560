#pragma once

#include <X11/Xlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class CDisplay;

// The drop side of drag and drop for one window: it tells other X clients that the window
// takes drops (XDND), reads what enters (the framework's own drag text, or the local
// paths of a file list) and then refuses every drop, so that dropping anything onto a
// program window ends without effect.
class CDropTarget {
public:
    static constexpr long kVersion = 5;
    // The type of the framework's own drag payload: the bytes of a text, no NUL.
    static constexpr const char* kPrivateType = "Q5_DragText";
    static constexpr const char* kUriListType = "text/uri-list";
    // What another client offers is checked before it is read.
    static constexpr size_t kMaxPayloadBytes = 1u << 20;
    static constexpr size_t kMaxOfferedTypes = 256;

    // Drops aimed at topLevel are handed to target (the same window, or the own window
    // inside a UI thread's container), whose display connection handles them.
    CDropTarget(CDisplay& display, Window target, Window topLevel);
    ~CDropTarget();
    CDropTarget(const CDropTarget&) = delete;
    CDropTarget& operator=(const CDropTarget&) = delete;

    // Takes the XDND client messages and the reply to its own data request; false for
    // every other event.
    bool HandleEvent(const XEvent& event);

    // The text of what entered last (the paths of a file list one per line).
    const std::string& GetText() const { return text_; }
    bool HasData() const { return hasData_; }
    // The client whose drag is over the window, or 0.
    Window GetSource() const { return source_; }

private:
    void OnEnter(const XClientMessageEvent& message);
    void OnPosition(const XClientMessageEvent& message);
    void OnLeave(const XClientMessageEvent& message);
    void OnDrop(const XClientMessageEvent& message);
    void OnSelectionNotify(const XSelectionEvent& event);
    std::vector<Atom> ReadTypeList(Window source);
    bool ReadPayload(Atom type, std::string& bytes);
    void Reply(Atom messageType, long accepted);

    CDisplay& display_;
    Window target_;
    Window topLevel_;
    Window source_ = 0;
    Atom requested_ = None;
    std::string text_;
    bool hasData_ = false;
};
