#include "datareport/files/file_locks.h"

#include <cerrno>
#include <sys/file.h>

namespace datareport {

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

}  // namespace datareport
