#include "datareport/packfile/c_packfile.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <climits>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "datareport/files/c_replacementfile.h"
#include "datareport/files/file_locks.h"
#include "datareport/packfile/c_filepacksource.h"
#include "datareport/packfile/c_memorypacksource.h"
#include "datareport/packfile/c_packreader.h"
#include "datareport/text/byte_encoding.h"
#include "datareport/text/random_text.h"
#include "datareport/text/text_helpers.h"

namespace datareport {

namespace {

// A file replaced this often while one waits for it is given up for the round.
constexpr int kLockAttempts = 100;

bool StatOf(int fd, struct stat& status) { return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode); }

// Whether a file beside the pack file may be one the library made: a regular file of this
// user with no other name. A link, a second name of a file elsewhere, another user's file
// or anything else is left alone, whatever its name says.
bool IsOwnFile(const struct stat& status) {
    return S_ISREG(status.st_mode) && status.st_uid == ::geteuid() && status.st_nlink == 1;
}

// Opens a file beside the pack file to read and write it, without following a link and
// without opening anything that is not IsOwnFile's (a fifo or a device is never opened);
// held: its status. -1 when it is gone or not such a file.
int OpenOwnFile(const std::string& path, struct stat& held) {
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0 || !IsOwnFile(named)) {
        return -1;
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return -1;
    }
    if (::fstat(fd, &held) != 0 || !IsOwnFile(held) || held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Once its flock is held: whether a file OpenOwnFile opened is still such a file (no name
// was added meanwhile) and still the one at path.
bool StillOwnAt(int fd, const std::string& path, struct stat& held) {
    return ::fstat(fd, &held) == 0 && IsOwnFile(held) && PathNames(path, held, ELinks::kNever);
}

// Whether every byte of the file is 0: the file system kept its size, but not the bytes
// written (a crash before they reached the disk).
bool IsAllZero(int fd) {
    char first = 1;
    ssize_t read = 0;
    do {
        read = ::pread(fd, &first, 1, 0);
    } while (read < 0 && errno == EINTR);
    if (read != 1 || first != 0) {
        return false;  // a pack file's first byte, or a foreign one's, or nothing
    }
    std::vector<char> buffer(CFilePackSource::kBufferSize);
    uint64_t offset = 0;
    for (;;) {
        const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return false;
        }
        if (got == 0) {
            return offset > 0;
        }
        if (std::any_of(buffer.data(), buffer.data() + got, [](char c) { return c != 0; })) {
            return false;
        }
        offset += static_cast<uint64_t>(got);
    }
}

// What a temporary file of the pack file holds.
enum class ETemporaryContent {
    kForeign,     // no pack file's bytes: not ours
    kIncomplete,  // nothing, zeros, or a pack file cut short or followed by other bytes
    kComplete,    // a pack file of one record or more, its count that of its records
};

ETemporaryContent ContentOf(int fd, uint64_t size) {
    if (size == 0) {
        return ETemporaryContent::kIncomplete;
    }
    // Its first bytes are those of a pack header, as many as it has, or it is all zeros
    // (its bytes never reached the disk): else it is someone else's.
    char first[sizeof(kPackMagic)] = {};
    const size_t wanted = static_cast<size_t>(std::min<uint64_t>(size, sizeof(first)));
    ssize_t got = 0;
    do {
        got = ::pread(fd, first, wanted, 0);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(wanted)) {
        return ETemporaryContent::kForeign;  // unreadable: left alone
    }
    if (!std::equal(first, first + wanted, kPackMagic)) {
        return IsAllZero(fd) ? ETemporaryContent::kIncomplete : ETemporaryContent::kForeign;
    }
    CFilePackSource source(fd);
    if (!source.IsValid()) {
        return ETemporaryContent::kForeign;
    }
    CPackReader reader(source);
    if (!reader.ReadHeader()) {
        return ETemporaryContent::kIncomplete;  // a header cut short
    }
    uint32_t records = 0;
    while (records < reader.DeclaredCount() && reader.ReadRecord(nullptr)) {
        ++records;
    }
    return records > 0 && records == reader.DeclaredCount() && source.Remaining() == 0
               ? ETemporaryContent::kComplete
               : ETemporaryContent::kIncomplete;
}

// Writes size bytes at offset; how many the file took (fewer on a full disk).
size_t WritePrefixAt(int fd, const char* data, size_t size, uint64_t offset) {
    size_t done = 0;
    while (done < size) {
        const ssize_t written = ::pwrite(fd, data + done, size - done, static_cast<off_t>(offset + done));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            break;
        }
        done += static_cast<size_t>(written);
    }
    return done;
}

bool WriteAllAt(int fd, const char* data, size_t size, uint64_t offset) {
    return WritePrefixAt(fd, data, size, offset) == size;
}

// The one record that bytes hold, whole.
bool ParseRecord(const std::string& bytes, SPackRecord& record) {
    CMemoryPackSource source(bytes);
    CPackReader reader(source);
    return reader.ReadRecord(&record) && source.Remaining() == 0;
}

// Makes the whole pages within a buffer resident and writable at once, in one call rather
// than one page fault per page. False when the system cannot.
bool MakeResident(char* data, size_t size) {
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pageSize <= 0) {
        return false;
    }
    const auto page = static_cast<uintptr_t>(pageSize);
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(page - 1);
    if (end <= begin) {
        return true;
    }
#ifdef MADV_POPULATE_WRITE
    return ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE) == 0;
#else
    return false;
#endif
}

// Reads bytes.size() bytes of a file from offset on.
bool ReadAllAt(int fd, uint64_t offset, std::string& bytes) {
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t read = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(offset + got));
        if (read < 0 && errno == EINTR) {
            continue;
        }
        if (read <= 0) {
            return false;
        }
        got += static_cast<size_t>(read);
    }
    return true;
}

// Copies the bytes [from, to) of one file to the end of a replacement file.
bool CopyRange(int fd, uint64_t from, uint64_t to, CReplacementFile& out) {
    std::vector<char> buffer(CFilePackSource::kBufferSize);
    while (from < to) {
        const size_t wanted = static_cast<size_t>(std::min<uint64_t>(buffer.size(), to - from));
        const ssize_t got = ::pread(fd, buffer.data(), wanted, static_cast<off_t>(from));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        out.Append(std::string_view(buffer.data(), static_cast<size_t>(got)));
        from += static_cast<uint64_t>(got);
    }
    return true;
}

