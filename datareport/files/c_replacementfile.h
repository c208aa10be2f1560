#pragma once

#include <string>
#include <string_view>

namespace datareport {

// New contents for a file, written beside it and put in its place only at Commit: a
// crash or a failure on the way leaves the old file as it was. The new file is readable
// by its owner only.
//
// The temporary file ("<path>.~qxtmp.XXXXXX", the marker a name nobody else picks by
// chance, so that a clean-up after crashes can leave every other name alone) is held with
// an exclusive flock from the moment its name exists until it is renamed into place or
// removed, so that whoever finds it after a crash can tell a live writer's file (the flock
// cannot be had) from one whose writer is gone (see CPackFile, which takes up or removes
// those beside its file).
class CReplacementFile {
public:
    // Stands between the path and the six random letters or digits of a temporary file.
    static constexpr const char* kTemporaryMarker = ".~qxtmp.";
    static constexpr size_t kTemporaryRandomChars = 6;
    // The name of the file a temporary file of this name was made for (both without their
    // folder); empty when name is no temporary file's.
    static std::string_view TargetOfTemporary(std::string_view name);

    CReplacementFile() = default;
    ~CReplacementFile();
    CReplacementFile(const CReplacementFile&) = delete;
    CReplacementFile& operator=(const CReplacementFile&) = delete;

    // Makes the temporary file beside path and takes its flock. False when it cannot be
    // made.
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
