#pragma once

// Faults of the disk under the files of one folder, for the tests of the analytics
// library's pack file in one test program (tests/support/file_faults.cpp, linked into it,
// stands in for write, pwrite, fsync and renameat): a disk that holds only so many bytes in
// all, a call made when a temporary file beside the pack file is first flushed, just before
// it would be put in place, and one made at the very moment it is renamed into place,
// after the writer's last look. Nothing changes while no folder is watched.

#include <cstdint>
#include <functional>
#include <string>

namespace test_support {

// Watches the files right in folder (ending in "/"): together they take at most diskBytes
// (a write that would go past it writes what fits, then fails as on a full disk), and
// beforeRename is called with the path of the pack file's temporary file at the first
// flush of one (a name holding ".~qx"), each time. Ends when it goes out of scope.
class CScopedDiskFaults {
public:
    CScopedDiskFaults(const std::string& folder, int64_t diskBytes,
                      std::function<void(const std::string&)> beforeRename = nullptr);
    ~CScopedDiskFaults();
    CScopedDiskFaults(const CScopedDiskFaults&) = delete;
    CScopedDiskFaults& operator=(const CScopedDiskFaults&) = delete;

    // Changes the bytes the folder's disk holds (-1: no bound).
    void SetDiskBytes(int64_t diskBytes);
    // atRename is called with the path of a temporary file beside the pack file (a name
    // holding ".~qx") right before each rename of it (through renameat).
    void SetAtRename(std::function<void(const std::string&)> atRename);
    // Whether a write came short for the bound since the start.
    bool RanOut() const;
};

}  // namespace test_support
