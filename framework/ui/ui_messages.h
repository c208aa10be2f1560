#pragma once

// The messages between a window's main-thread side and its UI thread: a 16-bit code
// followed by packed little-endian fields (int32, byte, NUL-terminated text), carried as
// the byte block of a posted pump message.

#include <cstdint>
#include <string>

#include "foundation/streams/c_buffer.h"
#include "foundation/streams/c_bufferview.h"

namespace ui_message {

constexpr uint16_t kContainerCreated = 0xE100;  // UI -> main: int32 container (0: none)
constexpr uint16_t kSetScrollBar = 0xE101;  // main -> UI: int32 min, max, position, page
constexpr uint16_t kScrollBarApplied = 0xE102;  // UI -> main
constexpr uint16_t kScrolled = 0xE103;  // UI -> main: int32 position (INT_MAX at the end)
constexpr uint16_t kToggleFullscreen = 0xE104;  // main -> UI
constexpr uint16_t kSetFullscreen = 0xE105;  // main -> UI: byte
constexpr uint16_t kStartDrag = 0xE106;  // main -> UI: text, drag-image record pointer (64 bits), int32 x, y
constexpr uint16_t kSizeMoveEnded = 0xE107;  // UI -> main: int32 x, int32 y
constexpr uint16_t kDragEnded = 0xE108;  // UI -> main: byte result
constexpr uint16_t kSetSizeLimits = 0xE10B;  // main -> UI: int32 min w, min h, max w, max h
constexpr uint16_t kSystemCommand = 0xE10C;  // main -> UI: int32 command, x, y
constexpr uint16_t kBeginMove = 0xE10D;  // main -> UI: int32 x, y, grab x, grab y
constexpr uint16_t kMoveEnded = 0xE10E;  // UI -> main
constexpr uint16_t kShow = 0xE10F;  // main -> UI: byte
constexpr uint16_t kHide = 0xE110;  // main -> UI: byte
constexpr uint16_t kCenter = 0xE111;  // main -> UI: byte work area
constexpr uint16_t kMove = 0xE112;  // main -> UI: int32 x, y

// The grab point that tells the UI thread not to reposition the container before a move.
constexpr int32_t kNoGrabPoint = INT32_MIN;

}  // namespace ui_message

// Pump message numbers of the window layer.
constexpr uint32_t kWindowMessageClose = 0x0010;
constexpr uint32_t kWindowMessageCancelMode = 0x001F;
constexpr uint32_t kWindowMessageUser = 0x0400;

// Builds one UI message.
class CUIMessageWriter {
public:
    explicit CUIMessageWriter(uint16_t code);
    CUIMessageWriter& Int32(int32_t value);
    CUIMessageWriter& Byte(uint8_t value);
    CUIMessageWriter& Text(const std::string& text);
    // A pointer, carried at 64 bits.
    CUIMessageWriter& Pointer(const void* pointer);
    const CBuffer& GetBuffer() const { return buffer_; }
    // Posts the message to window on thread threadId; false when that thread has no pump.
    bool Post(uint32_t threadId, uint64_t window) const;

private:
    CBuffer buffer_;
};

// Reads one UI message's fields; a field that cannot be read sets the error flag (and
// reads as 0), so a handler can ignore a short message.
class CUIMessageReader {
public:
    CUIMessageReader(const uint8_t* data, uint32_t size);
    uint16_t GetCode() const { return code_; }
    int32_t Int32();
    uint8_t Byte();
    std::string Text();
    void* Pointer();
    bool HasError() const { return error_; }

private:
    CBufferView view_;
    uint16_t code_ = 0;
    bool error_ = false;
};
