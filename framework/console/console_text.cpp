/*
 * Turns text into forms that the console's markup and parser read back literally, and widens a
 * selection to whole words. The two caret functions share one template, so narrow and wide text
 * follow the same rule. FindWordBounds asks GetWordClass about characters on both sides and moves
 * each end until the class changes. Nothing here keeps state between calls.
 */
#include "console/console_text.h"

#include <algorithm>

namespace {

template <typename String>
String DoubleCarets(const String& text) {
    String escaped;
    escaped.reserve(text.size());
    for (const auto c : text) {
        escaped.push_back(c);
        if (c == '^') {
            escaped.push_back(c);
        }
    }
    return escaped;
}

}  // namespace

std::string EscapeCarets(const std::string& text) {
    return DoubleCarets(text);
}

std::u16string EscapeCaretsWide(const std::u16string& text) {
    return DoubleCarets(text);
}

std::string EscapeConsoleText(const std::string& text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, a byte such as 0xE9 would be negative and give a bad index into
        // kHex.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            escaped += "\\n";
        } else if (byte >= 0x80 || byte < 0x20 || byte == 0x7F) {
            escaped += "\\x";
            escaped.push_back(kHex[byte >> 4]);
            escaped.push_back(kHex[byte & 0x0F]);
        } else if (c == '"' || c == '$' || c == '[' || c == '\\' || c == ']') {
            escaped.push_back('\\');
            escaped.push_back(c);
        } else {
            escaped.push_back(c);
        }
    }
    return escaped;
}

int32_t GetWordClass(char16_t c) {
    // Tested before the blanks, because both codes also lie below 0x20.
    if (c == u'\r' || c == u'\n') {
        return 3;
    }
    if (c <= 0x20) {
        return 2;
    }
    if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' ||
        c >= 0x80) {
        return 0;
    }
    return 1;
}

void FindWordBounds(const std::u16string& text, int32_t& start, int32_t& end) {
    if (start == -1 || text.empty()) {
        return;
    }
    const auto length = static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX));
    // Positions from a view may be stale; keep them inside the text.
    start = std::clamp(start, 0, length);
    end = std::clamp(end, start, length);

    // For [0, 3) in "foo bar" the end steps back to 2 and grows to 3 again; left at 3, it would
    // take in the blank.
    if (end > start) {
        --end;  // the last selected character
    }
    // A position behind the last character has none to classify, so the last one counts.
    if (start == length && start > 0) {
        --start;
    }
    const int32_t startClass = GetWordClass(text[static_cast<size_t>(start)]);
    while (start > 0 && GetWordClass(text[static_cast<size_t>(start - 1)]) == startClass) {
        --start;
    }
    const int32_t endClass = GetWordClass(text[static_cast<size_t>(std::min(end, length - 1))]);
    while (end < length && GetWordClass(text[static_cast<size_t>(end)]) == endClass) {
        ++end;
    }
}
