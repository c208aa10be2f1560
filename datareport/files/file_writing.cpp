/*
 * Writes bytes to a descriptor, replaces a file's contents and makes folder chains. A replacement
 * runs through CReplacementFile in the order Begin, Append, Commit, and Commit's result is the
 * answer. EnsureDirectory calls itself on the parent until it meets an existing path or one
 * without a parent.
 */
#include "datareport/files/file_writing.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "datareport/files/c_replacementfile.h"
#include "datareport/files/file_reading.h"

namespace datareport {

namespace {

constexpr mode_t kFolderMode = 0700;

}  // namespace

bool WriteAllBytes(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

bool ReplaceFileContents(const std::string& path, std::string_view bytes) {
    CReplacementFile file;
    if (!file.Begin(path)) {
        return false;
    }
    file.Append(bytes);
    return file.Commit();
}

bool EnsureDirectory(const std::string& path) {
    if (path.empty()) {
        return false;
    }
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) {
        return IsFolder(path);
    }
    const size_t separator = path.find_last_of("/\\");
    // A separator at 0 is the root, so "/a" goes straight to mkdir.
    if (separator != std::string::npos && separator > 0) {
        if (!EnsureDirectory(path.substr(0, separator))) {
            return false;
        }
        // For "a/b/" the call above already made "a/b".
        if (separator == path.size() - 1) {
            return true;
        }
    }
    if (::mkdir(path.c_str(), kFolderMode) == 0) {
        return true;
    }
    // Another process may have made the folder since the stat.
    return errno == EEXIST && IsFolder(path);
}

}  // namespace datareport
