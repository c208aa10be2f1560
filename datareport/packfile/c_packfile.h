#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "datareport/files/c_replacementfile.h"
#include "datareport/packfile/c_packreader.h"
#include "datareport/packfile/pack_format.h"
#include "datareport/packfile/round_plan.h"

namespace datareport {

// The path an open file (or folder) has now; false when it has none (removed), or it
// cannot be told.
bool NameOfOpenFile(int fd, std::string& name);
// The folder of a path, opened to follow it (O_PATH); -1 when it cannot be opened.
int OpenFolderOf(const std::string& path);

// The pack file of a session (the path given to Init): posts that could not be handed on
// wait there, on disk, until the report thread can take them, in this run or a later one.
//
// Every read and write of the file happens on a worker thread of its own: Append only
// copies the record's bytes into memory and returns, whatever the disk does. The worker
// also keeps that memory ready ahead of the appends (allocated, its pages resident), so
// that a burst of posts takes no page faults on the posting thread. The header's
// count is raised only after a record's bytes are written, so a crash leaves a file whose
// count covers complete records. Records are taken back from the file's end, newest first
// (the file shrinks by a truncation, and the count goes down before it, so a record taken
// is never read again); the file is deleted once the last one is taken (one with a second
// name stays, without records, for both names).
//
// Several processes may share one file (two game instances): every operation holds an
// exclusive flock on it, and a process reads the file again whenever another one changed
// it since its own last operation (each change sets the file's modification time to a
// value above the one before, so no change goes unseen), so no record is lost or taken
// twice. A process may hold the file as long as it likes (one stopped in a debugger): a
// caller that waits for the worker gives a deadline, and a round that the other process
// keeps from the file until then goes to a side file of its own beside the pack file
// instead ("<pack file>.<16 hex digits>.aside", a pack file of its own, complete before
// it appears under that name). Each record of a round goes to exactly one of the two.
// Takes serve the side files first, with the same care (a side file's flock, its count
// lowered before it is cut, deleted once empty), so a later run, or another instance,
// sends them once. A writer that dies before its side file, rewrite or whole new file is
// in place leaves the temporary file behind, unlocked: takes find it there too, and take
// up a complete side file's or new file's once or remove the rest (TakeUpTemporary),
// never one a live writer holds. They look only for the names this library makes (its
// marked temporary names and the side files' names), and of those only at regular files
// of this user with no second name, opened without following a link (OpenOwnFile): any
// other file beside the pack file, however much its name looks like the pack file's, is
// never opened for writing, renamed or deleted. Every name made fits the folder: a pack
// file's name leaves room for the longest (NameProblem).
//
// The file holds at most maxBytes: beyond that the oldest records are dropped, down to half
// of it (rewritten out through a temporary file), and counted event by event; what a round
// keeps, and in what order, is PlanRound's (round_plan.h).
//
// Records go by their post order (SPackRecord::order). The store remembers the orders of
// the records it wrote at the file's end for as long as no other process changed the
// file, and every round puts its records among them by order (rewriting the file where
// one is older than the newest there); takes hand a remembered order back with its
// record. An appended record is never older than one appended before it (its order is
// raised to theirs: posts of several threads take their orders a moment before they
// append); a record given to Keep without an order is as new as the last appended; one
// put back without an order (a take's of records of another run) goes before the store's
// own. Where the order is not known (records of another process or an earlier run, side
// files, a file system that keeps no exact modification times), records go behind the
// file's. Where the rewrite cannot be written (no room on the disk for the copy), they go
// in their place by order all the same, in the file itself (InPlace). Records that wait in
// memory beyond kMaxWaitingBytes because the disk falls behind go oldest first, a chunk at
// a time, and are counted. On a disk that runs out, the file keeps the records it had
// before the session where they are, and of the session's (its own end and what it
// writes now) the newest that fit in the room the disk gives, by order: its own records
// at the file's end give way to newer ones; those left out are counted. The records of a
// Keep or a PackNotSent are written all or none, and one that cannot be written never
// takes the round's other records with it. The file is readable by its owner only; a file
// at the path that is not a pack file is never touched (one of nothing but zero bytes, a
// write torn by a crash, is a pack file without records). Safe to use from several
// threads.
class CPackFile {
public:
    using Clock = std::chrono::steady_clock;
    using Deadline = Clock::time_point;
    static constexpr Deadline kNoDeadline = Deadline::max();
    // Ends the name of a side file.
    static constexpr const char* kSideFileSuffix = ".aside";
    // The hex digits of a side file's name.
    static constexpr size_t kSideFileDigits = 16;
    // How much longer than the pack file's name the longest name made beside it is: a
    // side file's temporary file, "<pack file>.<16 hex digits>.aside.~qxtmp.XXXXXX".
    static constexpr size_t kLongestNameExtra =
        1 + kSideFileDigits + std::string_view(kSideFileSuffix).size() + CReplacementFile::kTemporaryNameExtra;
    static constexpr uint64_t kDefaultMaxBytes = 64ull * 1024 * 1024;
    // Appended records that may wait in memory for the worker.
    static constexpr size_t kMaxWaitingBytes = 8 * 1024 * 1024;
    // Appended records are kept in chunks of about this many bytes.
    static constexpr size_t kChunkBytes = 256 * 1024;
    // Spare chunks kept for appends: as many as may wait while the worker writes. Their
    // pages are made resident by the worker, so that filling them costs the caller no
    // page faults (a fault on fresh memory can take far longer than the whole append).
    static constexpr size_t kMaxSpareChunks = kMaxWaitingBytes / kChunkBytes + 1;
    // The worker gathers appended records this long, or up to this many bytes, per write.
    static constexpr int kGatherMs = 20;
    static constexpr size_t kGatherBytes = 1024 * 1024;
    // While another process holds the file the worker tries again after 1 ms, then after
    // twice as long each time, up to this.
    static constexpr int kLockRetryMaxMs = 32;
    // How often takes look for side files when the last look found none.
    static constexpr int kSideFileLookMs = 5000;