// The regular file at path, when there is one, held from the start: the file the store
// follows wherever it is moved (not yet locked nor read).
int OpenExisting(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat status {};
    if (fd >= 0 && !StatOf(fd, status)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

CPackFile::CPackFile(const std::string& path, uint64_t maxBytes)
    : given_(path),
      path_(ResolvedFilePath(path)),
      maxBytes_(maxBytes),
      folderFd_(OpenFolderOf(path_)),
      fd_(OpenExisting(path_)),
      worker_([this] { Work(); }) {}

CPackFile::~CPackFile() {
    {
        std::lock_guard<std::mutex> lock(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    worker_.join();
    CloseFile();
    if (folderFd_ >= 0) {
        ::close(folderFd_);
    }
}

bool CPackFile::Append(const SPackRecord& record) {
    return Append(record.url, record.events, record.immediate, record.order);
}

CPackFile::SChunk CPackFile::TakeSpare() {
    SChunk chunk;
    if (!spare_.empty()) {
        chunk = std::move(spare_.back());
        spare_.pop_back();
    } else {
        // A burst the worker did not see coming: this chunk's pages are first touched
        // here, and from now on a full set of spares is kept.
        chunk.bytes.reserve(kChunkCapacity);
        spareWanted_ = kMaxSpareChunks;
    }
    return chunk;
}

bool CPackFile::AppendInOrder(const std::vector<SPackRecord>& records) {
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (foreign_ || closed_) {
            return false;
        }
        // In chunks of the usual size, the spares first: what a session holds at its end
        // may be megabytes, which one growing buffer would hold twice over while it grows.
        for (const SPackRecord& record : records) {
            if (inOrder_.empty() || inOrder_.back().bytes.size() >= kChunkBytes) {
                inOrder_.push_back(TakeSpare());
            }
            inOrder_.back().Add(record);
            lastOrder_ = std::max(lastOrder_, record.order);
        }
    }
    wake_.notify_one();
    return true;
}

bool CPackFile::Append(const std::u16string& url, std::span<const KeyValueMap> events, bool immediate,
                       int64_t order) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (foreign_ || closed_) {
            return false;
        }
        wake = waiting_.empty();
        if (waiting_.empty() || waiting_.back().bytes.size() >= kChunkBytes) {
            waiting_.push_back(TakeSpare());
            // Spares that run short are made ready by the worker while it gathers.
            wake = wake || SparesShort();
        }
        SChunk& chunk = waiting_.back();
        const size_t before = chunk.bytes.size();
        AppendPackRecord(url, events, immediate, chunk.bytes);
        chunk.sizes.push_back(static_cast<uint32_t>(chunk.bytes.size() - before));
        chunk.events.push_back(static_cast<uint32_t>(events.size()));
        // Newer than every record appended before: a post of another thread may have
        // taken its order a moment before this one and appended it after.
        lastOrder_ = std::max(lastOrder_, order);
        chunk.orders.push_back(lastOrder_);
        waitingBytes_ += chunk.bytes.size() - before;
        // A disk that falls this far behind loses the oldest records, never the caller's
        // time.
        while (waitingBytes_ > kMaxWaitingBytes && waiting_.size() > 1) {
            SChunk& oldest = waiting_.front();
            waitingBytes_ -= oldest.bytes.size();
            for (const uint32_t count : oldest.events) {
                dropped_ += count;
            }
            // Its memory serves again: nothing is freed on the caller's thread.
            oldest.Clear();
            spare_.push_back(std::move(oldest));
            waiting_.pop_front();
        }
    }
    // Only the first record of a round wakes the worker (it gathers the rest for a while),
    // and a chunk begun with few spares left.
    if (wake) {
        wake_.notify_one();
    }
    return true;
}

bool CPackFile::WaitForRound(std::unique_lock<std::mutex>& lock, bool targetOnly, Deadline deadline) {
    // The round that takes what waits now must end: one that runs already may have
    // begun before it, and what it writes was still to be written at the call as well.
    const uint64_t target = rounds_ + (busy_ ? 2 : 1);
    const uint64_t first = targetOnly ? target : rounds_ + 1;
    ++waiters_;
    // The worker reads the deadlines while it waits for another process to let the file
    // go: each round ends by the earliest at the latest.
    const auto mine = deadlines_.insert(deadline);
    urgent_ = true;
    wake_.notify_one();
    idle_.wait(lock, [&] {
        return rounds_ >= target ||
               (!busy_ && waiting_.empty() && keep_.empty() && inOrder_.empty() && request_ == nullptr &&
                (!takeAsked_ || takeDone_));
    });
    deadlines_.erase(mine);
    --waiters_;
    return std::none_of(failedRounds_.begin(), failedRounds_.end(),
                        [&](uint64_t round) { return round >= first && round <= target; });
}

bool CPackFile::Flush(Deadline deadline) {
    std::unique_lock<std::mutex> lock(lock_);
    return WaitForRound(lock, false, deadline);
}

bool CPackFile::Keep(const std::vector<SPackRecord>& records, Deadline deadline) {
    if (records.empty()) {
        return true;
    }
    SChunk chunk;
    for (const SPackRecord& record : records) {
        chunk.Add(record);
    }
    std::unique_lock<std::mutex> lock(lock_);
    if (foreign_) {
        return false;
    }
    const uint32_t group = NewGroup();
    chunk.group = group;
    // A record without an order is as new as what was appended last.
    for (int64_t& order : chunk.orders) {
        order = order == kUnknownPostOrder ? lastOrder_ : order;
        lastOrder_ = std::max(lastOrder_, order);
    }
    keep_.push_back(std::move(chunk));
    // These go in the next round to start, which tells whether they were written.
    WaitForRound(lock, true, deadline);
    return failedGroups_.erase(group) == 0;
}

uint32_t CPackFile::NewGroup() {
    nextGroup_ = nextGroup_ == UINT32_MAX ? 1 : nextGroup_ + 1;
    return nextGroup_;
}

bool CPackFile::Close(Deadline deadline) {
    std::unique_lock<std::mutex> lock(lock_);
    closed_ = true;
    // A take that ran already: nobody collects it now. One that runs at this moment puts
    // its records back when it ends, one not begun yet never runs.
    if (takeAsked_ && takeDone_) {
        PutBack(restored_);
        restored_.clear();
        takeAsked_ = false;
        takeDone_ = false;
    }
    return WaitForRound(lock, false, deadline);
}

void CPackFile::StopTaking(Deadline deadline) {
    std::unique_lock<std::mutex> lock(lock_);
    takesStopped_ = true;
    if (!takeAsked_ || takeDone_) {
        return;
    }
    // A take waiting for another process to let the file go gives up at the deadline.
    const auto mine = deadlines_.insert(deadline);
    urgent_ = true;
    wake_.notify_one();
    idle_.wait_until(lock, deadline, [&] { return !takeAsked_ || takeDone_; });
    deadlines_.erase(mine);
}

void CPackFile::PutBack(const std::vector<SPackRecord>& records) {
    if (records.empty()) {
        return;
    }
    SChunk chunk;
    for (const SPackRecord& record : records) {
        chunk.Add(record);
    }
    waitingBytes_ += chunk.bytes.size();
    // In front of the chunk that appends fill.
    waiting_.push_front(std::move(chunk));
    wake_.notify_one();
}

void CPackFile::RequestRecords(size_t maxEvents) {
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (takeAsked_ || closed_) {
            return;
        }
        takeAsked_ = true;
        takeDone_ = false;
        urgent_ = true;
        takeEvents_ = maxEvents;
    }
    wake_.notify_one();
}

bool CPackFile::TakeRestored(std::vector<SPackRecord>& out) {
    std::lock_guard<std::mutex> lock(lock_);
    if (!takeAsked_ || !takeDone_) {
        return false;
    }
    takeAsked_ = false;
    takeDone_ = false;
    if (restored_.empty()) {
        return false;
    }
    for (SPackRecord& record : restored_) {
        out.push_back(std::move(record));
    }
    restored_.clear();
    return true;
}

bool CPackFile::IsTaking() {
    std::lock_guard<std::mutex> lock(lock_);
    return takeAsked_;
}

void CPackFile::TakeRecords(size_t maxEvents, std::vector<SPackRecord>& out) {
    RequestRecords(maxEvents);
    {
        std::unique_lock<std::mutex> lock(lock_);
        idle_.wait(lock, [&] { return !takeAsked_ || takeDone_; });
    }
    TakeRestored(out);
}

bool CPackFile::IsHeldUp() {
    std::lock_guard<std::mutex> lock(lock_);
    return heldUp_;
}

uint64_t CPackFile::TakeDroppedEvents() {
    std::lock_guard<std::mutex> lock(lock_);
    const uint64_t dropped = dropped_;
    dropped_ = 0;
    return dropped;
}

void CPackFile::Drop(uint64_t events) {
    std::lock_guard<std::mutex> lock(lock_);
    dropped_ += events;
}

bool CPackFile::IsReusable(const SChunk& chunk) {
    const size_t room = chunk.bytes.capacity();
    return room >= kChunkCapacity && room <= 2 * kChunkCapacity;
}

void CPackFile::MakeReady(SChunk& chunk) {
    chunk.Clear();
    chunk.bytes.reserve(kChunkCapacity);
    // What a chunk usually holds: the rest of its room serves a record that crosses
    // kChunkBytes by more than a page, rarely.
    const size_t used = kChunkBytes + kChunkOverrun;
    if (!MakeResident(chunk.bytes.data(), used)) {
        chunk.bytes.resize(used);  // touches every page
        chunk.bytes.clear();
    }
    chunk.sizes.resize(std::max(chunk.sizes.capacity(), kChunkRecords));
    chunk.sizes.clear();
    chunk.events.resize(std::max(chunk.events.capacity(), kChunkRecords));
    chunk.events.clear();
    chunk.orders.resize(std::max(chunk.orders.capacity(), kChunkRecords));
    chunk.orders.clear();
}

