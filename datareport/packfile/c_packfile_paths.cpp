#include "datareport/packfile/c_packfile.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include "datareport/files/c_replacementfile.h"
#include "datareport/files/file_locks.h"
#include "datareport/packfile/pack_format.h"

// The pack file's paths: which path can hold one, which path is the store's own file, and
// a new pack file written for another path.

namespace datareport {

namespace {

// Why what a path names can hold no pack file: anything but a regular file, a loop of
// symbolic links, or a path through a file that is no folder. Empty as well where nothing
// is there yet (the file is made at the first write: whether it can be is NameProblem's)
// or the path cannot be looked at.
std::string KindProblem(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        if (errno == ELOOP) {
            return "it is a loop of symbolic links (or a chain of too many)";
        }
        return errno == ENOTDIR ? "a part of its folder is not a folder" : std::string();
    }
    if (S_ISREG(status.st_mode)) {
        return std::string();
    }
    return S_ISDIR(status.st_mode)    ? "it is a folder"
           : S_ISFIFO(status.st_mode) ? "it is a fifo"
           : S_ISCHR(status.st_mode)  ? "it is a character device"
           : S_ISBLK(status.st_mode)  ? "it is a block device"
           : S_ISSOCK(status.st_mode) ? "it is a socket"
                                      : "it is not a regular file";
}

}  // namespace

bool CPackFile::IsOwnPath(const std::string& path, Deadline deadline) const {
    if (path == given_ || path == path_) {
        return true;
    }
    std::string found;
    if (FindFilePath(path, found).empty() && found == path_) {
        return true;
    }
    int fd = -1;
    const bool own = NamesHeldFile(path, deadline, fd);
    if (fd >= 0) {
        ::close(fd);
    }
    return own;
}

bool CPackFile::NamesHeldFile(const std::string& path, Deadline deadline, int& fd) const {
    struct stat held {};
    const EHeld got = HoldFileAt(path_, deadline, fd, held);
    if (got == EHeld::kMissing) {
        return false;  // no file: only the store's own names lead to one made there
    }
    if (got != EHeld::kHeld && ::stat(path_.c_str(), &held) != 0) {
        return false;
    }
    struct stat named {};
    return ::stat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

bool CPackFile::WriteNew(const std::string& path, const std::vector<SPackRecord>& records, const CPackFile* notOver,
                         Deadline deadline) {
    if (records.size() >= std::numeric_limits<uint32_t>::max()) {
        return false;
    }
    // Where the path is a link, the file it leads to is replaced, and the link stays.
    std::string found;
    if (!FindFilePath(path, found).empty() ||
        (notOver != nullptr && (path == notOver->given_ || found == notOver->path_))) {
        return false;
    }
    CReplacementFile file;
    if (!file.Begin(found, CReplacementFile::kNewFileMarker)) {
        return false;
    }
    file.Append(PackFileHeader(static_cast<uint32_t>(records.size())));
    std::string bytes;
    for (const SPackRecord& record : records) {
        bytes.clear();
        AppendPackRecord(record, bytes);
        file.Append(bytes);
    }
    if (notOver == nullptr) {
        return file.Commit();
    }
    int fd = -1;
    const bool written = !notOver->NamesHeldFile(found, deadline, fd) && file.Commit();
    if (fd >= 0) {
        ::close(fd);
    }
    return written;
}

size_t CPackFile::LongestName(const std::string& folder) {
    errno = 0;
    long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    if (limit <= 0) {
        limit = NAME_MAX;  // no folder yet (nothing can be made then), or no limit told
    }
    const auto names = static_cast<size_t>(limit);
    return names > kLongestNameExtra ? names - kLongestNameExtra : 0;
}

std::string CPackFile::NameProblem(const std::string& given) {
    const size_t givenSlash = given.rfind('/');
    const std::string givenName = givenSlash == std::string::npos ? given : given.substr(givenSlash + 1);
    if (givenName.empty() || givenName == "." || givenName == "..") {
        return "the path names no file";
    }
    const std::string kind = KindProblem(given);
    if (!kind.empty()) {
        return kind;
    }
    // The names are made beside the file that the path leads to.
    std::string path;
    const std::string unfound = FindFilePath(given, path);
    if (!unfound.empty()) {
        return unfound;
    }
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
    const size_t longest = LongestName(folder);
    if (name.size() > longest) {
        return "its name is " + std::to_string(name.size()) + " bytes long; the names made beside it need it to be " +
               std::to_string(longest) + " at most";
    }
    if (path.size() + kLongestNameExtra >= PATH_MAX) {
        return "the path is " + std::to_string(path.size()) + " bytes long; the paths made beside it need it to be " +
               std::to_string(PATH_MAX - 1 - kLongestNameExtra) + " at most";
    }
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0) {
        if (status.st_nlink > 1) {
            return "it has a second name (a hard link), which a rewrite would leave on the old file";
        }
        if (::faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) != 0) {
            return "the process may not read and write it";
        }
    }
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        return "the process may not make files in its folder";
    }
    return std::string();
}

}  // namespace datareport