    // The file is the one that path leads to (ResolvedFilePath, once, here): where path is
    // a symbolic link, the link stays as it is, and the file, its side files and its
    // temporary files are those beside the link's target. Path() is that file's path.
    explicit CPackFile(const std::string& path, uint64_t maxBytes = kDefaultMaxBytes);
    // Writes what waits (to a side file while another process holds the file), then ends
    // the worker.
    ~CPackFile();
    CPackFile(const CPackFile&) = delete;
    CPackFile& operator=(const CPackFile&) = delete;

    // The path of the store's file: the one the store was made with, until the file it
    // holds open is moved (then its new name, see Lock) or a link is put at that name
    // (then the file the link leads to).
    std::string Path();
    uint64_t MaxBytes() const { return maxBytes_; }

    // Queues a record for the worker to write behind the file's. False (the record is not
    // kept) when the path holds something that is not a pack file, or after Close: the
    // session is over then, and the worker may not outlive the process.
    bool Append(const SPackRecord& record);
    bool Append(const std::u16string& url, std::span<const KeyValueMap> events, bool immediate,
                int64_t order = kUnknownPostOrder);
    // Append for records that may be older than some the store wrote already (their orders
    // are kept as given): the next round puts them in their place by order (see the
    // class); the bound then keeps the newest in that order. Of equal orders, the file's
    // go first.
    bool AppendInOrder(const std::vector<SPackRecord>& records);
    // Waits until everything appended before the call is written and no take runs; what
    // another process keeps from the file until the deadline goes to a side file. False
    // when some of what was still to be written at the call could be kept in neither (those
    // records are counted as dropped); an earlier failure, already counted, is not told
    // again.
    bool Flush(Deadline deadline = kNoDeadline);
    // Writes the records in their place by order (or, at the deadline, to a side file) and
    // waits for them. False when they could not be written: then none of them is kept, and
    // none is counted as dropped (the caller still holds them). Records older than one the
    // bound dropped before are dropped and counted, as the bound does.
    bool Keep(const std::vector<SPackRecord>& records, Deadline deadline = kNoDeadline);
    // What came of PackNotSent.
    enum class EPacked {
        kOwn,      // the path names the store's file: the records went in among its own
        kNew,      // a new pack file at the path holds them
        kHeld,     // another process held the store's file until the deadline: nothing written
        kRefused,  // the path can hold no pack file (why says so): nothing written
        kFailed,   // they could not be written (a full disk, a file the store cannot open)
    };
    // Writes records (oldest first) that a session holds to a pack file at path, telling
    // under the flock of the store's file whether path names that file: it does when what
    // path leads to is the file the store holds open (its device and inode), whatever the
    // spelling. Then the records go among the file's by order, all or none, as with Keep.
    // Else they are written as a whole new file at path (WriteNew), put in place while
    // that flock is held and only after a last look that path does not name the store's
    // file. Where the flock cannot be had by the deadline, nothing is compared or written.
    // The round's other records are written as usual meanwhile.
    EPacked PackNotSent(const std::string& path, const std::vector<SPackRecord>& records, Deadline deadline,
                        std::string& why);
    // The session is over: no take runs from now on, records a take got from the file
    // that were not collected go back to it, and appends are refused. Then Flush with the
    // deadline: every append made before is written (or put beside the file) by then.
    bool Close(Deadline deadline);
    // No take starts from now on (one asked for is answered with nothing); waits, at most
    // until the deadline, for one that runs, whose records TakeRestored then hands out, so
    // that the caller can keep them in their place among its own. Appends go on.
    void StopTaking(Deadline deadline);

