#pragma once

#include <string>
#include <string_view>

namespace datareport {

// New contents for a file, written beside it and put in its place only at Commit: a
// crash or a failure on the way leaves the old file as it was. The new file is readable
// by its owner only.
class CReplacementFile {
public:
    CReplacementFile() = default;
    ~CReplacementFile();
    CReplacementFile(const CReplacementFile&) = delete;
    CReplacementFile& operator=(const CReplacementFile&) = delete;

    // Makes the temporary file beside path. False when it cannot be made.
    bool Begin(const std::string& path);
    bool IsOpen() const { return fd_ >= 0; }
    // Appends bytes; a failed write fails the Commit.
    void Append(std::string_view bytes);
    // Flushes the new contents to disk and renames them over the file. False (the old
    // file untouched) when anything failed on the way.
    bool Commit();
    // Drops the new contents.
    void Discard();

private:
    std::string path_;
    std::string temporary_;
    int fd_ = -1;
    bool failed_ = false;
};

}  // namespace datareport
