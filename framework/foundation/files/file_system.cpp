#include "foundation/files/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "foundation/files/c_filehandle.h"
#include "foundation/text/c_logline.h"

namespace {

// Deeper trees are left standing rather than holding one descriptor per level
// without bound.
constexpr int kMaxRemoveDepth = 256;

constexpr size_t kCopyChunk = 64 * 1024;

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

bool IsHiddenName(const char* name) { return name[0] == '.'; }

std::string JoinName(const std::string& directory, const std::string& name) {
    if (!directory.empty() && directory.back() == '/') {
        return directory + name;
    }
    return directory + '/' + name;
}

// The directory part of a path, for files created beside it.
std::string ParentOf(const std::string& path) {
    const size_t p = path.rfind('/');
    if (p == std::string::npos) {
        return ".";
    }
    if (p == 0) {
        return "/";
    }
    return path.substr(0, p);
}

bool WriteAll(int fd, const void* data, size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (length > 0) {
        const ssize_t n = ::write(fd, bytes, length);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

void SyncDirectoryOfPath(const std::string& path) {
    CFileHandle dir(::open(ParentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.IsValid()) {
        ::fsync(dir.Get());
    }
}

// A new file beside target, for writing it in full before it takes the
// target's place; its name is returned in tempPath.
CFileHandle CreateTempBeside(const std::string& target, std::string& tempPath) {
    std::string pattern = target + ".tmp-XXXXXX";
    CFileHandle fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (fd.IsValid()) {
        tempPath = pattern;
    }
    return fd;
}

// Flushes the finished temporary file, renames it over target and makes the
// rename itself durable. The temporary file is removed on any failure.
bool CommitTemp(CFileHandle& fd, const std::string& tempPath, const std::string& target) {
    bool ok = ::fsync(fd.Get()) == 0;
    ok = fd.Close() && ok;
    if (ok && ::rename(tempPath.c_str(), target.c_str()) == 0) {
        SyncDirectoryOfPath(target);
        return true;
    }
    ::unlink(tempPath.c_str());
    return false;
}

enum class EntryKind { kOther, kFile, kDirectory, kLinkedDirectory, kDanglingLink };

// What a listing sees of an entry: a symbolic link counts as what it points to
// (a dangling one is left out), but is told apart so that recursion never
// enters it.
EntryKind ClassifyEntry(int dirFd, const char* name) {
    struct stat st {};
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return EntryKind::kOther;
    }
    if (S_ISDIR(st.st_mode)) {
        return EntryKind::kDirectory;
    }
    if (S_ISLNK(st.st_mode)) {
        if (::fstatat(dirFd, name, &st, 0) != 0) {
            return EntryKind::kDanglingLink;
        }
        return S_ISDIR(st.st_mode) ? EntryKind::kLinkedDirectory : EntryKind::kFile;
    }
    return EntryKind::kFile;
}

struct DirectoryEntries {
    std::vector<std::string> files;
    std::vector<std::string> directories;  // real directories, never links
    std::vector<std::string> linkedDirectories;
    std::vector<std::string> danglingLinks;  // not listed, but removed with the tree
};

// The non-hidden entries of an open directory, each group in byte order.
// The descriptor stays owned by the caller.
bool ReadEntries(int dirFd, DirectoryEntries& entries) {
    const int listFd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (listFd < 0) {
        return false;
    }
    DirPtr dir(::fdopendir(listFd));
    if (!dir) {
        ::close(listFd);
        return false;
    }
    ::rewinddir(dir.get());
    while (const dirent* entry = ::readdir(dir.get())) {
        if (IsHiddenName(entry->d_name)) {
            continue;
        }
        switch (ClassifyEntry(dirFd, entry->d_name)) {
            case EntryKind::kFile: entries.files.emplace_back(entry->d_name); break;
            case EntryKind::kDirectory: entries.directories.emplace_back(entry->d_name); break;
            case EntryKind::kLinkedDirectory: entries.linkedDirectories.emplace_back(entry->d_name); break;
            case EntryKind::kDanglingLink: entries.danglingLinks.emplace_back(entry->d_name); break;
            case EntryKind::kOther: break;
        }
    }
    std::sort(entries.files.begin(), entries.files.end());
    std::sort(entries.directories.begin(), entries.directories.end());
    std::sort(entries.linkedDirectories.begin(), entries.linkedDirectories.end());
    return true;
}

bool ReadEntries(const std::string& directory, DirectoryEntries& entries) {
    if (directory.empty()) {
        return false;
    }
    CFileHandle fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.IsValid() && ReadEntries(fd.Get(), entries);
}

// Empties the directory open on dirFd of its non-hidden entries: its real
// subdirectories (recursively, then removed), then its files and links.
// Failures are passed over; the caller's final removal tells the outcome.
void RemoveContents(int dirFd, int depth) {
    if (depth > kMaxRemoveDepth) {
        return;
    }
    DirectoryEntries entries;
    if (!ReadEntries(dirFd, entries)) {
        return;
    }
    for (const std::string& name : entries.directories) {
        CFileHandle child(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (child.IsValid()) {
            RemoveContents(child.Get(), depth + 1);
            child.Close();
            ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
        }
    }
    for (const auto* group : {&entries.files, &entries.linkedDirectories, &entries.danglingLinks}) {
        for (const std::string& name : *group) {
            ::unlinkat(dirFd, name.c_str(), 0);
        }
    }
}

}  // namespace

bool MakeDirectoryPath(const std::string& path) {
    bool result = true;
    for (size_t p = path.find('/', 1); p != std::string::npos; p = path.find('/', p + 1)) {
        const std::string directory = path.substr(0, p + 1);
        if (::mkdir(directory.c_str(), 0777) == 0) {
            result = true;
            continue;
        }
        if (errno == EEXIST) {
            // Something already there must be a directory, or the path cannot be made.
            struct stat st {};
            if (::stat(directory.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                continue;
            }
        }
        LOG_LINE << "Failed to create directory " << directory << kEndLine;
        result = false;
    }
    return result;
}

bool CopyFileReplacing(const std::string& from, const std::string& to) {
    if (from.empty() || to.empty()) {
        return false;
    }
    // Non-blocking, so that a named pipe given as the source is refused instead of waited on.
    CFileHandle source(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat sourceStat {};
    if (!source.IsValid() || ::fstat(source.Get(), &sourceStat) != 0 || !S_ISREG(sourceStat.st_mode)) {
        return false;
    }
    struct stat targetStat {};
    if (::stat(to.c_str(), &targetStat) == 0) {
        if (S_ISDIR(targetStat.st_mode) ||
            (targetStat.st_dev == sourceStat.st_dev && targetStat.st_ino == sourceStat.st_ino)) {
            return false;
        }
    }

    std::string tempPath;
    CFileHandle temp = CreateTempBeside(to, tempPath);
    if (!temp.IsValid()) {
        return false;
    }
    auto chunk = std::make_unique_for_overwrite<uint8_t[]>(kCopyChunk);
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(source.Get(), chunk.get(), kCopyChunk);
        if (n == 0) {
            break;
        }
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            ok = false;
            break;
        }
        if (!WriteAll(temp.Get(), chunk.get(), static_cast<size_t>(n))) {
            ok = false;
            break;
        }
    }
    if (ok) {
        const timespec times[2] = {sourceStat.st_atim, sourceStat.st_mtim};
        ok = ::fchmod(temp.Get(), sourceStat.st_mode & 0777) == 0 && ::futimens(temp.Get(), times) == 0;
    }
    if (!ok) {
        temp.Close();
        ::unlink(tempPath.c_str());
        return false;
    }
    return CommitTemp(temp, tempPath, to);
}

bool SyncFileCopy(const std::string& from, const std::string& to) {
    if (from.empty() || to.empty()) {
        return false;
    }
    struct stat sourceStat {};
    struct stat targetStat {};
    if (::stat(from.c_str(), &sourceStat) == 0 && ::stat(to.c_str(), &targetStat) == 0 &&
        S_ISREG(sourceStat.st_mode) && S_ISREG(targetStat.st_mode) && sourceStat.st_size == targetStat.st_size &&
        sourceStat.st_mtim.tv_sec == targetStat.st_mtim.tv_sec &&
        sourceStat.st_mtim.tv_nsec == targetStat.st_mtim.tv_nsec) {
        return true;
    }
    // The copy carries the source's times over, so the next sync finds the pair equal.
    return CopyFileReplacing(from, to);
}

bool WriteFileAtomically(const std::string& path, const void* data, size_t length, uint32_t newFileMode) {
    if (path.empty() || (data == nullptr && length > 0)) {
        return false;
    }
    mode_t mode = static_cast<mode_t>(newFileMode & 07777);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            return false;
        }
        mode = st.st_mode & 07777;
    }
    std::string tempPath;
    CFileHandle temp = CreateTempBeside(path, tempPath);
    if (!temp.IsValid()) {
        return false;
    }
    if (!WriteAll(temp.Get(), data, length) || ::fchmod(temp.Get(), mode) != 0) {
        temp.Close();
        ::unlink(tempPath.c_str());
        return false;
    }
    return CommitTemp(temp, tempPath, path);
}

void ListFiles(std::vector<std::string>& out, const std::string& directory, const std::string& pattern,
               bool recursive) {
    DirectoryEntries entries;
    if (!ReadEntries(directory, entries)) {
        return;
    }
    for (const std::string& name : entries.files) {
        if (MatchFilePattern(pattern, name)) {
            out.push_back(JoinName(directory, name));
        }
    }
    if (recursive) {
        for (const std::string& name : entries.directories) {
            ListFiles(out, JoinName(directory, name), pattern, true);
        }
    }
}

void ListDirectories(std::vector<std::string>& out, const std::string& directory, bool recursive) {
    DirectoryEntries entries;
    if (!ReadEntries(directory, entries)) {
        return;
    }
    // A link to a directory is listed like one, but a recursive walk does not
    // enter it: links may lead out of the tree or round in a circle.
    std::vector<std::string> names = entries.directories;
    names.insert(names.end(), entries.linkedDirectories.begin(), entries.linkedDirectories.end());
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string path = JoinName(directory, name);
        out.push_back(path);
        if (recursive && std::binary_search(entries.directories.begin(), entries.directories.end(), name)) {
            ListDirectories(out, path, true);
        }
    }
}

