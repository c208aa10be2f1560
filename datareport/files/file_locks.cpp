/*
 * Takes exclusive flocks without blocking, and finds the file that a path leads to. A flock
 * belongs to an open file and not to its name, so HoldFileAt compares the two with PathNames once
 * TryExclusiveFlock succeeds, and starts over when the path leads elsewhere by then. FindFilePath
 * uses realpath for folders only and follows links at the last name one by one, because realpath
 * would fail for a file that does not exist yet.
 */
#include "datareport/files/file_locks.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace datareport {

namespace {

// Links followed at most, as the kernel does when it opens a path.
constexpr int kMostLinks = 40;

// A path's folder ("." for a bare name) and the name after its last slash.
void SplitPath(const std::string& path, std::string& folder, std::string& name) {
    const size_t slash = path.rfind('/');
    // For "/x" the slash is at 0, so one character is kept and the folder is "/", not empty. "a/"
    // gives the folder "a" and an empty name, which IsFileName refuses.
    folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsFileName(const std::string& name) { return !name.empty() && name != "." && name != ".."; }

// The folder must not be empty, since back() reads its last character. A real path ends in a slash
// only when it is "/" itself.
std::string InFolder(const std::string& folder, const std::string& name) {
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// Why a folder cannot be resolved (FindFilePath), as "does not exist".
std::string FolderProblem(const std::string& folder) {
    struct stat status {};
    const int found = ::stat(folder.c_str(), &status);
    const int error = errno;
    // The folder can have appeared since realpath failed, and then there is no error left to name.
    if (found == 0) {
        return "cannot be resolved";
    }
    switch (error) {
    case ENOENT:
        return "does not exist";
    case EACCES:
        return "may not be entered";
    case ENOTDIR:
        return "runs through a file that is no folder";
    case ELOOP:
        return "is a loop of symbolic links";
    default:
        return "cannot be looked at (" + std::string(std::strerror(error)) + ")";
    }
}

bool RealFolder(const std::string& folder, std::string& real) {
    // Given a null buffer, realpath allocates the result, which is ours to free.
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
    // Device and inode identify a file only together, and only while it is held open: the inode
    // number of a deleted file can be used again.
    return found == 0 && atPath.st_dev == held.st_dev && atPath.st_ino == held.st_ino;
}

std::string FindFilePath(const std::string& path, std::string& found) {
    found = path;
    std::string folder;
    std::string name;
    SplitPath(path, folder, name);
    if (!IsFileName(name)) {
        return "the path names no file";
    }
    std::string real;
    if (!RealFolder(folder, real)) {
        return "its folder " + FolderProblem(folder);
    }
    for (int links = 0;; ++links) {
        const std::string at = InFolder(real, name);
        struct stat status {};
        // A missing file ends the walk with success just as one that is no link does, since the
        // path may be for a file yet to be made.
        if (::lstat(at.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
            found = at;
            return std::string();
        }
        char target[PATH_MAX];
        const ssize_t length = ::readlink(at.c_str(), target, sizeof(target));
        // The count starts at 0, so forty links are followed and the forty-first is refused.
        if (links == kMostLinks) {
            return "it is a loop of symbolic links (or a chain of too many)";
        }
        // readlink cuts a long target without telling, so a full buffer is taken as a cut one.
        if (length <= 0 || static_cast<size_t>(length) >= sizeof(target)) {
            return "a symbolic link on its way cannot be read";
        }
        const std::string next(target, static_cast<size_t>(length));
        // A link in "/x/a" to "../b/f" gives the folder "/x/a/../b" and the name "f"; RealFolder
        // then turns the folder into its real path.
        SplitPath(next[0] == '/' ? next : InFolder(real, next), folder, name);
        if (!IsFileName(name)) {
            return "a symbolic link on its way names a folder, not a file";
        }
        if (!RealFolder(folder, real)) {
            return "a symbolic link on its way leads into a folder that " + FolderProblem(folder);
        }
    }
}

std::string ResolvedFilePath(const std::string& path) {
    std::string found;
    FindFilePath(path, found);
    return found;
}

EHeld HoldFileAt(const std::string& path, std::chrono::steady_clock::time_point deadline, int& fd,
                 struct stat& held) {
    fd = -1;
    auto retry = std::chrono::milliseconds(1);
    for (;;) {
        if (fd < 0) {
            // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, and
            // O_NOCTTY keeps a terminal from becoming the process's own. Reading rights are enough
            // for an exclusive flock.
            fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
            if (fd < 0) {
                return errno == ENOENT ? EHeld::kMissing : EHeld::kFailed;
            }
        }
        const EFlock locked = TryExclusiveFlock(fd);
        if (locked == EFlock::kTaken) {
            if (::fstat(fd, &held) != 0) {
                break;
            }
            if (PathNames(path, held, ELinks::kFollow)) {
                return EHeld::kHeld;
            }
            // Replaced meanwhile: the file there now is the one to hold.
            ::close(fd);
            fd = -1;
            continue;
        }
        // The deadline is looked at only after a try, so one that has already passed still allows
        // an attempt. Only a busy file is waited for.
        if (locked != EFlock::kBusy || std::chrono::steady_clock::now() >= deadline) {
            ::close(fd);
            fd = -1;
            return locked == EFlock::kBusy ? EHeld::kBusy : EHeld::kFailed;
        }
        // The pauses run 1, 2, 4, 8, 16, 32, 32 ms and so on. The last is cut short at the
        // deadline, after which the lock is tried once more on the same descriptor.
        std::this_thread::sleep_until(std::min(deadline, std::chrono::steady_clock::now() + retry));
        retry = std::min(2 * retry, std::chrono::milliseconds(32));
    }
    ::close(fd);
    fd = -1;
    return EHeld::kFailed;
}

}  // namespace datareport
