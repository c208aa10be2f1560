#pragma once

// Writing the library's own files: its registry values and its report files. Everything
// it makes is readable by the user alone (folders 0700, files 0600).

#include <string>
#include <string_view>

namespace datareport {

// Writes all bytes to fd, going on after interruptions. False on the first failed write.
bool WriteAllBytes(int fd, std::string_view bytes);

// Writes bytes to a new owner-only file beside path, flushes it to disk and renames it
// over path, so that a crash leaves the old contents or the new ones, never half of
// either.
bool ReplaceFileContents(const std::string& path, std::string_view bytes);

// Makes a folder, its parents first, each new one 0700. True when the path is a folder at
// the end; false for an empty path, a path that is a file, or a folder that could not be
// made. A path ending in '/' is made up to that separator.
bool EnsureDirectory(const std::string& path);

}  // namespace datareport
