#include "datareport/files/c_replacementfile.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "datareport/files/file_locks.h"
#include "datareport/files/file_writing.h"

namespace datareport {

namespace {

// Temporary files made in turn when each one is taken, before its writer could lock it,
// by a run that cleans up after crashes.
constexpr int kBeginAttempts = 8;

}  // namespace

std::string_view CReplacementFile::TargetOfTemporary(std::string_view name, std::string_view marker) {
    if (name.size() <= marker.size() + kTemporaryRandomChars) {
        return {};
    }
    const size_t target = name.size() - marker.size() - kTemporaryRandomChars;
    // mkostemp's characters.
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
    for (int attempt = 0; attempt < kBeginAttempts; ++attempt) {
        std::string temporary = path + marker + std::string(kTemporaryRandomChars, 'X');
        const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        // Between the file's making and its flock, a run that cleans up after crashes may
        // take the flock first: it then removes the empty file, and another is made. Once
        // the flock is held and the name is still this file's, nobody else touches it. A
        // file system without locks leaves the file to this writer alone.
        const EFlock locked = TryExclusiveFlock(fd);
        struct stat held {};
        if (locked == EFlock::kBusy ||
            (locked == EFlock::kTaken && (::fstat(fd, &held) != 0 || !PathNames(temporary, held, ELinks::kNever)))) {
            ::close(fd);
            continue;
        }
        if (::fchmod(fd, 0600) != 0) {
            ::unlink(temporary.c_str());
            ::close(fd);
            return false;
        }
        path_ = path;
        temporary_ = std::move(temporary);
        fd_ = fd;
        failed_ = false;
        return true;
    }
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
                         (!stillDue || stillDue()) && ::rename(temporary_.c_str(), path_.c_str()) == 0;
    if (!renamed) {
        ::unlink(temporary_.c_str());
    }
    if (renamed && keepOpen != nullptr) {
        *keepOpen = fd_;
    } else {
        ::close(fd_);
    }
    fd_ = -1;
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
        ::unlink(temporary_.c_str());
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace datareport
