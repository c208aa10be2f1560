/*
 * Packs and unpacks the messages that a window's two sides send each other. A writer starts with
 * the code and appends fields in call order, and posting wraps the bytes in a pump message. A
 * reader takes the code on construction and then walks the same bytes. The block carries no field
 * types, so both sides must agree on the order and kind of fields for each code.
 */
#include "ui/ui_messages.h"

#include <memory>
#include <vector>

#include "platform/c_messagepump.h"

CUIMessageWriter::CUIMessageWriter(uint16_t code) {
    // Shifting fixes the byte order on any machine: 0xE101 goes out as 01, then E1.
    const uint8_t bytes[2] = {static_cast<uint8_t>(code & 0xFF), static_cast<uint8_t>(code >> 8)};
    buffer_.Write(bytes, 2);
}

CUIMessageWriter& CUIMessageWriter::Int32(int32_t value) {
    const uint32_t bits = static_cast<uint32_t>(value);
    const uint8_t bytes[4] = {static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8),
                              static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 24)};
    buffer_.Write(bytes, 4);
    return *this;
}

CUIMessageWriter& CUIMessageWriter::Byte(uint8_t value) {
    buffer_.Write(&value, 1);
    return *this;
}

CUIMessageWriter& CUIMessageWriter::Text(const std::string& text) {
    // The terminator is counted in because it ends the field on reading. A NUL inside text would
    // end it early, and the remainder would be read as the next field.
    buffer_.Write(text.c_str(), static_cast<uint32_t>(text.size() + 1));
    return *this;
}

CUIMessageWriter& CUIMessageWriter::Pointer(const void* pointer) {
    const auto bits = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pointer));
    // Low half first, as the reader expects. Only the address travels, so the object must outlive
    // the receiver's use of it.
    Int32(static_cast<int32_t>(static_cast<uint32_t>(bits)));
    return Int32(static_cast<int32_t>(static_cast<uint32_t>(bits >> 32)));
}

bool CUIMessageWriter::Post(uint32_t threadId, uint64_t window) const {
    SPumpMessage message;
    message.window = window;
    message.message = kWindowMessageUser;
    message.lParam = buffer_.GetSize();
    // The message gets its own copy of the bytes, so the writer may be destroyed once Post
    // returns.
    message.data = std::make_shared<const std::vector<uint8_t>>(buffer_.GetData(),
                                                                buffer_.GetData() + buffer_.GetSize());
    return CMessagePump::PostThreadMessage(threadId, message);
}

CUIMessageReader::CUIMessageReader(const uint8_t* data, uint32_t size) : view_(data, size) {
    uint8_t bytes[2] = {0, 0};
    if (view_.Read(bytes, 2) == 2) {
        code_ = static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
    } else {
        error_ = true;
    }
}

int32_t CUIMessageReader::Int32() {
    uint8_t bytes[4] = {0, 0, 0, 0};
    if (view_.Read(bytes, 4) != 4) {
        error_ = true;
        return 0;
    }
    return static_cast<int32_t>(static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
                                (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24));
}

void* CUIMessageReader::Pointer() {
    const auto low = static_cast<uint32_t>(Int32());
    const auto high = static_cast<uint32_t>(Int32());
    // The flag covers the whole message: an earlier failed field also gives null here, and half an
    // address is never returned.
    if (error_) {
        return nullptr;
    }
    return reinterpret_cast<void*>(static_cast<uintptr_t>((static_cast<uint64_t>(high) << 32) | low));
}

uint8_t CUIMessageReader::Byte() {
    uint8_t value = 0;
    if (view_.Read(&value, 1) != 1) {
        error_ = true;
        return 0;
    }
    return value;
}

std::string CUIMessageReader::Text() {
    std::string text;
    for (;;) {
        char c = 0;
        if (view_.Read(&c, 1) != 1) {
            // A missing terminator still returns the characters read so far, so only the flag
            // tells cut-off text from complete text.
            error_ = true;
            return text;
        }
        if (c == '\0') {
            return text;
        }
        text.push_back(c);
    }
}
