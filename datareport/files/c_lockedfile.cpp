/*
 * Ties an exclusive lock to the life of one descriptor. Open stores the descriptor only after its
 * checks and the lock have succeeded, and the other methods take -1 to mean that nothing is open.
 */
#include "datareport/files/c_lockedfile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "datareport/files/file_writing.h"

namespace datareport {

namespace {

constexpr mode_t kFileMode = 0600;

}  // namespace

CLockedFile::~CLockedFile() { Close(); }

bool CLockedFile::Open(const std::string& path, bool create) {
    Close();
    // O_APPEND sends writes to the end wherever reads have moved the position. O_NOFOLLOW makes
    // the open fail when the last part of the path is a symbolic link.
    int flags = O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW;
    if (create) {
        flags |= O_CREAT;
    }
    const int fd = ::open(path.c_str(), flags, kFileMode);
    if (fd < 0) {
        return false;
    }
    struct stat status {};
    // The status comes from the open descriptor, not from the path, so it describes the very file
    // that gets locked.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    if ((status.st_mode & 0777) != kFileMode) {
        // A file made by an older run with wider rights: the lines it holds are ours.
        ::fchmod(fd, kFileMode);
    }
    fd_ = fd;
    return true;
}

void CLockedFile::Close() {
    if (fd_ >= 0) {
        ::close(fd_);  // releases the lock
        fd_ = -1;
    }
}

int64_t CLockedFile::Size() const {
    struct stat status {};
    if (fd_ < 0 || ::fstat(fd_, &status) != 0) {
        return -1;
    }
    return static_cast<int64_t>(status.st_size);
}

bool CLockedFile::Append(std::string_view bytes) { return fd_ >= 0 && WriteAllBytes(fd_, bytes); }

int64_t CLockedFile::Read(char* buffer, size_t size) {
    if (fd_ < 0) {
        return -1;
    }
    for (;;) {
        const ssize_t got = ::read(fd_, buffer, size);
        // A signal can interrupt the read before any byte arrives, which is neither an error nor
        // the end of the file.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        return got;
    }
}

}  // namespace datareport
