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

// Where the file that a path names is, or would be made: its folder's real path, and where
// the name is a symbolic link, the file that the link leads to, link after link (each
// relative target taken from its link's folder). A dangling link gives the path that its
// last link names. The path as given when a folder on the way cannot be resolved (none
// yet), a link cannot be read or the links do not end (a loop).
std::string ResolvedFilePath(const std::string& path);

// Whether two paths name one file, whatever their spelling (".", "//", linked folders, a
// symbolic or a hard link): the same device and inode where the file exists, else the
// same name in the same folder once resolved (ResolvedFilePath). Where either folder is
// missing, only the same string is the same file.
bool NamesSameFile(const std::string& first, const std::string& second);

}  // namespace datareport
