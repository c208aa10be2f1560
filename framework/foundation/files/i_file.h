#pragma once

#include <cstdint>

#include "foundation/files/c_path.h"
#include "foundation/streams/i_bytestream.h"

// An opened file: a byte stream that knows its path, length and open flags.
// Made only by the file manager and owned by whoever receives it.
class IFile : public IByteStream {
public:
    // Open flags; the Lua class File offers the same names.
    static constexpr uint32_t READ = 0x01;
    static constexpr uint32_t WRITE = 0x02;
    static constexpr uint32_t APPEND = 0x04;    // with WRITE: writes go to the end; created when missing
    static constexpr uint32_t TRUNCATE = 0x08;  // with WRITE: emptied; created when missing
    static constexpr uint32_t BINARY = 0x10;    // bytes pass unchanged
    static constexpr uint32_t TEXT = 0x20;      // the default: a CR before LF is dropped on reading
    static constexpr uint32_t BUFFER = 0x40;    // the manager makes a memory file

    IFile() = default;
    IFile(const IFile&) = delete;
    IFile& operator=(const IFile&) = delete;
    ~IFile() override = default;

    virtual bool IsOpen() const = 0;
    virtual uint64_t GetLength() const = 0;
    // The path given to the open, as given.
    virtual const CPath& GetPath() const = 0;
    virtual bool HasSystemPath() const = 0;
    // The system form of that path.
    virtual const CPath& GetSystemPath() const = 0;
    virtual void Flush() = 0;

    // The flags given to the last successful open; 0 before.
    uint32_t GetOpenFlags() const { return openFlags_; }

protected:
    void SetOpenFlags(uint32_t flags) { openFlags_ = flags; }

private:
    uint32_t openFlags_ = 0;
};
