#pragma once

#include <cstdint>
#include <string>

#include "foundation/streams/i_bytestream.h"

// A borrowed run of bytes that a text stream writes exactly as it is.
struct TextSpan {
    const char* data = nullptr;
    uint32_t length = 0;

    constexpr TextSpan() = default;
    constexpr TextSpan(const char* bytes, uint32_t count) : data(bytes), length(count) {}
    TextSpan(const uint8_t* bytes, uint32_t count)
        : data(reinterpret_cast<const char*>(bytes)), length(count) {}
};

// End-of-line marker: streamed into a text stream it writes one line feed.
struct EndLine {};

// The one end-of-line constant log sites use: `LOG_LINE << "text" << kEndLine;`
inline constexpr EndLine kEndLine{};

// A byte stream that text is written to with the streaming operators.
class ITextStream : public IByteStream {
public:
    // Chained write; the count written is dropped.
    ITextStream& WriteData(const void* data, uint32_t len);
    // Converts len UTF-16 units to UTF-8 and writes the bytes.
    ITextStream& WriteWide(const char16_t* text, uint32_t len);

    // One line with its ending kept ("\r\n", "\r" or "\n"); empty at the end of the stream.
    std::string ReadLine();

    ITextStream& operator<<(const std::string& text);
    ITextStream& operator<<(const char* text);  // null writes nothing
    ITextStream& operator<<(TextSpan span);
    ITextStream& operator<<(const std::u16string& text);
    ITextStream& operator<<(const char16_t* text);  // null writes nothing
    ITextStream& operator<<(int32_t value);
    ITextStream& operator<<(uint32_t value);
    ITextStream& operator<<(uint16_t value);
    ITextStream& operator<<(uint64_t value);
    // 1 to 6 decimals: 60 -> "60.0", 0.25 -> "0.25".
    ITextStream& operator<<(float value);
    ITextStream& operator<<(bool value);
    // "0x" and the address as zero-padded lower-case hex digits.
    ITextStream& operator<<(const void* pointer);
    ITextStream& operator<<(EndLine);
    // A lone character would print as its number; write it as text ("x") instead.
    ITextStream& operator<<(char) = delete;

private:
    void WriteBytes(const char* bytes, size_t len);
};
