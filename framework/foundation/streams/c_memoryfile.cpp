/*
 * Loads a file into memory at the open and serves all later reads and writes from content_. Open
 * checks the flags, then the file's type and permissions, and reads bytes through a CFileStream
 * only when an existing file is opened for reading without truncation. Read, Peek and Write
 * consult the open flags before they touch content_.
 */
#include "foundation/streams/c_memoryfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "foundation/files/c_filestream.h"

namespace {

std::string ParentDirectoryOf(const std::string& path) {
    const size_t p = path.rfind(kPathSeparator);
    if (p == std::string::npos) {
        return ".";
    }
    // With '/' as the separator, "a/b" gives "a" and "/a" gives "/", where a plain cut would leave
    // an empty string.
    return p == 0 ? std::string(1, kPathSeparator) : path.substr(0, p);
}

}  // namespace

bool CMemoryFile::Open(const CPath& path, uint32_t flags) {
    if ((flags & (READ | WRITE)) == 0) {
        return false;
    }
    path_ = path;
    systemPath_ = CPath(path, CPath::kSystem);
    // Cleared before any check on the file, so a failed reopen reports closed.
    loaded_ = false;
    content_.Clear();

    const bool read = (flags & READ) != 0;
    const bool write = (flags & WRITE) != 0;
    const bool append = write && (flags & APPEND) != 0;
    const bool truncate = write && (flags & TRUNCATE) != 0;
    const std::string& systemText = systemPath_.GetText();
    if ((append && truncate) || systemText.empty()) {
        return false;
    }

    // Decide as the file stream's open would, without touching the disk.
    struct stat st {};
    const bool exists = ::stat(systemText.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        return false;
    }
    // READ alone and plain READ with WRITE need an existing file; WRITE alone, or with APPEND or
    // TRUNCATE, does not.
    const bool mustExist = !write || (read && !append && !truncate);
    if (!exists) {
        const std::string parent = ParentDirectoryOf(systemText);
        // Creating a file takes write and search permission on its directory.
        if (mustExist || ::access(parent.c_str(), W_OK | X_OK) != 0) {
            return false;
        }
    } else if (write && ::access(systemText.c_str(), W_OK) != 0) {
        return false;
    }

    if (read && exists && !truncate) {
        CFileStream stream;
        if (!stream.Open(systemPath_, READ | (flags & BINARY))) {
            return false;
        }
        // Clamped before the narrowing cast, which would otherwise wrap a longer length.
        const uint64_t length = std::min<uint64_t>(stream.GetLength(), std::numeric_limits<uint32_t>::max());
        const uint32_t wanted = static_cast<uint32_t>(length);
        uint8_t* space = content_.AppendSpace(wanted);
        const uint32_t got = space != nullptr ? stream.Read(space, wanted) : 0;
        content_.Truncate(got);
    }
    loaded_ = true;
    SetOpenFlags(flags);
    ClearError();
    return true;
}

uint32_t CMemoryFile::Read(void* dst, uint32_t len) {
    if ((GetOpenFlags() & READ) == 0 || len == 0) {
        return 0;
    }
    return content_.Read(dst, len);
}

uint32_t CMemoryFile::Peek(void* dst, uint32_t len) {
    if ((GetOpenFlags() & READ) == 0) {
        return 0;
    }
    return content_.Peek(dst, len);
}

uint32_t CMemoryFile::Write(const void* src, uint32_t len) {
    if ((GetOpenFlags() & WRITE) == 0) {
        return 0;
    }
    return content_.Write(src, len);
}
