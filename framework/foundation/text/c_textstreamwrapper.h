/*
 * Gives a byte stream the text operators inherited from ITextStream by forwarding each virtual
 * byte call unchanged, so wrapper and inner stream share the same read and write positions.
 */
#pragma once

#include "foundation/text/i_textstream.h"

// Lets text output go into any byte stream; borrows the inner stream, never owns it.
class CTextStreamWrapper : public ITextStream {
public:
    // Only the address is kept, so the inner stream must outlive this object.
    explicit CTextStreamWrapper(IByteStream& inner) : inner_(&inner) {}

    uint32_t Read(void* dst, uint32_t len) override { return inner_->Read(dst, len); }
    uint32_t Peek(void* dst, uint32_t len) override { return inner_->Peek(dst, len); }
    uint32_t Write(const void* src, uint32_t len) override { return inner_->Write(src, len); }
    int64_t TellRead() const override { return inner_->TellRead(); }
    bool SeekRead(int64_t offset, int32_t origin) override { return inner_->SeekRead(offset, origin); }
    int64_t TellWrite() const override { return inner_->TellWrite(); }
    bool SeekWrite(int64_t offset, int32_t origin) override { return inner_->SeekWrite(offset, origin); }

    IByteStream& GetInner() const { return *inner_; }

private:
    IByteStream* inner_;
};