    // Asks the worker to take records from a side file's end, or else the file's, whole,
    // until about maxEvents events (at least one record); TakeRestored hands them out.
    // Nothing when a take is already asked for or its records have not been collected, or
    // after Close.
    void RequestRecords(size_t maxEvents);
    // The records of the last take, when it has ended; false when there are none (yet).
    bool TakeRestored(std::vector<SPackRecord>& out);
    // Whether a take was asked for and its records are not collected yet.
    bool IsTaking();
    // RequestRecords, waiting for it, then TakeRestored.
    void TakeRecords(size_t maxEvents, std::vector<SPackRecord>& out);

    // Whether the worker waits for another process to let the file go.
    bool IsHeldUp();

    // Events dropped for the bounds since the last call.
    uint64_t TakeDroppedEvents();

    // Writes records as the whole of a new pack file at path, replacing any file there only
    // once the new one is complete. Its temporary file carries a marker of its own: the
    // records are nowhere else, so a session of that path takes up the file of a writer
    // that died before the rename.
    // A path that is a symbolic link keeps the link: the file it leads to is replaced. False
    // (nothing written) where the file a path leads to cannot be told (FindFilePath: a link
    // into a folder that does not exist, or to "x/", is never replaced by a file), or when
    // stillDue, asked right before the rename, says no (it is given the file's path).
    static bool WriteNew(const std::string& path, const std::vector<SPackRecord>& records,
                         const std::function<bool(const std::string&)>& stillDue = nullptr);
    // Why a path cannot be a pack file, or the session could not write there; empty when it
    // can. It names no file; what it names is a folder, a fifo, a device, a socket or a loop
    // of links, or the path runs through a file that is no folder; the file it leads to
    // cannot be told (FindFilePath: a folder on the way does not exist, or may not be
    // entered, a link leads into such a folder or to a folder's name); the file is there
    // with a second name (a hard link: a rewrite, which puts a new file in place, would
    // leave the other name on the old file), or the process may not read and write it; the
    // process may not make files in its folder (a file not made yet, side files and
    // rewrites); the name of the file leaves no room, in its folder's file system, for the
    // names made beside it.
    static std::string NameProblem(const std::string& path);
    // The longest pack file name a folder takes.
    static size_t LongestName(const std::string& folder);
    // Whether a name (without its folder) is that of a side file of the pack file named
    // packName.
    static bool IsSideFileName(const std::string& packName, const std::string& name);

private:
    // Room of a chunk made ready ahead: a little over kChunkBytes, for the record that
    // crosses it, and the sizes of records of 128 bytes on average.
    static constexpr size_t kChunkCapacity = kChunkBytes + kChunkBytes / 4;
    // Of that room, what is made resident beyond kChunkBytes.
    static constexpr size_t kChunkOverrun = 4096;
    static constexpr size_t kChunkRecords = kChunkBytes / 128;

