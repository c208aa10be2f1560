#pragma once

#include <cstdint>

#include "foundation/files/c_path.h"
#include "foundation/files/i_file.h"
#include "foundation/streams/c_buffer.h"

// A file whose whole content is read into memory at the open. Reads and writes
// go to that content only: nothing a memory file holds is written back, and
// opening one never creates, empties or otherwise changes the file on disk.
class CMemoryFile : public IFile {
public:
    CMemoryFile() = default;
    ~CMemoryFile() override = default;

    // Succeeds where a file stream with the same flags would open. With READ
    // the content is the file's bytes (with TEXT, a CR before LF dropped);
    // with WRITE and TRUNCATE, or for a file that does not exist yet, it starts
    // empty.
    bool Open(const CPath& path, uint32_t flags);

    uint32_t Read(void* dst, uint32_t len) override;
    uint32_t Peek(void* dst, uint32_t len) override;
    uint32_t Write(const void* src, uint32_t len) override;
    int64_t TellRead() const override { return content_.TellRead(); }
    bool SeekRead(int64_t offset, int32_t origin) override { return content_.SeekRead(offset, origin); }
    int64_t TellWrite() const override { return content_.TellWrite(); }
    bool SeekWrite(int64_t offset, int32_t origin) override { return content_.SeekWrite(offset, origin); }

    bool IsOpen() const override { return loaded_; }
    uint64_t GetLength() const override { return content_.GetSize(); }
    const CPath& GetPath() const override { return path_; }
    bool HasSystemPath() const override { return true; }
    const CPath& GetSystemPath() const override { return systemPath_; }
    void Flush() override {}

    // The content itself; its own error bit records failed reads and seeks.
    const CBuffer& GetContent() const { return content_; }

private:
    CBuffer content_;
    CPath path_;
    CPath systemPath_;
    bool loaded_ = false;
};
