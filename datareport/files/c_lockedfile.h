#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace datareport {

// A report file held open with an exclusive lock (flock), so that no other writer, in
// this process or another, uses it at the same time. Writes append; new files are
// readable by their owner only.
class CLockedFile {
public:
    CLockedFile() = default;
    ~CLockedFile();
    CLockedFile(const CLockedFile&) = delete;
    CLockedFile& operator=(const CLockedFile&) = delete;

    // Opens path for reading and appending (creating it when create is true) and takes
    // the lock without waiting. False, with nothing open, when the file cannot be opened
    // (or is not a regular file) or someone else holds it.
    bool Open(const std::string& path, bool create);
    void Close();
    bool IsOpen() const { return fd_ >= 0; }

    // The file's size; -1 when it cannot be read.
    int64_t Size() const;
    // Writes all bytes at the end. False when they could not all be written.
    bool Append(std::string_view bytes);
    // Reads up to size bytes from the read position: the count, 0 at the end, -1 on error.
    int64_t Read(char* buffer, size_t size);

private:
    int fd_ = -1;
};

}  // namespace datareport
