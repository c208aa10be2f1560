/*
 * Gives the framework its file operations by turning each CPath into its system text and handing
 * that to the free functions of the file system layer or to a file object. Apart from the current
 * directory, the manager holds no state. Path normalisation reads that directory through
 * CurrentDirectoryText, so changing it affects how relative paths built afterwards resolve. The
 * searches for a free numbered name are built on the existence tests and reserve nothing: the
 * caller still has to create the file or directory.
 */
#include "foundation/files/c_filemanager.h"

#include <unistd.h>

#include <algorithm>
#include <new>

#include "foundation/files/c_filestream.h"
#include "foundation/files/file_system.h"
#include "foundation/streams/c_memoryfile.h"
#include "foundation/text/number_format.h"

namespace {

// The manager lives in static storage of its own and is never destroyed, so
// that paths built during the process's exit still find a current directory.
alignas(CFileManager) unsigned char g_fileManagerStorage[sizeof(CFileManager)];
// Null until the constructor has finished. CurrentDirectoryText tests it instead of calling Get,
// so a path built earlier gets "/" without causing the manager to be built.
CFileManager* g_fileManagerInstance = nullptr;

std::string WithFinalSeparator(std::string text) {
    if (!text.empty() && text.back() != kPathSeparator) {
        text += kPathSeparator;
    }
    return text;
}

// The largest number of `digits` decimal digits, kept within int32 like the
// numbers themselves.
int64_t LargestNumber(int32_t digits) {
    // Three digits give 1000 - 1 = 999, and zero or fewer give 0. Ten digits would give
    // 9999999999, which is cut to 2147483647. The clamp at 10 also keeps the product well inside
    // 64 bits.
    int64_t largest = 1;
    for (int32_t i = 0; i < std::clamp(digits, 0, 10); ++i) {
        largest *= 10;
    }
    return std::min<int64_t>(largest - 1, INT32_MAX);
}

std::string NumberText(int64_t n, int32_t digits) {
    // The cast loses nothing: both searches start from an int32 and return before n passes the
    // largest number, which is at most INT32_MAX.
    return IntToStringFmt(static_cast<int32_t>(n), FMT_ZERO_PAD, std::max(digits, 0));
}

}  // namespace

void CFileManager::CreateInstance() {
    if (g_fileManagerInstance == nullptr) {
        g_fileManagerInstance = new (g_fileManagerStorage) CFileManager();
    }
}

CFileManager& CFileManager::Get() {
    CreateInstance();
    return *g_fileManagerInstance;
}

const std::string& CFileManager::CurrentDirectoryText() {
    static const std::string kRoot(1, kPathSeparator);
    return g_fileManagerInstance != nullptr ? g_fileManagerInstance->currentDirectory_ : kRoot;
}

std::unique_ptr<IFile> CFileManager::Open(const CPath& path, uint32_t flags) const {
    if ((flags & IFile::BUFFER) != 0) {
        auto file = std::make_unique<CMemoryFile>();
        file->Open(path, flags);
        return file;
    }
    auto file = std::make_unique<CFileStream>();
    file->Open(path, flags);
    return file;
}

uint64_t CFileManager::GetFileSize(const CPath& path) const {
    return GetFileSizeOnDisk(path.GetSystemPathString());
}

bool CFileManager::FileExists(const CPath& path) const { return PathExists(path.GetSystemPathString()); }

bool CFileManager::DirectoryExists(const CPath& path) const { return IsDirectoryPath(path.GetSystemPathString()); }

bool CFileManager::CreateDirectory(const CPath& path) const {
    const std::string system = path.GetSystemPathString();
    if (system.empty()) {
        return false;
    }
    // The added separator makes "/a/b" and "/a/b/" the same text here, so the last name is treated
    // as a directory to create in both cases.
    return MakeDirectoryPath(WithFinalSeparator(system));
}

bool CFileManager::DeleteFile(const CPath& path) const {
    const std::string system = path.GetSystemPathString();
    return !system.empty() && ::unlink(system.c_str()) == 0;
}

