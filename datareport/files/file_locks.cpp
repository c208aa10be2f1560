#include "datareport/files/file_locks.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/file.h>
#include <unistd.h>

namespace datareport {

namespace {

// Links followed at most, as the kernel does when it opens a path.
constexpr int kMostLinks = 40;

// A path's folder ("." for a bare name) and the name after its last slash.
void SplitPath(const std::string& path, std::string& folder, std::string& name) {
    const size_t slash = path.rfind('/');
    folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsFileName(const std::string& name) { return !name.empty() && name != "." && name != ".."; }

std::string InFolder(const std::string& folder, const std::string& name) {
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

bool RealFolder(const std::string& folder, std::string& real) {
    char* const resolved = ::realpath(folder.c_str(), nullptr);
    if (resolved == nullptr) {
        return false;
    }
    real = resolved;
    std::free(resolved);
    return true;
}

}  // namespace

EFlock TryExclusiveFlock(int fd) {
    int locked = ::flock(fd, LOCK_EX | LOCK_NB);
    while (locked != 0 && errno == EINTR) {
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    }
    if (locked == 0) {
        return EFlock::kTaken;
    }
    if (errno == EWOULDBLOCK) {
        return EFlock::kBusy;
    }
    return errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL ? EFlock::kUnsupported : EFlock::kFailed;
}

bool PathNames(const std::string& path, const struct stat& held, ELinks links) {
    struct stat atPath {};
    const int found = links == ELinks::kFollow ? ::stat(path.c_str(), &atPath) : ::lstat(path.c_str(), &atPath);
    return found == 0 && atPath.st_dev == held.st_dev && atPath.st_ino == held.st_ino;
}

std::string ResolvedFilePath(const std::string& path) {
    std::string folder;
    std::string name;
    SplitPath(path, folder, name);
    std::string real;
    if (!IsFileName(name) || !RealFolder(folder, real)) {
        return path;
    }
    for (int links = 0;; ++links) {
        const std::string at = InFolder(real, name);
        struct stat status {};
        if (::lstat(at.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
            return at;
        }
        char target[PATH_MAX];
        const ssize_t length = ::readlink(at.c_str(), target, sizeof(target));
        if (links == kMostLinks || length <= 0 || static_cast<size_t>(length) >= sizeof(target)) {
            return path;
        }
        const std::string next(target, static_cast<size_t>(length));
        SplitPath(next[0] == '/' ? next : InFolder(real, next), folder, name);
        if (!IsFileName(name) || !RealFolder(folder, real)) {
            return path;
        }
    }
}

bool NamesSameFile(const std::string& first, const std::string& second) {
    struct stat firstFile {};
    struct stat secondFile {};
    const bool firstFound = ::stat(first.c_str(), &firstFile) == 0;
    const bool secondFound = ::stat(second.c_str(), &secondFile) == 0;
    if (firstFound || secondFound) {
        return firstFound && secondFound && firstFile.st_dev == secondFile.st_dev &&
               firstFile.st_ino == secondFile.st_ino;
    }
    // Neither file is there yet: the same name in the same folder.
    std::string firstFolder;
    std::string firstName;
    std::string secondFolder;
    std::string secondName;
    SplitPath(ResolvedFilePath(first), firstFolder, firstName);
    SplitPath(ResolvedFilePath(second), secondFolder, secondName);
    if (firstName != secondName) {
        return false;
    }
    struct stat firstAt {};
    struct stat secondAt {};
    if (::stat(firstFolder.c_str(), &firstAt) != 0 || ::stat(secondFolder.c_str(), &secondAt) != 0) {
        return first == second;
    }
    return firstAt.st_dev == secondAt.st_dev && firstAt.st_ino == secondAt.st_ino;
}

}  // namespace datareport
