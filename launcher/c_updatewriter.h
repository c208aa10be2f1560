#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "foundation/c_buffer.h"
#include "foundation/c_hash160.h"
#include "foundation/c_path.h"

class CCompressedFile;
class CManifestEntry;
class CUpdateController;
class CZipWriter;

// Writes every file of an update as soon as it is ready: into a temporary archive that
// will replace a base or patch archive, or into a temporary file beside a loose file's
// final place. Nothing installed is touched; the controller moves the temporary files
// into place at the end.
class CUpdateWriter {
public:
    // A patch archive is rebuilt only while it stays within this size, and a base
    // archive below it is always rebuilt whole.
    static constexpr uint64_t kCompactionThreshold = 104857600;

    explicit CUpdateWriter(CUpdateController& owner);
    ~CUpdateWriter();
    CUpdateWriter(const CUpdateWriter&) = delete;
    CUpdateWriter& operator=(const CUpdateWriter&) = delete;

    // mod + ":" + archive: how estimates and open archives are keyed.
    static std::string ArchiveKey(const std::string& mod, const std::string& archive);
    // game folder + "/" + path + "." + version + ".tmp".
    CPath GetTemporaryFilePath(const std::string& path) const;
    // game folder + "/" + mod + "/" + archive + digit + ".q5z." + version + ".tmp", the
    // digit 0 for a rebuilt base archive and 1 for a patch archive.
    CPath GetTemporaryArchivePath(const std::string& mod, const std::string& archive, bool rebuildBase) const;

    void ResetCounters();
    // The entry waits for the file of that content. The entry must outlive the writer's use of it.
    void AddPending(const CHash160& digest, const CManifestEntry* entry);
    bool IsPending(const CHash160& digest) const { return pending_.count(digest) != 0; }
    // A ready file. Downloaded files are unverified: their content's SHA-1 must be the
    // digest before anything is written; kept files were checked when they were read.
    void Queue(const CHash160& digest, std::unique_ptr<CCompressedFile> file, bool verified);
    bool IsQueueEmpty() const { return queue_.empty(); }
    // Writes the oldest ready file.
    void WriteStep();
    // Writes the file for every entry pending for its digest; false after a failure,
    // which has been passed to the controller.
    bool WriteFile(const CHash160& digest, const CCompressedFile& file, bool verified);

    // The open temporary archive of (mod, archive), created of the requested kind when
    // there is none; null when it cannot be created.
    CZipWriter* GetArchive(const std::string& mod, const std::string& archive, bool rebuildBase);
    // Reopens the temporary archive of the requested kind that an interrupted run left,
    // keeping its intact entries; null when there is none.
    CZipWriter* ResumeArchive(const std::string& mod, const std::string& archive, bool rebuildBase);
    // Whether the open temporary archive of (mod, archive) already holds the entry's
    // file (same name, size and, where the manifest gives it, CRC-32).
    bool HoldsEntry(const CManifestEntry& entry) const;
    // Whether it holds an entry of that name at all.
    bool HoldsName(const std::string& mod, const std::string& archive, const std::string& name) const;
    // Adds an empty stored "deleted/" + path to the open archive (once).
    bool AddDeletionMarker(const std::string& mod, const std::string& archive, const std::string& path);
    // True when the base archive is below the threshold (missing counts as 0) or the
    // patch archive above it.
    bool NeedsCompaction(const std::string& mod, const std::string& archive) const;

    // The expected size of the temporary archive of key; the first bytes added count the end record too.
    void AddEstimate(const std::string& key, uint64_t bytes);
    uint64_t GetEstimate(const std::string& key) const;

    // Finishes and frees every open archive and forgets the estimates and pending
    // entries. False when an archive could not be finished.
    bool CloseAll();
    // Writes every queued file in order, then CloseAll.
    bool Flush();
    // Forgets everything without writing (the update stopped; the temporary files stay).
    void Clear();

    uint64_t GetBytesToWrite() const { return bytesToWrite_; }
    uint64_t GetBytesWritten() const { return bytesWritten_; }
    size_t GetOpenArchiveCount() const { return archives_.size(); }

private:
    struct SOpenArchive {
        std::unique_ptr<CZipWriter> writer;
        // Name and content CRC-32 of every entry it holds.
        std::map<std::string, std::pair<uint32_t, uint32_t>> held;
    };
    struct SQueued {
        CHash160 digest;
        std::unique_ptr<CCompressedFile> file;
        bool verified = false;
    };

    CZipWriter* Keep(const std::string& key, std::unique_ptr<CZipWriter> writer);
    bool WriteLooseFile(const CManifestEntry& entry, const CCompressedFile& file, CBuffer& content);
    bool WriteArchivedEntry(const CManifestEntry& entry, const CCompressedFile& file, const CBuffer* content);
    // Inflates the file into content once, when it is not already there.
    bool Inflate(const CCompressedFile& file, CBuffer& content, bool& inflated);

    CUpdateController& owner_;
    std::map<std::string, uint64_t> estimates_;
    std::map<std::string, SOpenArchive> archives_;
    std::multimap<CHash160, const CManifestEntry*> pending_;
    std::deque<SQueued> queue_;
    uint64_t bytesToWrite_ = 0;
    uint64_t bytesWritten_ = 0;
    // Reused by the digest checks of files that need no inflating otherwise.
    CBuffer scratch_;
};
