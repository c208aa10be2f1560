#pragma once

#include <string>
#include <sys/stat.h>

namespace datareport {

// What came of asking for a file's exclusive flock without waiting for it.
enum class EFlock {
    kTaken,
    kBusy,         // another holder has it (another process, or another open of the file)
    kUnsupported,  // a file system without locks (some network ones)
    kFailed,
};

// Takes the exclusive flock of an open file without waiting: its holder may keep it for
// as long as it likes.
EFlock TryExclusiveFlock(int fd);

// How a symbolic link at a path is taken.
enum class ELinks {
    kFollow,  // as the file it points to (a path the host chose)
    kNever,   // as itself: it never names the file held (names the library makes)
};

// Whether path still names the file whose status is held: a lock taken on an open file
// guards that name only while nobody removed or replaced the file since it was opened.
bool PathNames(const std::string& path, const struct stat& held, ELinks links);

}  // namespace datareport
