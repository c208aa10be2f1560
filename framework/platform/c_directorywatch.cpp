/*
 * Keeps an inotify watch on a directory and the directories below it, and turns the kernel's
 * records into paths relative to that root. Opening watches the root first and then walks down
 * recursively, filling a map from watch descriptor to relative directory. Draining looks up each
 * record's descriptor in that map to rebuild the path, and edits the map as directories appear,
 * vanish or move. The tree must be open before draining yields anything; on a closed one it
 * returns Ok at once.
 */
#include "platform/c_directorywatch.h"

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Creation, writes, size changes and name changes of files and directories.
constexpr uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

// Deeper trees are not watched below this level; it bounds the recursion.
constexpr uint32_t kMaxDepth = 64;

// A record takes at most 16 + 256 = 272 bytes (header plus a 255-byte name and its NUL), so one
// read can hold at least 60.
constexpr size_t kNotificationBufferSize = 16384;

// Closes a directory stream on every path out of a scope.
struct SDirCloser {
    void operator()(DIR* dir) const {
        if (dir != nullptr) {
            ::closedir(dir);
        }
    }
};

}  // namespace

bool CDirectoryWatch::Open(const std::string& directory) {
    Close();
    // Held locally until the root is watched, so a failed start leaves the object closed.
    CFileHandle fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd.IsValid()) {
        return false;
    }
    std::string root = directory;
    if (root.empty() || root.back() != '/') {
        root += '/';
    }
    const int wd = ::inotify_add_watch(fd.Get(), root.c_str(), kWatchMask);
    if (wd < 0) {
        return false;
    }
    fd_ = std::move(fd);
    root_ = root;
    watches_[wd] = std::string();
    AddTree(std::string(), 0);
    return true;
}

// Closing the inotify descriptor makes the kernel drop its watches, so none is removed singly.
void CDirectoryWatch::Close() {
    fd_.Reset();
    watches_.clear();
    root_.clear();
}

// The caller has already watched relativeDirectory; this adds only what lies below it. Watching
// before listing means a subdirectory created in between is listed, reported or both.
void CDirectoryWatch::AddTree(const std::string& relativeDirectory, uint32_t depth) {
    if (depth >= kMaxDepth) {
        return;
    }
    std::unique_ptr<DIR, SDirCloser> dir(::opendir((root_ + relativeDirectory).c_str()));
    if (!dir) {
        return;
    }
    std::vector<std::string> subdirectories;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        bool isDirectory = entry->d_type == DT_DIR;
        // Some file systems don't fill in d_type. lstat keeps a symbolic link to a directory from
        // counting as one.
        if (entry->d_type == DT_UNKNOWN) {
            struct stat info {};
            const std::string full = root_ + relativeDirectory + name;
            isDirectory = ::lstat(full.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
        }
        if (isDirectory) {
            subdirectories.push_back(relativeDirectory + name + "/");
        }
    }
    // Closed before recursing, so a deep tree doesn't hold one open stream per level.
    dir.reset();
    for (const std::string& sub : subdirectories) {
        const int wd = ::inotify_add_watch(fd_.Get(), (root_ + sub).c_str(), kWatchMask);
        if (wd < 0) {
            continue;
        }
        watches_[wd] = sub;
        AddTree(sub, depth + 1);
    }
}

CDirectoryWatch::EDrainResult CDirectoryWatch::Drain(const ChangeHandler& handler) {
    if (!fd_.IsValid()) {
        return EDrainResult::Ok;
    }
    alignas(inotify_event) char buffer[kNotificationBufferSize];
    EDrainResult result = EDrainResult::Ok;
    for (;;) {
        const ssize_t got = ::read(fd_.Get(), buffer, sizeof(buffer));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return result;
            }
            return EDrainResult::Failed;
        }
        if (got == 0) {
            return result;
        }
        size_t offset = 0;
        while (offset + sizeof(inotify_event) <= static_cast<size_t>(got)) {
            inotify_event event;
            std::memcpy(&event, buffer + offset, sizeof(event));
            const size_t recordSize = sizeof(inotify_event) + event.len;
            if (offset + recordSize > static_cast<size_t>(got)) {
                break;  // the kernel never splits a record; stop rather than read past it
            }
            const char* rawName = buffer + offset + sizeof(inotify_event);
            offset += recordSize;

            // An overflow record carries descriptor -1, so it is handled before the lookup;
            // reading goes on and the result stays Overflow.
            if ((event.mask & IN_Q_OVERFLOW) != 0) {
                result = EDrainResult::Overflow;
                continue;
            }
            const auto watched = watches_.find(event.wd);
            if ((event.mask & IN_IGNORED) != 0) {
                if (watched != watches_.end()) {
                    watches_.erase(watched);
                }
                continue;
            }
            if (watched == watches_.end() || event.len == 0) {
                continue;
            }
            // The kernel pads names with NULs: "a.txt" with len 16 under "sub/" gives "sub/a.txt".
            const std::string relative = watched->second + std::string(rawName, ::strnlen(rawName, event.len));
            const bool isDirectory = (event.mask & IN_ISDIR) != 0;
            if (isDirectory && (event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
                const std::string sub = relative + "/";
                const int wd = ::inotify_add_watch(fd_.Get(), (root_ + sub).c_str(), kWatchMask);
                if (wd >= 0) {
                    // Inotify returns the same descriptor for a directory already watched, so this
                    // replaces its old path.
                    watches_[wd] = sub;
                    AddTree(sub, 1);
                }
            }
            if (isDirectory && (event.mask & IN_MOVED_FROM) != 0) {
                // A directory moved away keeps its watches, which would report paths that
                // no longer exist under this tree: drop them.
                const std::string prefix = relative + "/";
                // The prefix's final '/' keeps "sub/" from matching "sub2/". After a rename inside
                // the tree, the IN_MOVED_TO that follows adds the watches again under the new
                // name.
                for (auto it = watches_.begin(); it != watches_.end();) {
                    if (it->second.compare(0, prefix.size(), prefix) == 0) {
                        ::inotify_rm_watch(fd_.Get(), it->first);
                        it = watches_.erase(it);
                    } else {
                        ++it;
                    }
                }
            }
            if (handler) {
                handler(relative);
            }
        }
    }
}