void CPackFile::PrepareSpares() {
    size_t missing = 0;
    {
        std::lock_guard<std::mutex> lock(lock_);
        missing = spareWanted_ > spare_.size() ? spareWanted_ - spare_.size() : 0;
    }
    // One at a time, so that a caller waiting for a chunk gets the first one soon.
    for (; missing > 0; --missing) {
        SChunk chunk;
        MakeReady(chunk);
        std::lock_guard<std::mutex> lock(lock_);
        if (spare_.size() >= spareWanted_) {
            break;  // the chunk is freed after the lock
        }
        spare_.push_back(std::move(chunk));
    }
}

void CPackFile::Work() {
    {
        std::lock_guard<std::mutex> lock(lock_);
        spare_.reserve(2 * kMaxSpareChunks);
    }
    PrepareSpares();
    std::unique_lock<std::mutex> lock(lock_);
    for (;;) {
        wake_.wait(lock, [&] {
            return stop_ || !waiting_.empty() || !keep_.empty() || !inOrder_.empty() || request_ != nullptr ||
                   (takeAsked_ && !takeDone_);
        });
        // Records come in bursts: gathered for a moment, they go out in few writes.
        // Meanwhile the spares are kept ready for the appends.
        const auto gathered = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGatherMs);
        for (;;) {
            const auto roundDue = [&] { return stop_ || urgent_ || waitingBytes_ >= kGatherBytes; };
            if (!wake_.wait_until(lock, gathered, [&] { return roundDue() || SparesShort(); }) || roundDue()) {
                break;
            }
            lock.unlock();
            PrepareSpares();
            lock.lock();
        }
        urgent_ = false;
        busy_ = true;
        const uint64_t round = rounds_ + 1;
        std::deque<SChunk> records;
        records.swap(waiting_);
        waitingBytes_ = 0;
        // A round of more than one chunk is a burst: the next ones may fill every chunk
        // that can wait while this round is written, so that many are made ready.
        if (records.size() > 1) {
            spareWanted_ = kMaxSpareChunks;
        }
        roundLost_ = 0;
        for (const SChunk& chunk : records) {
            for (const uint32_t count : chunk.events) {
                roundLost_ += count;
            }
        }
        // Records of every kind go among the others by order, and are counted when they fail.
        for (SChunk& chunk : inOrder_) {
            for (const uint32_t count : chunk.events) {
                roundLost_ += count;
            }
            records.push_back(std::move(chunk));
        }
        inOrder_.clear();
        // Kept records are older than the ones posted meanwhile: they go first (and are
        // not counted when they fail: the caller of Keep still holds them).
        while (!keep_.empty()) {
            records.push_front(std::move(keep_.back()));
            keep_.pop_back();
        }
        SPackRequest* const request = std::exchange(request_, nullptr);
        // A take asked for after Close or StopTaking is answered with nothing.
        const bool takeAsked = takeAsked_ && !takeDone_;
        const bool take = takeAsked && !closed_ && !takesStopped_;
        const size_t takeEvents = takeEvents_;
        lock.unlock();

        PrepareSpares();
        std::vector<SPackRecord> taken;
        const bool written = RunRound(records, request, take, takeEvents, taken);

        // Written chunks of the usual room serve again, resident as a new one (a chunk
        // that a caller began and filled only in part was touched only that far).
        for (SChunk& chunk : records) {
            if (IsReusable(chunk)) {
                MakeReady(chunk);
            }
        }
        lock.lock();
        for (SChunk& chunk : records) {
            if (spare_.size() < kMaxSpareChunks && IsReusable(chunk)) {
                spare_.push_back(std::move(chunk));
            }
        }
        // A failed round's records are counted here, unless the finding of a foreign file
        // counted them already, together with refusing what comes after.
        if (!written) {
            dropped_ += roundLost_;
        }
        roundLost_ = 0;
        // Only those who wait for a round learn of its failure; the records are counted
        // as dropped whatever happens.
        if (waiters_ == 0) {
            failedRounds_.clear();
        } else if (!written) {
            failedRounds_.push_back(round);
        }
        // Groups of Keep that were not written: their callers learn of it.
        for (const uint32_t group : lostGroups_) {
            if (request == nullptr || group != request->chunk.group) {
                failedGroups_.insert(group);
            }
        }
        if (takeAsked) {
            if (closed_) {
                // Closed while it ran: the records go back to the file with the next round.
                PutBack(taken);
            } else {
                restored_ = std::move(taken);
            }
            takeDone_ = true;
        }
        if (request != nullptr) {
            request->done = true;
        }
        busy_ = false;
        rounds_ = round;
        idle_.notify_all();
        const bool end = stop_ && waiting_.empty() && keep_.empty() && inOrder_.empty() && request_ == nullptr;
        // The chunks beyond the spares are freed without the lock: giving back buffers of
        // this size to the system takes long enough that a posting caller waiting for the
        // lock would feel it.
        lock.unlock();
        records.clear();
        if (end) {
            return;
        }
        lock.lock();
    }
}

void CPackFile::CloseFile() {
    if (fd_ >= 0) {
        ::close(fd_);  // lets the flock go as well
        fd_ = -1;
    }
    fileEnd_ = 0;
    index_.clear();
    known_ = false;
    changed_ = false;
}

bool CPackFile::RunRound(std::deque<SChunk>& records, SPackRequest* request, bool take, size_t takeEvents,
                         std::vector<SPackRecord>& taken) {
    // Every group is lost until it is written.
    lostGroups_.clear();
    for (const SChunk& chunk : records) {
        if (chunk.group != 0) {
            lostGroups_.push_back(chunk.group);
        }
    }
    if (request != nullptr) {
        lostGroups_.push_back(request->chunk.group);
    }
    bool written = true;
    if (request != nullptr) {
        written = RunRequest(records, *request);
    } else if (!records.empty()) {
        written = WriteRound(records);
    }
    if (take) {
        TakeSideFile(takeEvents, taken);
        // A file still held (a caller's deadline passed) gives nothing this time.
        if (taken.empty() && Lock(false) == ELock::kLocked) {
            TakeLocked(takeEvents, taken);
            Unlock();
        }
    }
    return written;
}

bool CPackFile::WriteRound(const std::deque<SChunk>& records) {
    switch (Lock(true)) {
    case ELock::kLocked: {
        const EWrite wrote = WriteLocked(records);
        Unlock();
        return wrote == EWrite::kWritten || (wrote == EWrite::kBeside && WriteSideFile(records));
    }
    case ELock::kSecondName:
        Unlock();
        return WriteSideFile(records);
    case ELock::kHeld:
        return WriteSideFile(records);
    case ELock::kFailed:
        break;
    }
    return false;
}

bool CPackFile::WaitForTheHolder(int ms) {
    std::unique_lock<std::mutex> lock(lock_);
    const auto due = [&] { return stop_ || (!deadlines_.empty() && *deadlines_.begin() <= Clock::now()); };
    if (due()) {
        return false;
    }
    Deadline until = Clock::now() + std::chrono::milliseconds(ms);
    if (!deadlines_.empty()) {
        until = std::min(until, *deadlines_.begin());
    }
    // A new deadline, or the end, wakes it at once.
    heldUp_ = true;
    wake_.wait_until(lock, until);
    heldUp_ = false;
    return !due();
}