bool RemoveDirectoryTree(const std::string& directory) {
    std::string path = directory;
    // A trailing '/' would make the system resolve a final symbolic link.
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    if (path.empty() || path == "/") {
        return false;
    }
    CFileHandle top(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!top.IsValid()) {
        return false;
    }
    RemoveContents(top.Get(), 0);
    top.Close();
    return ::rmdir(path.c_str()) == 0;
}

bool MatchFilePattern(const std::string& pattern, const std::string& name) {
    if (pattern == "*.*") {
        return true;
    }
    size_t p = 0;
    size_t n = 0;
    size_t starAt = std::string::npos;
    size_t resumeAt = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            starAt = p++;
            resumeAt = n;
        } else if (starAt != std::string::npos) {
            p = starAt + 1;
            n = ++resumeAt;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

uint64_t GetFileSizeOnDisk(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return 0;
    }
    return static_cast<uint64_t>(st.st_size);
}

bool PathExists(const std::string& path) { return !path.empty() && ::access(path.c_str(), F_OK) == 0; }

bool IsDirectoryPath(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void SyncDirectoryOf(const std::string& path) {
    SyncDirectoryOfPath(path);
}

bool SyncFileToDisk(const std::string& path) {
    CFileHandle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return fd.IsValid() && ::fsync(fd.Get()) == 0;
}

bool MoveFileReplacing(const std::string& from, const std::string& to, bool durable) {
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
        return false;
    }
    // Two names of one file (a kept second name): rename would do nothing, yet the
    // caller means the first name to be gone.
    struct stat target {};
    if (::lstat(to.c_str(), &target) == 0 && target.st_dev == st.st_dev && target.st_ino == st.st_ino) {
        if (::unlink(from.c_str()) != 0) {
            return false;
        }
    } else if (::rename(from.c_str(), to.c_str()) != 0) {
        return false;
    }
    if (durable) {
        SyncDirectoryOfPath(to);
        if (ParentOf(from) != ParentOf(to)) {
            SyncDirectoryOfPath(from);
        }
    }
    return true;
}

bool KeepSecondName(const std::string& from, const std::string& to, bool durable) {
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    // A stale file under the second name would make link fail; it is replaced.
    if (::unlink(to.c_str()) != 0 && errno != ENOENT) {
        return false;
    }
    if (::link(from.c_str(), to.c_str()) == 0) {
        if (durable) {
            SyncDirectoryOfPath(to);
        }
        return true;
    }
    return CopyFileReplacing(from, to);
}

void StartWriteBack(const std::string& path) {
    CFileHandle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.IsValid()) {
        ::sync_file_range(fd.Get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    }
}

void SyncFileSystemOf(const std::string& path) {
    CFileHandle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.IsValid()) {
        ::syncfs(fd.Get());
    }
}
