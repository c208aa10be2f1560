/*
 * Offers message boxes, the pointer position and the clipboard through the X11 connection of the
 * thread that calls Install. A hidden helper window stands for the program in the selection
 * protocol: it owns CLIPBOARD and receives the answers to requests. X11 stores no clipboard text
 * itself, so a copy stays in clipboardText_ and is handed out on request while ownsClipboard_ is
 * set. Once the connection is lost, helper_ is 0 and clipboard calls return false.
 */
#include "ui/c_desktopservices_x11.h"

#include <X11/Xatom.h>
#include <poll.h>

#include <chrono>
#include <memory>
#include <new>
#include <vector>

#include "foundation/text/c_logline.h"
#include "foundation/text/i_textstream.h"
#include "foundation/text/string_utils.h"
#include "platform/desktop_services.h"
#include "ui/c_messagebox_x11.h"

namespace {

// The main thread's connection is read at most this often from the frame loop.
constexpr uint32_t kMainLoopCheckIntervalMs = 1;

// Built in static storage and never destroyed: the main thread's connection, which the
// services use, closes with the thread, before static objects would be torn down.
alignas(CDesktopServicesX11) unsigned char g_servicesStorage[sizeof(CDesktopServicesX11)];
CDesktopServicesX11* g_services = nullptr;

}  // namespace

bool CDesktopServicesX11::Install() {
    if (g_services) {
        // Another implementation may have been put in its place since (a test's stand-in).
        SetDesktopServices(g_services);
        return true;
    }
    // The connection belongs to the calling thread. If there is none, g_services stays null, so a
    // later call can try again.
    CDisplay* display = CDisplay::ForCurrentThread();
    if (display == nullptr) {
        return false;
    }
    display->SetCheckInterval(kMainLoopCheckIntervalMs);
    // Placement new builds the object in the static storage, so no destructor runs for it at
    // program exit.
    g_services = ::new (static_cast<void*>(g_servicesStorage)) CDesktopServicesX11(*display);
    SetDesktopServices(g_services);
    return true;
}

CDesktopServicesX11* CDesktopServicesX11::GetInstance() {
    return g_services;
}

CDesktopServicesX11::CDesktopServicesX11(CDisplay& display) : display_(&display) {
    // The window is never mapped; it only serves as an address for selection events and
    // properties. The handler set below routes its events to HandleDisplayEvent.
    XSetWindowAttributes attributes{};
    attributes.event_mask = PropertyChangeMask;
    helper_ = XCreateWindow(display.Get(), display.GetRoot(), -10, -10, 1, 1, 0, 0, InputOnly, CopyFromParent,
                            CWEventMask, &attributes);
    display.SetHandler(helper_, this);
}

CDesktopServicesX11::~CDesktopServicesX11() {
    // Another implementation may have been registered since, and that one has to stay.
    if (GetDesktopServices() == this) {
        SetDesktopServices(nullptr);
    }
    if (display_ != nullptr && helper_ != 0) {
        display_->SetHandler(helper_, nullptr);
        if (!display_->IsBroken()) {
            XDestroyWindow(display_->Get(), helper_);
        }
    }
}

void CDesktopServicesX11::OnDisplayLost() {
    LOG_LINE << "The connection to the display broke; message boxes and the clipboard go on without it" << kEndLine;
    if (GetDesktopServices() == this) {
        SetDesktopServices(nullptr);
    }
    // The window ended with the connection. Clearing helper_ keeps the destructor and the
    // clipboard methods from using its id again.
    display_->SetHandler(helper_, nullptr);
    helper_ = 0;
}

std::optional<EMessageBoxAnswer> CDesktopServicesX11::ShowMessageBox(const std::string& caption,
                                                                     const std::string& text,
                                                                     EMessageBoxButtons buttons) {
    if (display_ == nullptr || display_->IsBroken()) {
        // An empty result means that no box was shown, which differs from any answer a user can
        // give.
        return std::nullopt;
    }
    CMessageBoxX11 box(*display_, caption, text, buttons);
    return box.Run();
}

bool CDesktopServicesX11::GetCursorPosition(int32_t& x, int32_t& y) {
    return CDisplay::GetLastPointerPosition(x, y);
}

bool CDesktopServicesX11::SetClipboardText(const std::string& text) {
    if (display_ == nullptr || display_->IsBroken() || helper_ == 0) {
        return false;
    }
    // Refused before anything changes, so the earlier text and its ownership remain.
    if (text.size() > kMaxClipboardBytes) {
        LOG_LINE << "Clipboard text of " << static_cast<uint64_t>(text.size()) << " bytes refused (limit "
                 << static_cast<uint64_t>(kMaxClipboardBytes) << ")" << kEndLine;
        return false;
    }
    Display* display = display_->Get();
    clipboardText_ = text;
    const Atom clipboard = display_->GetAtom("CLIPBOARD");
    XSetSelectionOwner(display, clipboard, helper_, CurrentTime);
    // XSetSelectionOwner reports no result, so the server is asked who owns the selection now.
    // Only then does the call count as a success.
    ownsClipboard_ = XGetSelectionOwner(display, clipboard) == helper_;
    return ownsClipboard_;
}