CPackFile::ELock CPackFile::Lock(bool create) {
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (foreign_) {
            CloseFile();
            return ELock::kFailed;
        }
    }
    // Another process may delete the file or put a new one in its place while this one
    // waits for the flock: then the file held is no longer the one at the path, and the
    // one at the path is opened instead.
    int retryMs = 1;
    for (int attempt = 0; attempt < kLockAttempts;) {
        if (fd_ < 0 && !OpenFile(create)) {
            return ELock::kFailed;
        }
        // Never blocked in the lock: a caller's deadline must end the wait.
        const EFlock locked = TryExclusiveFlock(fd_);
        if (locked == EFlock::kBusy) {
            if (!WaitForTheHolder(retryMs)) {
                return ELock::kHeld;
            }
            retryMs = std::min(2 * retryMs, kLockRetryMaxMs);
            continue;
        }
        ++attempt;
        // A file system without locks still gets the records, as a file of one process.
        struct stat held {};
        if (locked == EFlock::kFailed || !StatOf(fd_, held)) {
            CloseFile();
            return ELock::kFailed;
        }
        if (!PathNames(path_, held, ELinks::kFollow) && !FollowOpenFile(held)) {
            CloseFile();
            continue;
        }
        FollowLinkAtPath();
        TellPathElsewhere(held);
        // The file got a second name (a hard link) during the session: a rewrite would put
        // a new file at this name only and leave the other on the old one, whose records a
        // session of that name would send again. Such a file is only taken from (in place,
        // for both names); what is written goes beside it, to side files, until it has one
        // name again.
        changed_ = false;
        lockedView_ = ViewOf(held);
        if (create && held.st_nlink > 1) {
            TellSecondName();
            known_ = false;  // not read now
            return ELock::kSecondName;
        }
        // Changed by another process since this store's last change (or where times are
        // not kept exactly, perhaps): the orders of its end are no longer known.
        if (!stampsHold_ || !(lockedView_ == ownView_)) {
            ownOrders_.clear();
        }
        if (known_ && stampsHold_ && lockedView_ == view_) {
            return ELock::kLocked;
        }
        if (!ReadIndex()) {
            return ELock::kFailed;
        }
        if (ownOrders_.size() > index_.size()) {
            ownOrders_.clear();
        }
        return ELock::kLocked;
    }
    CloseFile();
    return ELock::kFailed;
}

void CPackFile::Unlock() {
    if (fd_ < 0) {
        return;
    }
    if (changed_) {
        // The file's time goes up with every change, whatever the clock does, so that a
        // process that saw it before finds it changed even within one clock tick and at
        // the same size.
        timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        timespec stamp{static_cast<time_t>(lockedView_.seconds), static_cast<long>(lockedView_.nanoseconds + 1)};
        if (stamp.tv_nsec >= 1000000000) {
            ++stamp.tv_sec;
            stamp.tv_nsec -= 1000000000;
        }
        if (now.tv_sec > stamp.tv_sec || (now.tv_sec == stamp.tv_sec && now.tv_nsec > stamp.tv_nsec)) {
            stamp = now;
        }
        const timespec times[2] = {{0, UTIME_OMIT}, stamp};
        struct stat after {};
        if (::futimens(fd_, times) != 0 || !StatOf(fd_, after) || after.st_mtim.tv_sec != stamp.tv_sec ||
            after.st_mtim.tv_nsec != stamp.tv_nsec) {
            // A file system that rounds times (or a file of another owner): every later
            // operation reads the file again.
            stampsHold_ = false;
            known_ = false;
            ownOrders_.clear();
        } else {
            view_ = ViewOf(after);
            ownView_ = view_;
        }
        changed_ = false;
    } else {
        view_ = lockedView_;
    }
    if (!stampsHold_) {
        known_ = false;
    }
    ::flock(fd_, LOCK_UN);
}

bool CPackFile::ReadIndex() {
    known_ = false;
    index_.clear();
    fileEnd_ = 0;
    if (lockedView_.size == 0 || IsAllZero(fd_)) {
        // Nothing but zeros (or nothing): a pack file whose bytes a crash lost, with no
        // records.
        const std::string header = PackFileHeader(0);
        changed_ = true;
        if (::ftruncate(fd_, 0) != 0 || !WriteAllAt(fd_, header.data(), header.size(), 0)) {
            CloseFile();
            return false;
        }
    }
    CFilePackSource source(fd_);
    CPackReader reader(source);
    if (!source.IsValid()) {
        CloseFile();
        return false;
    }
    if (!reader.ReadHeader()) {
        CloseFile();
        std::lock_guard<std::mutex> lock(lock_);
        foreign_ = true;
        // There is nowhere to keep them: what was appended meanwhile is dropped, and
        // counted with this round's records in the same step as later appends are
        // refused, so a caller that was refused finds every earlier record counted.
        dropped_ += roundLost_;
        roundLost_ = 0;
        for (const SChunk& chunk : waiting_) {
            for (const uint32_t count : chunk.events) {
                dropped_ += count;
            }
        }
        waitingBytes_ = 0;
        waiting_.clear();
        return false;
    }
    std::deque<SIndexEntry> index;
    uint64_t end = 0;
    IndexRecords(reader, index, end);
    // Whatever follows the complete records (a record cut short, bytes beyond the count)
    // would be read as the start of the next record appended: it goes.
    if (index.size() != reader.DeclaredCount() || source.Remaining() != 0) {
        const std::string header = PackFileHeader(static_cast<uint32_t>(index.size()));
        changed_ = true;
        if (::ftruncate(fd_, static_cast<off_t>(end)) != 0 || !WriteAllAt(fd_, header.data(), header.size(), 0)) {
            CloseFile();
            return false;
        }
    }
    fileEnd_ = end;
    index_ = std::move(index);
    known_ = true;
    return true;
}

void CPackFile::RoundOf(const std::deque<SChunk>& chunks, std::vector<SPlanRecord>& round,
                        std::vector<SRecordAt>& where) {
    size_t count = 0;
    for (const SChunk& chunk : chunks) {
        count += chunk.sizes.size();
    }
    round.reserve(count);
    where.reserve(count);
    for (size_t c = 0; c < chunks.size(); ++c) {
        const SChunk& chunk = chunks[c];
        uint32_t begin = 0;
        for (size_t i = 0; i < chunk.sizes.size(); ++i) {
            round.push_back(SPlanRecord{chunk.sizes[i], chunk.events[i], chunk.orders[i], chunk.group});
            where.push_back(SRecordAt{static_cast<uint32_t>(c), begin});
            begin += chunk.sizes[i];
        }
    }
}

CPackFile::EWrite CPackFile::WriteLocked(const std::deque<SChunk>& chunks) {
    // The usual round, posts newer than the file's end within the bound, goes as it came,
    // without a list of its records.
    SRoundSummary summary;
    int64_t previous = kUnknownPostOrder;
    for (const SChunk& chunk : chunks) {
        for (size_t i = 0; i < chunk.sizes.size(); ++i) {
            const int64_t order = chunk.orders[i];
            summary.first = summary.records == 0 ? order : summary.first;
            summary.ascending = summary.ascending && !IsLate(order, horizon_) && order >= previous;
            previous = order;
            summary.bytes += chunk.sizes[i];
            ++summary.records;
        }
    }
    if (GoesBehindAsItCame(SPlanFile{index_, fileEnd_, ownOrders_}, summary, maxBytes_) && AppendChunks(chunks)) {
        lostGroups_.clear();
        return EWrite::kWritten;
    }
    // Else (or where the disk took only part of it) the round is planned record by record.
    std::vector<SPlanRecord> round;
    std::vector<SRecordAt> where;
    RoundOf(chunks, round, where);
    const auto shapeOf = [&](SPlanStep::ESource source, size_t record, SRecordShape& shape) {
        std::string bytes;
        return RecordBytes(SFileRecords{fd_, index_, fileEnd_}, source, record, round, where, chunks, bytes) &&
               ShapeOfRecord(bytes, shape);
    };
    SRoundPlan plan;
    if (!PlanRound(SPlanFile{index_, fileEnd_, ownOrders_}, round, maxBytes_, horizon_, shapeOf, plan)) {
        return EWrite::kFailed;
    }
    if (!plan.rewrite) {
        const std::vector<std::pair<uint32_t, uint64_t>> lateOfGroups = CountLate(round);
        return Written(InPlace(chunks, round, where, plan.sorted, UINT64_MAX), lateOfGroups);
    }
    const EWrite rewritten = Rewrite(plan, round, where, chunks);
    if (rewritten == EWrite::kBeside) {
        return rewritten;  // nothing written: the round goes beside the file
    }
    const std::vector<std::pair<uint32_t, uint64_t>> lateOfGroups = CountLate(round);
    if (rewritten == EWrite::kWritten) {
        lostGroups_.clear();
        Drop(plan.dropped);
        horizon_ = std::max(horizon_, plan.horizon);
        return Written(true, lateOfGroups);
    }
    // No room for the copy (a full disk): the round goes in place, among the store's own
    // end by order, as much of it as fits and as the bound leaves beside the file's other
    // records (at least what the plan kept of the store's own and the round): those stay
    // (over the bound, the file comes back under it at the next rewrite that has room).
    const size_t ownFirst = index_.size() - std::min(ownOrders_.size(), index_.size());
    const uint64_t others = ownFirst < index_.size() ? index_[ownFirst].offset : fileEnd_;
    uint64_t planned = 0;
    for (const SPlanStep& step : plan.steps) {
        for (size_t i = step.first; i < step.first + step.count; ++i) {
            if (step.source == SPlanStep::ESource::kRound) {
                planned += round[plan.sorted[i]].bytes;
            } else if (i >= ownFirst) {
                planned += (i + 1 < index_.size() ? index_[i + 1].offset : fileEnd_) - index_[i].offset;
            }
        }
    }
    return Written(InPlace(chunks, round, where, plan.sorted, std::max(maxBytes_ > others ? maxBytes_ - others : 0, planned)),
                   lateOfGroups);
}

