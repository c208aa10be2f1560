/*
 * Runs a small dialog drawn with cairo in its own X window and turns clicks, keys and window
 * events into one answer. Run lays out the text and buttons, creates the window and then pumps
 * messages; the display calls HandleDisplayEvent meanwhile, and Answer sets the flag that ends the
 * loop. Layout must come before the first Render, because it fixes the window size, the image size
 * and the button rectangles. Render draws everything into an image, and Present copies parts of it
 * to the window, so an exposed area is restored without drawing again.
 */
#include "ui/c_messagebox_x11.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cmath>

#include "platform/c_messagepump.h"
#include "platform/desktop_services.h"
#include "ui/c_skiabitmap.h"
#include "ui/c_typeface.h"

namespace {

constexpr int32_t kMargin = 20;
constexpr int32_t kMinWidth = 300;
constexpr int32_t kMaxTextWidth = 520;
constexpr int32_t kButtonWidth = 88;
constexpr int32_t kButtonHeight = 28;
constexpr int32_t kButtonGap = 10;
constexpr int32_t kLineSpacing = 4;
constexpr uint32_t kTextColor = 0xFF000000;
constexpr uint32_t kButtonColor = 0xFFE1E1E1;
constexpr uint32_t kButtonPressedColor = 0xFFCCE4F7;
constexpr uint32_t kButtonBorderColor = 0xFFADADAD;
constexpr uint32_t kFocusBorderColor = 0xFF0078D7;

// The length of the UTF-8 sequence that starts with byte.
size_t SequenceLength(unsigned char byte) {
    // The largest bound is tested first: 0xE2 fails the first test and gives 3. ASCII and stray
    // continuation bytes give 1, so the result is never 0 and WrapText moves on with each
    // character it takes.
    if (byte >= 0xF0) return 4;
    if (byte >= 0xE0) return 3;
    if (byte >= 0xC0) return 2;
    return 1;
}

}  // namespace

// The order of buttons_ is the order from left to right, and index 0 has the focus at first, so
// Enter takes Yes, Retry or OK. Each kind has at least one button, which the focus arithmetic and
// Layout rely on.
CMessageBoxX11::CMessageBoxX11(CDisplay& display, const std::string& caption, const std::string& text,
                               EMessageBoxButtons buttons)
    : display_(display), caption_(caption), text_(text), kind_(buttons), typeface_(CTypeface::GetDefault()) {
    switch (buttons) {
        case EMessageBoxButtons::YesNo:
            buttons_ = {{EMessageBoxAnswer::Yes, "Yes"}, {EMessageBoxAnswer::No, "No"}};
            break;
        case EMessageBoxButtons::RetryCancel:
            buttons_ = {{EMessageBoxAnswer::Retry, "Retry"}, {EMessageBoxAnswer::Cancel, "Cancel"}};
            break;
        case EMessageBoxButtons::Ok:
            buttons_ = {{EMessageBoxAnswer::Ok, "OK"}};
            break;
    }
}

// The handler is removed even on a broken connection, since it points to this object; the X
// resources are released only while the connection still works.
CMessageBoxX11::~CMessageBoxX11() {
    if (window_ != 0) {
        display_.SetHandler(window_, nullptr);
        if (!display_.IsBroken()) {
            if (gc_ != nullptr) {
                XFreeGC(display_.Get(), gc_);
            }
            XDestroyWindow(display_.Get(), window_);
            display_.Flush();
        }
    }
}

