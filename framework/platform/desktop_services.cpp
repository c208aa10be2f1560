/*
 * Routes message boxes, clipboard access and pointer queries to one process-wide IDesktopServices
 * pointer, and gives fixed results while that pointer is null. A message box is settled in stages:
 * a valid answer from the environment, then the installed object, then a default answer with the
 * text written to stderr. The pointer is neither owned nor locked here, so whoever installs an
 * object must clear the slot before destroying it.
 */
#include "platform/desktop_services.h"

#include <cstdio>
#include <cstdlib>

#include "foundation/text/c_logline.h"
#include "foundation/text/i_textstream.h"

namespace {

IDesktopServices* g_desktopServices = nullptr;

// The bracketed button must stay the one GetHeadlessAnswer returns, because this text tells the
// reader which answer was taken.
const char* ButtonsText(EMessageBoxButtons buttons) {
    switch (buttons) {
        case EMessageBoxButtons::YesNo:
            return "[Yes] No";
        case EMessageBoxButtons::RetryCancel:
            return "Retry [Cancel]";
        case EMessageBoxButtons::Ok:
            break;
    }
    return "[OK]";
}

// Terminal control sequences in a message (which may quote a server's reply) must not
// reach the terminal: control characters other than line feed and tab become '?'.
std::string ForTerminal(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        // Compared as unsigned, since a signed char would make UTF-8 bytes from 0x80 up negative
        // and so less than 0x20.
        const unsigned char byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\n' && c != '\t') || byte == 0x7F) {
            c = '?';
        }
    }
    return out;
}

}  // namespace

void SetDesktopServices(IDesktopServices* services) {
    g_desktopServices = services;
}

IDesktopServices* GetDesktopServices() {
    return g_desktopServices;
}

std::optional<EMessageBoxAnswer> ParseMessageBoxAnswer(const std::string& text) {
    size_t begin = 0;
    size_t end = text.size();
    // Only the ends are trimmed: " Yes\t" gives begin 1 and end 4, while a blank inside a word
    // stays and makes it match nothing.
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) {
        ++begin;
    }
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) {
        --end;
    }
    std::string word;
    for (size_t i = begin; i < end; ++i) {
        const char c = text[i];
        word += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    if (word == "ok") return EMessageBoxAnswer::Ok;
    if (word == "cancel") return EMessageBoxAnswer::Cancel;
    if (word == "retry") return EMessageBoxAnswer::Retry;
    if (word == "yes") return EMessageBoxAnswer::Yes;
    if (word == "no") return EMessageBoxAnswer::No;
    return std::nullopt;
}

EMessageBoxAnswer FitAnswerToButtons(EMessageBoxAnswer answer, EMessageBoxButtons buttons) {
    // Sorts the five answers into refusing and accepting ones, so "ok" on a YesNo box becomes Yes
    // and "no" on a RetryCancel box becomes Cancel.
    const bool refuses = answer == EMessageBoxAnswer::No || answer == EMessageBoxAnswer::Cancel;
    switch (buttons) {
        case EMessageBoxButtons::YesNo:
            return refuses ? EMessageBoxAnswer::No : EMessageBoxAnswer::Yes;
        case EMessageBoxButtons::RetryCancel:
            return refuses ? EMessageBoxAnswer::Cancel : EMessageBoxAnswer::Retry;
        case EMessageBoxButtons::Ok:
            break;
    }
    return EMessageBoxAnswer::Ok;
}

EMessageBoxAnswer GetHeadlessAnswer(EMessageBoxButtons buttons) {
    switch (buttons) {
        case EMessageBoxButtons::YesNo:
            return EMessageBoxAnswer::Yes;
        case EMessageBoxButtons::RetryCancel:
            return EMessageBoxAnswer::Cancel;
        case EMessageBoxButtons::Ok:
            break;
    }
    return EMessageBoxAnswer::Ok;
}

EMessageBoxAnswer RunMessageBox(const std::string& caption, const std::string& text,
                                EMessageBoxButtons buttons) {
    // Asked before the slot, so a valid preset suppresses the box even when a display is
    // installed. An invalid one is logged and the normal course follows.
    if (const char* preset = std::getenv(kMessageBoxAnswerVariable)) {
        if (const std::optional<EMessageBoxAnswer> answer = ParseMessageBoxAnswer(preset)) {
            return FitAnswerToButtons(*answer, buttons);
        }
        LOG_LINE << "Ignoring " << kMessageBoxAnswerVariable << " value '" << ForTerminal(preset)
                 << "' (expected ok, cancel, retry, yes or no)" << kEndLine;
    }
    if (g_desktopServices != nullptr) {
        if (const std::optional<EMessageBoxAnswer> answer =
                g_desktopServices->ShowMessageBox(caption, text, buttons)) {
            return *answer;
        }
    }
    const EMessageBoxAnswer answer = GetHeadlessAnswer(buttons);
    const std::string shown = ForTerminal(caption) + ": " + ForTerminal(text) + " " + ButtonsText(buttons) + "\n";
    std::fwrite(shown.data(), 1, shown.size(), stderr);
    std::fflush(stderr);
    return answer;
}

bool ReadClipboardText(std::string& text) {
    // Cleared first so that a caller without services gets an empty string, not its old content.
    text.clear();
    return g_desktopServices != nullptr && g_desktopServices->GetClipboardText(text);
}

bool WriteClipboardText(const std::string& text) {
    return g_desktopServices != nullptr && g_desktopServices->SetClipboardText(text);
}

bool ReadCursorPosition(int32_t& x, int32_t& y) {
    x = 0;
    y = 0;
    if (g_desktopServices == nullptr || !g_desktopServices->GetCursorPosition(x, y)) {
        // Reset again because the implementation may have written to x or y before it reported
        // failure.
        x = 0;
        y = 0;
        return false;
    }
    return true;
}