CPackFile::EWrite CPackFile::Written(bool written, const std::vector<std::pair<uint32_t, uint64_t>>& lateOfGroups) {
    for (const auto& [group, events] : lateOfGroups) {
        if (std::find(lostGroups_.begin(), lostGroups_.end(), group) == lostGroups_.end()) {
            Drop(events);
        }
    }
    return written ? EWrite::kWritten : EWrite::kFailed;
}

std::vector<std::pair<uint32_t, uint64_t>> CPackFile::CountLate(const std::vector<SPlanRecord>& round) {
    // Dropped for the bound, as the newer ones were: the posted ones counted here, and not
    // again as lost with the round; a group's only once it is written (else its caller
    // still holds them).
    uint64_t posted = 0;
    std::vector<std::pair<uint32_t, uint64_t>> groups;
    for (const SPlanRecord& record : round) {
        if (!IsLate(record.order, horizon_)) {
            continue;
        }
        if (record.group == 0) {
            posted += record.events;
            continue;
        }
        const auto found = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == record.group; });
        if (found == groups.end()) {
            groups.emplace_back(record.group, record.events);
        } else {
            found->second += record.events;
        }
    }
    if (posted > 0) {
        std::lock_guard<std::mutex> lock(lock_);
        dropped_ += posted;
        roundLost_ -= std::min(roundLost_, posted);
    }
    return groups;
}

bool CPackFile::AppendChunks(const std::deque<SChunk>& chunks) {
    changed_ = true;
    uint64_t offset = fileEnd_;
    size_t count = 0;
    bool done = true;
    for (const SChunk& chunk : chunks) {
        done = done && WriteAllAt(fd_, chunk.bytes.data(), chunk.bytes.size(), offset);
        offset += chunk.bytes.size();
        count += chunk.sizes.size();
    }
    const std::string header = PackFileHeader(static_cast<uint32_t>(index_.size() + count));
    if (!done || !WriteAllAt(fd_, header.data(), header.size(), 0)) {
        CutBack();
        return false;
    }
    for (const SChunk& chunk : chunks) {
        for (size_t i = 0; i < chunk.sizes.size(); ++i) {
            index_.push_back(SIndexEntry{fileEnd_, chunk.events[i]});
            fileEnd_ += chunk.sizes[i];
            ownOrders_.push_back(chunk.orders[i]);
        }
    }
    return true;
}

std::string_view CPackFile::RunOf(const std::deque<SChunk>& chunks, const std::vector<SPlanRecord>& round,
                                  const std::vector<SRecordAt>& where, const std::vector<uint32_t>& sorted, size_t& at,
                                  size_t end) {
    const SRecordAt& first = where[sorted[at]];
    uint64_t size = round[sorted[at]].bytes;
    for (++at; at < end && where[sorted[at]].chunk == first.chunk && where[sorted[at]].begin == first.begin + size;
         ++at) {
        size += round[sorted[at]].bytes;
    }
    return std::string_view(chunks[first.chunk].bytes).substr(first.begin, static_cast<size_t>(size));
}

bool CPackFile::InPlace(const std::deque<SChunk>& chunks, const std::vector<SPlanRecord>& round,
                        const std::vector<SRecordAt>& where, const std::vector<uint32_t>& candidates, uint64_t bound) {
    std::vector<uint32_t> leftOut;
    bool done = true;
    SRoundPlan plan;
    if (!candidates.empty()) {
        changed_ = true;
        // Written behind the file's records first: where they all go there, they stay. The
        // disk may take fewer bytes than asked (a full disk): how many tells the room there
        // is for the store's own end and the round together.
        uint64_t offset = fileEnd_;
        for (size_t r = 0; r < candidates.size();) {
            const std::string_view run = RunOf(chunks, round, where, candidates, r, candidates.size());
            const size_t written = WritePrefixAt(fd_, run.data(), run.size(), offset);
            offset += written;
            if (written != run.size()) {
                break;
            }
        }
        const SPlanFile file{index_, fileEnd_, ownOrders_};
        const size_t ownFirst = index_.size() - std::min(ownOrders_.size(), index_.size());
        const uint64_t ownBytes = fileEnd_ - (ownFirst < index_.size() ? index_[ownFirst].offset : fileEnd_);
        const auto shapeOf = [&](SPlanStep::ESource source, size_t record, SRecordShape& shape) {
            std::string bytes;
            return RecordBytes(SFileRecords{fd_, index_, fileEnd_}, source, record, round, where, chunks, bytes) &&
                   ShapeOfRecord(bytes, shape);
        };
        const uint64_t disk = ownBytes + (offset - fileEnd_);
        done = PlanInPlace(file, round, candidates, std::min(disk, bound), disk, shapeOf, plan, leftOut);
        if (done && plan.dropped == 0 && plan.sorted.size() == candidates.size() &&
            MarkOf(file, round[candidates.front()].order) == index_.size()) {
            // As they were written: only the count goes up.
            const std::string header = PackFileHeader(static_cast<uint32_t>(index_.size() + candidates.size()));
            done = WriteAllAt(fd_, header.data(), header.size(), 0);
            for (size_t r = 0; done && r < candidates.size(); ++r) {
                index_.push_back(SIndexEntry{fileEnd_, round[candidates[r]].events});
                fileEnd_ += round[candidates[r]].bytes;
                ownOrders_.push_back(round[candidates[r]].order);
            }
        } else if (done) {
            // The newest that fit, among the store's own end by order.
            done = LayOut(plan, round, where, chunks);
        } else {
            CutBack();
        }
    }
    if (!done) {
        return false;  // every group of the round lost, every posted record counted
    }
    // Those left out, the oldest for the bound or for the disk, are counted: the file's
    // own and the round's posted ones.
    Drop(plan.dropped - plan.droppedOfRound);
    horizon_ = std::max(horizon_, plan.horizon);
    lostGroups_ = std::move(leftOut);
    std::lock_guard<std::mutex> lock(lock_);
    roundLost_ = plan.droppedOfRound;
    return plan.droppedOfRound == 0;
}

void CPackFile::CutBack() {
    // The bytes written behind the file's records go again, so that the space comes back
    // and the count stays that of the complete records.
    const std::string old = PackFileHeader(static_cast<uint32_t>(index_.size()));
    if (::ftruncate(fd_, static_cast<off_t>(fileEnd_)) != 0 || !WriteAllAt(fd_, old.data(), old.size(), 0)) {
        known_ = false;  // the next operation reads the file again and drops the rest
    }
}

bool CPackFile::PartOfRecord(const SFileRecords& file, const SPlanStep& step, const std::vector<uint32_t>& sorted,
                             const std::vector<SPlanRecord>& round, const std::vector<SRecordAt>& where,
                             const std::deque<SChunk>& chunks, std::string& bytes) {
    const size_t record = step.source == SPlanStep::ESource::kRound ? sorted[step.first] : step.first;
    SPackRecord read;
    if (!RecordBytes(file, step.source, record, round, where, chunks, bytes) || !ParseRecord(bytes, read) ||
        read.events.size() != step.keep.size()) {
        return false;
    }
    std::vector<KeyValueMap> events;
    for (size_t i = 0; i < read.events.size(); ++i) {
        if (step.keep[i]) {
            events.push_back(std::move(read.events[i]));
        }
    }
    bytes.clear();
    AppendPackRecord(read.url, events, read.immediate, bytes);
    return true;
}

