#pragma once

#include <cstdint>
#include <future>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "foundation/hashes/c_hash160.h"

// The SHA-1 of the updater's own files (its program and the shared objects beside it),
// read on a thread of its own while the manifest is on its way: the check of the
// updater's files, the first thing an update does with the manifest, then finds them read
// instead of reading tens of megabytes before the first download can start.
class COwnFileDigests {
public:
    COwnFileDigests() = default;
    // Waits for a reading that is still going on.
    ~COwnFileDigests();
    COwnFileDigests(const COwnFileDigests&) = delete;
    COwnFileDigests& operator=(const COwnFileDigests&) = delete;

    // Starts reading the files at these system paths (once; later calls do nothing).
    void Start(std::vector<std::string> paths);
    // The digest of the file at path when it is one of those read and still the file that
    // was read (same device and inode, size, modification and change times); false when
    // it was not read, could not be read or has changed since (the caller reads it then).
    // Waits for the reading when it is still going on.
    bool Find(const std::string& path, CHash160& digest);

    // The program at programPath and the shared objects ("*.so", "*.so.1.2") in its folder.
    static std::vector<std::string> ProgramFiles(const std::string& programPath);

private:
    struct SStamp {
        uint64_t size;
        int64_t modified;
        int64_t changed;
        bool operator==(const SStamp& other) const {
            return size == other.size && modified == other.modified && changed == other.changed;
        }
    };
    struct SRead {
        SStamp stamp;
        CHash160 sha1;
    };
    // Device and inode.
    using FileKey = std::pair<uint64_t, uint64_t>;
    using Results = std::map<FileKey, SRead>;

    static bool Stamp(const std::string& path, FileKey& key, SStamp& stamp);
    static Results Read(const std::vector<std::string>& paths);

    std::future<Results> reading_;
    Results results_;
    bool started_ = false;
};
