#include "datareport/packfile/c_packfile.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include "datareport/files/c_replacementfile.h"
#include "datareport/files/file_locks.h"
#include "datareport/packfile/pack_format.h"

// The pack file's paths: which path can hold one, which path is the store's own file, and
// a new pack file written for another path.

namespace datareport {

namespace {

// Why what a path names can hold no pack file: anything but a regular file, a loop of
// symbolic links, or a path through a file that is no folder. Empty as well where nothing
// is there yet (the file is made at the first write: whether it can be is NameProblem's)
// or the path cannot be looked at.
std::string KindProblem(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        if (errno == ELOOP) {
            return "it is a loop of symbolic links (or a chain of too many)";
        }
        return errno == ENOTDIR ? "a part of its folder is not a folder" : std::string();
    }
    if (S_ISREG(status.st_mode)) {
        return std::string();
    }
    return S_ISDIR(status.st_mode)    ? "it is a folder"
           : S_ISFIFO(status.st_mode) ? "it is a fifo"
           : S_ISCHR(status.st_mode)  ? "it is a character device"
           : S_ISBLK(status.st_mode)  ? "it is a block device"
           : S_ISSOCK(status.st_mode) ? "it is a socket"
                                      : "it is not a regular file";
}

}  // namespace

bool NameOfOpenFile(int fd, std::string& name) {
    char target[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(link.c_str(), target, sizeof(target));
    if (length <= 0 || static_cast<size_t>(length) >= sizeof(target) || target[0] != '/') {
        return false;
    }
    name.assign(target, static_cast<size_t>(length));
    // A file or folder without a name any more.
    constexpr std::string_view kDeleted = " (deleted)";
    return !(name.size() > kDeleted.size() && name.compare(name.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0);
}

int OpenFolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
    return ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

std::string CPackFile::Path() {
    std::lock_guard<std::mutex> lock(lock_);
    return path_;
}

void CPackFile::SetPath(const std::string& path) {
    {
        std::lock_guard<std::mutex> lock(lock_);
        path_ = path;
    }
    // Side files are named after the pack file: later ones after its new name.
    ownSide_.clear();
}

bool CPackFile::NamesOpenFile(const std::string& path) const {
    struct stat held {};
    return fd_ >= 0 && ::fstat(fd_, &held) == 0 && PathNames(path, held, ELinks::kFollow);
}

bool CPackFile::OpenFile(bool create) {
    const int flags = O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0);
    int fd = ::open(path_.c_str(), flags, 0600);
    if (fd < 0 && errno == ENOENT && folderFd_ >= 0) {
        // The folder may have been moved while no file was open: the folder the store
        // holds knows where it is now.
        std::string folder;
        const size_t slash = path_.rfind('/');
        if (slash != std::string::npos && NameOfOpenFile(folderFd_, folder) && folder != path_.substr(0, slash)) {
            const std::string moved = (folder == "/" ? folder : folder + "/") + path_.substr(slash + 1);
            WriteWarningLine("the folder of the pack file \"" + EscapedForLine(path_) + "\" was moved during the session to \"" +
                             EscapedForLine(folder) + "\": the session follows it");
            pathTold_ = true;
            SetPath(moved);
            fd = ::open(path_.c_str(), flags, 0600);
        } else {
            errno = ENOENT;
        }
    }
    if (fd < 0) {
        const int error = errno;
        // A file not there to take from is no fault.
        if (!openTold_ && (create || error != ENOENT)) {
            openTold_ = true;
            WriteWarningLine("cannot open the pack file \"" + EscapedForLine(path_) + "\" (" + std::strerror(error) +
                             "): what the session has to write there is dropped and counted");
        }
        return false;
    }
    openTold_ = false;
    fd_ = fd;
    known_ = false;
    return true;
}

bool CPackFile::FollowOpenFile(const struct stat& held) {
    if (held.st_nlink == 0) {
        // Removed or replaced: the file at the path is the store's now. Another instance
        // replaces it by a new one, or removes it once emptied; one that lost its last name
        // with records in it and nothing in its place was removed by the host, or moved to
        // another file system (a copy, then the removal).
        char head[kPackHeaderSize] = {};
        struct stat there {};
        if (::pread(fd_, head, sizeof(head), 0) == static_cast<ssize_t>(sizeof(head)) &&
            std::equal(kPackMagic, kPackMagic + sizeof(kPackMagic), head) && ::lstat(path_.c_str(), &there) != 0) {
            uint32_t count = 0;
            for (int i = 3; i >= 0; --i) {
                count = (count << 8) | static_cast<unsigned char>(head[4 + i]);
            }
            if (count > 0) {
                pathTold_ = true;
                WriteWarningLine("the pack file \"" + EscapedForLine(path_) + "\" lost its last name during the session (it was "
                                 "removed, or moved to another file system) with " + std::to_string(count) +
                                 " records in it, which go with it: the session writes to a new file at its path");
            }
        }
        return false;
    }
    std::string now;
    pathTold_ = true;
    if (!NameOfOpenFile(fd_, now) || !PathNames(now, held, ELinks::kNever)) {
        WriteWarningLine("the pack file \"" + EscapedForLine(path_) +
                         "\" was moved or renamed during the session, and its new name cannot be told: the session "
                         "leaves it there with its records and writes to a new file at its path");
        return false;
    }
    Follow(now);
    return true;
}

void CPackFile::Follow(const std::string& now) {
    pathTold_ = true;
    WriteWarningLine("the pack file \"" + EscapedForLine(path_) + "\" was moved during the session to \"" +
                     EscapedForLine(now) + "\": the session follows it");
    SetPath(now);
    const int folder = OpenFolderOf(now);
    if (folder >= 0) {
        if (folderFd_ >= 0) {
            ::close(folderFd_);
        }
        folderFd_ = folder;
    }
}

void CPackFile::TellPathElsewhere(const struct stat& held) {
    // Once: the pack path given (a link, or a path through one) was pointed elsewhere during
    // the session, while the file it led to stays where it is. (A file moved is told as
    // such.)
    if (pathTold_ || given_ == path_ || PathNames(given_, held, ELinks::kFollow)) {
        return;
    }
    pathTold_ = true;
    std::string found;
    struct stat there {};
    const std::string now = FindFilePath(given_, found).empty() && ::stat(found.c_str(), &there) == 0
                                ? "\"" + EscapedForLine(found) + "\""
                                : "no file";
    WriteWarningLine("the pack path \"" + EscapedForLine(given_) + "\" now leads to " + now +
                     ", no longer to the pack file \"" + EscapedForLine(path_) +
                     "\" that the session holds: the session goes on with that file");
}

void CPackFile::FollowLinkAtPath() {
    struct stat named {};
    if (::lstat(path_.c_str(), &named) == 0 && S_ISLNK(named.st_mode)) {
        std::string found;
        if (FindFilePath(path_, found).empty() && NamesOpenFile(found)) {
            SetPath(found);
        }
    }
}

CPackFile::EPacked CPackFile::PackNotSent(const std::string& path, const std::vector<SPackRecord>& records,
                                          Deadline deadline, std::string& why) {
    if (records.empty()) {
        return EPacked::kOwn;
    }
    SPackRequest request{path, records, SChunk{}, EPacked::kFailed, std::string(), false};
    for (const SPackRecord& record : records) {
        request.chunk.Add(record);
    }
    std::unique_lock<std::mutex> lock(lock_);
    if (closed_) {
        return EPacked::kFailed;
    }
    request.chunk.group = NewGroup();
    // A record without an order is as new as what was appended last.
    for (int64_t& order : request.chunk.orders) {
        order = order == kUnknownPostOrder ? lastOrder_ : order;
        lastOrder_ = std::max(lastOrder_, order);
    }
    // One at a time (calls of several threads).
    idle_.wait(lock, [&] { return request_ == nullptr; });
    request_ = &request;
    ++waiters_;
    const auto mine = deadlines_.insert(deadline);
    urgent_ = true;
    wake_.notify_one();
    idle_.wait(lock, [&] { return request.done; });
    deadlines_.erase(mine);
    --waiters_;
    why = std::move(request.why);
    return request.result;
}

bool CPackFile::RunRequest(std::deque<SChunk>& records, SPackRequest& request) {
    std::string found;
    const bool told = FindFilePath(request.path, found).empty();
    // The store's own name needs no look: the file is made there when there is none.
    const bool byName = told && found == path_;
    const ELock got = Lock(byName || !records.empty());
    const bool held = got == ELock::kLocked || got == ELock::kSecondName;
    if (got == ELock::kHeld) {
        request.result = EPacked::kHeld;
        return records.empty() || WriteSideFile(records);
    }
    // Under the flock, the file the store holds tells (a file moved meanwhile has been
    // followed: its old name is no longer the store's).
    bool own = held ? NamesOpenFile(request.path) : byName;
    if (!held && !own) {
        // No file the store could open: one that is there all the same is never replaced.
        struct stat there {};
        own = ::stat(path_.c_str(), &there) == 0 && PathNames(request.path, there, ELinks::kFollow);
    }
    // What the session holds goes into the file under the flock, or beside it.
    const auto writeRecords = [&] {
        EWrite wrote = got == ELock::kLocked ? WriteLocked(records) : EWrite::kBeside;
        if (wrote == EWrite::kBeside && got != ELock::kFailed) {
            wrote = WriteSideFile(records) ? EWrite::kWritten : EWrite::kFailed;
        }
        return wrote == EWrite::kWritten;
    };
    if (own) {
        if (got == ELock::kFailed) {
            request.result = EPacked::kFailed;
            return records.empty();
        }
        // Older than what was posted meanwhile: they go first. They are written all or
        // none, and never take the round's other records with them.
        const uint32_t group = request.chunk.group;
        records.push_front(std::move(request.chunk));
        const bool written = writeRecords();
        Unlock();
        request.result = std::find(lostGroups_.begin(), lostGroups_.end(), group) == lostGroups_.end()
                             ? EPacked::kOwn
                             : EPacked::kFailed;
        return written;
    }
    const bool written = records.empty() || writeRecords();
    request.why = NameProblem(request.path);
    if (!request.why.empty()) {
        request.result = EPacked::kRefused;
    } else {
        // Put in place while the flock is held, and only where the path still does not
        // lead to the store's file.
        request.result = WriteNew(request.path, request.records,
                                  [&](const std::string& at) { return !NamesOpenFile(at); })
                             ? EPacked::kNew
                             : EPacked::kFailed;
    }
    if (held) {
        Unlock();
    }
    return written;
}

bool CPackFile::WriteNew(const std::string& path, const std::vector<SPackRecord>& records,
                         const std::function<bool(const std::string&)>& stillDue) {
    if (records.size() >= std::numeric_limits<uint32_t>::max()) {
        return false;
    }
    // Where the path is a link, the file it leads to is replaced, and the link stays.
    std::string found;
    if (!FindFilePath(path, found).empty()) {
        return false;
    }
    CReplacementFile file;
    if (!file.Begin(found, CReplacementFile::kNewFileMarker)) {
        return false;
    }
    file.Append(PackFileHeader(static_cast<uint32_t>(records.size())));
    std::string bytes;
    for (const SPackRecord& record : records) {
        bytes.clear();
        AppendPackRecord(record, bytes);
        file.Append(bytes);
    }
    return file.Commit(nullptr, nullptr, stillDue ? [&] { return stillDue(found); } : std::function<bool()>());
}

size_t CPackFile::LongestName(const std::string& folder) {
    errno = 0;
    long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    if (limit <= 0) {
        limit = NAME_MAX;  // no folder yet (nothing can be made then), or no limit told
    }
    const auto names = static_cast<size_t>(limit);
    return names > kLongestNameExtra ? names - kLongestNameExtra : 0;
}

std::string CPackFile::NameProblem(const std::string& given) {
    const size_t givenSlash = given.rfind('/');
    const std::string givenName = givenSlash == std::string::npos ? given : given.substr(givenSlash + 1);
    if (givenName.empty() || givenName == "." || givenName == "..") {
        return "the path names no file";
    }
    const std::string kind = KindProblem(given);
    if (!kind.empty()) {
        return kind;
    }
    // The names are made beside the file that the path leads to.
    std::string path;
    const std::string unfound = FindFilePath(given, path);
    if (!unfound.empty()) {
        return unfound;
    }
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
    const size_t longest = LongestName(folder);
    if (name.size() > longest) {
        return "its name is " + std::to_string(name.size()) + " bytes long; the names made beside it need it to be " +
               std::to_string(longest) + " at most";
    }
    if (path.size() + kLongestNameExtra >= PATH_MAX) {
        return "the path is " + std::to_string(path.size()) + " bytes long; the paths made beside it need it to be " +
               std::to_string(PATH_MAX - 1 - kLongestNameExtra) + " at most";
    }
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0) {
        if (status.st_nlink > 1) {
            return "it has a second name (a hard link), which a rewrite would leave on the old file";
        }
        if (::faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) != 0) {
            return "the process may not read and write it";
        }
    }
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        return "the process may not make files in its folder";
    }
    return std::string();
}

}  // namespace datareport
