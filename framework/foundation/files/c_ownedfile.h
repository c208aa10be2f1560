#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>

#include "foundation/files/c_filemanager.h"
#include "foundation/files/c_path.h"
#include "foundation/files/i_file.h"
#include "foundation/streams/c_buffer.h"

// Owns at most one file opened through the file manager in one mode (binary
// or text) and passes the stream calls of TStream on to it. Its error bit is
// the file's as it was at the open.
template <class TStream, uint32_t kMode>
class COwnedFile : public TStream {
public:
    COwnedFile() = default;
    // Opens at once; ask IsOpen.
    COwnedFile(const CPath& path, uint32_t flags) { Open(path, flags); }
    ~COwnedFile() override = default;
    COwnedFile(const COwnedFile&) = delete;
    COwnedFile& operator=(const COwnedFile&) = delete;

    // Releases the held file, then opens path in this class's mode whatever
    // mode bits the caller passed.
    bool Open(const CPath& path, uint32_t flags) {
        file_.reset();
        file_ = CFileManager::Get().Open(path, (flags & ~(IFile::TEXT | IFile::BINARY)) | kMode);
        this->SetFlags(file_->GetFlags());
        return IsOpen();
    }
    bool IsOpen() const { return file_ != nullptr && file_->IsOpen(); }
    // Releases the held file (which closes it).
    void Close() { file_.reset(); }

    uint32_t Read(void* dst, uint32_t len) override { return file_ ? file_->Read(dst, len) : 0; }
    uint32_t Peek(void* dst, uint32_t len) override { return file_ ? file_->Peek(dst, len) : 0; }
    uint32_t Write(const void* src, uint32_t len) override { return file_ ? file_->Write(src, len) : 0; }
    int64_t TellRead() const override { return file_ ? file_->TellRead() : 0; }
    bool SeekRead(int64_t offset, int32_t origin) override { return file_ && file_->SeekRead(offset, origin); }
    int64_t TellWrite() const override { return file_ ? file_->TellWrite() : 0; }
    bool SeekWrite(int64_t offset, int32_t origin) override { return file_ && file_->SeekWrite(offset, origin); }

    // 0 without a file.
    uint64_t GetLength() const { return file_ ? file_->GetLength() : 0; }
    void Flush() {
        if (file_) {
            file_->Flush();
        }
    }
    // Replaces out with the whole file (empty without a file).
    void ReadAll(CBuffer& out) {
        out.Clear();
        const uint32_t length =
            static_cast<uint32_t>(std::min<uint64_t>(GetLength(), std::numeric_limits<uint32_t>::max()));
        uint8_t* space = out.AppendSpace(length);
        const uint32_t count = space != nullptr ? Read(space, length) : 0;
        out.Truncate(count);
    }

    // The held file, or null.
    IFile* GetFile() const { return file_.get(); }

private:
    std::unique_ptr<IFile> file_;
};
