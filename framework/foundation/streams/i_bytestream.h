#pragma once

#include <cstdint>
#include <string>
#include <utility>

// Root of every byte stream: reads, peeks and writes runs of bytes, tells and seeks
// a read and a write position, and carries a sticky error bit.
class IByteStream {
public:
    // Seek origins used throughout the framework (not the C library's numbering).
    static constexpr int32_t kSeekStart = 0;
    static constexpr int32_t kSeekEnd = 1;
    static constexpr int32_t kSeekCurrent = 2;

    // Bit 0 of the flags word: set by a failed read, peek or seek; stays set.
    static constexpr uint32_t kFlagError = 1u;

    IByteStream() = default;
    IByteStream(const IByteStream&) = default;
    IByteStream& operator=(const IByteStream&) = default;
    virtual ~IByteStream() = default;

    // Copies up to len bytes and advances the read position; returns the count copied.
    virtual uint32_t Read(void* dst, uint32_t len) = 0;
    // As Read, without moving the read position.
    virtual uint32_t Peek(void* dst, uint32_t len) = 0;
    // Returns the count written.
    virtual uint32_t Write(const void* src, uint32_t len) = 0;
    virtual int64_t TellRead() const = 0;
    virtual bool SeekRead(int64_t offset, int32_t origin) = 0;
    virtual int64_t TellWrite() const = 0;
    virtual bool SeekWrite(int64_t offset, int32_t origin) = 0;

    bool HasError() const { return (flags_ & kFlagError) != 0; }
    uint32_t GetFlags() const { return flags_; }

    // Chained write; the count written is dropped (a short write shows only in the stream).
    IByteStream& WriteData(const void* data, uint32_t len);

    // Reads bytes up to a zero byte (consumed, not stored) or up to a failed read.
    std::string ReadCString();

    // Two 4-byte values in machine byte order; a value whose read failed is 0.
    std::pair<int32_t, int32_t> ReadInt32Pair();

protected:
    void SetError() { flags_ |= kFlagError; }
    void ClearError() { flags_ &= ~kFlagError; }
    void SetFlags(uint32_t flags) { flags_ = flags; }

private:
    uint32_t flags_ = 0;
};
