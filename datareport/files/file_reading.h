#pragma once

// Bounded reads of small files and folder listings: the library reads its registry
// values and the machine's /sys, /proc and /etc entries through these.

#include <cstddef>
#include <string>
#include <vector>

namespace datareport {

// Reads a regular file of at most maxBytes into out. False when it cannot be opened, is
// not a regular file, or is larger than maxBytes.
bool ReadSmallFile(const std::string& path, std::string& out, size_t maxBytes);

// The names in a folder, sorted by bytes, without "." and ".."; empty when it cannot be
// read.
std::vector<std::string> ListFolder(const std::string& path);

// The path with every link resolved, or empty when it does not exist.
std::string ResolvePath(const std::string& path);

// Whether the path is a folder (links followed).
bool IsFolder(const std::string& path);

// text up to its first NUL, without leading and trailing white space.
std::string Trimmed(const std::string& text);

}  // namespace datareport
