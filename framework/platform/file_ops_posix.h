#pragma once

// File calls of the system layer that the shared file-system helpers do not offer.
// Paths are POSIX paths in UTF-8; every descriptor is opened close-on-exec. Failures
// answer false (or 0) and leave errno set.

#include <cstdint>
#include <string>

// Sets the file's length to size: a shorter file is cut, a longer one is extended and its
// blocks reserved, so that a full disk shows here rather than at a later write. When
// create is false the file must exist.
bool SetFileLength(const std::string& path, uint64_t size, bool create);

// 0 when the file cannot be examined.
uint64_t GetFileLength(const std::string& path);

// Removes a file (never a directory).
bool RemoveFile(const std::string& path);

// Adds the execute bit for every class (owner, group, others) that may read the file.
bool AddExecutePermission(const std::string& path);

// Bytes that an unprivileged caller may still write on the volume holding path; 0 when
// the query fails.
uint64_t GetAvailableBytes(const std::string& path);

// The path with every symbolic link, "." and ".." resolved; empty when it does not exist.
std::string ResolveRealPath(const std::string& path);

// The process's current directory; empty when it cannot be read.
std::string GetWorkingDirectory();
