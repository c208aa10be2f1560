#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "datareport/packfile/pack_format.h"

namespace datareport {

// The pack file of a session (the path given to Init): posts that could not be handed on
// wait there, on disk, until the report thread can take them, in this run or a later one.
//
// Every read and write of the file happens on a worker thread of its own: Append only
// copies the record's bytes into memory and returns, whatever the disk does. The header's
// count is raised only after a record's bytes are written, so a crash leaves a file whose
// count covers complete records. Records are taken back from the file's end, newest first
// (the file shrinks by a truncation, and the count goes down before it, so a record taken
// is never read again); the file is deleted once the last one is taken.
//
// The file holds at most maxBytes: beyond that the oldest records are dropped, down to half
// of it (rewritten out through a temporary file), and counted; so are records that wait in memory beyond
// kMaxWaitingBytes because the disk falls behind. The file is readable by its owner only;
// a file at the path that is not a pack file is never touched. Safe to use from several
// threads.
class CPackFile {
public:
    static constexpr uint64_t kDefaultMaxBytes = 64ull * 1024 * 1024;
    // Appended records that may wait in memory for the worker.
    static constexpr size_t kMaxWaitingBytes = 8 * 1024 * 1024;
    // Appended records are kept in chunks of about this many bytes.
    static constexpr size_t kChunkBytes = 256 * 1024;
    // The worker gathers appended records this long, or up to this many bytes, per write.
    static constexpr int kGatherMs = 20;
    static constexpr size_t kGatherBytes = 1024 * 1024;

    explicit CPackFile(std::string path, uint64_t maxBytes = kDefaultMaxBytes);
    // Writes what waits, then ends the worker.
    ~CPackFile();
    CPackFile(const CPackFile&) = delete;
    CPackFile& operator=(const CPackFile&) = delete;

    const std::string& Path() const { return path_; }
    uint64_t MaxBytes() const { return maxBytes_; }

    // Queues a record for the worker to write behind the file's. False when the path holds
    // something that is not a pack file (the record is not kept).
    bool Append(const SPackRecord& record);
    bool Append(const std::u16string& url, std::span<const KeyValueMap> events, bool immediate);
    // Waits until everything appended before the call is written and no take runs. False
    // when some of it could not be written.
    bool Flush();

    // Asks the worker to take records from the file's end, whole, until about maxEvents
    // events (at least one record); TakeRestored hands them out. Nothing when a take is
    // already asked for or its records have not been collected.
    void RequestRecords(size_t maxEvents);
    // The records of the last take, when it has ended; false when there are none (yet).
    bool TakeRestored(std::vector<SPackRecord>& out);
    // Whether a take was asked for and its records are not collected yet.
    bool IsTaking();
    // RequestRecords, waiting for it, then TakeRestored.
    void TakeRecords(size_t maxEvents, std::vector<SPackRecord>& out);

    // Events dropped for the bounds since the last call.
    uint64_t TakeDroppedEvents();

    // Writes records as the whole of a new pack file at path, replacing any file there only
    // once the new one is complete.
    static bool WriteNew(const std::string& path, const std::vector<SPackRecord>& records);

private:
    // Records waiting for the worker, one after another in one buffer.
    struct SChunk {
        std::string bytes;
        std::vector<uint32_t> sizes;   // of each record
        std::vector<uint32_t> events;  // of each record
        void Clear() {
            bytes.clear();
            sizes.clear();
            events.clear();
        }
    };
    // A complete record of the file.
    struct SIndexEntry {
        uint64_t offset = 0;
        uint32_t events = 0;
    };

    void Work();
    // The worker's file operations; the worker holds no lock while it runs them.
    bool Open(bool create);
    void Close();
    bool Write(std::deque<SChunk>& chunks);
    // Replaces the file with its records from keepFrom on and the chunks' records from
    // the newFrom-th on.
    bool Rewrite(size_t keepFrom, const std::deque<SChunk>& chunks, size_t newFrom);
    void Take(size_t maxEvents, std::vector<SPackRecord>& out);
    void Drop(uint64_t events);

    const std::string path_;
    const uint64_t maxBytes_;

    std::mutex lock_;
    std::condition_variable wake_;  // the worker: work or the end
    std::condition_variable idle_;  // Flush and TakeRecords: the worker finished a round
    std::deque<SChunk> waiting_;
    size_t waitingBytes_ = 0;
    std::vector<SChunk> spare_;     // written chunks, kept for reuse
    bool foreign_ = false;          // the path holds a file that is not a pack file
    bool takeAsked_ = false;
    size_t takeEvents_ = 0;
    bool takeDone_ = false;
    std::vector<SPackRecord> restored_;
    bool busy_ = false;             // the worker is in a round
    uint64_t rounds_ = 0;           // rounds finished
    bool writeFailed_ = false;      // a write failed since the last Flush
    bool stop_ = false;
    bool urgent_ = false;           // someone waits for the worker: no gathering
    uint64_t dropped_ = 0;

    // The worker's own.
    int fd_ = -1;
    uint64_t fileEnd_ = 0;
    std::deque<SIndexEntry> index_;

    std::thread worker_;
};

}  // namespace datareport