bool CPackFile::LayOut(const SRoundPlan& plan, const std::vector<SPlanRecord>& round,
                       const std::vector<SRecordAt>& where, const std::deque<SChunk>& chunks) {
    const size_t records = index_.size();
    const size_t ownFirst = records - std::min(ownOrders_.size(), records);
    const SFileRecords file{fd_, index_, fileEnd_};
    // The records at the start of the new end that stay where they are.
    size_t from = ownFirst;
    size_t s = 0;
    while (s < plan.steps.size() && plan.steps[s].source == SPlanStep::ESource::kFile && plan.steps[s].keep.empty() &&
           plan.steps[s].first == from) {
        from += plan.steps[s++].count;
    }
    // The pieces of the new end, one after another from where the first record that moves
    // or goes begins: runs of the file's records, the round's records, and records made of
    // the newest events of one (held in memory from the start).
    struct SPiece {
        const SPlanStep* step = nullptr;
        uint64_t at = 0;    // its new place
        uint64_t old = 0;   // a run of the file's: its place now
        uint64_t size = 0;
        std::string made;   // a record made of some of one's events
    };
    std::vector<SPiece> pieces;
    const uint64_t begin = from < records ? index_[from].offset : fileEnd_;
    uint64_t end = begin;
    for (size_t i = s; i < plan.steps.size(); ++i) {
        const SPlanStep& step = plan.steps[i];
        SPiece piece{&step, end, 0, 0, {}};
        if (!step.keep.empty()) {
            if (!PartOfRecord(file, step, plan.sorted, round, where, chunks, piece.made)) {
                CutBack();
                return false;
            }
            piece.size = piece.made.size();
        } else if (step.source == SPlanStep::ESource::kFile) {
            piece.old = index_[step.first].offset;
            piece.size = file.RecordEnd(step.first + step.count - 1) - piece.old;
        } else {
            for (size_t r = step.first; r < step.first + step.count; ++r) {
                piece.size += round[plan.sorted[r]].bytes;
            }
        }
        end += piece.size;
        pieces.push_back(std::move(piece));
    }
    // A run of the file's that moves down is copied from its start, one that moves up from
    // its end, so that no byte is written over before it is read. The pieces up to the
    // last run that moves down go first, from the start, then the rest from the end: each
    // lands on bytes that are free or already moved. That holds because every run that
    // moves up comes after every one that moves down: the store's own records that go are
    // its oldest (none of their events is too large to fit, the limit being at least the
    // whole own end), so a run moves down by what went before it less what the round puts
    // before it, which only grows along the file.
    size_t split = 0;  // the pieces before it go from the start
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (pieces[i].step->source == SPlanStep::ESource::kFile && pieces[i].step->keep.empty() &&
            pieces[i].at < pieces[i].old) {
            split = i + 1;
        }
    }
    for (size_t i = 0; i < split; ++i) {
        if (pieces[i].step->source == SPlanStep::ESource::kFile && pieces[i].step->keep.empty() &&
            pieces[i].at > pieces[i].old) {
            CutBack();
            return false;  // not a plan of the store's own end and a round
        }
    }
    // The count goes down to the records before the first that moves first: a crash
    // meanwhile leaves those, never a record twice.
    const std::string lowered = PackFileHeader(static_cast<uint32_t>(from));
    bool done = WriteAllAt(fd_, lowered.data(), lowered.size(), 0);
    std::string buffer;
    const auto put = [&](const SPiece& piece) {
        if (!piece.step->keep.empty()) {
            return WriteAllAt(fd_, piece.made.data(), piece.made.size(), piece.at);
        }
        if (piece.step->source == SPlanStep::ESource::kRound) {
            uint64_t at = piece.at;
            for (size_t r = piece.step->first; r < piece.step->first + piece.step->count;) {
                const std::string_view run = RunOf(chunks, round, where, plan.sorted, r, piece.step->first + piece.step->count);
                if (!WriteAllAt(fd_, run.data(), run.size(), at)) {
                    return false;
                }
                at += run.size();
            }
            return true;
        }
        if (piece.at == piece.old) {
            return true;
        }
        const bool down = piece.at < piece.old;
        for (uint64_t moved = 0; moved < piece.size;) {
            const uint64_t size = std::min<uint64_t>(kChunkBytes, piece.size - moved);
            const uint64_t offset = down ? moved : piece.size - moved - size;
            buffer.assign(static_cast<size_t>(size), '\0');
            if (!ReadAllAt(fd_, piece.old + offset, buffer) || !WriteAllAt(fd_, buffer.data(), buffer.size(), piece.at + offset)) {
                return false;
            }
            moved += size;
        }
        return true;
    };
    for (size_t i = 0; done && i < split; ++i) {
        done = put(pieces[i]);
    }
    for (size_t i = pieces.size(); done && i-- > split;) {
        done = put(pieces[i]);
    }
    size_t count = from;
    for (const SPiece& piece : pieces) {
        count += piece.step->keep.empty() ? piece.step->count : 1;
    }
    const std::string header = PackFileHeader(static_cast<uint32_t>(count));
    done = done && WriteAllAt(fd_, header.data(), header.size(), 0);
    if (!done) {
        // Only where the disk did not take again what it took a moment ago: the file keeps
        // the records before the first that moved, and the store's own after it are
        // counted.
        uint64_t lost = 0;
        for (size_t i = from; i < records; ++i) {
            lost += index_[i].events;
        }
        static_cast<void>(::ftruncate(fd_, static_cast<off_t>(begin)));
        index_.resize(from);
        fileEnd_ = begin;
        ownOrders_.resize(from - std::min(from, ownFirst));
        Drop(lost);
        return false;
    }
    if (::ftruncate(fd_, static_cast<off_t>(end)) != 0) {
        known_ = false;
    }
    // The new index from the first that moved on, and the orders of the store's own end.
    std::deque<SIndexEntry> moved;
    for (const SPiece& piece : pieces) {
        const SPlanStep& step = *piece.step;
        if (!step.keep.empty()) {
            moved.push_back(SIndexEntry{piece.at, static_cast<uint32_t>(std::count(step.keep.begin(), step.keep.end(), true))});
            continue;
        }
        uint64_t at = piece.at;
        for (size_t r = step.first; r < step.first + step.count; ++r) {
            if (step.source == SPlanStep::ESource::kFile) {
                moved.push_back(SIndexEntry{at, index_[r].events});
                at += file.RecordEnd(r) - index_[r].offset;
            } else {
                moved.push_back(SIndexEntry{at, round[plan.sorted[r]].events});
                at += round[plan.sorted[r]].bytes;
            }
        }
    }
    index_.resize(from);
    index_.insert(index_.end(), moved.begin(), moved.end());
    fileEnd_ = end;
    ownOrders_ = plan.ownOrders;
    return true;
}

bool CPackFile::RecordBytes(const SFileRecords& file, SPlanStep::ESource source, size_t record,
                            const std::vector<SPlanRecord>& round, const std::vector<SRecordAt>& where,
                            const std::deque<SChunk>& chunks, std::string& bytes) {
    if (source == SPlanStep::ESource::kRound) {
        bytes.assign(chunks[where[record].chunk].bytes, where[record].begin, round[record].bytes);
        return true;
    }
    const uint64_t begin = file.index[record].offset;
    bytes.assign(static_cast<size_t>(file.RecordEnd(record) - begin), '\0');
    return ReadAllAt(file.fd, begin, bytes);
}

bool CPackFile::WritePlanned(CReplacementFile& out, const SRoundPlan& plan, const SFileRecords& file,
                             const std::vector<SPlanRecord>& round, const std::vector<SRecordAt>& where,
                             const std::deque<SChunk>& chunks) {
    out.Append(PackFileHeader(static_cast<uint32_t>(plan.records)));
    std::string bytes;
    for (const SPlanStep& step : plan.steps) {
        if (!step.keep.empty()) {
            if (!PartOfRecord(file, step, plan.sorted, round, where, chunks, bytes)) {
                return false;
            }
            out.Append(bytes);
        } else if (step.source == SPlanStep::ESource::kFile) {
            if (!CopyRange(file.fd, file.index[step.first].offset, file.RecordEnd(step.first + step.count - 1), out)) {
                return false;
            }
        } else {
            for (size_t r = step.first; r < step.first + step.count;) {
                out.Append(RunOf(chunks, round, where, plan.sorted, r, step.first + step.count));
            }
        }
    }
    return true;
}