    // Records waiting for the worker, one after another in one buffer.
    struct SChunk {
        std::string bytes;
        std::vector<uint32_t> sizes;   // of each record
        std::vector<uint32_t> events;  // of each record
        std::vector<int64_t> orders;   // of each record (SPackRecord::order)
        // 0: counted as dropped when they are lost; else the records of one Keep or
        // PackNotSent, whose caller holds them until they are written, all or none.
        uint32_t group = 0;
        void Add(const SPackRecord& record) {
            const size_t before = bytes.size();
            AppendPackRecord(record, bytes);
            sizes.push_back(static_cast<uint32_t>(bytes.size() - before));
            events.push_back(static_cast<uint32_t>(record.events.size()));
            orders.push_back(record.order);
        }
        void Clear() {
            bytes.clear();
            sizes.clear();
            events.clear();
            orders.clear();
            group = 0;
        }
    };
    // What a process saw of the file after its last operation.
    struct SFileView {
        uint64_t device = 0;
        uint64_t inode = 0;
        uint64_t size = 0;
        int64_t seconds = 0;      // of the modification time
        int64_t nanoseconds = 0;
        bool operator==(const SFileView& other) const = default;
    };

    static SFileView ViewOf(const struct stat& status) {
        return SFileView{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino),
                         static_cast<uint64_t>(status.st_size), static_cast<int64_t>(status.st_mtim.tv_sec),
                         static_cast<int64_t>(status.st_mtim.tv_nsec)};
    }

    void Work();
    // Makes the spares up to spareWanted_, outside the lock; the worker's.
    void PrepareSpares();
    // A spare chunk for appends, or a new one; the caller holds the lock.
    SChunk TakeSpare();
    // Whether fewer than half the spares wanted are left; the caller holds the lock.
    bool SparesShort() const { return spare_.size() * 2 < spareWanted_; }
    // Empties a chunk and makes its room (at least the usual) allocated and resident.
    static void MakeReady(SChunk& chunk);
    // Whether a chunk has the usual room, give or take a record that crossed it.
    static bool IsReusable(const SChunk& chunk);
    // Waits for the round that starts after the call and tells whether it wrote (and,
    // unless targetOnly, the round that runs at the call too); rounds that another
    // process keeps from the file until the deadline go to side files. The caller holds
    // the lock.
    bool WaitForRound(std::unique_lock<std::mutex>& lock, bool targetOnly, Deadline deadline);
    // Records taken back that go to the file again, behind what waits; the caller holds
    // the lock.
    void PutBack(const std::vector<SPackRecord>& records);

