/*
 * Holds at most one file opened in text mode and forwards the stream calls to it. Open replaces
 * the held file; without one, reads and writes move 0 bytes, positions and length are 0 and seeks
 * fail. ReadAll builds on GetLength and Read.
 */
#include "foundation/c_textfile.h"

#include <algorithm>
#include <limits>

#include "foundation/c_filemanager.h"

CTextFile::CTextFile(const CPath& path, uint32_t flags) { Open(path, flags); }

bool CTextFile::Open(const CPath& path, uint32_t flags) {
    // Lets go of the old file before the new open, so reopening the same path does not overlap
    // with it.
    file_.reset();
    file_ = CFileManager::Get().Open(path, (flags & ~IFile::BINARY) | IFile::TEXT);
    SetFlags(file_->GetFlags());
    return IsOpen();
}

bool CTextFile::IsOpen() const { return file_ != nullptr && file_->IsOpen(); }

void CTextFile::Close() { file_.reset(); }

uint32_t CTextFile::Read(void* dst, uint32_t len) { return file_ ? file_->Read(dst, len) : 0; }

uint32_t CTextFile::Peek(void* dst, uint32_t len) { return file_ ? file_->Peek(dst, len) : 0; }

uint32_t CTextFile::Write(const void* src, uint32_t len) { return file_ ? file_->Write(src, len) : 0; }

int64_t CTextFile::TellRead() const { return file_ ? file_->TellRead() : 0; }

bool CTextFile::SeekRead(int64_t offset, int32_t origin) { return file_ && file_->SeekRead(offset, origin); }

int64_t CTextFile::TellWrite() const { return file_ ? file_->TellWrite() : 0; }

bool CTextFile::SeekWrite(int64_t offset, int32_t origin) { return file_ && file_->SeekWrite(offset, origin); }

uint64_t CTextFile::GetLength() const { return file_ ? file_->GetLength() : 0; }

void CTextFile::Flush() {
    if (file_) {
        file_->Flush();
    }
}

void CTextFile::ReadAll(CBuffer& out) {
    out.Clear();
    const uint32_t length =
        static_cast<uint32_t>(std::min<uint64_t>(GetLength(), std::numeric_limits<uint32_t>::max()));
    uint8_t* space = out.AppendSpace(length);
    const uint32_t count = space != nullptr ? Read(space, length) : 0;
    // Cuts the space to what Read delivered: a short read leaves no unfilled bytes at the end.
    out.Truncate(count);
}
