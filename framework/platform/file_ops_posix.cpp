#include "platform/file_ops_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <limits>
#include <string>

#include "foundation/files/c_filehandle.h"

namespace {

// Opens with EINTR retried (open on a FIFO or a slow file system can be interrupted).
int OpenRetrying(const char* path, int flags, mode_t mode = 0) {
    int fd = -1;
    do {
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

bool SetFileLength(const std::string& path, uint64_t size, bool create) {
    if (size > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
        errno = EFBIG;
        return false;
    }
    const int flags = O_WRONLY | (create ? O_CREAT : 0);
    CFileHandle file(OpenRetrying(path.c_str(), flags, 0666));
    if (!file.IsValid()) {
        return false;
    }
    struct stat info {};
    if (::fstat(file.Get(), &info) != 0) {
        return false;
    }
    const uint64_t oldSize = static_cast<uint64_t>(info.st_size);
    if (size > oldSize && S_ISREG(info.st_mode)) {
        const int error = ::posix_fallocate(file.Get(), static_cast<off_t>(oldSize),
                                            static_cast<off_t>(size - oldSize));
        if (error != 0 && error != EOPNOTSUPP && error != ENOSYS && error != EINVAL) {
            errno = error;
            return false;
        }
        // Where reserving is not offered the length is set without it below.
    }
    int result = 0;
    do {
        result = ::ftruncate(file.Get(), static_cast<off_t>(size));
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

uint64_t GetFileLength(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return 0;
    }
    return static_cast<uint64_t>(info.st_size);
}

bool RemoveFile(const std::string& path) {
    return ::unlink(path.c_str()) == 0;
}

bool AddExecutePermission(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return false;
    }
    mode_t mode = info.st_mode & 07777;
    if ((mode & S_IRUSR) != 0) {
        mode |= S_IXUSR;
    }
    if ((mode & S_IRGRP) != 0) {
        mode |= S_IXGRP;
    }
    if ((mode & S_IROTH) != 0) {
        mode |= S_IXOTH;
    }
    return ::chmod(path.c_str(), mode) == 0;
}

uint64_t GetAvailableBytes(const std::string& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) {
        return 0;
    }
    return static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
}

std::string ResolveRealPath(const std::string& path) {
    if (path.empty()) {
        return std::string();
    }
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

std::string GetWorkingDirectory() {
    std::string buffer(256, '\0');
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
            buffer.resize(std::char_traits<char>::length(buffer.c_str()));
            return buffer;
        }
        if (errno != ERANGE || buffer.size() >= (1u << 20)) {
            return std::string();
        }
        buffer.resize(buffer.size() * 2);
    }
}
