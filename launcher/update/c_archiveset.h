#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/archives/c_zipreader.h"
#include "foundation/files/c_path.h"
#include "foundation/hashes/c_hash32.h"
#include "foundation/streams/c_buffer.h"

class CCompressedFile;
class CEntrySets;
class CManifest;
class CManifestEntry;
class IUpdateOwner;

// The archives of one mod folder and archive name, read as the game reads them: the
// base archive, its patch and any further numbers, later ones overriding earlier ones.
struct ArchiveGroup {
    std::string mod;
    std::string archive;
    // The opened archives in number order.
    std::vector<std::unique_ptr<CZipReader>> readers;
    // Every live entry path and the archive that holds its newest copy.
    std::map<std::string, const CZipReader*> index;
};

// The update's view of the game's existing archives: opens each group on first use,
// answers what a group holds for an entry, reads kept files back out of the old
// archives for a rebuilt archive, and lists archived files the manifest no longer has.
class CArchiveSet {
public:
    static constexpr const char* kArchiveExtension = ".q5z";
    // A name beginning with this inside a later archive removes the path that follows.
    static constexpr const char* kDeletedPrefix = "deleted/";
    static constexpr int32_t kMaxArchiveNumber = 99;
    // A loose file to be kept that cannot be opened is tried this many times before the
    // update fails: a file that stays unreadable would otherwise hold the update forever.
    static constexpr uint32_t kMaxOpenAttempts = 3;

    explicit CArchiveSet(IUpdateOwner& owner);
    CArchiveSet(const CArchiveSet&) = delete;
    CArchiveSet& operator=(const CArchiveSet&) = delete;
    ~CArchiveSet();

    // game folder + "/" + mod + "/" + archive + number + ".q5z".
    static CPath GetArchivePath(const CPath& gameFolder, const std::string& mod, const std::string& archive,
                                int32_t number);

    // The group of mod and archive, opened on first use; null when no archive of that
    // name exists (remembered) or when the names would leave the game folder.
    const ArchiveGroup* GetGroup(const std::string& mod, const std::string& archive);

    // The archive of the group that holds the path's newest copy, or null.
    const CZipReader* FindEntry(const std::string& mod, const std::string& archive, const std::string& path);

    // What the zip directory says of the entry: uncompressed size, size of its gzip
    // form, CRC-32 of its content. False when the group or the entry does not exist.
    bool GetEntryInfo(const std::string& mod, const std::string& archive, const std::string& path,
                      uint32_t& uncompressedSize, uint32_t& gzipSize, CHash32& crc);

    // The entry's stored bytes as a compressed file over the archive's mapping.
    bool GetCompressedFile(const std::string& mod, const std::string& archive, const std::string& path,
                           CCompressedFile& out);

    // Queues a kept entry whose file must be read from the old archives (or the game
    // folder, for a loose one). The entry must outlive the queue.
    void QueueExtract(const CManifestEntry* entry);
    bool IsExtractQueueEmpty() const { return extractQueue_.empty(); }
    size_t GetExtractQueueSize() const { return extractQueue_.size(); }
    // Extracts the front of the queue and removes it when that succeeded.
    void ExtractStep();
    // Reads one kept entry's file and hands it to the owner as ready; false when it
    // could not (the owner has been told to fail, unless a loose file is to be tried again).
    bool Extract(const CManifestEntry& entry);

    // Adds to the obsolete set every path that an opened group holds and the manifest
    // does not list under the group's mod.
    void FindObsoleteEntries(const CManifest& manifest, CEntrySets& sets);

    // Closes every archive and forgets every group (later look-ups open them again).
    void CloseAll();
    // CloseAll, and the extraction queue is emptied.
    void Clear();

    // Groups are keyed by (mod, archive): a pair, so that no mod text can pose as another key.
    using GroupKey = std::pair<std::string, std::string>;
    using GroupMap = std::map<GroupKey, std::unique_ptr<ArchiveGroup>>;

    // Every group looked up so far; null for a remembered miss.
    const GroupMap& GetGroups() const { return groups_; }

private:
    std::unique_ptr<ArchiveGroup> OpenGroup(const std::string& mod, const std::string& archive);
    bool ExtractLooseFile(const CManifestEntry& entry);
    // Whether a kept file read from an old archive is the entry's content.
    bool IsKeptFileIntact(const CManifestEntry& entry, const CCompressedFile& file);

    IUpdateOwner& owner_;
    GroupMap groups_;
    std::deque<const CManifestEntry*> extractQueue_;
    // Tries so far for the front of the queue, and whether the last one asked to be repeated.
    uint32_t frontAttempts_ = 0;
    bool retryLater_ = false;
    // Reused by every inflation that only needs the content's digest.
    CBuffer scratch_;
};
