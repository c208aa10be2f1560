#pragma once

#include <cstdint>
#include <vector>

#include "foundation/files/c_filehandle.h"
#include "foundation/files/c_path.h"
#include "foundation/files/i_file.h"

// A file on disk read and written through one position, with small read-ahead
// and write-behind buffers. Failures show as short counts and false results:
// the error bit is cleared by the open and never set afterwards.
class CFileStream : public IFile {
public:
    CFileStream() = default;
    ~CFileStream() override;

    // Opens the file named by path (any kind) in the mode that flags give;
    // without READ and WRITE nothing happens. Answers IsOpen().
    bool Open(const CPath& path, uint32_t flags);
    // Writes out what is buffered and closes the file; logs the write when
    // write logging is on.
    void Close();

    uint32_t Read(void* dst, uint32_t len) override;
    // One byte: the next byte, or 0xFF and a count of 0 at the end.
    uint32_t Peek(void* dst, uint32_t len) override;
    uint32_t Write(const void* src, uint32_t len) override;
    int64_t TellRead() const override;
    // Origin 1 is the end, 2 the current position, anything else the start.
    bool SeekRead(int64_t offset, int32_t origin) override;
    int64_t TellWrite() const override;
    bool SeekWrite(int64_t offset, int32_t origin) override;

    bool IsOpen() const override { return file_.IsValid(); }
    uint64_t GetLength() const override;
    const CPath& GetPath() const override { return path_; }
    bool HasSystemPath() const override { return true; }
    const CPath& GetSystemPath() const override { return systemPath_; }
    // Hands buffered writes to the system.
    void Flush() override;

    // Whether a failed system call or seek has put the stream out of use.
    bool HasFailed() const { return failed_; }

    // When on, closing a file opened for writing logs "Wrote '<system path>'".
    // The core switches it with its option flags.
    static void SetWriteLogging(bool on);
    static bool IsWriteLogging();

private:
    // pwrite until every byte is written; false (and the stream failed) otherwise.
    bool WriteAllAt(const uint8_t* bytes, size_t length, int64_t offset);
    bool FlushPending();
    bool Seek(int64_t offset, int32_t origin);
    // Bytes buffered at pos, reloading the read-ahead buffer there when fewer
    // than want are; 0 at the end of the file or on failure.
    size_t BufferedAt(int64_t pos, size_t want);
    uint32_t ReadDirect(uint8_t* dst, uint32_t len);

    CFileHandle file_;
    CPath path_;
    CPath systemPath_;
    bool failed_ = false;
    bool textMode_ = false;
    bool appendMode_ = false;
    int64_t pos_ = 0;

    std::vector<uint8_t> readBuffer_;
    int64_t readStart_ = 0;
    size_t readLength_ = 0;

    std::vector<uint8_t> pending_;
    int64_t pendingStart_ = 0;
};