bool CFileManager::DeleteDirectory(const CPath& path) const {
    return RemoveDirectoryTree(path.GetSystemPathString());
}

bool CFileManager::CopyFile(const CPath& from, const CPath& to) const {
    return CopyFileReplacing(from.GetSystemPathString(), to.GetSystemPathString());
}

bool CFileManager::SyncFile(const CPath& source, const CPath& target) const {
    return SyncFileCopy(source.GetSystemPathString(), target.GetSystemPathString());
}

bool CFileManager::WriteFileAtomically(const CPath& path, const void* data, size_t length) const {
    // The leading :: selects the free function; without it the name would mean this member.
    return ::WriteFileAtomically(path.GetSystemPathString(), data, length);
}

namespace {

void AppendSortedPaths(std::vector<CPath>& out, std::vector<std::string>& names) {
    // std::unique drops only neighbouring duplicates, so the sort has to come first. Only the new
    // names are compared: a path that out already held can appear again.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    out.reserve(out.size() + names.size());
    for (const std::string& name : names) {
        out.emplace_back(name, CPath::kSystem);
    }
}

}  // namespace

void CFileManager::FindFiles(std::vector<CPath>& out, const CPath& dir, const std::string& pattern) const {
    const std::string system = dir.GetSystemPathString();
    if (system.empty()) {
        return;
    }
    std::vector<std::string> names;
    ListFiles(names, system, pattern, false);
    AppendSortedPaths(out, names);
}

void CFileManager::FindDirectories(std::vector<CPath>& out, const CPath& dir) const {
    const std::string system = dir.GetSystemPathString();
    if (system.empty()) {
        return;
    }
    std::vector<std::string> names;
    ListDirectories(names, system, false);
    AppendSortedPaths(out, names);
}

CPath CFileManager::GetNextFileIncrement(int32_t digits, const CPath& base, const std::string& ext,
                                         int32_t start) const {
    const int64_t largest = LargestNumber(digits);
    int64_t n = start;
    for (;;) {
        CPath candidate = base + NumberText(n, digits) + '.' + ext;
        // The existence test comes first, so n advances only past a taken name. With two digits,
        // start 98 and both 98 and 99 taken, n becomes 99, then 100, which is past the largest,
        // and the candidate for 99 is returned. A start above the largest number returns its own
        // name at once. A directory with the candidate's name also counts as taken.
        if (!FileExists(candidate) || ++n > largest) {
            return candidate;
        }
    }
}

CPath CFileManager::GetNextDirectoryIncrement(int32_t digits, const CPath& base, int32_t start) const {
    const int64_t largest = LargestNumber(digits);
    int64_t n = start;
    for (;;) {
        // The same search and stop as for files, with the number as a folder name of its own below
        // base.
        CPath candidate = base + "/" + NumberText(n, digits) + "/";
        if (!DirectoryExists(candidate) || ++n > largest) {
            return candidate;
        }
    }
}

void CFileManager::SetCurrentDirectory(const std::string& text) {
    // The path is resolved while the old directory is still in place, so with "/a/" current, "sub"
    // leads to "/a/sub/" and repeated relative calls go deeper.
    const CPath path(text, CPath::kFramework);
    if (!path.IsEmpty()) {
        currentDirectory_ = WithFinalSeparator(path.GetText());
    }
}

void CFileManager::SetCurrentDirectoryToFile(const CPath& file) {
    const std::string text = file.GetFrameworkPathString();
    std::string folder;
    // "/docs/level.xml" gives "/docs/". A text with a prefix sign but no separator, such as
    // "~level.xml", gives just "~", so the folder stays under that prefix.
    const size_t p = text.rfind(kPathSeparator);
    if (p != std::string::npos) {
        folder = text.substr(0, p + 1);
    } else if (!text.empty() && (text[0] == '~' || text[0] == '#' || text[0] == ':')) {
        folder = text.substr(0, 1);
    }
    SetCurrentDirectory(folder);
}
