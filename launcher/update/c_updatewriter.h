#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/files/c_binaryfile.h"
#include "foundation/files/c_path.h"
#include "foundation/hashes/c_hash128.h"
#include "foundation/hashes/c_hash160.h"
#include "foundation/streams/c_buffer.h"
#include "launcher/update/c_archiveroom.h"

class CCompressedFile;
class CManifestEntry;
class CPartProgress;
class CUpdateController;
enum class EStoredInflate;
class CWorkerPool;
class CZipWriter;

// Writes every file of an update as soon as it is ready: into a temporary archive that
// will replace a base or patch archive, or into a temporary file beside a loose file's
// final place. Nothing installed is touched; the controller moves the temporary files
// into place at the end. The heavy part of a file (checking its content, inflating it,
// writing a loose copy, recompressing) runs on worker threads; archives are appended to
// on the calling thread, as the workers finish them. A large download comes as
// its ".part" file and is inflated from there a window at a time; the memory of the files
// in the workers' hands is bounded.
class CUpdateWriter {
public:
    // At most this many worker threads, and this many files in their hands at once.
    static constexpr size_t kMaxWorkers = 8;
    static constexpr size_t kMaxFilesInFlight = 2 * kMaxWorkers;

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
    // A downloaded (unverified) gzip file on disk; it is removed once its turn has come,
    // whatever came of it, and stays when the writer is cleared first, unless it is a copy
    // made on the way (a decrypted download, whose encrypted file is what a next run
    // takes up).
    void QueueStored(const CHash160& digest, const CPath& path, bool copy = false);
    // A large download about to arrive as the ".part" file at path: a thread of its own
    // inflates it while it arrives into the temporary files of the loose entries that wait
    // for it (and checks it for the archived ones), and the result is the progress the
    // transfer must publish (its complete file is then the writer's, as with QueueStored).
    // An archived entry that takes the download's data as it is gets room in its archive
    // at once, and a second thread copies the data there as it arrives; the entry is
    // listed once the check passed. Other archived entries are copied from the download
    // once it is complete and checked. Null when the file is to come
    // through QueueStored instead (nothing pending, an encrypted file with archived
    // entries, or a reader of an earlier attempt still about).
    // With decryptKey the file is an encrypted download, decrypted as it is read.
    std::shared_ptr<CPartProgress> FollowPart(const CHash160& digest, const CPath& path,
                                              const CHash128* decryptKey = nullptr);
    // The bytes held in memory by the files that wait and those in the workers' hands.
    uint64_t GetBytesHeld() const;
    // True when no file waits and none is being written.
    bool IsQueueEmpty() const { return queue_.empty() && inFlight_.empty() && applying_ == nullptr; }
    // True when a step would find something to do now (a file to hand to a worker, or a
    // worker's result to take in).
    bool HasReadyWork() const;
    // Takes in the results of finished workers, in the order they finish, and hands
    // waiting files to the workers. The entries of a file that is written wait no more: a
    // later copy of the same content (a transfer tried again) writes nothing.
    void WriteStep();
    // Writes the file for every entry pending for its digest, on this thread; false
    // after a failure, which has been passed to the controller.
    bool WriteFile(const CHash160& digest, std::unique_ptr<CCompressedFile> file, bool verified);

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
    // The bytes of the files written so far, counted as they are written: a large file
    // read while it arrives counts its content as it reaches the temporary file, so the
    // count never waits for the whole file (nor goes back when it is done).
    uint64_t GetBytesWritten() const;
    size_t GetOpenArchiveCount() const { return archives_.size(); }

private:
    struct SOpenArchive {
        std::unique_ptr<CZipWriter> writer;
        // Name and content CRC-32 of every entry it holds.
        std::map<std::string, std::pair<uint32_t, uint32_t>> held;
        // Entry bytes appended since the system was last asked to write the archive out.
        uint64_t unflushed = 0;
        // Room set aside for a large entry that arrives while other entries are added,
        // by the entry's name.
        std::map<std::string, CArchiveRoom> rooms;
    };
    struct SQueued {
        CHash160 digest;
        std::unique_ptr<CCompressedFile> file;
        bool verified = false;
        // The system path of a stored download (file is then null).
        std::string stored;
        // The stored download is a copy made on the way.
        bool copy = false;
    };
    // What the work on one entry gave.
    struct SEntryResult {
        const CManifestEntry* entry = nullptr;
        // A failure text; empty when the entry's file is ready.
        std::string error;
        // An archived entry's file in the method its archive wants, when that differs.
        std::unique_ptr<CCompressedFile> converted;
        // An archived entry of a large download: its data lies in a file (the download or
        // the inflated content), from which it is copied into the archive a piece at a time.
        std::string sourcePath;
        uint64_t sourceOffset = 0;
        uint32_t sourceLength = 0;
        uint16_t zipMethod = 0;
        uint32_t crc = 0;
        uint32_t uncompressedSize = 0;
        // The CRC-32 of those bytes as they were checked: what they must read back as
        // where the copy put them.
        uint32_t sourceCrc = 0;
    };
    // One ready file with the entries that wait for it, as a worker handles it.
    // What the thread that made a job sets stays as it is once the job is handed over; a
    // worker writes only the results below, which the thread that made the job reads
    // after done.
    struct SJob {
        CHash160 digest;
        std::unique_ptr<CCompressedFile> file;
        // The memory the job holds while it is worked on, fixed when it is handed over.
        uint64_t bytesInWork = 0;
        bool verified = false;
        // The system path of a stored download, which the worker reads.
        std::string stored;
        // Set when the stored download is a copy made on the way (a decrypted one) rather
        // than the ".part" file a next run takes up: it goes with the job.
        bool storedCopy = false;
        std::vector<const CManifestEntry*> entries;
        // The temporary file's system path for a loose entry, empty for an archived one.
        std::vector<std::string> temporaryPaths;
        // Results. The inflated content of a large download, made for entries stored uncompressed
        // in their archive; removed with the job.
        std::string spool;
        // A failure of the whole file (its content); empty when it is good.
        std::string error;
        std::vector<SEntryResult> results;
        std::atomic<bool> done{false};
        // Content bytes that went to the job's targets so far, raised by its reader.
        std::atomic<uint64_t> written{0};
        // A download read while it arrives: its transfer's progress and the thread that
        // reads it. A job whose transfer gave its bytes up is abandoned: nothing of it
        // stays and its ".part" file is not the writer's.
        std::shared_ptr<CPartProgress> progress;
        // The key of a followed download that arrives encrypted.
        bool encrypted = false;
        CHash128 key;
        std::thread follower;
        bool abandoned = false;
        // Set from the thread that made the job: the work on it stops within a window, and
        // the job ends abandoned (its temporary files gone, its stored download kept).
        std::atomic<bool> stop{false};
        // Taking the results in, on the thread that made the job: the next result, and the
        // large entry whose data is being copied into its archive. The copy runs in the
        // kernel on a thread of its own, which sets copyOk and then copyDone. A copy to the
        // archive's end holds the archive: nothing else is appended meanwhile; a copy into
        // a room touches only the room, and other entries go on after it.
        bool applyStarted = false;
        size_t nextResult = 0;
        bool copying = false;
        std::thread copier;
        std::atomic<bool> copyDone{false};
        bool copyOk = false;
        // The bytes of that copy so far and its length, for the progress shown; the entry
        // it is for.
        std::atomic<uint64_t> copied{0};
        std::atomic<uint64_t> copyLength{0};
        size_t copyEntry = SIZE_MAX;
        // A large archived entry whose data is copied into the room set aside for it in its
        // archive while the download arrives (the copier runs beside the follower): the
        // room (unset when the copy goes elsewhere), and what the copy took from the
        // download and in how many pieces (set before copyDone).
        CArchiveRoom room;
        CArchiveRoom::SCopied roomCopied;
        // Set while the copy that Apply waits for goes into the room; roomCopyAgain once
        // the data is copied there after the download was checked.
        bool intoRoom = false;
        bool roomCopyAgain = false;
        // Once the copy is done, the copier thread reads the data back where it landed
        // (from copyAt) before the entry is listed: checking is set meanwhile, and landed
        // tells what the read found (set before copyDone).
        enum class ELanded { kUnread, kSame, kDifferent };
        uint64_t copyAt = 0;
        bool checking = false;
        ELanded landed = ELanded::kUnread;