bool CPackFile::ShapeOfRecord(const std::string& bytes, SRecordShape& shape) {
    SPackRecord record;
    if (!ParseRecord(bytes, record)) {
        return false;
    }
    // A record's size is that of its URL and flag plus each event's.
    shape.base = PackRecordBaseBytes(record.url);
    shape.events.clear();
    for (const KeyValueMap& event : record.events) {
        shape.events.push_back(PackEventBytes(event));
    }
    return true;
}

CPackFile::EWrite CPackFile::Rewrite(SRoundPlan& plan, const std::vector<SPlanRecord>& round,
                                     const std::vector<SRecordAt>& where, const std::deque<SChunk>& chunks) {
    if (plan.records >= std::numeric_limits<uint32_t>::max()) {
        return EWrite::kFailed;
    }
    // The new file takes the old one's place while the old one's flock is held: a process
    // waiting for it then finds another file at the path, and opens that.
    CReplacementFile replacement;
    if (!replacement.Begin(path_) ||
        !WritePlanned(replacement, plan, SFileRecords{fd_, index_, fileEnd_}, round, where, chunks)) {
        return EWrite::kFailed;
    }
    // Right before the rename, under the flock: a file that got a second name meanwhile
    // keeps both (the records go beside it), and one no longer at the path stays the
    // store's, where it is.
    bool secondName = false;
    const auto stillDue = [&] {
        struct stat now {};
        secondName = ::fstat(fd_, &now) == 0 && now.st_nlink > 1;
        return !secondName && PathNames(path_, now, ELinks::kFollow);
    };
    struct stat written {};
    int kept = -1;
    if (!replacement.Commit(&written, &kept, stillDue)) {
        if (secondName) {
            TellSecondName();
            return EWrite::kBeside;
        }
        return EWrite::kFailed;
    }
    // Between the last look and the rename the host may have moved the old file (or given
    // it a second name): it still has a name then, and the new file, put at the name it
    // left, goes where it is now, over it, as the store follows a moved file.
    struct stat old {};
    std::string now;
    if (::fstat(fd_, &old) == 0 && old.st_nlink > 0 && NameOfOpenFile(fd_, now) &&
        PathNames(now, old, ELinks::kNever) && PathNames(path_, written, ELinks::kNever) &&
        ::rename(path_.c_str(), now.c_str()) == 0) {
        Follow(now);
    }
    // The new file is the store's, held as the old one was (the index was the old one's).
    CloseFile();
    fd_ = kept;
    lockedView_ = ViewOf(written);
    // The new file is as this store made it until another process changes it.
    ownView_ = ViewOf(written);
    ownOrders_ = std::move(plan.ownOrders);
    return EWrite::kWritten;
}

void CPackFile::TellSecondName() {
    if (!secondNameTold_) {
        secondNameTold_ = true;
        WriteWarningLine("the pack file \"" + EscapedForLine(path_) +
                         "\" has a second name (a hard link): what the session keeps goes beside it");
    }
}

void CPackFile::IndexRecords(CPackReader& reader, std::deque<SIndexEntry>& index, uint64_t& end) {
    end = reader.Offset();
    while (index.size() < reader.DeclaredCount()) {
        SIndexEntry entry{end, 0};
        if (!reader.ReadRecord(nullptr, &entry.events)) {
            break;
        }
        index.push_back(entry);
        end = reader.Offset();
    }
}

bool CPackFile::TakeTail(int fd, const std::deque<SIndexEntry>& index, uint64_t end, size_t maxEvents,
                         std::vector<SPackRecord>& out, size_t& first) {
    first = index.size();
    size_t events = 0;
    while (first > 0 && (first == index.size() || events < maxEvents)) {
        --first;
        events += index[first].events;
    }
    const uint64_t from = index[first].offset;
    std::string bytes(static_cast<size_t>(end - from), '\0');
    if (!ReadAllAt(fd, from, bytes)) {
        return false;
    }
    std::vector<SPackRecord> taken;
    CMemoryPackSource source(bytes);
    CPackReader reader(source);
    for (size_t i = first; i < index.size(); ++i) {
        SPackRecord record;
        if (!reader.ReadRecord(&record)) {
            return false;  // not what the index says (a file changed by hand)
        }
        taken.push_back(std::move(record));
    }
    // The count goes down before the bytes go: a crash in between leaves bytes beyond the
    // count, which the next open drops, and never a record that comes twice.
    const std::string header = PackFileHeader(static_cast<uint32_t>(first));
    if (!WriteAllAt(fd, header.data(), header.size(), 0)) {
        return false;
    }
    for (SPackRecord& record : taken) {
        out.push_back(std::move(record));
    }
    return true;
}

void CPackFile::TakeLocked(size_t maxEvents, std::vector<SPackRecord>& out) {
    if (index_.empty()) {
        // Nothing left to take: an emptied file goes, as after the last portion.
        RemoveEmptied();
        return;
    }
    changed_ = true;
    size_t left = 0;
    const size_t before = out.size();
    if (!TakeTail(fd_, index_, fileEnd_, maxEvents, out, left)) {
        known_ = false;  // read again from the start next time
        return;
    }
    // The records of the file's end that this store wrote go with their orders.
    const size_t ownFirst = index_.size() - ownOrders_.size();
    for (size_t i = std::max(left, ownFirst); i < index_.size(); ++i) {
        out[before + (i - left)].order = ownOrders_[i - ownFirst];
    }
    ownOrders_.resize(left > ownFirst ? left - ownFirst : 0);
    const uint64_t from = index_[left].offset;
    if (left == 0) {
        RemoveEmptied();
    } else if (::ftruncate(fd_, static_cast<off_t>(from)) != 0) {
        known_ = false;  // the next operation drops the bytes beyond the count
    } else {
        fileEnd_ = from;
        index_.resize(left);
    }
}

void CPackFile::RemoveEmptied() {
    struct stat held {};
    const bool status = ::fstat(fd_, &held) == 0;
    if (status && held.st_nlink > 1) {
        // A file with a second name stays, without records, for both names: removing one
        // name would leave the other on a file that the store no longer holds.
        changed_ = true;
        if (::ftruncate(fd_, static_cast<off_t>(kPackHeaderSize)) != 0) {
            known_ = false;
            return;
        }
        index_.clear();
        fileEnd_ = kPackHeaderSize;
        ownOrders_.clear();
        return;
    }
    // By the name it has now: the host may have moved it since the flock was taken.
    if (status && (PathNames(path_, held, ELinks::kFollow) || FollowOpenFile(held))) {
        ::unlink(path_.c_str());
    }
    CloseFile();
}

