#include "datareport/files/c_replacementfile.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "datareport/files/file_locks.h"
#include "datareport/files/file_writing.h"
#include "datareport/files/secure_random.h"

namespace datareport {

namespace {

// Temporary files made in turn when each one is taken, before its writer could lock it,
// by a run that cleans up after crashes.
constexpr int kBeginAttempts = 8;

// The random characters of a temporary file's name.
constexpr std::string_view kNameCharacters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Whether name in the folder is the file whose status is held (a link there never is).
bool NamesIn(int folderFd, const std::string& name, const struct stat& held) {
    struct stat named {};
    return ::fstatat(folderFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev &&
           named.st_ino == held.st_ino;
}

// Makes a new file in the folder named prefix and six random letters or digits; -1 when
// it cannot be made.
int MakeTemporary(int folderFd, const std::string& prefix, std::string& name) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[CReplacementFile::kTemporaryRandomChars] = {};
        if (!FillSecureRandom(random, sizeof(random))) {
            // Without the kernel's generator: this process, this instant and the attempt.
            timespec now {};
            ::clock_gettime(CLOCK_REALTIME, &now);
            const uint64_t mixed = (static_cast<uint64_t>(::getpid()) << 32) ^ static_cast<uint64_t>(now.tv_nsec) ^
                                   (static_cast<uint64_t>(attempt) << 20);
            for (size_t i = 0; i < sizeof(random); ++i) {
                random[i] = static_cast<unsigned char>(mixed >> (8 * i));
            }
        }
        name = prefix;
        for (const unsigned char byte : random) {
            name.push_back(kNameCharacters[byte % kNameCharacters.size()]);
        }
        const int fd = ::openat(folderFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    return -1;
}

}  // namespace

std::string_view CReplacementFile::TargetOfTemporary(std::string_view name, std::string_view marker) {
    if (name.size() <= marker.size() + kTemporaryRandomChars) {
        return {};
    }
    const size_t target = name.size() - marker.size() - kTemporaryRandomChars;
    // Letters and digits, as Begin draws them.
    const std::string_view random = name.substr(target + marker.size());
    if (name.substr(target, marker.size()) != marker || !std::all_of(random.begin(), random.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        })) {
        return {};
    }
    return name.substr(0, target);
}

CReplacementFile::~CReplacementFile() { Discard(); }

bool CReplacementFile::Begin(const std::string& path, const char* marker) {
    Discard();
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
    const int folderFd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0) {
        return false;
    }
    const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + marker;
    for (int attempt = 0; attempt < kBeginAttempts; ++attempt) {
        std::string name;
        const int fd = MakeTemporary(folderFd, prefix, name);
        if (fd < 0) {
            break;
        }
        // Between the file's making and its flock, a run that cleans up after crashes may
        // take the flock first: it then removes the empty file, and another is made. Once
        // the flock is held and the name is still this file's, nobody else touches it. A
        // file system without locks leaves the file to this writer alone.
        const EFlock locked = TryExclusiveFlock(fd);
        struct stat held {};
        if (locked == EFlock::kBusy || (locked == EFlock::kTaken && (::fstat(fd, &held) != 0 || !NamesIn(folderFd, name, held)))) {
            ::close(fd);
            continue;
        }
        if (::fchmod(fd, 0600) != 0) {
            ::unlinkat(folderFd, name.c_str(), 0);
            ::close(fd);
            break;
        }
        path_ = path;
        name_ = std::move(name);
        folderFd_ = folderFd;
        fd_ = fd;
        failed_ = false;
        return true;
    }
    ::close(folderFd);
    return false;
}

void CReplacementFile::Append(std::string_view bytes) {
    if (fd_ < 0 || failed_) {
        failed_ = true;
        return;
    }
    failed_ = !WriteAllBytes(fd_, bytes);
}

bool CReplacementFile::Commit(struct stat* written, int* keepOpen, const std::function<bool()>& stillDue) {
    if (fd_ < 0) {
        return false;
    }
    // Renamed (or removed) while its flock is still held, so that a file not yet in place
    // is never free for another to take up; its bytes are on disk before the rename, so
    // what closing tells after it no longer matters.
    const bool renamed = !failed_ && ::fsync(fd_) == 0 && (written == nullptr || ::fstat(fd_, written) == 0) &&
                         (!stillDue || stillDue()) && ::renameat(folderFd_, name_.c_str(), AT_FDCWD, path_.c_str()) == 0;
    if (!renamed) {
        RemoveTemporary();
    }
    if (renamed && keepOpen != nullptr) {
        *keepOpen = fd_;
    } else {
        ::close(fd_);
    }
    fd_ = -1;
    ::close(folderFd_);
    folderFd_ = -1;
    if (!renamed) {
        return false;
    }
    const size_t slash = path_.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : path_.substr(0, slash == 0 ? 1 : slash);
    const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd >= 0) {
        ::fsync(folderFd);
        ::close(folderFd);
    }
    return true;
}

void CReplacementFile::Discard() {
    if (fd_ >= 0) {
        RemoveTemporary();
        ::close(fd_);
        fd_ = -1;
        ::close(folderFd_);
        folderFd_ = -1;
    }
}

void CReplacementFile::RemoveTemporary() {
    // Only while the name in the folder is still this file's.
    struct stat held {};
    if (::fstat(fd_, &held) == 0 && NamesIn(folderFd_, name_, held)) {
        ::unlinkat(folderFd_, name_.c_str(), 0);
    }
}

}  // namespace datareport
