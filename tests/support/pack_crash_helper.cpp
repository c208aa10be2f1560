// A writer of the pack file that does not live to put its temporary file in place: it
// keeps records named "c-<number>" (one event each) in a pack file within 300 ms, all in
// one write; when that write goes to a temporary file beside the pack file (a side file,
// while another process holds the pack file, or the pack file's rewrite over its bound),
// the process is killed, or stopped, just before the file goes in place. With "new" the
// records are written as a whole new file at PACK instead (what PackNotSent does for a
// path other than the session's own), through a temporary file beside it.
//
//   pack_crash_helper PACK MODE RECORDS MAX_BYTES [new]
//
// MODE, at the first flush to disk of a temporary file beside PACK:
//   kill  the process is killed: the file is complete and never put in place;
//   cut   the file loses the second half of its bytes and the process is killed, as one
//         killed in the middle of writing it;
//   stop  the process stops (SIGSTOP) and, once continued, goes on as usual.
//   full  the flush fails as on a full disk (every time): no file beside PACK can be
//         written, PACK itself can. Then the store first writes RECORDS records "o-<n>"
//         of its own posts, and then as many older ones, "c-<n>", in order, which go
//         among them (a rewrite, which cannot be written). Prints the events counted
//         as dropped.
// Exit status 0 when every record was written (only a stopped writer gets there).

#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "datareport/packfile/c_packfile.h"

namespace {

// Set before any thread starts.
std::string gPack;
std::string gMode;

// Whether fd is open on a file beside the pack file whose name begins with the pack
// file's: a temporary of the pack file's own.
bool IsTemporaryOfThePack(int fd) {
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(link.c_str(), target, sizeof(target) - 1);
    if (length <= 0) {
        return false;
    }
    const std::string path(target, static_cast<size_t>(length));
    return path.size() > gPack.size() + 1 && path.compare(0, gPack.size(), gPack) == 0 && path[gPack.size()] == '.';
}

}  // namespace

// Called by the pack file's writers before a temporary file is renamed into place.
extern "C" int fsync(int fd) {
    static const auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
    static bool struck = false;
    if (gMode == "full" && IsTemporaryOfThePack(fd)) {
        errno = ENOSPC;
        return -1;
    }
    if (!struck && !gPack.empty() && IsTemporaryOfThePack(fd)) {
        struck = true;
        if (gMode == "cut") {
            struct stat status {};
            if (::fstat(fd, &status) == 0) {
                static_cast<void>(::ftruncate(fd, status.st_size / 2));
            }
            ::raise(SIGKILL);
        } else if (gMode == "kill") {
            ::raise(SIGKILL);
        } else if (gMode == "stop") {
            ::raise(SIGSTOP);
        }
    }
    return real != nullptr ? real(fd) : -1;
}

int main(int argc, char** argv) {
    if (argc != 5 && !(argc == 6 && std::string(argv[5]) == "new")) {
        return 2;
    }
    gPack = argv[1];
    gMode = argv[2];
    const size_t records = std::strtoul(argv[3], nullptr, 10);
    const uint64_t maxBytes = std::strtoull(argv[4], nullptr, 10);
    std::vector<datareport::SPackRecord> kept;
    for (size_t i = 0; i < records; ++i) {
        kept.push_back(datareport::SPackRecord{u"https://report.invalid/d.gif",
                                               {{{"id", "c-" + std::to_string(i)}, {"pad", std::string(200, 'p')}}},
                                               true});
    }
    if (argc == 6) {
        return datareport::CPackFile::WriteNew(gPack, kept) ? 0 : 4;
    }
    datareport::CPackFile pack(gPack, maxBytes);
    if (gMode == "full") {
        const auto record = [](const std::string& name, size_t i) {
            return datareport::SPackRecord{u"https://report.invalid/d.gif",
                                           {{{"id", name + std::to_string(i)}, {"pad", std::string(200, 'p')}}},
                                           true,
                                           static_cast<int64_t>(name == "o-" ? 1000000 + i : i)};
        };
        for (size_t i = 0; i < records; ++i) {
            pack.Append(record("o-", i));
        }
        bool written = pack.Flush();
        std::vector<datareport::SPackRecord> older;
        for (size_t i = 0; i < records; ++i) {
            older.push_back(record("c-", i));
        }
        written = pack.AppendInOrder(older) && pack.Close(datareport::CPackFile::kNoDeadline) && written;
        std::printf("%llu\n", static_cast<unsigned long long>(pack.TakeDroppedEvents()));
        return written ? 0 : 4;
    }
    const bool written = pack.Keep(kept, datareport::CPackFile::Clock::now() + std::chrono::milliseconds(300));
    return written ? 0 : 4;
}
