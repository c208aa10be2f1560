#include "datareport/files/c_replacementfile.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "datareport/files/file_writing.h"

namespace datareport {

CReplacementFile::~CReplacementFile() { Discard(); }

bool CReplacementFile::Begin(const std::string& path) {
    Discard();
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    if (::fchmod(fd, 0600) != 0) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return false;
    }
    path_ = path;
    temporary_ = std::move(temporary);
    fd_ = fd;
    failed_ = false;
    return true;
}

void CReplacementFile::Append(std::string_view bytes) {
    if (fd_ < 0 || failed_) {
        failed_ = true;
        return;
    }
    failed_ = !WriteAllBytes(fd_, bytes);
}

bool CReplacementFile::Commit() {
    if (fd_ < 0) {
        return false;
    }
    const bool written = !failed_ && ::fsync(fd_) == 0;
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    if (!written || !closed || ::rename(temporary_.c_str(), path_.c_str()) != 0) {
        ::unlink(temporary_.c_str());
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
        ::close(fd_);
        ::unlink(temporary_.c_str());
        fd_ = -1;
    }
}

}  // namespace datareport
