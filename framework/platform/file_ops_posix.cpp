/*
 * Wraps POSIX file calls for sizing, reading, writing and examining files, with no state kept
 * between calls. The functions that need a descriptor open it through OpenRetrying and hand it to
 * a CFileHandle, while the others work on the path alone. Transfer loops go on after short or
 * interrupted calls, so a partial read or write is not mistaken for the end.
 */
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
    // The calls below take a signed off_t, and a larger size would turn negative in the cast.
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
    // Only the added range is reserved: growing from 1000 to 5000 bytes asks for 4000 at offset
    // 1000. An equal size is skipped, as posix_fallocate rejects a zero length.
    if (size > oldSize && S_ISREG(info.st_mode)) {
        const int error = ::posix_fallocate(file.Get(), static_cast<off_t>(oldSize),
                                            static_cast<off_t>(size - oldSize));
        // posix_fallocate returns its error instead of setting errno, hence the copy for the
        // caller. A full disk ends here, before the length is changed below.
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
    // Drops the file-type bits but keeps setuid, setgid and sticky, which chmod would otherwise
    // clear.
    mode_t mode = info.st_mode & 07777;
    // Each read bit brings its own execute bit, so 0640 becomes 0750 and others still get nothing.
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
    // f_bavail counts blocks of f_frsize bytes, not f_bsize; both factors are widened before
    // multiplying.
    return static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
}

std::string ResolveRealPath(const std::string& path) {
    if (path.empty()) {
        return std::string();
    }
    // With a null buffer realpath allocates the result with malloc, so it has to be released with
    // free.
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
        // ERANGE means the buffer was too small; it doubles from 256 bytes until 1 MiB has been
        // tried, and other errors end the search at once.
        if (errno != ERANGE || buffer.size() >= (1u << 20)) {
            return std::string();
        }
        buffer.resize(buffer.size() * 2);
    }
}

EWholeFileRead ReadWholeFile(const std::string& path, uint64_t maxSize, std::string& bytes) {
    bytes.clear();
    if (path.empty()) {
        return EWholeFileRead::Missing;
    }
    CFileHandle file(OpenRetrying(path.c_str(), O_RDONLY));
    if (!file.IsValid()) {
        return EWholeFileRead::Missing;
    }
    struct stat info {};
    // Examines the open descriptor, so the checks apply to the very file that is read even if the
    // path is replaced meanwhile.
    if (::fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0) {
        return EWholeFileRead::Missing;
    }
    if (static_cast<uint64_t>(info.st_size) > maxSize) {
        return EWholeFileRead::TooLarge;
    }
    bytes.resize(static_cast<size_t>(info.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got = ::read(file.Get(), bytes.data() + done, bytes.size() - done);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            bytes.clear();
            return EWholeFileRead::Missing;
        }
        // The file became shorter after fstat; the resize below cuts off the unread zero bytes.
        if (got == 0) {
            break;
        }
        done += static_cast<size_t>(got);
    }
    bytes.resize(done);
    return bytes.empty() ? EWholeFileRead::Missing : EWholeFileRead::Read;
}

ENewFileWrite WriteNewFile(const std::string& path, const void* data, size_t length, uint32_t mode) {
    CFileHandle out(OpenRetrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, static_cast<mode_t>(mode)));
    if (!out.IsValid()) {
        return ENewFileWrite::OpenFailed;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    size_t left = length;
    while (left > 0) {
        const ssize_t written = ::write(out.Get(), bytes, left);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        // A zero result counts as failure too, otherwise the loop could spin without progress. The
        // partly written file is not removed here.
        if (written <= 0) {
            return ENewFileWrite::WriteFailed;
        }
        bytes += written;
        left -= static_cast<size_t>(written);
    }
    ::sync_file_range(out.Get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    // A failed close is reported as a failed write, since some file systems deliver delayed write
    // errors only then.
    return out.Close() ? ENewFileWrite::Written : ENewFileWrite::WriteFailed;
}
