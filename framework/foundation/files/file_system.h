#pragma once

// Operations on the file system itself, on system path texts ('/' separated).
// The file manager builds on these; they keep no state and log only where
// noted. Entries whose names begin with '.' are the system's hidden entries:
// listings leave them out and the tree removal leaves them in place.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Creates every missing directory along path, each one named by the text up
// to a '/' (the part after the last '/' is not created, so a path must end in
// '/' for its last directory to be made; a leading '/' alone is never made).
// A failure is logged as "Failed to create directory " and the directory text.
// The answer is the outcome of the last directory tried; true when there is
// nothing to create.
bool MakeDirectoryPath(const std::string& path);

// Copies a regular file over another, replacing it as a whole: the copy is
// written beside the target and renamed over it once complete, with the
// source's permission bits and times. A source that is the target itself is
// refused rather than emptied.
bool CopyFileReplacing(const std::string& from, const std::string& to);

// Copies only when the target differs in size or last-write time from the
// source; true when the two agree afterwards.
bool SyncFileCopy(const std::string& from, const std::string& to);

// Replaces the file's content so that a crash leaves either the old or the new
// content: the bytes go to a temporary file beside it, which is flushed to the
// disk and renamed over the target. A new file gets newFileMode; an existing
// one keeps its permission bits.
bool WriteFileAtomically(const std::string& path, const void* data, size_t length, uint32_t newFileMode = 0644);

// Flushes a file's content to the disk; false when it cannot be opened or flushed.
bool SyncFileToDisk(const std::string& path);
// Asks the system to start writing the file's changed content to the disk, without
// waiting for it: a later flush of many files then finds most of the work done.
void StartWriteBack(const std::string& path);
// Flushes everything written to the file system that holds path (one call for many files).
void SyncFileSystemOf(const std::string& path);
// Flushes the directory that holds path, so that a rename or unlink in it survives a crash.
void SyncDirectoryOf(const std::string& path);
// Moves from over to in one step (an existing to is replaced atomically, so that it
// never goes missing in between); with durable the move is flushed to the disk at once
// (callers that move many files flush the file system once instead). A missing source
// or a directory is refused.
bool MoveFileReplacing(const std::string& from, const std::string& to, bool durable = true);
// Gives the file at from a second name to (replacing any file there), so that it stays
// reachable under to once from is replaced; where the file system has no hard links a
// copy is made instead. Flushed like MoveFileReplacing.
bool KeepSecondName(const std::string& from, const std::string& to, bool durable = true);
// Appends directory + "/" + name for every non-hidden entry that is not a
// directory (a symbolic link counts as what it points to) and matches the
// pattern. When recursive, the matches of each non-hidden subdirectory follow
// (symbolic links to directories are not entered). Names are in byte order
// within each directory.
void ListFiles(std::vector<std::string>& out, const std::string& directory, const std::string& pattern,
               bool recursive);

// The same for the subdirectories; when recursive, each directory is followed
// by its own subdirectories (depth first).
void ListDirectories(std::vector<std::string>& out, const std::string& directory, bool recursive);

// Removes the directory with every non-hidden entry below it, and answers
// whether the directory itself is gone (a hidden entry keeps it standing). It never follows a symbolic
// link: a link inside the tree is removed as a link, and a directory given as
// a link is refused. The file system's root is refused too.
bool RemoveDirectoryTree(const std::string& directory);

// Wildcards of the file listings: '*' any run of bytes, '?' any one byte;
// "*.*" takes every name. Case-sensitive.
bool MatchFilePattern(const std::string& pattern, const std::string& name);

// Size of a regular file; 0 for anything else or when it cannot be examined.
uint64_t GetFileSizeOnDisk(const std::string& path);

// Whether the path names anything (a directory too).
bool PathExists(const std::string& path);

// Whether the path names a directory.
bool IsDirectoryPath(const std::string& path);
