#include "datareport/packfile/c_packfile.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "datareport/files/c_replacementfile.h"
#include "datareport/packfile/c_filepacksource.h"
#include "datareport/packfile/c_memorypacksource.h"
#include "datareport/packfile/c_packreader.h"

namespace datareport {

namespace {

// An empty file holds no records and nothing else: a pack file that lost its header (a
// file system that kept the name but not the bytes), not a foreign file to keep away from.
bool IsEmptyFile(int fd) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size == 0;
}

bool WriteAllAt(int fd, const char* data, size_t size, uint64_t offset) {
    while (size > 0) {
        const ssize_t written = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
        offset += static_cast<uint64_t>(written);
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

}  // namespace

CPackFile::CPackFile(std::string path, uint64_t maxBytes)
    : path_(std::move(path)), maxBytes_(maxBytes), worker_([this] { Work(); }) {}

CPackFile::~CPackFile() {
    {
        std::lock_guard<std::mutex> lock(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    worker_.join();
    Close();
}

bool CPackFile::Append(const SPackRecord& record) { return Append(record.url, record.events, record.immediate); }

bool CPackFile::Append(const std::u16string& url, std::span<const KeyValueMap> events, bool immediate) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (foreign_) {
            return false;
        }
        wake = waiting_.empty();
        if (waiting_.empty() || waiting_.back().bytes.size() >= kChunkBytes) {
            SChunk chunk;
            if (!spare_.empty()) {
                chunk = std::move(spare_.back());
                spare_.pop_back();
            } else {
                chunk.bytes.reserve(kChunkBytes + kChunkBytes / 4);
            }
            waiting_.push_back(std::move(chunk));
        }
        SChunk& chunk = waiting_.back();
        const size_t before = chunk.bytes.size();
        AppendPackRecord(url, events, immediate, chunk.bytes);
        chunk.sizes.push_back(static_cast<uint32_t>(chunk.bytes.size() - before));
        chunk.events.push_back(static_cast<uint32_t>(events.size()));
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
    // Only the first record of a round wakes the worker; it gathers the rest for a while.
    if (wake) {
        wake_.notify_one();
    }
    return true;
}

bool CPackFile::Flush() {
    std::unique_lock<std::mutex> lock(lock_);
    urgent_ = true;
    // The round that takes what waits now must end: one that runs already may have
    // begun before it.
    const uint64_t target = rounds_ + (busy_ ? 2 : 1);
    wake_.notify_one();
    idle_.wait(lock, [&] {
        return rounds_ >= target || (!busy_ && waiting_.empty() && (!takeAsked_ || takeDone_));
    });
    const bool written = !writeFailed_;
    writeFailed_ = false;
    return written;
}

void CPackFile::RequestRecords(size_t maxEvents) {
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (takeAsked_) {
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

void CPackFile::Work() {
    std::unique_lock<std::mutex> lock(lock_);
    for (;;) {
        wake_.wait(lock, [&] { return stop_ || !waiting_.empty() || (takeAsked_ && !takeDone_); });
        // Records come in bursts: gathered for a moment, they go out in few writes.
        wake_.wait_for(lock, std::chrono::milliseconds(kGatherMs),
                       [&] { return stop_ || urgent_ || waitingBytes_ >= kGatherBytes; });
        urgent_ = false;
        busy_ = true;
        std::deque<SChunk> records;
        records.swap(waiting_);
        waitingBytes_ = 0;
        const bool take = takeAsked_ && !takeDone_;
        const size_t takeEvents = takeEvents_;
        lock.unlock();

        bool written = true;
        if (!records.empty()) {
            written = Write(records);
        }
        std::vector<SPackRecord> taken;
        if (take) {
            Take(takeEvents, taken);
        }

        lock.lock();
        for (SChunk& chunk : records) {
            if (spare_.size() < kMaxWaitingBytes / kChunkBytes) {
                chunk.Clear();
                spare_.push_back(std::move(chunk));
            }
        }
        if (!written) {
            writeFailed_ = true;
        }
        if (take) {
            restored_ = std::move(taken);
            takeDone_ = true;
        }
        busy_ = false;
        ++rounds_;
        idle_.notify_all();
        const bool end = stop_ && waiting_.empty();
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

void CPackFile::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    fileEnd_ = 0;
    index_.clear();
}

bool CPackFile::Open(bool create) {
    if (fd_ >= 0) {
        return true;
    }
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (foreign_) {
            return false;
        }
    }
    int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
        if (!WriteNew(path_, {})) {
            return false;
        }
        fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    }
    if (fd < 0) {
        return false;
    }
    if (IsEmptyFile(fd)) {
        const std::string header = PackFileHeader(0);
        if (!WriteAllAt(fd, header.data(), header.size(), 0)) {
            ::close(fd);
            return false;
        }
    }
    CFilePackSource source(fd);
    CPackReader reader(source);
    if (!source.IsValid() || !reader.ReadHeader()) {
        ::close(fd);
        std::lock_guard<std::mutex> lock(lock_);
        foreign_ = true;
        waitingBytes_ = 0;
        waiting_.clear();  // there is nowhere to keep them
        return false;
    }
    std::deque<SIndexEntry> index;
    uint64_t end = reader.Offset();
    while (index.size() < reader.DeclaredCount()) {
        SIndexEntry entry{end, 0};
        if (!reader.ReadRecord(nullptr, &entry.events)) {
            break;
        }
        index.push_back(entry);
        end = reader.Offset();
    }
    // Whatever follows the complete records (a record cut short, bytes beyond the count)
    // would be read as the start of the next record appended: it goes.
    if (index.size() != reader.DeclaredCount() || source.Remaining() != 0) {
        const std::string header = PackFileHeader(static_cast<uint32_t>(index.size()));
        if (::ftruncate(fd, static_cast<off_t>(end)) != 0 || !WriteAllAt(fd, header.data(), header.size(), 0)) {
            ::close(fd);
            return false;
        }
    }
    fd_ = fd;
    fileEnd_ = end;
    index_ = std::move(index);
    return true;
}

bool CPackFile::Write(std::deque<SChunk>& chunks) {
    uint64_t newEvents = 0;
    uint64_t newBytes = 0;
    size_t newCount = 0;
    for (const SChunk& chunk : chunks) {
        for (const uint32_t count : chunk.events) {
            newEvents += count;
        }
        newBytes += chunk.bytes.size();
        newCount += chunk.sizes.size();
    }
    if (!Open(true)) {
        Drop(newEvents);
        return false;
    }
    if (fileEnd_ + newBytes > maxBytes_ || index_.size() + newCount >= std::numeric_limits<uint32_t>::max()) {
        // Over the bound: the oldest go, down to half of it, so that the next rewrite is
        // as far off as the one copied now.
        const uint64_t target = maxBytes_ / 2;
        size_t newFrom = 0;
        for (const SChunk& chunk : chunks) {
            for (size_t i = 0; i < chunk.sizes.size() && newBytes > target; ++i) {
                newBytes -= chunk.sizes[i];
                Drop(chunk.events[i]);
                ++newFrom;
            }
        }
        size_t keepFrom = 0;
        while (keepFrom < index_.size() && fileEnd_ - index_[keepFrom].offset + newBytes > target) {
            Drop(index_[keepFrom].events);
            ++keepFrom;
        }
        return Rewrite(keepFrom, chunks, newFrom);
    }
    uint64_t offset = fileEnd_;
    for (const SChunk& chunk : chunks) {
        if (!WriteAllAt(fd_, chunk.bytes.data(), chunk.bytes.size(), offset)) {
            Close();  // the next round finds the complete records again
            return false;
        }
        offset += chunk.bytes.size();
    }
    const std::string header = PackFileHeader(static_cast<uint32_t>(index_.size() + newCount));
    if (!WriteAllAt(fd_, header.data(), header.size(), 0)) {
        Close();
        return false;
    }
    offset = fileEnd_;
    for (const SChunk& chunk : chunks) {
        for (size_t i = 0; i < chunk.sizes.size(); ++i) {
            index_.push_back(SIndexEntry{offset, chunk.events[i]});
            offset += chunk.sizes[i];
        }
    }
    fileEnd_ = offset;
    return true;
}

bool CPackFile::Rewrite(size_t keepFrom, const std::deque<SChunk>& chunks, size_t newFrom) {
    const uint64_t from = keepFrom < index_.size() ? index_[keepFrom].offset : fileEnd_;
    std::deque<SIndexEntry> index;
    uint64_t offset = kPackHeaderSize;
    for (size_t i = keepFrom; i < index_.size(); ++i) {
        index.push_back(SIndexEntry{index_[i].offset - from + kPackHeaderSize, index_[i].events});
    }
    offset += fileEnd_ - from;
    size_t newCount = 0;
    for (const SChunk& chunk : chunks) {
        newCount += chunk.sizes.size();
    }
    const size_t count = index.size() + (newCount - std::min(newFrom, newCount));
    CReplacementFile replacement;
    bool done = replacement.Begin(path_);
    if (done) {
        replacement.Append(PackFileHeader(static_cast<uint32_t>(count)));
        done = CopyRange(fd_, from, fileEnd_, replacement);
        size_t number = 0;
        for (const SChunk& chunk : chunks) {
            size_t start = 0;
            for (size_t i = 0; i < chunk.sizes.size(); ++i, ++number) {
                if (number >= newFrom) {
                    replacement.Append(std::string_view(chunk.bytes).substr(start, chunk.sizes[i]));
                    index.push_back(SIndexEntry{offset, chunk.events[i]});
                    offset += chunk.sizes[i];
                }
                start += chunk.sizes[i];
            }
        }
        done = done && replacement.Commit();
    }
    // The file is read again from the start when anything failed, else it is the new one.
    Close();
    if (!done) {
        return false;
    }
    const int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    fd_ = fd;
    fileEnd_ = offset;
    index_ = std::move(index);
    return true;
}

void CPackFile::Take(size_t maxEvents, std::vector<SPackRecord>& out) {
    if (!Open(false)) {
        return;
    }
    if (index_.empty()) {
        // Nothing left to take: an emptied file goes, as after the last portion.
        Close();
        ::unlink(path_.c_str());
        return;
    }
    size_t first = index_.size();
    size_t events = 0;
    while (first > 0 && (first == index_.size() || events < maxEvents)) {
        --first;
        events += index_[first].events;
    }
    const uint64_t from = index_[first].offset;
    std::string bytes(static_cast<size_t>(fileEnd_ - from), '\0');
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t read = ::pread(fd_, bytes.data() + got, bytes.size() - got, static_cast<off_t>(from + got));
        if (read < 0 && errno == EINTR) {
            continue;
        }
        if (read <= 0) {
            Close();  // read again from the start next time
            return;
        }
        got += static_cast<size_t>(read);
    }
    std::vector<SPackRecord> taken;
    CMemoryPackSource source(bytes);
    CPackReader reader(source);
    for (size_t i = first; i < index_.size(); ++i) {
        SPackRecord record;
        if (!reader.ReadRecord(&record)) {
            break;  // changed under us: what was read whole still counts
        }
        taken.push_back(std::move(record));
    }
    // The count goes down before the bytes go: a crash in between leaves bytes beyond the
    // count, which the next open drops, and never a record that comes twice.
    const size_t left = first;
    const std::string header = PackFileHeader(static_cast<uint32_t>(left));
    if (!WriteAllAt(fd_, header.data(), header.size(), 0)) {
        Close();
        return;
    }
    if (left == 0) {
        Close();
        ::unlink(path_.c_str());
    } else {
        if (::ftruncate(fd_, static_cast<off_t>(from)) != 0) {
            Close();  // the next open drops the bytes beyond the count
        } else {
            fileEnd_ = from;
            index_.resize(left);
        }
    }
    for (SPackRecord& record : taken) {
        out.push_back(std::move(record));
    }
}

bool CPackFile::WriteNew(const std::string& path, const std::vector<SPackRecord>& records) {
    if (records.size() >= std::numeric_limits<uint32_t>::max()) {
        return false;
    }
    CReplacementFile file;
    if (!file.Begin(path)) {
        return false;
    }
    file.Append(PackFileHeader(static_cast<uint32_t>(records.size())));
    std::string bytes;
    for (const SPackRecord& record : records) {
        bytes.clear();
        AppendPackRecord(record, bytes);
        file.Append(bytes);
    }
    return file.Commit();
}

}  // namespace datareport
