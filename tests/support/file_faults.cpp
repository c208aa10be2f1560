/*
 * Defines write, pwrite, fsync and renameat in the program itself, so that calls bind here first
 * and go on to the system's versions, found with dlsym. One shared SFaults holds the settings: a
 * CScopedDiskFaults fills it in, its setters change it and its destructor clears it. The write
 * calls measure the folder and may shorten or refuse a write; fsync and renameat call the test's
 * functions before the real call.
 */
#include "support/file_faults.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

namespace test_support {

namespace {

struct SFaults {
    std::atomic<bool> watching{false};
    std::mutex lock;  // the settings, and the watched writes one at a time
    std::string folder;
    int64_t diskBytes = -1;
    bool ranOut = false;
    std::function<void(const std::string&)> beforeRename;
    std::function<void(const std::string&)> atRename;
};

// Built at first use, so a write from another file's static initialiser already finds it
// constructed.
SFaults& Faults() {
    static SFaults faults;
    return faults;
}

// The bytes the regular files right in folder take.
uint64_t FolderBytes(const std::string& folder) {
    uint64_t bytes = 0;
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr) {
        return 0;
    }
    while (const dirent* entry = ::readdir(listing)) {
        struct stat status {};
        // Links are not followed, so a file outside the folder is not counted through one.
        if (::fstatat(::dirfd(listing), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode)) {
            bytes += static_cast<uint64_t>(status.st_size);
        }
    }
    ::closedir(listing);
    return bytes;
}

// The path of an open file when it lies right in the watched folder; empty else.
std::string WatchedPath(int fd, const std::string& folder) {
    char target[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(link.c_str(), target, sizeof(target) - 1);
    if (length <= 0) {
        return std::string();
    }
    const std::string path(target, static_cast<size_t>(length));
    // The search for a slash starts behind the folder's own: with folder "/t/a/", "/t/a/x" passes
    // and "/t/a/b/x" does not.
    if (path.size() <= folder.size() || path.compare(0, folder.size(), folder) != 0 ||
        path.find('/', folder.size()) != std::string::npos) {
        return std::string();
    }
    return path;
}

// How many of size bytes written at offset the disk takes; the caller holds the lock.
size_t Takes(int fd, size_t size, off_t offset) {
    SFaults& faults = Faults();
    if (faults.diskBytes < 0) {
        return size;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return size;
    }
    const uint64_t used = FolderBytes(faults.folder);
    // Compared before subtracting, as the unsigned difference would wrap once the folder holds
    // more than the bound.
    const uint64_t room = static_cast<uint64_t>(faults.diskBytes) > used ? faults.diskBytes - used : 0;
    const uint64_t end = static_cast<uint64_t>(offset) + size;
    const uint64_t now = static_cast<uint64_t>(status.st_size);
    // Overwriting bytes the file already has needs no room; growth beyond its present end does.
    // With a bound of 100, 90 bytes used and this file 40 long, room is 10 and the file may reach
    // 50: 30 bytes at offset 35 would end at 65, so 15 are taken.
    if (end <= now + room) {
        return size;
    }
    faults.ranOut = true;
    const uint64_t last = now + room;
    return last > static_cast<uint64_t>(offset) ? static_cast<size_t>(last - static_cast<uint64_t>(offset)) : 0;
}

// The lock is held across the real write too: otherwise two threads could measure the same free
// room and both fill it.
template <class Write>
ssize_t Watched(int fd, size_t size, off_t offset, Write write) {
    SFaults& faults = Faults();
    if (!faults.watching.load(std::memory_order_acquire)) {
        return write(size);
    }
    std::lock_guard<std::mutex> lock(faults.lock);
    if (faults.folder.empty() || WatchedPath(fd, faults.folder).empty()) {
        return write(size);
    }
    if (offset < 0) {
        offset = ::lseek(fd, 0, SEEK_CUR);
    }
    const size_t taken = Takes(fd, size, offset);
    // A partly fitting write returns a short count, and the error comes when nothing fits. A write
    // of zero bytes still goes to the real call.
    if (taken == 0 && size > 0) {
        errno = ENOSPC;
        return -1;
    }
    return write(taken);
}

}  // namespace

// The settings are one set for the whole program: a second object alive at the same time would
// replace the first's, and the end of either stops the watching for both.
CScopedDiskFaults::CScopedDiskFaults(const std::string& folder, int64_t diskBytes,
                                     std::function<void(const std::string&)> beforeRename) {
    SFaults& faults = Faults();
    // As the system names open files: the folder's real path.
    char* const real = ::realpath(folder.c_str(), nullptr);
    std::lock_guard<std::mutex> lock(faults.lock);
    // realpath drops the trailing slash that WatchedPath relies on, so it is put back.
    faults.folder = real != nullptr ? std::string(real) + "/" : folder;
    std::free(real);
    faults.diskBytes = diskBytes;
    faults.ranOut = false;
    faults.beforeRename = std::move(beforeRename);
    faults.watching.store(true, std::memory_order_release);
}

// A call that saw watching set and then waited for the lock finds an empty folder or empty
// functions here, and goes on to the real call.
CScopedDiskFaults::~CScopedDiskFaults() {
    SFaults& faults = Faults();
    std::lock_guard<std::mutex> lock(faults.lock);
    faults.watching.store(false, std::memory_order_release);
    faults.folder.clear();
    faults.diskBytes = -1;
    faults.beforeRename = nullptr;
    faults.atRename = nullptr;
}

void CScopedDiskFaults::SetDiskBytes(int64_t diskBytes) {
    SFaults& faults = Faults();
    std::lock_guard<std::mutex> lock(faults.lock);
    faults.diskBytes = diskBytes;
}

void CScopedDiskFaults::SetAtRename(std::function<void(const std::string&)> atRename) {
    SFaults& faults = Faults();
    std::lock_guard<std::mutex> lock(faults.lock);
    faults.atRename = std::move(atRename);
}

// Stays true after the bound is raised; constructing a new object resets it.
bool CScopedDiskFaults::RanOut() const {
    SFaults& faults = Faults();
    std::lock_guard<std::mutex> lock(faults.lock);
    return faults.ranOut;
}

}  // namespace test_support

