/*
 * Reads whole small files, lists folders, resolves links and tests for folders through POSIX
 * calls, and cleans up text. Failure shows only in the return value, as false or an empty result,
 * with no error kept. The functions share no state and need no order of calls.
 */
#include "datareport/files/file_reading.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace datareport {

bool ReadSmallFile(const std::string& path, std::string& out, size_t maxBytes) {
    out.clear();
    // Non-blocking, so that a FIFO in place of the file cannot hold the caller.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    struct stat info {};
    // Checked on the open descriptor, not the path, so the file tested is the one read even if the
    // path is replaced meanwhile.
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    // Files of /sys and /proc report a size of 4096 or 0 whatever they hold, so the
    // limit is applied to what is read.
    char buffer[4096];
    while (ok) {
        const ssize_t got = ::read(fd, buffer, sizeof(buffer));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            ok = false;
            break;
        }
        if (got == 0) {
            break;
        }
        // Tested before appending, so out never exceeds maxBytes. With a limit of 5000, reads of
        // 4096 and 904 pass; one more byte fails.
        if (out.size() + static_cast<size_t>(got) > maxBytes) {
            ok = false;
            break;
        }
        out.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    if (!ok) {
        out.clear();
    }
    return ok;
}

std::vector<std::string> ListFolder(const std::string& path) {
    std::vector<std::string> names;
    DIR* folder = ::opendir(path.c_str());
    if (folder == nullptr) {
        return names;
    }
    while (const dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    ::closedir(folder);
    std::sort(names.begin(), names.end());
    return names;
}

std::string ResolvePath(const std::string& path) {
    // Given a null buffer, realpath allocates the result, which must be freed here.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        return std::string();
    }
    std::string result = resolved;
    std::free(resolved);
    return result;
}

bool IsFolder(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string Trimmed(const std::string& text) {
    const char* space = " \t\r\n\v\f";
    // Without a NUL, find gives npos and substr keeps the whole text.
    std::string result = text.substr(0, text.find('\0'));
    const size_t first = result.find_first_not_of(space);
    if (first == std::string::npos) {
        return std::string();
    }
    const size_t last = result.find_last_not_of(space);
    // For "  ab " first is 2 and last is 3, so 2 characters are kept.
    return result.substr(first, last - first + 1);
}

}  // namespace datareport
