#pragma once

#include <chrono>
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

// Where the file that a path names is, or would be made: its folder's real path, and where
// the name is a symbolic link, the file that the link leads to, link after link (each
// relative target taken from its link's folder). A dangling link gives the path that its
// last link names. Empty when found; else why it cannot be told (found is then the path
// as given): a folder on the way does not exist or may not be entered, a link cannot be
// read, ends in a name that is no file's ("x/", ".."), or the links do not end (a loop).
std::string FindFilePath(const std::string& path, std::string& found);

// FindFilePath's path, or the path as given where it cannot be told.
std::string ResolvedFilePath(const std::string& path);

// What came of HoldFileAt.
enum class EHeld {
    kHeld,
    kMissing,  // no file at the path (or it cannot be opened)
    kBusy,     // another holder kept it until the deadline
    kFailed,   // a file system without locks, or an error
};

// Opens the file that path leads to and takes its exclusive flock, trying again (after 1
// ms, then twice as long each time, up to 32 ms) while another holder has it, until the
// deadline; once held, the file is still the one at the path (else the one there now is
// opened). While the flock is held, nobody who replaces the file only under it (as every
// pack file's writer does) can put another file at the path. fd: the open file when
// kHeld (closing it lets the flock go), else -1; held: its status.
EHeld HoldFileAt(const std::string& path, std::chrono::steady_clock::time_point deadline, int& fd,
                 struct stat& held);

}  // namespace datareport
