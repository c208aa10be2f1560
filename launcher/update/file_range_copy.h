#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// Copies length bytes at inOffset in the file in to outOffset in out, moving both
// offsets: in the kernel where the file system can (no pass through this process's
// memory; kernel is cleared where it cannot), else through buffer. False when a read or
// write fails or comes up short, or stop was set before the end. done, when given, counts
// the bytes copied as they go.
bool CopyBetween(int in, off_t& inOffset, int out, off_t& outOffset, uint64_t length, const std::atomic<bool>* stop,
                 std::atomic<uint64_t>* done, bool& kernel, std::vector<uint8_t>& buffer);

// The same between two files named by their system paths.
bool CopyFileRange(const std::string& source, uint64_t from, const std::string& target, uint64_t at, uint64_t length,
                   const std::atomic<bool>* stop, std::atomic<uint64_t>* done = nullptr);

// The CRC-32 of length bytes at offset in the file at path, read through a descriptor of
// its own: what any later reader of the file gets. False when a read fails or comes up
// short, or stop was set before the end.
bool ComputeFileRangeCRC32(const std::string& path, uint64_t offset, uint64_t length, const std::atomic<bool>* stop,
                           uint32_t& crc);
