#pragma once

#include <cstdint>
#include <memory>

#include "foundation/c_buffer.h"
#include "foundation/c_path.h"
#include "foundation/i_buffer.h"
#include "foundation/i_file.h"

// Owns at most one file opened in binary mode and passes the stream calls on
// to it. Its error bit is the file's as it was at the open.
class CBinaryFile : public IBuffer {
public:
    CBinaryFile() = default;
    // Opens at once; ask IsOpen.
    CBinaryFile(const CPath& path, uint32_t flags);
    ~CBinaryFile() override = default;
    CBinaryFile(const CBinaryFile&) = delete;
    CBinaryFile& operator=(const CBinaryFile&) = delete;

    // Releases the held file, then opens path with TEXT cleared and BINARY set.
    bool Open(const CPath& path, uint32_t flags);
    bool IsOpen() const;
    // Releases the held file (which closes it).
    void Close();

    uint32_t Read(void* dst, uint32_t len) override;
    uint32_t Peek(void* dst, uint32_t len) override;
    uint32_t Write(const void* src, uint32_t len) override;
    int64_t TellRead() const override;
    bool SeekRead(int64_t offset, int32_t origin) override;
    int64_t TellWrite() const override;
    bool SeekWrite(int64_t offset, int32_t origin) override;

    // 0 without a file.
    uint64_t GetLength() const;
    void Flush();
    // Replaces out with the whole file (empty without a file).
    void ReadAll(CBuffer& out);

    // The held file, or null.
    IFile* GetFile() const { return file_.get(); }

private:
    std::unique_ptr<IFile> file_;
};
