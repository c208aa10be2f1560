#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/files/c_path.h"
#include "foundation/files/i_file.h"

// The one file-system object: opens files, answers existence and size
// questions, creates, copies and deletes files and directories, lists
// directories, and keeps the current directory of the framework namespace.
// Every operation takes CPath values and works on their system form; an
// empty system text makes it answer false or 0. Nothing here logs.
class CFileManager {
public:
    // Builds the manager once, with the current directory "/"; it is never destroyed.
    static void CreateInstance();
    // The manager, built on first use.
    static CFileManager& Get();
    // The current directory, or "/" before the manager exists. Paths read it
    // while they normalise.
    static const std::string& CurrentDirectoryText();

    CFileManager(const CFileManager&) = delete;
    CFileManager& operator=(const CFileManager&) = delete;

    // A new file object, opened on path: a memory file with BUFFER, else a
    // file stream. The object comes back whether or not the open succeeded;
    // ask IsOpen.
    std::unique_ptr<IFile> Open(const CPath& path, uint32_t flags) const;

    // Size of a regular file; 0 for anything else or on failure.
    uint64_t GetFileSize(const CPath& path) const;
    // True for directories as well.
    bool FileExists(const CPath& path) const;
    bool DirectoryExists(const CPath& path) const;
    // Creates the directory and every missing parent; "/a/b" and "/a/b/" both make b.
    bool CreateDirectory(const CPath& path) const;
    bool DeleteFile(const CPath& path) const;
    // Removes the directory with the files and subdirectories that listings
    // show; hidden entries stay, and then the directory does too (false).
    // Symbolic links inside are removed as links, never followed.
    bool DeleteDirectory(const CPath& path) const;
    // Copies a file over the target, replacing it.
    bool CopyFile(const CPath& from, const CPath& to) const;
    // Copies only when the target differs in size or last-write time; false
    // when a needed copy failed.
    bool SyncFile(const CPath& source, const CPath& target) const;
    // Replaces the file's content so that a crash leaves the old or the new
    // content, never a mixture: for configuration, version and manifest files.
    bool WriteFileAtomically(const CPath& path, const void* data, size_t length) const;

    // Appends a system path for every file directly in dir whose name matches
    // the pattern ('*', '?'); the new names are sorted byte-wise and without
    // duplicates, behind whatever out held before.
    void FindFiles(std::vector<CPath>& out, const CPath& dir, const std::string& pattern) const;
    // The same for the subdirectories of dir.
    void FindDirectories(std::vector<CPath>& out, const CPath& dir) const;

    // base + the first number from start (zero-padded to digits) + "." + ext
    // that names no existing file; when every number up to the largest of
    // that many digits is taken, the name for that largest number.
    CPath GetNextFileIncrement(int32_t digits, const CPath& base, const std::string& ext, int32_t start) const;
    // The same for directories: base + "/" + number + "/".
    CPath GetNextDirectoryIncrement(int32_t digits, const CPath& base, int32_t start) const;

    // The framework text of text as a path (relative texts resolve from the
    // current directory), with a final '/'; an empty result changes nothing.
    void SetCurrentDirectory(const std::string& text);
    // The folder of file becomes the current directory, so that relative
    // paths inside a document resolve from the document's folder.
    void SetCurrentDirectoryToFile(const CPath& file);
    const std::string& GetCurrentDirectory() const { return currentDirectory_; }

private:
    CFileManager() = default;

    std::string currentDirectory_ = "/";
};
