#pragma once

#include <cstdint>
#include <memory>
#include <string>

// One read-only mapping of a whole file, shared by every view cut from it. While a
// region lives its file counts as mapped by this process, so nothing here cuts it.
class CMappedRegion {
public:
    // Maps the first length bytes of the open descriptor read-only; null when length
    // is 0 or the mapping fails. device and inode name the file for IsFileMapped.
    static std::shared_ptr<const CMappedRegion> Map(int fd, uint64_t length, uint64_t device, uint64_t inode);

    CMappedRegion(const CMappedRegion&) = delete;
    CMappedRegion& operator=(const CMappedRegion&) = delete;
    ~CMappedRegion();

    const uint8_t* GetData() const { return data_; }
    uint64_t GetLength() const { return length_; }

    // The length bytes at offset, or null unless they lie wholly inside the region
    // (64-bit arithmetic: a window past the end of a mapping would fault the process).
    const uint8_t* GetBytes(uint64_t offset, uint64_t length) const;

    // Whether a region of the file at the system path (or of the same file under
    // another name) is alive in this process. Writers ask before cutting a file.
    static bool IsFileMapped(const std::string& systemPath);
    static bool IsFileMapped(uint64_t device, uint64_t inode);

private:
    struct PassKey {};

public:
    // Only Map builds regions; the key keeps the constructor usable by make_shared alone.
    CMappedRegion(PassKey, const uint8_t* data, uint64_t length, uint64_t device, uint64_t inode);

private:

    const uint8_t* data_;
    uint64_t length_;
    uint64_t device_;
    uint64_t inode_;
};
