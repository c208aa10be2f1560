#pragma once

#include <string>

#include "foundation/text/i_textstream.h"

// Write-only text stream that collects everything written to it in one string.
class CStringStream : public ITextStream {
public:
    CStringStream();

    uint32_t Read(void*, uint32_t) override { return 0; }
    uint32_t Peek(void*, uint32_t) override { return 0; }
    uint32_t Write(const void* src, uint32_t len) override;
    int64_t TellRead() const override { return 0; }
    bool SeekRead(int64_t, int32_t) override { return false; }
    int64_t TellWrite() const override { return 0; }
    bool SeekWrite(int64_t, int32_t) override { return false; }

    // Memory accessors with the meanings they have on a buffer.
    virtual bool IsBuffer() const { return true; }
    virtual uint32_t GetSize() const;
    virtual uint32_t GetPos() const { return 0; }
    virtual const uint8_t* GetData() const;
    virtual const uint8_t* GetDataAt(uint32_t offset) const;

    const std::string& GetText() const { return text_; }

private:
    std::string text_;
};
