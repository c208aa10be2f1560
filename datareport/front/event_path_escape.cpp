/*
 * Encodes text byte by byte so that it can sit inside an event path, and decodes it again. The dot
 * alone introduces an escape, which lets the decoder work in one pass from left to right without
 * knowing whether slashes were escaped.
 */
#include "datareport/front/event_path_escape.h"

#include <cstdlib>

namespace datareport {

namespace {

bool StaysAsItIs(unsigned char byte, bool escapeSlash) {
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9')) {
        return true;
    }
    switch (byte) {
        case '-':
        case '(':
        case ')':
            return true;
        case '/':
            return !escapeSlash;
        default:
            return false;
    }
}

}  // namespace

std::string EscapeEventPiece(const std::string& text, bool escapeSlash) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // The unsigned byte keeps the shift below within 0 to 15 for bytes above 0x7F; 0xE9
        // becomes ".e9".
        const auto byte = static_cast<unsigned char>(c);
        if (c == '.') {
            out += "..";
        } else if (StaysAsItIs(byte, escapeSlash)) {
            out.push_back(c);
        } else {
            out.push_back('.');
            out.push_back(kDigits[byte >> 4]);
            out.push_back(kDigits[byte & 0x0F]);
        }
    }
    return out;
}

bool UnescapeEventPiece(const std::string& text, std::string& out) {
    std::string result;
    result.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '.') {
            result.push_back(text[i]);
            ++i;
            continue;
        }
        if (i + 1 >= text.size()) {
            return false;
        }
        if (text[i + 1] == '.') {
            result.push_back('.');
            i += 2;
            continue;
        }
        if (i + 2 >= text.size()) {
            return false;
        }
        const char digits[3] = {text[i + 1], text[i + 2], '\0'};
        char* end = nullptr;
        const unsigned long value = std::strtoul(digits, &end, 16);
        // Both characters must be consumed: ".4g" stops after the 4 and is refused.
        if (end != digits + 2) {
            return false;
        }
        result.push_back(static_cast<char>(value & 0xFF));
        i += 3;
    }
    // Writing out only now keeps it unchanged on failure and lets text and out be the same string.
    out.swap(result);
    return true;
}

}  // namespace datareport
