/*
 * Announces a window as an XDND target and fetches what is dragged over it, yet refuses the drop
 * itself. HandleEvent sorts the X events: an enter picks a type and asks the source to convert its
 * data, and the data comes back later as a SelectionNotify that fills text_. Positions and the
 * drop are answered through Reply with an accept value of 0. source_ ties the steps together: the
 * enter sets it, leave and drop clear it, and messages naming another window are ignored.
 * requested_ marks the one conversion whose answer is still awaited.
 */
#include "ui/c_droptarget_x11.h"

#include <X11/Xatom.h>

#include <algorithm>

#include "foundation/text/c_logline.h"
#include "foundation/text/i_textstream.h"
#include "platform/network_posix.h"
#include "ui/c_display_x11.h"
#include "ui/dropped_uri_list.h"

namespace {

// The property on the target window that the source's data is converted into.
constexpr const char* kDropProperty = "Q5_DROP_DATA";

}  // namespace

CDropTarget::CDropTarget(CDisplay& display, Window target, Window topLevel)
    : display_(display), target_(target), topLevel_(topLevel) {
    if (display_.IsBroken()) {
        return;
    }
    Display* x = display_.Get();
    // Xlib takes format 32 data as an array of long, even where long has 64 bits, so the value
    // needs a long of its own to point at.
    const long version = kVersion;
    XChangeProperty(x, topLevel_, display_.GetAtom("XdndAware"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&version), 1);
    // Sources look for XdndAware on the top-level window. When the own window lies inside another
    // one, the proxy property sends the messages on to target_, whose connection handles them.
    if (topLevel_ != target_) {
        // A proxy names itself too, so that sources can tell a stale proxy from a live one.
        const long proxy = static_cast<long>(target_);
        XChangeProperty(x, topLevel_, display_.GetAtom("XdndProxy"), XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&proxy), 1);
        XChangeProperty(x, target_, display_.GetAtom("XdndProxy"), XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&proxy), 1);
    }
}

CDropTarget::~CDropTarget() = default;

bool CDropTarget::HandleEvent(const XEvent& event) {
    if (event.type == SelectionNotify) {
        // Answers for other windows or selections are left to the caller's other handlers by
        // returning false.
        if (event.xselection.requestor != target_ || event.xselection.selection != display_.GetAtom("XdndSelection")) {
            return false;
        }
        OnSelectionNotify(event.xselection);
        return true;
    }
    // The handlers read data.l, which holds meaningful values only in format 32 messages.
    if (event.type != ClientMessage || event.xclient.format != 32) {
        return false;
    }
    const XClientMessageEvent& message = event.xclient;
    if (message.message_type == display_.GetAtom("XdndEnter")) {
        OnEnter(message);
    } else if (message.message_type == display_.GetAtom("XdndPosition")) {
        OnPosition(message);
    } else if (message.message_type == display_.GetAtom("XdndLeave")) {
        OnLeave(message);
    } else if (message.message_type == display_.GetAtom("XdndDrop")) {
        OnDrop(message);
    } else {
        return false;
    }
    return true;
}

void CDropTarget::OnEnter(const XClientMessageEvent& message) {
    // An enter replaces whatever drag was known before, even if no leave came for it. text_ keeps
    // the older text until new data arrives, so hasData_ tells whether it belongs to this drag.
    source_ = static_cast<Window>(message.data.l[0]);
    hasData_ = false;
    requested_ = None;
    std::vector<Atom> types;
    // Bit 0 of the second value says that the source offers more than three types and lists them
    // in a property on its window. Otherwise the types stand in values 2 to 4, with None in unused
    // slots.
    if ((message.data.l[1] & 1) != 0) {
        types = ReadTypeList(source_);
    } else {
        for (int i = 2; i < 5; ++i) {
            if (message.data.l[i] != None) {
                types.push_back(static_cast<Atom>(message.data.l[i]));
            }
        }
    }
    const Atom privateType = display_.GetAtom(kPrivateType);
    const Atom uriList = display_.GetAtom(kUriListType);
    const auto offers = [&types](Atom type) { return std::find(types.begin(), types.end(), type) != types.end(); };
    // The private type wins when both are offered. With neither, requested_ stays None and no data
    // is asked for, but the drag is still tracked and answered.
    requested_ = offers(privateType) ? privateType : offers(uriList) ? uriList : None;
    if (requested_ != None) {
        // The conversion is asynchronous: the source writes the property on target_ and a
        // SelectionNotify follows, so hasData_ is still false when this returns.
        XConvertSelection(display_.Get(), display_.GetAtom("XdndSelection"), requested_,
                          display_.GetAtom(kDropProperty), target_, CurrentTime);
        display_.Flush();
    }
}