        SJob() = default;
        SJob(const SJob&) = delete;
        SJob& operator=(const SJob&) = delete;
        // StopFollower.
        ~SJob();
        // Asks the work on the job to stop: a transfer still on its way is given up, and a
        // reader or worker leaves off at its next window. Does not wait.
        void RequestStop();
        // RequestStop, then waits for the reader and the copier.
        void StopFollower();
        // Before a copier starts: its entry and the data's length (0 while unknown), and
        // nothing copied yet.
        void ResetCopy(size_t entry, uint64_t length);
    };

    std::unique_ptr<SJob> MakeJob(SQueued queued);
    // Forgets the files that wait; a stored copy among them is removed, as no next run
    // would take it up.
    void DropQueue();
    // Whether a worker has anything to do for the job (a check, an inflation, a write).
    static bool NeedsWorker(const SJob& job);
    // The worker's part; touches nothing but the job's results.
    static void Prepare(SJob& job);
    // Sets aside room in its archive for the job's first archived entry that takes the
    // download's data as it is, and starts copying the data there as it arrives.
    void FollowIntoRoom(SJob& job);
    // Whether a job in hand still copies into that room.
    bool RoomInUse(const CArchiveRoom& room) const;
    // The same for the file in hand (the job's own or the one read from its download).
    static void PrepareFile(SJob& job, const CCompressedFile& file);
    // The worker's part for a stored download: loose entries are inflated from the file
    // into their temporary files; for archived ones the file is read into memory.
    static void PrepareStored(SJob& job);
    // The worker's part when every entry is a loose file: the download is inflated into
    // their temporary files a window at a time and its content checked on the way; on a
    // failure none of them stays.
    static void PrepareLoose(SJob& job);
    static bool AllLoose(const SJob& job);
    // What a file holds in memory while a worker has it.
    static uint64_t BytesInWork(const CCompressedFile* file);
    // Writes a loose file's content to its temporary path; the failure text or empty.
    static std::string WriteTemporaryFile(const std::string& path, const CBuffer& content, bool executable);
    // Takes in a prepared job on this thread, from where it left off: logs, archive
    // entries, counters. A large archived entry is copied a piece per call (kPaused until
    // it is all there).
    enum class EApply { kDone, kFailed, kPaused };
    EApply Apply(SJob& job);
    // Apply until the job is done or failed; false after a failure.
    bool ApplyWhole(SJob& job);
    // Begins the copy of a large archived entry (its header written, its data copied by the
    // job's copier), has the copier read the data back where it landed once it is done, and
    // lists the entry once that read found what was copied; false after a failure.
    bool CopySome(SJob& job, SEntryResult& result);
    // What the job's entries not yet taken in count towards the bytes written.
    static uint64_t PartlyWritten(const SJob& job);
    // The worker's part for a large download whose entries are not all loose.
    static void PrepareStoredArchived(SJob& job);
    // Turns how an inflation went into the job's error or abandonment; false when the job
    // ends here (its targets removed).
    static bool TakeInflateResult(SJob& job, EStoredInflate inflated, const CHash160& content,
                                  const std::vector<std::string>& targets);
    static bool MakeFolders(const std::vector<std::string>& paths);
    CZipWriter* Keep(const std::string& key, std::unique_ptr<CZipWriter> writer);
    bool WriteArchivedEntry(const CManifestEntry& entry, const CCompressedFile& file);
    // Counts bytes appended to an archive and starts its write-back every
    // update_size::kArchiveWriteBackStep.
    void NoteAppended(SOpenArchive& open, uint64_t bytes);
    // The worker pool, made on first use.
    CWorkerPool& GetPool();
    // Stops the work on every job, waits for the workers and drops their results.
    void DropInFlight();
    // Stops the work on every download that is read from its file (while it arrives or
    // once it is stored) and waits for the readers; the workers are waited for by the caller.
    void StopFollowers();

    CUpdateController& owner_;
    std::map<std::string, uint64_t> estimates_;
    std::map<std::string, SOpenArchive> archives_;
    std::multimap<CHash160, const CManifestEntry*> pending_;
    std::deque<SQueued> queue_;
    // Jobs handed to the workers, in the order they were handed over.
    std::deque<std::unique_ptr<SJob>> inFlight_;
    // A job whose large entry is being copied into its archive over several steps; no
    // other result is taken in meanwhile.
    std::unique_ptr<SJob> applying_;
    uint64_t bytesToWrite_ = 0;
    uint64_t bytesWritten_ = 0;
    // Made on first use; declared last so that it is gone (its jobs finished) before
    // the jobs it works on.
    std::unique_ptr<CWorkerPool> pool_;
};
