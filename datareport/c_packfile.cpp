#include "datareport/c_packfile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <limits>
#include <unistd.h>
#include <utility>

#include "datareport/c_filepacksource.h"
#include "datareport/c_packreader.h"
#include "datareport/c_replacementfile.h"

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

CPackFile::CPackFile(std::string path) : path_(std::move(path)) {}

CPackFile::~CPackFile() {
    std::lock_guard<std::mutex> lock(lock_);
    FlushLocked();
    CloseLocked();
}

void CPackFile::CloseLocked() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool CPackFile::OpenForAppend() {
    if (fd_ >= 0) {
        return true;
    }
    if (foreign_) {
        return false;
    }
    int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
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
        foreign_ = true;
        return false;
    }
    uint32_t complete = 0;
    uint64_t end = reader.Offset();
    while (complete < reader.DeclaredCount() && reader.ReadRecord(nullptr)) {
        ++complete;
        end = reader.Offset();
    }
    // Whatever follows the complete records (a record cut short, bytes beyond the count)
    // would be read as the start of the next record appended: it goes.
    if (complete != reader.DeclaredCount() || end != reader.Offset() || source.Remaining() != 0) {
        const std::string header = PackFileHeader(complete);
        if (::ftruncate(fd, static_cast<off_t>(end)) != 0 || !WriteAllAt(fd, header.data(), header.size(), 0)) {
            ::close(fd);
            return false;
        }
    }
    fd_ = fd;
    fileCount_ = complete;
    fileEnd_ = end;
    return true;
}

bool CPackFile::Append(const SPackRecord& record) { return Append(record.url, record.events, record.immediate); }

bool CPackFile::Append(const std::u16string& url, std::span<const KeyValueMap> events, bool immediate) {
    // The record's bytes are made before the lock: callers on other threads wait only for
    // the copy.
    std::string bytes;
    AppendPackRecord(url, events, immediate, bytes);
    std::lock_guard<std::mutex> lock(lock_);
    if (foreign_ || uint64_t{fileCount_} + waitingCount_ >= std::numeric_limits<uint32_t>::max()) {
        return false;
    }
    waiting_ += bytes;
    ++waitingCount_;
    return waiting_.size() < kWriteThreshold || FlushLocked();
}

bool CPackFile::Flush() {
    std::lock_guard<std::mutex> lock(lock_);
    return FlushLocked();
}

bool CPackFile::FlushLocked() {
    if (waitingCount_ == 0) {
        return true;
    }
    if (!OpenForAppend()) {
        if (foreign_) {
            waiting_.clear();  // there is nowhere to keep them
            waitingCount_ = 0;
        }
        return false;
    }
    if (!WriteAllAt(fd_, waiting_.data(), waiting_.size(), fileEnd_)) {
        CloseLocked();  // the next try finds the complete records again
        return false;
    }
    const std::string header = PackFileHeader(fileCount_ + waitingCount_);
    if (!WriteAllAt(fd_, header.data(), header.size(), 0)) {
        CloseLocked();
        return false;
    }
    fileCount_ += waitingCount_;
    fileEnd_ += waiting_.size();
    waiting_.clear();
    waitingCount_ = 0;
    return true;
}

void CPackFile::TakeRecords(size_t maxEvents, std::vector<SPackRecord>& out) {
    std::lock_guard<std::mutex> lock(lock_);
    FlushLocked();
    CloseLocked();
    fileCount_ = 0;
    fileEnd_ = 0;
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    if (IsEmptyFile(fd)) {
        ::close(fd);
        ::unlink(path_.c_str());
        foreign_ = false;
        return;
    }
    CFilePackSource source(fd);
    CPackReader reader(source);
    if (!source.IsValid() || !reader.ReadHeader()) {
        ::close(fd);
        foreign_ = true;
        return;
    }
    foreign_ = false;
    uint32_t read = 0;
    size_t events = 0;
    uint64_t takenEnd = reader.Offset();
    bool damaged = false;
    while (read < reader.DeclaredCount() && (read == 0 || events < maxEvents)) {
        SPackRecord record;
        if (!reader.ReadRecord(&record)) {
            damaged = true;
            break;
        }
        ++read;
        takenEnd = reader.Offset();
        events += record.events.size();
        out.push_back(std::move(record));
    }
    uint32_t rest = 0;
    uint64_t restEnd = takenEnd;
    while (!damaged && read + rest < reader.DeclaredCount() && reader.ReadRecord(nullptr)) {
        ++rest;
        restEnd = reader.Offset();
    }
    const bool deleteFile = rest == 0;
    if (!deleteFile) {
        // The rest moves into a new file of its own. Should that fail, the file stays as
        // it was: the records taken come again next time rather than the rest being lost.
        CReplacementFile replacement;
        if (replacement.Begin(path_)) {
            replacement.Append(PackFileHeader(rest));
            if (CopyRange(fd, takenEnd, restEnd, replacement)) {
                replacement.Commit();
            }
        }
    }
    ::close(fd);
    if (deleteFile) {
        ::unlink(path_.c_str());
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