    enum class ELock {
        kLocked,      // the file is held, its index read
        kFailed,      // no file, no pack file, or an error
        kHeld,        // another process held it until a waiting caller's deadline
        kSecondName,  // to write: the file is held, but it has a second name (its index is
                      // not read): what is written goes beside it
    };
    // A PackNotSent waiting for the worker; the caller's, who waits until done.
    struct SPackRequest {
        const std::string& path;
        const std::vector<SPackRecord>& records;
        SChunk chunk;  // the records, as Keep's
        EPacked result = EPacked::kFailed;
        std::string why;
        bool done = false;
    };
    // The worker's file operations; the worker holds no lock of this object while it
    // runs them. A round writes its records (to a side file when the file is held), the
    // PackNotSent asked for, and takes; false when its records could be kept nowhere.
    bool RunRound(std::deque<SChunk>& records, SPackRequest* request, bool take, size_t takeEvents,
                  std::vector<SPackRecord>& taken);
    // Writes the round's records: in the file, or beside it while it is held or has a
    // second name.
    bool WriteRound(const std::deque<SChunk>& records);
    // Carries out a PackNotSent (see there) with the round's records.
    bool RunRequest(std::deque<SChunk>& records, SPackRequest& request);
    // Opens the file (made when create is set), holds its flock, and reads it again when
    // the file is not the one of the last operation. Unlock marks a change for the other
    // processes and lets the file go. The open file is the store's: where it is no longer
    // at the path but still has a name, it was moved, and the store follows it there.
    ELock Lock(bool create);
    void Unlock();
    // Opens the file at the path; where its folder was moved while no file was open, the
    // path follows the folder. A file that cannot be opened (but one not there yet to
    // take from) is told with a warning line, once until it opens again.
    bool OpenFile(bool create);
    // The open file (held: its status) is no longer at the path: where it still has a name,
    // the path becomes that name (told with a warning line); false where the file was
    // removed or replaced (another instance's take or rewrite), or its name cannot be told.
    bool FollowOpenFile(const struct stat& held);
    // The path becomes the name a moved file has now, told with a warning line.
    void Follow(const std::string& now);
    // Where a symbolic link was put at the path, the path becomes the file it leads to.
    void FollowLinkAtPath();
    // The warning line, once, for a pack path given (through a link) that no longer leads
    // to the file the store holds (held: its status).
    void TellPathElsewhere(const struct stat& held);
    void SetPath(const std::string& path);
    // The warning line for a second name, once.
    void TellSecondName();
    // Whether path leads to the file the store holds open.
    bool NamesOpenFile(const std::string& path) const;
    // Waits up to ms before the next try at a file that another process holds; false when
    // a caller waiting for a round has come to its deadline, or the store ends.
    bool WaitForTheHolder(int ms);
    // Reads the index of the file just locked; false (the file closed) when it is no
    // pack file or cannot be read.
    bool ReadIndex();
    void CloseFile();
    // Where a record of the round's chunks lies.
    struct SRecordAt {
        uint32_t chunk = 0;
        uint32_t begin = 0;
    };
    // The records of the chunks, in their order (a round may hold tens of thousands: kept
    // small, and allocated once).
    static void RoundOf(const std::deque<SChunk>& chunks, std::vector<SPlanRecord>& round,
                        std::vector<SRecordAt>& where);
    // Writes the round's records as PlanRound orders them: behind the file's, or rewriting
    // the file, or, where the rewrite cannot be written, in their place in the file itself
    // as far as they fit (InPlace).
    enum class EWrite { kWritten, kFailed, kBeside };
    // kBeside: the file got a second name before a rewrite could be put in place; nothing
    // was written, the records are to go beside it.
    EWrite WriteLocked(const std::deque<SChunk>& chunks);
    // Writes the chunks' records behind the file's, as they are; false (the file as it
    // was) when not all of them could be written.
    bool AppendChunks(const std::deque<SChunk>& chunks);
    // The bytes of the records from position at of sorted on (before end) that lie one
    // after another in a chunk, to go in one write; at moves past them.
    static std::string_view RunOf(const std::deque<SChunk>& chunks, const std::vector<SPlanRecord>& round,
                                  const std::vector<SRecordAt>& where, const std::vector<uint32_t>& sorted, size_t& at,
                                  size_t end);
    // Writes the round's candidates (their indices, by order) in place, in the file itself:
    // behind the file's records as many as the disk takes, and then, where not all of them
    // fit or some are older than the store's own end, as PlanInPlace plans with the room
    // that the store's own end and the disk give, and at most bound: the newest of the
    // store's own end and the round, by order (LayOut). False when a posted record of the
    // round is left out (those are the round's lost ones); a group left out whole is in
    // lostGroups_.
    bool InPlace(const std::deque<SChunk>& chunks, const std::vector<SPlanRecord>& round,
                 const std::vector<SRecordAt>& where, const std::vector<uint32_t>& candidates, uint64_t bound);
    // Carries out an in-place plan in the file itself: the records before the first that
    // moves or goes stay, the rest are moved or written into their new places (bytes the
    // disk has given already), the count covering only the records before them meanwhile.
    // False (the file cut back to the records before them, the store's own among the rest
    // counted) only where the disk does not take again what it took a moment ago.
    bool LayOut(const SRoundPlan& plan, const std::vector<SPlanRecord>& round, const std::vector<SRecordAt>& where,
                const std::deque<SChunk>& chunks);
    // Cuts the file back to its complete records, the count theirs.
    void CutBack();
    // A pack file's complete records: the open file, its index and where the last ends.
    struct SFileRecords {
        int fd = -1;
        const std::deque<SIndexEntry>& index;
        uint64_t end = 0;
        uint64_t RecordEnd(size_t record) const { return record + 1 < index.size() ? index[record + 1].offset : end; }
    };
    // The bytes of a record of the file or the round.
    static bool RecordBytes(const SFileRecords& file, SPlanStep::ESource source, size_t record,
                            const std::vector<SPlanRecord>& round, const std::vector<SRecordAt>& where,
                            const std::deque<SChunk>& chunks, std::string& bytes);
    // The newest events of a record that a plan's step keeps, as a record of their own.
    static bool PartOfRecord(const SFileRecords& file, const SPlanStep& step, const std::vector<uint32_t>& sorted,
                             const std::vector<SPlanRecord>& round, const std::vector<SRecordAt>& where,
                             const std::deque<SChunk>& chunks, std::string& bytes);
    // Writes the plan's records of the file and the round, in their order, with their
    // header, as a new file.
    static bool WritePlanned(CReplacementFile& out, const SRoundPlan& plan, const SFileRecords& file,
                             const std::vector<SPlanRecord>& round, const std::vector<SRecordAt>& where,
                             const std::deque<SChunk>& chunks);
    static bool ShapeOfRecord(const std::string& bytes, SRecordShape& shape);
    // Replaces the file with the plan's records, in their order, and remembers the new file
    // as the store's own with the plan's orders at its end; the store holds the new file
    // open, its flock held. Right before the rename the file is looked at again: one that
    // got a second name (kBeside) or is no longer at the path is not replaced (kFailed).
    EWrite Rewrite(SRoundPlan& plan, const std::vector<SPlanRecord>& round, const std::vector<SRecordAt>& where,
                 const std::deque<SChunk>& chunks);
    void TakeLocked(size_t maxEvents, std::vector<SPackRecord>& out);
    // Deletes the file held, emptied, under the name it has now, and closes it; a file with
    // a second name is cut to its header instead and stays held.
    void RemoveEmptied();
    void Drop(uint64_t events);

