#pragma once

#include <cstdint>
#include <memory>

#include "foundation/files/c_filehandle.h"
#include "foundation/files/c_path.h"
#include "foundation/streams/c_mappedregion.h"

class CMappedBuffer;
class IBuffer;

// A file opened read-only and mapped whole, once; views of its bytes are handed out
// from that one mapping and stay valid after the file is closed.
class CMappedFile {
public:
    // Open flags: a mapped file is only ever read.
    static constexpr uint32_t kFlagRead = 1;
    // Sizes and offsets are 32-bit: a larger file is refused rather than misread.
    static constexpr uint64_t kMaxFileSize = UINT32_MAX;

    CMappedFile() = default;
    CMappedFile(const CMappedFile&) = delete;
    CMappedFile& operator=(const CMappedFile&) = delete;
    ~CMappedFile() = default;

    // Opens the path's system file and maps all of it. A missing, unreadable, empty
    // or too large file (or anything but a regular file) leaves the object closed.
    bool Open(const CPath& path);
    // Drops the file and this object's hold on the mapping; views keep it alive.
    void Close();
    bool IsOpen() const { return region_ != nullptr; }

    uint32_t GetOpenFlags() const { return openFlags_; }
    uint32_t GetFileSize() const { return fileSize_; }

    // A mapping of its own for [offset, offset + length) in out (its old view
    // unmapped). False when closed or when the range leaves the file.
    bool MapView(uint32_t offset, uint32_t length, CMappedBuffer& out) const;

    // A window of the shared mapping; null when closed or when the range leaves the file.
    std::unique_ptr<IBuffer> GetView(uint64_t offset, uint32_t length) const;

    // The length bytes at offset inside the mapping, or null when closed or when the
    // range leaves the file.
    const uint8_t* GetBytes(uint64_t offset, uint64_t length) const;

    // Where the length bytes at data lie in the file, when they lie wholly inside this
    // object's mapping; false otherwise (or when closed).
    bool GetOffsetOf(const uint8_t* data, uint64_t length, uint64_t& offset) const;

    // Copies length bytes at offset from the file itself (not through the mapping) into
    // out. Reading a large range once this way is much cheaper than touching it through
    // a fresh mapping, whose every page costs a fault. False when closed, when the range
    // leaves the file or when the read fails or comes up short.
    bool ReadAt(uint64_t offset, uint8_t* out, uint32_t length) const;

    // Maps the whole file at path into out (its old view unmapped) and closes the file
    // again at once; out is left empty when the file cannot be opened or mapped.
    static bool MapWholeFile(const CPath& path, CMappedBuffer& out);

private:
    CFileHandle file_;
    std::shared_ptr<const CMappedRegion> region_;
    uint32_t openFlags_ = kFlagRead;
    uint32_t fileSize_ = 0;
};