std::vector<std::string> CMessageBoxX11::WrapText(const std::string& text, CTypeface& typeface, float size,
                                                  float width) {
    std::vector<std::string> lines;
    size_t start = 0;
    // The <= lets empty text give one empty line and a final line feed give an empty last line:
    // "a\n" becomes "a" and "".
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string paragraph = text.substr(start, end - start);
        if (!paragraph.empty() && paragraph.back() == '\r') {
            paragraph.pop_back();
        }
        std::string line;
        size_t pos = 0;
        while (pos < paragraph.size()) {
            // The next piece: a word with its trailing blanks, or one character of a word
            // that does not fit on a line of its own.
            size_t next = paragraph.find(' ', pos);
            // The piece runs up to the start of the next word, so the blanks after a word count
            // towards its width. Blanks at the paragraph's end make the search return npos, which
            // becomes the paragraph's end.
            next = next == std::string::npos ? paragraph.size() : paragraph.find_first_not_of(' ', next);
            if (next == std::string::npos) {
                next = paragraph.size();
            }
            std::string piece = paragraph.substr(pos, next - pos);
            if (typeface.MeasureText(line + piece, size) <= width) {
                line += piece;
                pos = next;
                continue;
            }
            // The piece fits on a line of its own, so the current line is closed and pos stays
            // put; the next pass takes the same piece onto the empty line.
            if (!line.empty() && typeface.MeasureText(piece, size) <= width) {
                lines.push_back(line);
                line.clear();
                continue;
            }
            // Only one character is taken before the rest of the word is tried again as a piece.
            // With characters 1 wide and a width of 10, a word of 15 fills a line up to 5; the
            // remaining 10 then fit alone, giving lines of 5 and 10.
            const size_t length = SequenceLength(static_cast<unsigned char>(paragraph[pos]));
            const std::string character = paragraph.substr(pos, length);
            // An empty line accepts a character even if it is wider than the line; otherwise pos
            // would never advance.
            if (!line.empty() && typeface.MeasureText(line + character, size) > width) {
                lines.push_back(line);
                line.clear();
            }
            line += character;
            pos += length;
        }
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

void CMessageBoxX11::Layout() {
    float widest = 0.0f;
    if (typeface_ != nullptr) {
        lines_ = WrapText(text_, *typeface_, kTextSize, static_cast<float>(kMaxTextWidth));
        for (const std::string& line : lines_) {
            widest = std::max(widest, typeface_->MeasureText(line, kTextSize));
        }
    }
    const int32_t buttonsWidth =
        static_cast<int32_t>(buttons_.size()) * kButtonWidth + static_cast<int32_t>(buttons_.size() - 1) * kButtonGap;
    // The widest line is rounded up so that a fraction of a pixel is not cut off. Two buttons need
    // 2 * 88 + 10 = 186, and with margins 226, so a short text leaves the box at the minimum of
    // 300.
    width_ = std::max({kMinWidth, static_cast<int32_t>(std::ceil(widest)) + 2 * kMargin, buttonsWidth + 2 * kMargin});
    // Render computes the same line height, here 14 + 4 + 2 = 20; the two must agree or the text
    // runs into the buttons or leaves a gap. One line gives a height of 20 + 20 + 20 + 28 + 20 =
    // 108.
    const int32_t lineHeight = static_cast<int32_t>(std::ceil(kTextSize)) + kLineSpacing + 2;
    height_ = kMargin + static_cast<int32_t>(lines_.size()) * lineHeight + kMargin + kButtonHeight + kMargin;
    // The row is aligned to the right margin: at width 300 two buttons start at 300 - 20 - 186 =
    // 94 and cover 94 to 182 and 192 to 280.
    int32_t x = width_ - kMargin - buttonsWidth;
    for (SButton& button : buttons_) {
        button.left = x;
        button.top = height_ - kMargin - kButtonHeight;
        button.right = x + kButtonWidth;
        button.bottom = button.top + kButtonHeight;
        x += kButtonWidth + kButtonGap;
    }
}

void CMessageBoxX11::Render() {
    // The image is allocated on the first call and reused, as the size does not change after
    // Layout.
    if (image_.IsEmpty() && !image_.Allocate(width_, height_)) {
        return;
    }
    cairo_t* canvas = cairo_create(image_.Get());
    SetSourceColor(canvas, kBackgroundColor);
    cairo_paint(canvas);
    if (typeface_ != nullptr) {
        const STypefaceMetrics metrics = typeface_->GetMetrics(kTextSize);
        const int32_t lineHeight = static_cast<int32_t>(std::ceil(kTextSize)) + kLineSpacing + 2;
        SetSourceColor(canvas, kTextColor);
        for (size_t i = 0; i < lines_.size(); ++i) {
            // ShowText is given a baseline. The ascent counts as negative, so subtracting it moves
            // the baseline down from the top of the line.
            typeface_->ShowText(canvas, lines_[i], kTextSize, kMargin,
                                kMargin + static_cast<double>(i) * lineHeight - metrics.ascent);
        }
        for (size_t i = 0; i < buttons_.size(); ++i) {
            const SButton& button = buttons_[i];
            const bool focused = static_cast<int32_t>(i) == focused_;
            SetSourceColor(canvas, static_cast<int32_t>(i) == pressed_ ? kButtonPressedColor : kButtonColor);
            cairo_rectangle(canvas, button.left, button.top, kButtonWidth, kButtonHeight);
            cairo_fill_preserve(canvas);
            SetSourceColor(canvas, focused ? kFocusBorderColor : kButtonBorderColor);
            cairo_set_line_width(canvas, focused ? 2.0 : 1.0);
            cairo_stroke(canvas);
            SetSourceColor(canvas, kTextColor);
            const float labelWidth = typeface_->MeasureText(button.label, kTextSize);
            // Centres the label both ways. With an ascent of -13 and a descent of 3, the baseline
            // lies (13 - 3) / 2 = 5 below the middle, and the text reaches 8 above and 8 below it.
            typeface_->ShowText(canvas, button.label, kTextSize, button.left + (kButtonWidth - labelWidth) / 2.0,
                                button.top + kButtonHeight / 2.0 + (-metrics.ascent - metrics.descent) / 2.0);
        }
    }
    // The canvas is finished and the surface flushed before Present reads the pixels directly.
    cairo_destroy(canvas);
    image_.Get() != nullptr ? cairo_surface_flush(image_.Get()) : void();
    Present(SPixelRect{0, 0, width_, height_});
}

void CMessageBoxX11::Present(const SPixelRect& rect) {
    // An Expose that arrives before the first Render finds no image and is dropped; Render
    // presents the whole box itself.
    if (window_ == 0 || !mapped_ || image_.IsEmpty() || display_.IsBroken()) {
        return;
    }
    PutImagePixels(display_, window_, gc_, image_.GetPixels(), image_.GetWidth(), image_.GetHeight(),
                   image_.GetStride(), rect);
    display_.Flush();
}

// Yes/No has no neutral answer, so Escape and the close button do nothing there and the user has
// to choose.
std::optional<EMessageBoxAnswer> CMessageBoxX11::GetCancelAnswer() const {
    switch (kind_) {
        case EMessageBoxButtons::RetryCancel:
            return EMessageBoxAnswer::Cancel;
        case EMessageBoxButtons::Ok:
            return EMessageBoxAnswer::Ok;
        case EMessageBoxButtons::YesNo:
            break;
    }
    return std::nullopt;
}

void CMessageBoxX11::Answer(EMessageBoxAnswer answer) {
    answer_ = answer;
    done_ = true;
}

int32_t CMessageBoxX11::ButtonAt(int32_t x, int32_t y) const {
    for (size_t i = 0; i < buttons_.size(); ++i) {
        const SButton& button = buttons_[i];
        // Right and bottom edges are exclusive: with a button from 94 to 182, x = 181 hits and x =
        // 182 misses.
        if (x >= button.left && x < button.right && y >= button.top && y < button.bottom) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

std::optional<EMessageBoxAnswer> CMessageBoxX11::Run() {
    Layout();
    Display* display = display_.Get();
    const SPixelRect work = display_.GetWorkArea();
    XSetWindowAttributes attributes{};
    attributes.background_pixel = WhitePixel(display, display_.GetScreen());
    attributes.event_mask = KeyPressMask | ButtonPressMask | ButtonReleaseMask | ExposureMask | StructureNotifyMask |
                            FocusChangeMask;
    // Centred in the work area, whose own offset is added back: with left 1920, right 3840 and a
    // width of 300, x is 810 + 1920 = 2730.
    const int32_t x = (work.right - work.left - width_) / 2 + work.left;
    const int32_t y = (work.bottom - work.top - height_) / 2 + work.top;
    window_ = XCreateWindow(display, display_.GetRoot(), x, y, static_cast<unsigned>(width_),
                            static_cast<unsigned>(height_), 0, CopyFromParent, InputOutput, CopyFromParent,
                            CWBackPixel | CWEventMask, &attributes);
    if (window_ == 0) {
        return std::nullopt;
    }
    display_.SetHandler(window_, this);
    gc_ = XCreateGC(display, window_, 0, nullptr);

    display_.NameWindow(window_, kClassName, caption_);
    const Atom dialog = display_.GetAtom("_NET_WM_WINDOW_TYPE_DIALOG");
    // Xlib expects data of format 32 as an array of longs, which an Atom matches in size, so its
    // address can be passed directly.
    XChangeProperty(display, window_, display_.GetAtom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&dialog), 1);
    if (XSizeHints* hints = XAllocSizeHints()) {
        // Equal minimum and maximum sizes ask the window manager not to let the user resize the
        // box, whose layout is computed only once.
        hints->flags = USPosition | PMinSize | PMaxSize;
        hints->x = x;
        hints->y = y;
        hints->min_width = hints->max_width = width_;
        hints->min_height = hints->max_height = height_;
        XSetWMNormalHints(display, window_, hints);
        XFree(hints);
    }
    XMapRaised(display, window_);
    display_.Flush();

    const std::shared_ptr<CMessagePump> pump = CMessagePump::ForCurrentThread();
    while (!done_ && !lost_) {
        const CMessagePump::SPumpResult result = pump->Pump();
        if (result.quit) {
            // The quit belongs to the loop outside the box: handed on, and the box ends
            // with the answer nobody chose.
            CMessagePump::PostQuitMessage(result.exitCode);
            Answer(GetHeadlessAnswer(kind_));
            break;
        }
        // Checked again before waiting, because an answer given during Pump may not be followed by
        // another message to wake the thread.
        if (done_ || lost_) {
            break;
        }
        pump->WaitForWork(-1);
    }
    // A lost display wins even over an answer given in the same pass.
    if (lost_) {
        return std::nullopt;
    }
    return answer_;
}

void CMessageBoxX11::OnDisplayLost() {
    lost_ = true;
    // The handler has to be removed while window_ still names the window. The zero afterwards
    // keeps the destructor from making X calls.
    display_.SetHandler(window_, nullptr);
    window_ = 0;
}

void CMessageBoxX11::HandleDisplayEvent(XEvent& event) {
    if (event.xany.window != window_ || window_ == 0) {
        return;
    }
    switch (event.type) {
        case MapNotify:
            // Set before Render, because Present draws nothing until the window is mapped. The
            // focus is also requested only now, as X reports an error for a window that is not
            // viewable.
            mapped_ = true;
            Render();
            XSetInputFocus(display_.Get(), window_, RevertToParent, CurrentTime);
            display_.Flush();
            break;
        case Expose:
            Present(SPixelRect{event.xexpose.x, event.xexpose.y, event.xexpose.x + event.xexpose.width,
                               event.xexpose.y + event.xexpose.height});
            break;
        case KeyPress: {
            // Index 0 is the symbol without Shift, so the lower-case comparison below also matches
            // a letter typed with Shift.
            const KeySym symbol = XLookupKeysym(&event.xkey, 0);
            const int32_t count = static_cast<int32_t>(buttons_.size());
            if (symbol == XK_Return || symbol == XK_KP_Enter || symbol == XK_space) {
                Answer(buttons_[static_cast<size_t>(focused_)].answer);
            } else if (symbol == XK_Escape) {
                if (const std::optional<EMessageBoxAnswer> cancel = GetCancelAnswer()) {
                    Answer(*cancel);
                }
            } else if (symbol == XK_Tab || symbol == XK_Right || symbol == XK_Down) {
                focused_ = (focused_ + 1) % count;
                Render();
            } else if (symbol == XK_ISO_Left_Tab || symbol == XK_Left || symbol == XK_Up) {
                // Adding count before subtracting keeps the value from going negative: from 0 with
                // two buttons, (0 + 2 - 1) % 2 = 1.
                focused_ = (focused_ + count - 1) % count;
                Render();
            } else {
                for (const SButton& button : buttons_) {
                    const KeySym first = static_cast<KeySym>(std::tolower(static_cast<unsigned char>(button.label[0])));
                    if (symbol == first) {
                        Answer(button.answer);
                        break;
                    }
                }
            }
            break;
        }
        case ButtonPress:
            if (event.xbutton.button == Button1) {
                pressed_ = ButtonAt(event.xbutton.x, event.xbutton.y);
                // A press beside the buttons leaves the keyboard focus where it was.
                if (pressed_ >= 0) {
                    focused_ = pressed_;
                }
                Render();
            }
            break;
        case ButtonRelease:
            if (event.xbutton.button == Button1) {
                const int32_t released = ButtonAt(event.xbutton.x, event.xbutton.y);
                const int32_t pressed = pressed_;
                pressed_ = -1;
                // Only a release on the button that was pressed counts, so the user can slide off
                // it to change their mind. Testing released >= 0 keeps a press and release both
                // outside (-1 and -1) from matching.
                if (released >= 0 && released == pressed) {
                    Answer(buttons_[static_cast<size_t>(released)].answer);
                } else {
                    Render();
                }
            }
            break;
        case ClientMessage:
            if (event.xclient.message_type == display_.GetAtom("WM_PROTOCOLS") &&
                static_cast<Atom>(event.xclient.data.l[0]) == display_.GetAtom("WM_DELETE_WINDOW")) {
                if (const std::optional<EMessageBoxAnswer> cancel = GetCancelAnswer()) {
                    Answer(*cancel);
                }
            }
            break;
        case DestroyNotify:
            // The window is already gone, so it is forgotten here and the destructor does not
            // destroy it again. Run still needs an answer to end, so a Yes/No box falls back to
            // the headless one.
            display_.SetHandler(window_, nullptr);
            window_ = 0;
            if (!done_) {
                if (const std::optional<EMessageBoxAnswer> cancel = GetCancelAnswer()) {
                    Answer(*cancel);
                } else {
                    Answer(GetHeadlessAnswer(kind_));
                }
            }
            break;
        default:
            break;
    }
}