    // The side files.
    std::string NewSideFilePath() const;
    // The side files beside the pack file, sorted; first, the temporary files that
    // crashed writers left there are taken up (see TakeUpTemporary).
    std::vector<std::string> SideFiles() const;
    // A temporary file beside the pack file, as CReplacementFile names it:
    // "<side file>.~qxtmp.XXXXXX" while a side file is written, "<pack file>.~qxtmp.XXXXXX"
    // while the pack file is rewritten, "<pack file>.~qxnew.XXXXXX" while WriteNew writes a
    // whole new one. Any other name, those of older versions' temporary files among them,
    // is never one.
    enum class ETemporary { kNone, kSideFile, kPackFile, kNewFile };
    static ETemporary TemporaryKind(const std::string& packName, const std::string& name);
    // A temporary file whose writer is gone (its flock can be had: a writer holds it until
    // the file is in place or removed): a side file's or a whole new file's that is
    // complete is renamed to a new side file's name, under that flock, and its path
    // returned (its records are nowhere else); one that is not complete, and every
    // rewrite's, is removed (the pack file still holds the records a rewrite copied, and
    // those it added died with their writer). A live writer's file, a file that is no pack
    // file's, one that is not OpenOwnFile's, and any file where flocks do not work stay as
    // they are.
    std::string TakeUpTemporary(const std::string& path, ETemporary kind) const;
    // Writes the chunks' records, sorted by order, beside the pack file: into the session's
    // own side file (a new one where there is none), within the bound; true when there
    // are none.
    bool WriteSideFile(const std::deque<SChunk>& chunks);
    // The index of a pack file's complete records; false when it is no pack file.
    static bool IndexOfFile(int fd, std::deque<SIndexEntry>& index, uint64_t& end);
    // Counts the round's posted records older than the horizon, which a plan leaves out,
    // and answers the events of each group's: those are counted once their group is
    // written (Written), never where their caller still holds them.
    std::vector<std::pair<uint32_t, uint64_t>> CountLate(const std::vector<SPlanRecord>& round);
    // What a write of a round comes to: kWritten when every posted record was written, and
    // the late records of each group written counted.
    EWrite Written(bool written, const std::vector<std::pair<uint32_t, uint64_t>>& lateOfGroups);
    // A new group of records handed over by one caller; the caller holds the lock.
    uint32_t NewGroup();
    // Takes from the first side file that has records, when it is time to look.
    void TakeSideFile(size_t maxEvents, std::vector<SPackRecord>& out);
    // Takes from one side file; whether it held records (or another process was taking
    // from it).
    static bool TakeFromSideFile(const std::string& path, size_t maxEvents, std::vector<SPackRecord>& out);

