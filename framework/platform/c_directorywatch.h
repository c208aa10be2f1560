#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "foundation/files/c_filehandle.h"

// Watches one directory tree through inotify for created, written, resized, renamed and
// deleted entries; the owner drains it once per frame without waiting.
class CDirectoryWatch {
public:
    // Receives the changed entry's path relative to the watched directory ("sub/name").
    using ChangeHandler = std::function<void(const std::string& relativePath)>;

    // What a drain found besides the changes it handed on.
    enum class EDrainResult {
        Ok,        // every waiting event was read (possibly none)
        Overflow,  // the kernel dropped events; changes were lost
        Failed,    // reading the notifications failed (errno tells why)
    };

    CDirectoryWatch() = default;
    CDirectoryWatch(const CDirectoryWatch&) = delete;
    CDirectoryWatch& operator=(const CDirectoryWatch&) = delete;

    // Starts watching directory and every directory below it (symbolic links are not
    // followed). Replaces an earlier watch. False (errno set) when the directory cannot be
    // watched at all; subdirectories that cannot be watched are left out.
    bool Open(const std::string& directory);
    void Close();
    bool IsOpen() const { return fd_.IsValid(); }

    // Readable when notifications wait; -1 when closed.
    int GetDescriptor() const { return fd_.Get(); }

    // The directory given to Open, ending in '/'.
    const std::string& GetDirectory() const { return root_; }

    // Reads every waiting notification without blocking and hands each changed path to
    // handler, in the order the kernel reported them. New subdirectories are watched too.
    EDrainResult Drain(const ChangeHandler& handler);

    // Directories watched now.
    size_t GetWatchCount() const { return watches_.size(); }

private:
    void AddTree(const std::string& relativeDirectory, uint32_t depth);

    CFileHandle fd_;
    std::string root_;
    // Watch descriptor -> directory relative to root_, ending in '/' ("" for the root).
    std::unordered_map<int, std::string> watches_;
};