// Every write of this program passes here, the library's (linked in) as well.
extern "C" ssize_t write(int fd, const void* data, size_t size) {
    using Write = ssize_t (*)(int, const void*, size_t);
    static const Write real = reinterpret_cast<Write>(::dlsym(RTLD_NEXT, "write"));
    return test_support::Watched(fd, size, -1, [&](size_t taken) { return real(fd, data, taken); });
}

// Under both names of the call: the library's code and the tests' (built with 64-bit file
// offsets, whose headers may name pwrite64) alike.
extern "C" ssize_t InterposedPwrite(int fd, const void* data, size_t size, off_t offset) __asm__("pwrite");
extern "C" ssize_t InterposedPwrite64(int fd, const void* data, size_t size, off_t offset) __asm__("pwrite64");

namespace {

using PwriteCall = ssize_t (*)(int, const void*, size_t, off_t);

// Watched takes a negative offset as "the current position", so it is given 0 instead; the real
// call still gets the caller's offset and judges it.
ssize_t WatchedPwrite(PwriteCall real, int fd, const void* data, size_t size, off_t offset) {
    return test_support::Watched(fd, size, offset < 0 ? 0 : offset,
                                 [&](size_t taken) { return real(fd, data, taken, offset); });
}

}  // namespace

ssize_t InterposedPwrite(int fd, const void* data, size_t size, off_t offset) {
    static const auto real = reinterpret_cast<PwriteCall>(::dlsym(RTLD_NEXT, "pwrite"));
    return WatchedPwrite(real, fd, data, size, offset);
}

ssize_t InterposedPwrite64(int fd, const void* data, size_t size, off_t offset) {
    static const auto real = reinterpret_cast<PwriteCall>(::dlsym(RTLD_NEXT, "pwrite64"));
    return WatchedPwrite(real, fd, data, size, offset);
}

extern "C" int fsync(int fd) {
    using Sync = int (*)(int);
    static const Sync real = reinterpret_cast<Sync>(::dlsym(RTLD_NEXT, "fsync"));
    test_support::SFaults& faults = test_support::Faults();
    if (faults.watching.load(std::memory_order_acquire)) {
        std::function<void(const std::string&)> call;
        std::string path;
        {
            // The function is copied under the lock and called after its release: it may itself
            // write to the folder or call SetDiskBytes, which would deadlock on this mutex.
            std::lock_guard<std::mutex> lock(faults.lock);
            if (!faults.folder.empty()) {
                path = test_support::WatchedPath(fd, faults.folder);
                call = faults.beforeRename;
            }
        }
        if (call && path.find(".~qx") != std::string::npos) {
            call(path);
        }
    }
    return real(fd);
}

extern "C" int renameat(int fromFolder, const char* from, int toFolder, const char* to) {
    using Rename = int (*)(int, const char*, int, const char*);
    static const Rename real = reinterpret_cast<Rename>(::dlsym(RTLD_NEXT, "renameat"));
    test_support::SFaults& faults = test_support::Faults();
    if (faults.watching.load(std::memory_order_acquire) && from != nullptr) {
        std::function<void(const std::string&)> call;
        std::string path = from;
        {
            std::lock_guard<std::mutex> lock(faults.lock);
            call = faults.atRename;
        }
        if (call && path.find(".~qx") != std::string::npos) {
            // A name relative to an open folder is made whole through its descriptor: "x.~qx1"
            // with a descriptor on "/t/a" gives "/t/a/x.~qx1". With AT_FDCWD it stays relative to
            // the working directory.
            if (path[0] != '/' && fromFolder != AT_FDCWD) {
                char folder[PATH_MAX];
                const std::string link = "/proc/self/fd/" + std::to_string(fromFolder);
                const ssize_t length = ::readlink(link.c_str(), folder, sizeof(folder) - 1);
                path = (length > 0 ? std::string(folder, static_cast<size_t>(length)) : std::string(".")) + "/" + path;
            }
            call(path);
        }
    }
    return real(fromFolder, from, toFolder, to);
}
