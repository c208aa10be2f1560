#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/hashes/c_hash32.h"
#include "foundation/streams/c_buffer.h"
#include "launcher/update/c_entrysets.h"

class CArchiveSet;
class CCompressedFile;
class CManifest;
class CMappedFile;
class CManifestEntry;
class IUpdateOwner;

// Compares a manifest with the installed game, in steps that fit a frame's time budget:
// the checking pass reads every file once to find damaged ones (repairs), and the
// preparation pass sorts every entry into missing, changed, unchanged and obsolete.
class CFileCheck {
public:
    // What a pass found for one entry.
    enum class EntryState : uint8_t {
        kUnknown,    // not looked at yet
        kSkipped,    // the updater's own file: the self-update looks after it
        kRefused,    // its path, mod or archive would leave the game folder
        kMissing,    // not in the game folder or its archives
        kChanged,    // present with other content
        kUnchanged,  // present as the manifest describes it
    };

    // Microseconds of a monotonic clock; the deadlines of the steps are in its units.
    using Clock = std::function<uint64_t()>;

    // Without a clock the steady clock of the system is used.
    CFileCheck(IUpdateOwner& owner, CArchiveSet& archives, Clock clock = Clock());
    CFileCheck(const CFileCheck&) = delete;
    CFileCheck& operator=(const CFileCheck&) = delete;

    static uint64_t SteadyMicros();
    uint64_t Now() const { return clock_(); }

    // Starts the checking pass at the manifest's first entry; the manifest must stay
    // unchanged until both passes are over.
    void BeginCheck(const CManifest& manifest);
    // Checks entries until the clock reaches the deadline (at least one per call, so the
    // pass always moves on); true once every entry has been checked.
    bool CheckSome(uint64_t deadlineMicros);
    bool IsCheckDone() const;
    size_t GetCheckedCount() const { return checkCursor_; }
    // Entries checked so far as a share of all (0 to 1); 0 before the pass starts.
    float GetCheckProgress() const;

    // Starts the preparation pass: the sets are emptied. What a checking pass over the
    // same manifest found damaged counts as changed.
    void BeginPrepare(const CManifest& manifest);
    // Classifies entries until the clock reaches the deadline (at least one per call);
    // after the last one the obsolete entries are collected and the answer is true. A
    // manifest without entries is prepared at once.
    bool PrepareSome(uint64_t deadlineMicros);
    bool IsPrepareDone() const { return prepared_; }
    size_t GetPreparedCount() const { return prepareIndex_; }

    size_t GetEntryCount() const;

    // The checking pass's look at one entry: reads the loose file or the archive entry
    // and compares size, CRC-32 and SHA-1 with the manifest.
    EntryState CheckEntry(const CManifestEntry& entry);
    // The preparation pass's decision for one entry.
    EntryState ClassifyEntry(const CManifestEntry& entry);

    // Bytes whose SHA-1 the checks have computed so far: what reading files whole cost.
    uint64_t GetDigestedBytes() const { return digestedBytes_; }

    const CEntrySets& GetSets() const { return sets_; }
    CEntrySets& GetSets() { return sets_; }
    // What the checking pass found, by manifest index (kUnknown where it has not been).
    const std::vector<EntryState>& GetCheckStates() const { return checkStates_; }

private:
    // Logs the refusal of an entry whose names would leave the game folder.
    bool RefuseUnsafe(const CManifestEntry& entry);
    EntryState CheckLooseFile(const CManifestEntry& entry);
    EntryState CheckArchivedEntry(const CManifestEntry& entry);
    EntryState ClassifyArchivedEntry(const CManifestEntry& entry);
    EntryState ClassifyAt(size_t index);
    // The CRC-32 of the entry's gzip form (as GetFileCRC32 gives it), its deflated bytes
    // read from the archive file into a reused buffer rather than through the archive's
    // mapping, whose first touch costs a fault per page; false when the read fails.
    bool ComputeGzipFormCRC32(const CMappedFile& archive, const CCompressedFile& file, CHash32& crc);

    IUpdateOwner& owner_;
    CArchiveSet& archives_;
    Clock clock_;

    const CManifest* checkManifest_ = nullptr;
    size_t checkCursor_ = 0;
    std::vector<EntryState> checkStates_;

    const CManifest* prepareManifest_ = nullptr;
    size_t prepareIndex_ = 0;
    bool prepared_ = false;
    CEntrySets sets_;

    uint64_t digestedBytes_ = 0;
    // Reused by every inflation that only needs the content's digest.
    CBuffer scratch_;
    // Reused by every read of an archived entry's stored bytes for its CRC-32.
    std::vector<uint8_t> readBuffer_;
};