bool CDesktopServicesX11::GetClipboardText(std::string& text) {
    // Cleared first, so that text is empty whenever this returns false.
    text.clear();
    if (display_ == nullptr || display_->IsBroken() || helper_ == 0) {
        return false;
    }
    Display* display = display_->Get();
    const Atom clipboard = display_->GetAtom("CLIPBOARD");
    const Window owner = XGetSelectionOwner(display, clipboard);
    if (owner == None) {
        return false;
    }
    // Our own text is returned directly. A request to ourselves would wait in the queue as a
    // SelectionRequest, which the loop below does not handle, and would run into the deadline.
    if (owner == helper_ && ownsClipboard_) {
        text = clipboardText_;
        return true;
    }
    const Atom property = display_->GetAtom("VM_CLIPBOARD");
    // Removes what an earlier transfer may have left, so that old data can't pass for the new
    // answer.
    XDeleteProperty(display, helper_, property);
    XConvertSelection(display, clipboard, display_->GetAtom("UTF8_STRING"), property, helper_, CurrentTime);
    XFlush(display);

    // Only the answer is taken from the queue; other events stay for the frame's dispatch.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kClipboardWaitMs);
    for (;;) {
        XEvent event;
        if (XCheckTypedWindowEvent(display, helper_, SelectionNotify, &event)) {
            // The owner answers with no property when it can't supply the text as UTF8_STRING.
            if (event.xselection.property == None) {
                return false;
            }
            return ReadSelectionProperty(event.xselection.property, text);
        }
        if (display_->IsBroken()) {
            return false;
        }
        // The time left is worked out anew on each turn, so unrelated events that wake the poll
        // don't prolong the wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            LOG_LINE << "The clipboard's owner did not answer" << kEndLine;
            return false;
        }
        pollfd entry{ConnectionNumber(display), POLLIN, 0};
        ::poll(&entry, 1, static_cast<int>(left.count()));
        // Reads what arrived into the queue without handling it.
        XEventsQueued(display, QueuedAfterReading);
    }
}

bool CDesktopServicesX11::ReadSelectionProperty(Atom property, std::string& text) {
    Atom type = None;
    std::string bytes;
    const CDisplay::EPropertyRead read = display_->TakeByteProperty(helper_, property, kMaxClipboardBytes, type, bytes);
    if (read == CDisplay::EPropertyRead::kTooLarge) {
        LOG_LINE << "Clipboard text refused: larger than " << static_cast<uint64_t>(kMaxClipboardBytes) << " bytes"
                 << kEndLine;
    }
    // Only a complete property holding UTF-8 or Latin-1 text is accepted; text is left untouched
    // otherwise.
    if (read != CDisplay::EPropertyRead::kTaken || (type != display_->GetAtom("UTF8_STRING") && type != XA_STRING)) {
        return false;
    }
    // Text ends at its first NUL, as clipboard text always has.
    const size_t end = bytes.find('\0');
    if (end != std::string::npos) {
        bytes.resize(end);
    }
    // The size limit applied to the bytes as received. Latin-1 characters from 0x80 up take two
    // bytes in UTF-8, such as 0xE9 becoming 0xC3 0xA9, so the result can be longer than that
    // limit.
    if (type == XA_STRING) {
        // Latin-1 from older clients.
        bytes = Latin1ToUTF8(bytes);
    }
    text = std::move(bytes);
    return true;
}

void CDesktopServicesX11::AnswerSelectionRequest(const XSelectionRequestEvent& request) {
    Display* display = display_->Get();
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = display;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.time = request.time;
    // The reply starts as a refusal and names a property only after data was written to it. It is
    // sent in either case, so the requestor isn't left waiting.
    reply.xselection.property = None;
    // Old clients name no property: the target's name serves.
    const Atom property = request.property != None ? request.property : request.target;
    const Atom targets = display_->GetAtom("TARGETS");
    const Atom utf8 = display_->GetAtom("UTF8_STRING");
    if (ownsClipboard_ && request.selection == display_->GetAtom("CLIPBOARD")) {
        if (request.target == targets) {
            // Xlib expects 32-bit format data as an array of longs, which Atom matches, so the
            // array goes in as it is. The count of 3 has to follow its length.
            const Atom offered[] = {targets, utf8, display_->GetAtom("TEXT")};
            XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(offered), 3);
            reply.xselection.property = property;
        } else if (request.target == utf8 || request.target == display_->GetAtom("TEXT")) {
            // TEXT leaves the encoding to the owner, so both targets get UTF-8, with the
            // property's type saying so. The length is in bytes, without a closing NUL.
            XChangeProperty(display, request.requestor, property, utf8, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(clipboardText_.data()),
                            static_cast<int>(clipboardText_.size()));
            reply.xselection.property = property;
        }
    }
    // Sent after the property is written, because the requestor reads it as soon as this event
    // arrives.
    XSendEvent(display, request.requestor, False, NoEventMask, &reply);
    XFlush(display);
}

// Other programs can paste our text only while events are dispatched to this method.
void CDesktopServicesX11::HandleDisplayEvent(XEvent& event) {
    switch (event.type) {
        case SelectionRequest:
            AnswerSelectionRequest(event.xselectionrequest);
            break;
        case SelectionClear:
            if (event.xselectionclear.selection == display_->GetAtom("CLIPBOARD")) {
                // Another client has taken the clipboard, so the copy is no longer needed, and
                // GetClipboardText has to ask the new owner.
                ownsClipboard_ = false;
                clipboardText_.clear();
            }
            break;
        default:
            break;
    }
}
