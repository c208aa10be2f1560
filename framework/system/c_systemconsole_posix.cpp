#include "system/c_systemconsole.h"

#include <new>

#include "foundation/text/string_utils.h"
#include "platform/terminal_posix.h"

namespace {

bool IsControlUnit(char16_t unit) {
    return unit < 0x20 || (unit >= 0x7F && unit <= 0x9F);
}

// A title is one line: every C0 and C1 control goes, tab and line feed included. The
// C1 controls are the two-byte sequences C2 80 to C2 9F in UTF-8.
std::string TitleText(const std::string& title) {
    std::string clean;
    clean.reserve(title.size());
    for (size_t i = 0; i < title.size(); ++i) {
        const auto byte = static_cast<unsigned char>(title[i]);
        if (byte < 0x20 || byte == 0x7F) {
            continue;
        }
        if (byte == 0xC2 && i + 1 < title.size()) {
            const auto next = static_cast<unsigned char>(title[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                ++i;
                continue;
            }
        }
        clean.push_back(static_cast<char>(byte));
    }
    return clean;
}

uint16_t AttributeOfCode(char16_t code, uint16_t current) {
    switch (code) {
        case u'r': return CSystemConsole::kBrightRed;
        case u'g': return CSystemConsole::kBrightGreen;
        case u'b': return CSystemConsole::kBrightBlue;
        case u'y': return CSystemConsole::kBrightYellow;
        case u'w': return CSystemConsole::kBrightWhite;
        case u'*': return CSystemConsole::kDefaultAttribute;
        default: return current;
    }
}

void AppendToRun(std::vector<CSystemConsole::TextRun>& runs, uint16_t attribute,
                 char16_t unit) {
    if (runs.empty() || runs.back().attribute != attribute) {
        runs.push_back(CSystemConsole::TextRun{attribute, std::u16string()});
    }
    runs.back().text.push_back(unit);
}

}  // namespace

CSystemConsole& CSystemConsole::Instance() {
    alignas(CSystemConsole) static unsigned char storage[sizeof(CSystemConsole)];
    static CSystemConsole* const instance = ::new (storage) CSystemConsole();
    return *instance;
}

CSystemConsole::~CSystemConsole() = default;

void CSystemConsole::Open(const std::string& title) {
    OpenOn(OpenControllingTerminal(), title);
}

void CSystemConsole::OpenOn(CFileHandle terminal, const std::string& title) {
    terminal_ = std::move(terminal);
    currentAttribute_ = kDefaultAttribute;
    if (IsOpen()) {
        title_ = title;
        ShowTitle();
    }
}

void CSystemConsole::Close() {
    if (terminal_.IsValid() && currentAttribute_ != kDefaultAttribute) {
        WriteTerminal(AttributeSequence(kDefaultAttribute));
    }
    terminal_.Reset();
    currentAttribute_ = kDefaultAttribute;
}

void CSystemConsole::PushConsoleShell(CShell& consoleShell) {
    inputContexts_.push_back(InputContext{&consoleShell, CShell::kModeConsole});
}

void CSystemConsole::Print(const std::u16string& text) {
    if (!IsOpen()) {
        return;
    }
    const uint16_t startAttribute = currentAttribute_;
    const std::vector<TextRun> runs = SplitColourCodes(text, currentAttribute_);
    if (terminal_.IsValid()) {
        std::string bytes;
        uint16_t shown = startAttribute;
        for (const TextRun& run : runs) {
            if (run.attribute != shown) {
                bytes += AttributeSequence(run.attribute);
                shown = run.attribute;
            }
            bytes += ToTerminalText(run.text);
        }
        // A code at the very end still switches the colour of what follows.
        if (currentAttribute_ != shown) {
            bytes += AttributeSequence(currentAttribute_);
        }
        WriteTerminal(bytes);
    }
    if (consolePresent_) {
        std::u16string plain;
        for (const TextRun& run : runs) {
            plain += run.text;
        }
        WriteStandardOutput(ToTerminalText(plain));
    }
}

void CSystemConsole::NewLine() {
    if (!IsOpen()) {
        return;
    }
    if (terminal_.IsValid()) {
        std::string bytes;
        if (currentAttribute_ != kDefaultAttribute) {
            bytes += AttributeSequence(kDefaultAttribute);
        }
        bytes += '\n';
        WriteTerminal(bytes);
    }
    currentAttribute_ = kDefaultAttribute;
    if (consolePresent_) {
        WriteStandardOutput("\n");
    }
}

void CSystemConsole::Clear() {
    if (!terminal_.IsValid()) {
        return;
    }
    // Blank the screen in the default colours, then the cursor to the top left.
    WriteTerminal(AttributeSequence(kDefaultAttribute) + "\x1b[2J\x1b[H");
    currentAttribute_ = kDefaultAttribute;
}

bool CSystemConsole::SetTitle(const std::string& title) {
    if (!IsOpen()) {
        return false;
    }
    title_ = title;
    ShowTitle();
    return true;
}

void CSystemConsole::ShowTitle() {
    const std::string sequence = "\x1b]0;" + TitleText(title_) + "\x07";
    if (terminal_.IsValid()) {
        WriteTerminal(sequence);
    } else if (consolePresent_ && IsTerminal(standardOutput_)) {
        WriteStandardOutput(sequence);
    }
}

void CSystemConsole::WriteTerminal(const std::string& bytes) {
    // The console shows what it can; a terminal that went away loses the text.
    WriteAllBytes(terminal_.Get(), bytes);
}

void CSystemConsole::WriteStandardOutput(const std::string& bytes) {
    WriteAllBytes(standardOutput_, bytes);
}

std::vector<CSystemConsole::TextRun> CSystemConsole::SplitColourCodes(
    const std::u16string& text, uint16_t& current) {
    std::vector<TextRun> runs;
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (unit == u'^' && i + 1 < text.size()) {
            const char16_t code = text[++i];
            if (code == u'^') {
                AppendToRun(runs, current, u'^');
            } else {
                current = AttributeOfCode(code, current);
            }
            continue;
        }
        if (unit == u'\n') {
            current = kDefaultAttribute;
        }
        AppendToRun(runs, current, unit);
    }
    return runs;
}

std::string CSystemConsole::AttributeSequence(uint16_t attribute) {
    switch (attribute) {
        case kBrightRed: return "\x1b[0;91m";
        case kBrightGreen: return "\x1b[0;92m";
        case kBrightBlue: return "\x1b[0;94m";
        case kBrightYellow: return "\x1b[0;93m";
        case kBrightWhite: return "\x1b[0;97m";
        default: return "\x1b[0m";
    }
}

std::string CSystemConsole::ToTerminalText(const std::u16string& text) {
    std::u16string kept;
    kept.reserve(text.size());
    for (const char16_t unit : text) {
        if (!IsControlUnit(unit) || unit == u'\t' || unit == u'\n') {
            kept.push_back(unit);
        }
    }
    const int32_t count = static_cast<int32_t>(kept.size());
    std::string bytes(EncodeUTF8(kept.data(), count, nullptr), '\0');
    EncodeUTF8(kept.data(), count, reinterpret_cast<uint8_t*>(bytes.data()));
    return bytes;
}