    // The index of a pack file's complete records after its header; end: where the last
    // one ends.
    static void IndexRecords(CPackReader& reader, std::deque<SIndexEntry>& index, uint64_t& end);
    // Reads the records at the end of a file, whole, until about maxEvents events (at
    // least one record), then lowers the header's count to the records before them, so
    // that a record taken is never read again; first: the number left. False (nothing
    // taken) when they are not what the index says or the count could not be lowered.
    static bool TakeTail(int fd, const std::deque<SIndexEntry>& index, uint64_t end, size_t maxEvents,
                         std::vector<SPackRecord>& out, size_t& first);

    const std::string given_;       // the pack path as given
    // The worker changes it (under lock_), and reads it without.
    std::string path_;
    const uint64_t maxBytes_;
    int folderFd_ = -1;             // the folder of path_ (O_PATH), followed where it moves
    bool openTold_ = false;         // a warning line said the file cannot be opened
    bool pathTold_ = false;         // a warning line said where the file or the pack path went

    std::mutex lock_;
    std::condition_variable wake_;  // the worker: work or the end
    std::condition_variable idle_;  // Flush and TakeRecords: the worker finished a round
    std::deque<SChunk> waiting_;
    size_t waitingBytes_ = 0;
    std::vector<SChunk> spare_;     // empty chunks, resident, for the next appends
    size_t spareWanted_ = 1;        // spares the worker keeps ready
    bool foreign_ = false;          // the path holds a file that is not a pack file
    uint64_t roundLost_ = 0;        // events of the running round's posted records, counted if it fails
    bool takeAsked_ = false;
    size_t takeEvents_ = 0;
    bool takeDone_ = false;
    std::vector<SPackRecord> restored_;
    bool busy_ = false;             // the worker is in a round
    uint64_t rounds_ = 0;           // rounds finished
    std::deque<SChunk> keep_;       // records of Keep for the next round
    std::deque<SChunk> inOrder_;    // records of AppendInOrder for the next round
    SPackRequest* request_ = nullptr;  // a PackNotSent for the next round
    size_t waiters_ = 0;            // calls waiting for a round's result
    std::vector<uint64_t> failedRounds_;  // rounds that failed to write while someone waited
    std::set<uint32_t> failedGroups_;     // groups of Keep that could not be written
    uint32_t nextGroup_ = 0;
    bool stop_ = false;
    bool closed_ = false;           // no takes: the session is over
    bool takesStopped_ = false;     // StopTaking was called
    std::multiset<Deadline> deadlines_;  // of the calls waiting for a round
    bool urgent_ = false;           // someone waits for the worker: no gathering
    bool heldUp_ = false;           // the worker waits for another process's flock
    uint64_t dropped_ = 0;
    int64_t lastOrder_ = kUnknownPostOrder;  // the highest order appended or kept
    // The worker's: the newest order of a record the bound dropped (see PlanRound).
    int64_t horizon_ = kUnknownPostOrder;

    // The worker's own.
    std::vector<uint32_t> lostGroups_;  // groups of the running round not written (yet)
    int fd_ = -1;
    uint64_t fileEnd_ = 0;
    std::deque<SIndexEntry> index_;
    bool known_ = false;            // index_ and fileEnd_ are those of view_
    bool changed_ = false;          // this operation changed the file
    bool stampsHold_ = true;        // the file system keeps modification times exactly
    bool secondNameTold_ = false;   // a warning line said the file has a second name
    SFileView view_;
    SFileView lockedView_;          // the file as the lock found it
    // The orders of the records at the file's end that this store wrote, oldest first,
    // while the file is ownView_ (as this store left it).
    std::deque<int64_t> ownOrders_;
    SFileView ownView_;
    Deadline nextSideLook_{};       // takes look for side files from then on
    // The session's own side file, as the store left it, and the orders of its end.
    std::string ownSide_;
    SFileView ownSideView_;
    std::deque<int64_t> ownSideOrders_;
    bool sideFound_ = false;        // the last look found some: the next take looks again

    std::thread worker_;
};

}  // namespace datareport