void CDropTarget::OnPosition(const XClientMessageEvent& message) {
    if (source_ == 0 || static_cast<Window>(message.data.l[0]) != source_) {
        return;
    }
    // Nothing is taken: the source shows that a drop here does nothing.
    Reply(display_.GetAtom("XdndStatus"), 0);
}

void CDropTarget::OnLeave(const XClientMessageEvent& message) {
    if (static_cast<Window>(message.data.l[0]) != source_) {
        return;
    }
    hasData_ = false;
    source_ = 0;
}

void CDropTarget::OnDrop(const XClientMessageEvent& message) {
    if (source_ == 0 || static_cast<Window>(message.data.l[0]) != source_) {
        return;
    }
    // What was read stays unused; the source learns that nothing was done.
    Reply(display_.GetAtom("XdndFinished"), 0);
    // The reply has to go out first, because Reply addresses source_. If the conversion is still
    // under way here, its late answer finds source_ at 0 and is thrown away.
    hasData_ = false;
    source_ = 0;
}

void CDropTarget::OnSelectionNotify(const XSelectionEvent& event) {
    // Cleared before any check, so one request accepts one answer at most.
    const Atom type = requested_;
    requested_ = None;
    if (event.property == None) {
        return;  // the source could not give the type after all
    }
    // A late or unexpected answer: the property is deleted so that its data doesn't stay on the
    // window until the next request.
    if (type == None || event.target != type || source_ == 0) {
        XDeleteProperty(display_.Get(), target_, display_.GetAtom(kDropProperty));
        return;
    }
    std::string bytes;
    if (!ReadPayload(type, bytes)) {
        return;
    }
    if (type == display_.GetAtom(kUriListType)) {
        std::string host;
        int error = 0;
        GetLocalHostName(host, error);
        // Paths are joined by line feeds with none at the end: /a and /b become "/a\n/b". A list
        // without local paths gives an empty text, and hasData_ is set all the same.
        text_.clear();
        for (const std::string& path : LocalPathsFromUriList(bytes, host)) {
            text_ += text_.empty() ? path : "\n" + path;
        }
    } else {
        text_ = std::move(bytes);
    }
    hasData_ = true;
}

std::vector<Atom> CDropTarget::ReadTypeList(Window source) {
    std::vector<Atom> types;
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // The length counts 32-bit units, which is one per atom, so at most 256 types are fetched. A
    // failed read gives an empty list, and OnEnter then requests nothing.
    if (XGetWindowProperty(display_.Get(), source, display_.GetAtom("XdndTypeList"), 0,
                           static_cast<long>(kMaxOfferedTypes), False, XA_ATOM, &type, &format, &count, &after,
                           &data) != Success) {
        return types;
    }
    if (data != nullptr && type == XA_ATOM && format == 32) {
        // Format 32 properties arrive as longs; anything past the limit is not looked at.
        const long* atoms = reinterpret_cast<const long*>(data);
        for (unsigned long i = 0; i < count && i < kMaxOfferedTypes; ++i) {
            types.push_back(static_cast<Atom>(atoms[i]));
        }
    }
    // Freed outside the type check, because Xlib can also return a buffer for a property of
    // another type.
    if (data != nullptr) {
        XFree(data);
    }
    return types;
}

bool CDropTarget::ReadPayload(Atom expected, std::string& bytes) {
    Atom type = None;
    const CDisplay::EPropertyRead read =
        display_.TakeByteProperty(target_, display_.GetAtom(kDropProperty), kMaxPayloadBytes, type, bytes);
    if (read == CDisplay::EPropertyRead::kTooLarge) {
        LOG_LINE << "Dropped data refused: larger than " << static_cast<uint64_t>(kMaxPayloadBytes) << " bytes"
                 << kEndLine;
    }
    // The type found on the property must also be the requested one, since OnSelectionNotify
    // chooses how to interpret the bytes by the type it asked for.
    return read == CDisplay::EPropertyRead::kTaken && type == expected;
}

void CDropTarget::Reply(Atom messageType, long accepted) {
    XEvent reply{};
    reply.xclient.type = ClientMessage;
    reply.xclient.display = display_.Get();
    reply.xclient.window = source_;
    reply.xclient.message_type = messageType;
    reply.xclient.format = 32;
    reply.xclient.data.l[0] = static_cast<long>(target_);
    reply.xclient.data.l[1] = accepted;
    // No rectangle to stay quiet in, and no action: XdndStatus and XdndFinished alike.
    reply.xclient.data.l[2] = 0;
    reply.xclient.data.l[3] = 0;
    reply.xclient.data.l[4] = None;
    if (messageType == display_.GetAtom("XdndFinished")) {
        reply.xclient.data.l[2] = None;
    }
    // With an empty event mask the server delivers the event to the client that created the source
    // window.
    XSendEvent(display_.Get(), source_, False, NoEventMask, &reply);
    display_.Flush();
}
