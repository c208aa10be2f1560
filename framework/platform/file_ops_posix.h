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

enum class EWholeFileRead { Read, Missing, TooLarge };

// Reads a whole regular file of at most maxSize bytes into bytes. Missing covers every
// file that cannot be read, is no regular file or is empty; a file that shrinks while it
// is read gives what was there.
EWholeFileRead ReadWholeFile(const std::string& path, uint64_t maxSize, std::string& bytes);

enum class ENewFileWrite { Written, OpenFailed, WriteFailed };

// Creates (or empties) path with the given mode and writes length bytes into it, then
// starts its write-back in the background, so that a later flush finds little to do.
ENewFileWrite WriteNewFile(const std::string& path, const void* data, size_t length, uint32_t mode);
