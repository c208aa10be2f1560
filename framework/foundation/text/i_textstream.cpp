/*
 * Turns values into text and hands the bytes to the virtual Write, so a derived stream supplies
 * only the byte operations. Numbers become strings through the number formatting helpers and then
 * take the same path as any std::string. The counts that Write returns are not looked at here.
 */
#include "foundation/text/i_textstream.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "foundation/text/number_format.h"
#include "foundation/text/string_utils.h"

void ITextStream::WriteBytes(const char* bytes, size_t len) {
    // A single write carries at most 32 bits of length; longer texts go in pieces.
    constexpr size_t kMaxChunk = std::numeric_limits<uint32_t>::max();
    while (len > 0) {
        const uint32_t chunk = static_cast<uint32_t>(std::min(len, kMaxChunk));
        Write(bytes, chunk);
        bytes += chunk;
        len -= chunk;
    }
}

ITextStream& ITextStream::WriteData(const void* data, uint32_t len) {
    Write(data, len);
    return *this;
}

ITextStream& ITextStream::WriteWide(const char16_t* text, uint32_t len) {
    if (text == nullptr || len == 0) {
        return *this;
    }
    const std::string utf8 = WideToUTF8(text, len);
    WriteBytes(utf8.data(), utf8.size());
    return *this;
}

std::string ITextStream::ReadLine() {
    std::string line;
    char c = 0;
    while (Read(&c, 1) == 1) {
        line.push_back(c);
        if (c == '\n') {
            break;
        }
        if (c == '\r') {
            char next = 0;
            // A lone '\r' also ends a line, so the byte after it is only peeked at and is consumed
            // just when it is '\n'. From "a\rb" the first call returns "a\r" and leaves "b" for
            // the next one.
            if (Peek(&next, 1) == 1 && next == '\n') {
                line.push_back(next);
                Read(&next, 1);
            }
            break;
        }
    }
    return line;
}

ITextStream& ITextStream::operator<<(const std::string& text) {
    WriteBytes(text.data(), text.size());
    return *this;
}

ITextStream& ITextStream::operator<<(const char* text) {
    if (text != nullptr) {
        WriteBytes(text, std::strlen(text));
    }
    return *this;
}

ITextStream& ITextStream::operator<<(TextSpan span) {
    if (span.data != nullptr && span.length > 0) {
        Write(span.data, span.length);
    }
    return *this;
}

ITextStream& ITextStream::operator<<(const std::u16string& text) {
    const std::string utf8 = WideToUTF8(text);
    WriteBytes(utf8.data(), utf8.size());
    return *this;
}

ITextStream& ITextStream::operator<<(const char16_t* text) {
    if (text != nullptr) {
        *this << std::u16string(text);
    }
    return *this;
}

ITextStream& ITextStream::operator<<(int32_t value) {
    return *this << IntToString(value);
}

ITextStream& ITextStream::operator<<(uint32_t value) {
    return *this << UIntToStringFmt(value, 0, 0, 10);
}

ITextStream& ITextStream::operator<<(uint16_t value) {
    return *this << UShortToStringFmt(value, 0, 0, 10);
}

ITextStream& ITextStream::operator<<(uint64_t value) {
    return *this << UInt64ToStringFmt(0, value);
}

ITextStream& ITextStream::operator<<(float value) {
    return *this << FloatToString(value, 1, 6);
}

ITextStream& ITextStream::operator<<(bool value) {
    // The conditional yields a const char*, which picks that overload; passing the bool itself
    // would recurse forever.
    return *this << (value ? "true" : "false");
}

ITextStream& ITextStream::operator<<(const void* pointer) {
    // Zero padding gives every address the same width, so pointers line up in the output.
    return *this << PointerToStringFmt(pointer, FMT_ZERO_PAD);
}

ITextStream& ITextStream::operator<<(EndLine) {
    Write("\n", 1);
    return *this;
}
