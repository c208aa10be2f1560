#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/hashes/c_hash32.h"
#include "foundation/streams/c_buffer.h"
#include "launcher/update/c_entrysets.h"

class CArchiveSet;
class CCompressedFile;
class CManifest;
class CMappedFile;
class CManifestEntry;
class CZipReader;
class IUpdateOwner;

// Compares a manifest with the installed game, in steps that fit a frame's time budget:
// the checking pass reads every file once to find damaged ones (repairs), and the
// preparation pass sorts every entry into missing, changed, unchanged and obsolete.
// The checking pass reads and digests on worker threads of its own, ahead of the steps,
// which take the findings in manifest order and log them; everything else happens on the
// calling thread.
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
    // Stops the checking pass's workers.
    ~CFileCheck();
    CFileCheck(const CFileCheck&) = delete;
    CFileCheck& operator=(const CFileCheck&) = delete;

    static uint64_t SteadyMicros();
    uint64_t Now() const { return clock_(); }

    // Starts the checking pass at the manifest's first entry; the manifest must stay
    // unchanged until both passes are over, and so must the archive set's archives while
    // the pass runs. The workers start reading at once.
    void BeginCheck(const CManifest& manifest);
    // Takes the workers' findings until the clock reaches the deadline (at least one per
    // call, so the pass always moves on: it waits for that one); true once every entry
    // has been checked.
    bool CheckSome(uint64_t deadlineMicros);
    bool IsCheckDone() const;
    // Ends the checking pass where it stands: its workers are told to stop and waited
    // for, so that nothing they read (the archive set's archives, the manifest) is in use
    // once this returns. The findings taken so far stay; the pass does not go on (it
    // counts as done), and a new BeginCheck starts another.
    void StopCheck();
    // Whether workers of the checking pass are running (they stop at the pass's end).
    bool HasCheckWorkers() const { return !workers_.empty(); }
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

    // The checking pass's look at one entry, on the calling thread: reads the loose file
    // or the archive entry and compares size, CRC-32 and SHA-1 with the manifest.
    EntryState CheckEntry(const CManifestEntry& entry);

    // Workers of a checking pass: as many as the processor has threads, at most this.
    static constexpr unsigned kMaxCheckWorkers = 4;
    // The preparation pass's decision for one entry.
    EntryState ClassifyEntry(const CManifestEntry& entry);

    // Bytes whose SHA-1 the checks have computed so far: what reading files whole cost.
    uint64_t GetDigestedBytes() const { return digestedBytes_; }

    const CEntrySets& GetSets() const { return sets_; }
    CEntrySets& GetSets() { return sets_; }
    // What the checking pass found, by manifest index (kUnknown where it has not been).
    const std::vector<EntryState>& GetCheckStates() const { return checkStates_; }

private:
    // One entry of the checking pass. Made by BeginCheck (what needs no reading is decided
    // there), digested by one worker, taken by a step once done is set.
    struct SCheckJob {
        EntryState state = EntryState::kUnknown;
        // A loose file to digest, by its system path.
        std::string loosePath;
        // The archive that holds an archived entry (null: decided without it).
        const CZipReader* reader = nullptr;
        bool needsReading = false;
        // Lines for the update log, written by the worker.
        std::vector<std::string> messages;
        uint64_t digested = 0;
    };
    // What one worker reuses from entry to entry.
    struct SWorkerBuffers {
        CBuffer scratch;
        std::vector<uint8_t> read;
    };

    void StartWorkers();
    void StopWorkers();
    void RunWorker();
    // Waits until the worker that took job index is done with it.
    void WaitForJob(size_t index);
    // The worker's part of a job: reads and compares.
    void DigestJob(const CManifestEntry& entry, SCheckJob& job, SWorkerBuffers& buffers) const;
    EntryState DigestLooseFile(const CManifestEntry& entry, const std::string& path, SCheckJob& job) const;
    // With stop (a worker's), a stopped pass leaves a large entry off early.
    EntryState DigestArchivedEntry(const CManifestEntry& entry, const CZipReader& reader, SCheckJob& job,
                                   SWorkerBuffers& buffers, const std::atomic<bool>* stop = nullptr) const;
    std::string RefusalText(const CManifestEntry& entry) const;
    // Logs the refusal of an entry whose names would leave the game folder.
    bool RefuseUnsafe(const CManifestEntry& entry);
    EntryState CheckLooseFile(const CManifestEntry& entry);
    EntryState CheckArchivedEntry(const CManifestEntry& entry);
    // checked: what the checking pass found for the entry (kUnknown when it did not look).
    EntryState ClassifyArchivedEntry(const CManifestEntry& entry, EntryState checked = EntryState::kUnknown);
    EntryState ClassifyAt(size_t index);
    // The CRC-32 of the entry's gzip form (as GetFileCRC32 gives it), its deflated bytes
    // read from the archive file into a reused buffer rather than through the archive's
    // mapping, whose first touch costs a fault per page; false when the read fails or stop
    // (when given) is set between two pieces.
    static bool ComputeGzipFormCRC32(const CMappedFile& archive, const CCompressedFile& file,
                                     std::vector<uint8_t>& readBuffer, CHash32& crc,
                                     const std::atomic<bool>* stop = nullptr);

    IUpdateOwner& owner_;
    CArchiveSet& archives_;
    Clock clock_;

    const CManifest* checkManifest_ = nullptr;
    size_t checkCursor_ = 0;
    std::vector<EntryState> checkStates_;

    // The checking pass's jobs and workers: a worker takes the next job by nextJob_ and
    // sets its done flag under doneMutex_; the steps wait on doneSignal_.
    std::vector<SCheckJob> jobs_;
    std::unique_ptr<bool[]> jobsDone_;
    std::atomic<size_t> nextJob_{0};
    std::atomic<bool> stopWorkers_{false};
    std::mutex doneMutex_;
    std::condition_variable doneSignal_;
    std::vector<std::thread> workers_;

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
