#pragma once

#include <functional>
#include <string>
#include <string_view>

struct stat;

namespace datareport {

// New contents for a file, written beside it and put in its place only at Commit: a
// crash or a failure on the way leaves the old file as it was. The new file is readable
// by its owner only.
//
// The temporary file ("<path><marker>XXXXXX", the marker a name nobody else picks by
// chance, so that a clean-up after crashes can leave every other name alone, and can tell
// what kind of file a dead writer was making) is held with an exclusive flock from the
// moment its name exists until it is renamed into place or removed, so that whoever finds
// it after a crash can tell a live writer's file (the flock cannot be had) from one whose
// writer is gone (see CPackFile, which takes up or removes those beside its file). It is
// made, renamed and removed through its folder, held open from Begin on: a folder that the
// host moves meanwhile takes the temporary file with it, and a failed Commit or a Discard
// removes it there all the same.
class CReplacementFile {
public:
    // Stands between the path and the six random letters or digits of a temporary file:
    // new contents of a file that holds its old ones until the rename.
    static constexpr const char* kTemporaryMarker = ".~qxtmp.";
    // The same, for a file whose contents are nowhere else until the rename (a whole new
    // file that takes records out of a session's memory). Both markers are of one length.
    static constexpr const char* kNewFileMarker = ".~qxnew.";
    static constexpr size_t kTemporaryRandomChars = 6;
    // How much longer than its target's name a temporary file's name is.
    static constexpr size_t kTemporaryNameExtra = 8 + kTemporaryRandomChars;
    // The name of the file a temporary file of this name and marker was made for (both
    // without their folder); empty when name is no such temporary file's.
    static std::string_view TargetOfTemporary(std::string_view name, std::string_view marker);

    CReplacementFile() = default;
    ~CReplacementFile();
    CReplacementFile(const CReplacementFile&) = delete;
    CReplacementFile& operator=(const CReplacementFile&) = delete;

    // Makes the temporary file beside path, named with marker, and takes its flock. False
    // when it cannot be made.
    bool Begin(const std::string& path, const char* marker = kTemporaryMarker);
    bool IsOpen() const { return fd_ >= 0; }
    // Appends bytes; a failed write fails the Commit.
    void Append(std::string_view bytes);
    // Flushes the new contents to disk and renames them over the file. False (the old
    // file untouched) when anything failed on the way, or when stillDue, asked right
    // before the rename, says no. written, when given, gets the new file's status as it
    // was put in place. keepOpen, when given, gets the new file open for reading and
    // writing, its flock still held (else it is closed).
    bool Commit(struct stat* written = nullptr, int* keepOpen = nullptr,
                const std::function<bool()>& stillDue = nullptr);
    // Drops the new contents.
    void Discard();

private:
    // Removes the temporary file from its folder, where the name is still its own.
    void RemoveTemporary();

    std::string path_;
    std::string name_;   // of the temporary file, in its folder
    int folderFd_ = -1;  // the folder the temporary file was made in
    int fd_ = -1;
    bool failed_ = false;
};

static_assert(std::string_view(CReplacementFile::kTemporaryMarker).size() + CReplacementFile::kTemporaryRandomChars ==
              CReplacementFile::kTemporaryNameExtra);
static_assert(std::string_view(CReplacementFile::kNewFileMarker).size() ==
              std::string_view(CReplacementFile::kTemporaryMarker).size());

}  // namespace datareport