bool CPackFile::IsSideFileName(const std::string& packName, const std::string& name) {
    const std::string suffix = kSideFileSuffix;
    if (name.size() != packName.size() + 1 + kSideFileDigits + suffix.size() || name.compare(0, packName.size(), packName) != 0 ||
        name[packName.size()] != '.' || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return false;
    }
    const std::string_view digits(name.data() + packName.size() + 1, kSideFileDigits);
    return std::all_of(digits.begin(), digits.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string CPackFile::NewSideFilePath() const {
    uint64_t number = 0;
    if (!FillSecureRandom(&number, sizeof(number))) {
        // Without the kernel's generator: this process and this instant.
        timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        number = (static_cast<uint64_t>(::getpid()) << 40) ^ (static_cast<uint64_t>(now.tv_sec) << 30) ^
                 static_cast<uint64_t>(now.tv_nsec);
    }
    return path_ + "." + HexText(std::string_view(reinterpret_cast<const char*>(&number), sizeof(number))) +
           kSideFileSuffix;
}

std::vector<std::string> CPackFile::SideFiles() const {
    const size_t slash = path_.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : path_.substr(0, slash + 1);
    const std::string prefix = path_.substr(0, slash == std::string::npos ? 0 : slash + 1);
    const std::string packName = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    std::vector<std::string> paths;
    std::vector<std::pair<std::string, ETemporary>> temporaries;
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr) {
        return paths;
    }
    while (const dirent* entry = ::readdir(listing)) {
        if (IsSideFileName(packName, entry->d_name)) {
            paths.push_back(prefix + entry->d_name);
        } else if (const ETemporary kind = TemporaryKind(packName, entry->d_name); kind != ETemporary::kNone) {
            temporaries.emplace_back(prefix + entry->d_name, kind);
        }
    }
    ::closedir(listing);
    for (const auto& [path, kind] : temporaries) {
        std::string side = TakeUpTemporary(path, kind);
        if (!side.empty()) {
            paths.push_back(std::move(side));
        }
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

CPackFile::ETemporary CPackFile::TemporaryKind(const std::string& packName, const std::string& name) {
    // Only the names our own writer makes: a file that merely begins with the pack file's
    // name (a copy kept beside it, another session's pack file) is somebody else's.
    if (CReplacementFile::TargetOfTemporary(name, CReplacementFile::kNewFileMarker) == packName) {
        return ETemporary::kNewFile;
    }
    const std::string_view target = CReplacementFile::TargetOfTemporary(name, CReplacementFile::kTemporaryMarker);
    if (target.empty()) {
        return ETemporary::kNone;
    }
    if (target == packName) {
        return ETemporary::kPackFile;
    }
    return IsSideFileName(packName, std::string(target)) ? ETemporary::kSideFile : ETemporary::kNone;
}

std::string CPackFile::TakeUpTemporary(const std::string& path, ETemporary kind) const {
    struct stat held {};
    const int fd = OpenOwnFile(path, held);
    if (fd < 0) {
        return std::string();  // gone meanwhile (put in place, or taken up by another), or not ours
    }
    std::string side;
    // The flock held, and the name still this file's: no writer and no other run has it.
    if (TryExclusiveFlock(fd) == EFlock::kTaken && StillOwnAt(fd, path, held)) {
        switch (ContentOf(fd, static_cast<uint64_t>(held.st_size))) {
        case ETemporaryContent::kForeign:
            break;  // never touched
        case ETemporaryContent::kComplete:
            if (kind == ETemporary::kSideFile || kind == ETemporary::kNewFile) {
                side = NewSideFilePath();
                if (::rename(path.c_str(), side.c_str()) != 0) {
                    side.clear();
                }
                break;
            }
            ::unlink(path.c_str());
            break;
        case ETemporaryContent::kIncomplete:
            ::unlink(path.c_str());
            break;
        }
    }
    ::close(fd);
    return side;
}

bool CPackFile::WriteSideFile(const std::deque<SChunk>& chunks) {
    std::vector<SPlanRecord> round;
    std::vector<SRecordAt> where;
    RoundOf(chunks, round, where);
    if (round.empty()) {
        return true;
    }
    // Side files follow the bound: the session's own side file takes in each later round
    // beside the file (its records, as far as another process has not taken them), within
    // what the pack file leaves of the bound, and at least half of it.
    struct stat pack {};
    const uint64_t packBytes = ::stat(path_.c_str(), &pack) == 0 ? static_cast<uint64_t>(pack.st_size) : 0;
    const uint64_t bound = std::max(maxBytes_ > packBytes ? maxBytes_ - packBytes : 0, maxBytes_ / 2);
    struct stat held {};
    int fd = ownSide_.empty() ? -1 : OpenOwnFile(ownSide_, held);
    std::deque<SIndexEntry> index;
    uint64_t end = 0;
    if (fd >= 0 && !(TryExclusiveFlock(fd) == EFlock::kTaken && StillOwnAt(fd, ownSide_, held) &&
                     IndexOfFile(fd, index, end))) {
        ::close(fd);
        fd = -1;
    }
    if (fd < 0) {
        index.clear();
        end = PackFileHeader(0).size();
    }
    // Its orders are known while it is as the store left it.
    std::deque<int64_t> orders;
    if (fd >= 0 && ViewOf(held) == ownSideView_ && ownSideOrders_.size() <= index.size()) {
        orders = ownSideOrders_;
    }
    const SFileRecords file{fd, index, end};
    const auto shapeOf = [&](SPlanStep::ESource source, size_t record, SRecordShape& shape) {
        std::string bytes;
        return RecordBytes(file, source, record, round, where, chunks, bytes) && ShapeOfRecord(bytes, shape);
    };
    SRoundPlan plan;
    bool done = PlanRound(SPlanFile{index, end, orders}, round, bound, horizon_, shapeOf, plan);
    if (done && !plan.rewrite) {
        // Behind its records as they are (written out whole all the same: a side file is
        // complete before it appears under its name).
        plan.steps.clear();
        if (!index.empty()) {
            plan.steps.push_back(SPlanStep{SPlanStep::ESource::kFile, 0, index.size(), {}});
        }
        if (!plan.sorted.empty()) {
            plan.steps.push_back(SPlanStep{SPlanStep::ESource::kRound, 0, plan.sorted.size(), {}});
        }
        plan.records = index.size() + plan.sorted.size();
        plan.ownOrders = orders;
        for (const uint32_t r : plan.sorted) {
            plan.ownOrders.push_back(round[r].order);
        }
    }
    const std::string target = fd >= 0 ? ownSide_ : NewSideFilePath();
    CReplacementFile out;
    struct stat written {};
    done = done && plan.records < std::numeric_limits<uint32_t>::max() && out.Begin(target) &&
           WritePlanned(out, plan, file, round, where, chunks) && out.Commit(&written);
    if (fd >= 0) {
        ::close(fd);
    }
    if (!done) {
        return false;
    }
    ownSide_ = target;
    ownSideView_ = ViewOf(written);
    ownSideOrders_ = std::move(plan.ownOrders);
    lostGroups_.clear();
    Written(true, CountLate(round));
    Drop(plan.dropped);
    horizon_ = std::max(horizon_, plan.horizon);
    return true;
}

bool CPackFile::IndexOfFile(int fd, std::deque<SIndexEntry>& index, uint64_t& end) {
    CFilePackSource source(fd);
    CPackReader reader(source);
    if (!source.IsValid() || !reader.ReadHeader()) {
        return false;
    }
    IndexRecords(reader, index, end);
    return true;
}

void CPackFile::TakeSideFile(size_t maxEvents, std::vector<SPackRecord>& out) {
    const Deadline now = Clock::now();
    if (!sideFound_ && now < nextSideLook_) {
        return;
    }
    nextSideLook_ = now + std::chrono::milliseconds(kSideFileLookMs);
    sideFound_ = false;
    for (const std::string& side : SideFiles()) {
        if (TakeFromSideFile(side, maxEvents, out)) {
            sideFound_ = true;
            if (!out.empty()) {
                return;
            }
        }
    }
}

bool CPackFile::TakeFromSideFile(const std::string& path, size_t maxEvents, std::vector<SPackRecord>& out) {
    struct stat held {};
    const int fd = OpenOwnFile(path, held);
    if (fd < 0) {
        return false;  // gone meanwhile, or not ours
    }
    const EFlock locked = TryExclusiveFlock(fd);
    bool found = false;
    if (locked == EFlock::kBusy) {
        found = true;  // another process takes from it now; looked at again next time
    } else if (locked != EFlock::kFailed && StillOwnAt(fd, path, held)) {
        // (Else another process emptied and deleted it meanwhile.)
        CFilePackSource source(fd);
        CPackReader reader(source);
        if (held.st_size == 0 || IsAllZero(fd)) {
            ::unlink(path.c_str());  // without records: its bytes never reached the disk
        } else if (source.IsValid() && reader.ReadHeader()) {
            std::deque<SIndexEntry> index;
            uint64_t end = 0;
            IndexRecords(reader, index, end);
            size_t left = 0;
            if (index.empty()) {
                ::unlink(path.c_str());
            } else if (TakeTail(fd, index, end, maxEvents, out, left)) {
                found = true;
                if (left == 0) {
                    ::unlink(path.c_str());
                } else {
                    // Bytes beyond the count that stay are never read.
                    static_cast<void>(::ftruncate(fd, static_cast<off_t>(index[left].offset)));
                }
            }
        }
        // A file that is no pack file is never touched.
    }
    ::close(fd);
    return found;
}

}  // namespace datareport
