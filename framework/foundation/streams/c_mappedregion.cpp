/*
 * Creates read-only mappings of files and keeps a process-wide count of the live ones, keyed by
 * device and inode. Map builds a region; its constructor raises the count and its destructor
 * unmaps and lowers it, with one mutex guarding the table. IsFileMapped looks in the same table,
 * and its answer holds only for the moment of the lookup, since the lock is released on return.
 */
#include "foundation/streams/c_mappedregion.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <new>
#include <utility>

namespace {

// The files that live regions map, counted per region. It lives in static storage of
// its own and is never destroyed: a region may outlive static destruction.
struct MappedFileTable {
    std::mutex mutex;
    std::map<std::pair<uint64_t, uint64_t>, uint32_t> counts;
};

alignas(MappedFileTable) unsigned char g_tableStorage[sizeof(MappedFileTable)];

MappedFileTable& Table() {
    // The local static makes the first construction thread-safe, and placement new means no
    // destructor is run at exit.
    static MappedFileTable* table = new (g_tableStorage) MappedFileTable();
    return *table;
}

}  // namespace

std::shared_ptr<const CMappedRegion> CMappedRegion::Map(int fd, uint64_t length, uint64_t device,
                                                        uint64_t inode) {
    if (fd < 0 || length == 0 || length > SIZE_MAX) {
        return nullptr;
    }
    void* base = ::mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        return nullptr;
    }
    // Allocating the region or its table entry can fail; no region destructor runs then, so the
    // view is unmapped by hand.
    try {
        return std::make_shared<const CMappedRegion>(PassKey{}, static_cast<const uint8_t*>(base), length,
                                                     device, inode);
    } catch (const std::bad_alloc&) {
        ::munmap(base, static_cast<size_t>(length));
        return nullptr;
    }
}

CMappedRegion::CMappedRegion(PassKey, const uint8_t* data, uint64_t length, uint64_t device, uint64_t inode)
    : data_(data), length_(length), device_(device), inode_(inode) {
    MappedFileTable& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    ++table.counts[{device_, inode_}];
}

// Unmaps before lowering the count, so the file is not reported as unmapped while this view still
// exists.
CMappedRegion::~CMappedRegion() {
    ::munmap(const_cast<uint8_t*>(data_), static_cast<size_t>(length_));
    MappedFileTable& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.counts.find({device_, inode_});
    // IsFileMapped tests only for the entry's presence, so a count that reaches 0 must be erased.
    if (it != table.counts.end() && --it->second == 0) {
        table.counts.erase(it);
    }
}

const uint8_t* CMappedRegion::GetBytes(uint64_t offset, uint64_t length) const {
    // Comparing with the remainder cannot wrap, as offset + length could.
    if (offset > length_ || length > length_ - offset) {
        return nullptr;
    }
    return data_ + offset;
}

bool CMappedRegion::IsFileMapped(const std::string& systemPath) {
    struct stat st {};
    if (systemPath.empty() || ::stat(systemPath.c_str(), &st) != 0) {
        return false;
    }
    return IsFileMapped(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
}

bool CMappedRegion::IsFileMapped(uint64_t device, uint64_t inode) {
    MappedFileTable& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    return table.counts.count({device, inode}) != 0;
}
