/*
 * Reads and writes a regular file at explicit offsets, with one position shared by both
 * directions. Two buffers stand between caller and system: a read-ahead window, and a run of
 * pending bytes not yet written. Read flushes the pending bytes before it looks at the file, and
 * Write discards the window, so neither direction works on outdated content. Append mode skips the
 * pending buffer and lets the system choose the offset. A failed system call sets failed_, after
 * which Read, Write and Seek refuse to work, so callers can check once after a series of calls.
 */
#include "foundation/files/c_filestream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "foundation/text/c_logline.h"
#include "foundation/text/string_utils.h"

namespace {

// Serves as the size of the read-ahead window, the fill at which pending bytes are flushed, and
// the length from which writes and binary reads can bypass the buffers.
constexpr size_t kBufferSize = 64 * 1024;

// Shared by all streams and looked at when a file closes, so a change also affects files that are
// already open. It is atomic because streams on other threads may be closing meanwhile.
std::atomic<bool> g_writeLogging{false};

// The system's open flags for the framework's mode, or -1 for a mode that
// cannot be opened (APPEND together with TRUNCATE).
int SystemOpenFlags(uint32_t flags) {
    const bool read = (flags & IFile::READ) != 0;
    const bool write = (flags & IFile::WRITE) != 0;
    const bool append = write && (flags & IFile::APPEND) != 0;
    const bool truncate = write && (flags & IFile::TRUNCATE) != 0;
    if (append && truncate) {
        return -1;
    }
    int mode = read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
    if (append) {
        mode |= O_CREAT | O_APPEND;
    } else if (truncate || (write && !read)) {
        // WRITE alone empties the file even without TRUNCATE. READ with WRITE and neither of the
        // other two keeps the content and needs an existing file, since O_CREAT is then not set.
        mode |= O_CREAT | O_TRUNC;
    }
    // Non-blocking only for the open itself: a named pipe must not stall it.
    return mode | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
}

}  // namespace

void CFileStream::SetWriteLogging(bool on) { g_writeLogging.store(on); }

bool CFileStream::IsWriteLogging() { return g_writeLogging.load(); }

CFileStream::~CFileStream() { Close(); }

bool CFileStream::Open(const CPath& path, uint32_t flags) {
    if ((flags & (READ | WRITE)) == 0) {
        return false;
    }
    // The previous file must be closed before the members change, because Close still needs its
    // pending bytes, flags and path. A mode with neither READ nor WRITE was refused above and
    // leaves the previous file open.
    Close();
    path_ = path;
    systemPath_ = CPath(path, CPath::kSystem);
    // Text mode affects reading only; Write stores the bytes as they are given.
    textMode_ = (flags & BINARY) == 0;
    appendMode_ = (flags & WRITE) != 0 && (flags & APPEND) != 0;
    pos_ = 0;

    const int openFlags = SystemOpenFlags(flags);
    const std::string& systemText = systemPath_.GetText();
    if (openFlags >= 0 && !systemText.empty()) {
        // The descriptor stays in this local until all checks pass, so a refused file is closed on
        // leaving the block and file_ stays invalid.
        CFileHandle fd(::open(systemText.c_str(), openFlags, 0666));
        struct stat st {};
        // Only regular files: directories, pipes and devices are no files to the framework.
        if (fd.IsValid() && ::fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) & ~O_NONBLOCK) == 0) {
            file_ = std::move(fd);
        }
    }
    failed_ = !file_.IsValid();
    SetOpenFlags(flags);
    ClearError();
    return IsOpen();
}

void CFileStream::Close() {
    if (!file_.IsValid()) {
        return;
    }
    // Pending bytes exist only in memory, so they must go out while the descriptor is still open.
    if (!FlushPending()) {
        failed_ = true;
    }
    if ((GetOpenFlags() & WRITE) != 0 && IsWriteLogging()) {
        LOG_LINE << "Wrote " << SingleQuote(systemPath_.GetText()) << kEndLine;
    }
    if (!file_.Close()) {
        failed_ = true;
    }
    // An empty window and an empty pending run keep bytes of this file from being served from, or
    // written to, the next one opened with this object.
    readLength_ = 0;
    readBuffer_ = {};
    pending_ = {};
}

bool CFileStream::WriteAllAt(const uint8_t* bytes, size_t length, int64_t offset) {
    size_t done = 0;
    while (done < length) {
        // The system may take only part of the bytes, so the loop continues behind what was
        // written. A result of 0 counts as a failure, which keeps the loop from spinning. Zero
        // length succeeds without a system call.
        const ssize_t n = ::pwrite(file_.Get(), bytes + done, length - done, offset + static_cast<int64_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            failed_ = true;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool CFileStream::FlushPending() {
    WriteAllAt(pending_.data(), pending_.size(), pendingStart_);
    // The run is dropped even when the write failed. The answer comes from failed_, so an earlier
    // failure also makes this false.
    pending_.clear();
    return !failed_;
}

// Returns how many bytes are at hand from pos; want only decides whether the present window will
// do. With a window over bytes 0 to 65535, pos 65535 and want 2, it is refilled from 65535. Fewer
// than want can come back near the end of the file, and 0 means the end or a failed read. A refill
// overwrites the buffer, so pointers into it must be worked out again.
size_t CFileStream::BufferedAt(int64_t pos, size_t want) {
    const int64_t readEnd = readStart_ + static_cast<int64_t>(readLength_);
    if (readLength_ > 0 && pos >= readStart_ && pos + static_cast<int64_t>(want) <= readEnd) {
        return static_cast<size_t>(readEnd - pos);
    }
    readBuffer_.resize(kBufferSize);
    readLength_ = 0;
    for (;;) {
        const ssize_t n = ::pread(file_.Get(), readBuffer_.data(), kBufferSize, pos);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            failed_ = true;
            return 0;
        }
        readStart_ = pos;
        readLength_ = static_cast<size_t>(n);
        return readLength_;
    }
}

uint32_t CFileStream::ReadDirect(uint8_t* dst, uint32_t len) {
    uint32_t done = 0;
    while (done < len) {
        const ssize_t n = ::pread(file_.Get(), dst + done, len - done, pos_);
        // Position and count advance together after each part, so a short read resumes where it
        // stopped, and the end of the file leaves the count reached so far.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            failed_ = true;
            break;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<uint32_t>(n);
        pos_ += n;
    }
    return done;
}

uint32_t CFileStream::Read(void* dst, uint32_t len) {
    if (!IsOpen() || failed_ || (GetOpenFlags() & READ) == 0 || len == 0 || dst == nullptr) {
        return 0;
    }
    // Bytes written through this object may still be pending, and pread would not see them.
    if (!FlushPending()) {
        return 0;
    }
    auto* out = static_cast<uint8_t*>(dst);
    uint32_t count = 0;
    while (count < len) {
        // Bytes already in the window are used up before the direct path is taken. With 1000 left
        // there and 100000 wanted, 1000 are copied and the remaining 99000 are read directly.
        const bool buffered =
            readLength_ > 0 && pos_ >= readStart_ && pos_ < readStart_ + static_cast<int64_t>(readLength_);
        if (!textMode_ && !buffered && len - count >= kBufferSize) {
            // Large binary reads skip the read-ahead buffer.
            return count + ReadDirect(out + count, len - count);
        }
        const size_t available = BufferedAt(pos_, 1);
        if (available == 0) {
            break;
        }
        const uint8_t* bytes = readBuffer_.data() + (pos_ - readStart_);
        if (!textMode_) {
            const size_t n = std::min<size_t>(available, len - count);
            std::memcpy(out + count, bytes, n);
            count += static_cast<uint32_t>(n);
            pos_ += static_cast<int64_t>(n);
            continue;
        }
        // Text mode: the CR of each CR LF pair is dropped.
        size_t i = 0;
        bool needLookahead = false;
        while (i < available && count < len) {
            if (bytes[i] == '\r') {
                // A CR in the last buffered byte cannot be judged yet, as its LF may be the next
                // byte of the file.
                if (i + 1 == available) {
                    needLookahead = true;
                    break;
                }
                if (bytes[i + 1] == '\n') {
                    ++i;
                    continue;
                }
            }
            out[count++] = bytes[i++];
        }
        // The position counts bytes of the file, not bytes delivered: "a", CR, LF, "b" yields
        // three bytes but moves it by four.
        pos_ += static_cast<int64_t>(i);
        if (needLookahead) {
            // Asking for two bytes forces a refill that starts at the CR. With two or more at hand
            // the outer loop judges the CR again, now seeing its neighbour; 0 means the read
            // failed.
            const size_t more = BufferedAt(pos_, 2);
            if (more == 0) {
                break;
            }
            if (more == 1) {
                // A CR that ends the file stays.
                out[count++] = '\r';
                pos_ += 1;
            }
        }
    }
    return count;
}

uint32_t CFileStream::Peek(void* dst, uint32_t len) {
    if (!IsOpen() || failed_ || (GetOpenFlags() & READ) == 0) {
        return 0;
    }
    const int64_t saved = pos_;
    const uint32_t count = Read(dst, len);
    if (!failed_) {
        pos_ = saved;
    }
    // A one-byte peek that finds nothing, as at the end of the file, yields 0xFF, so the caller's
    // byte is set even though the count is 0.
    if (len == 1 && count == 0 && dst != nullptr) {
        *static_cast<uint8_t*>(dst) = 0xFF;
    }
    return count;
}

uint32_t CFileStream::Write(const void* src, uint32_t len) {
    if (!IsOpen() || failed_ || (GetOpenFlags() & WRITE) == 0 || len == 0 || src == nullptr) {
        return 0;
    }
    // The window may cover the bytes about to change, and a later Read would then return the old
    // ones.
    readLength_ = 0;
    const auto* bytes = static_cast<const uint8_t*>(src);
    if (appendMode_) {
        // Every write lands at the end of the file, wherever the position was.
        uint32_t done = 0;
        while (done < len) {
            const ssize_t n = ::write(file_.Get(), bytes + done, len - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                failed_ = true;
                return 0;
            }
            done += static_cast<uint32_t>(n);
        }
        // The system chose the offset of the append, so the new position is asked for rather than
        // computed from the old one.
        const off_t end = ::lseek(file_.Get(), 0, SEEK_CUR);
        if (end < 0) {
            failed_ = true;
            return 0;
        }
        pos_ = end;
        return len;
    }
    // The pending bytes form one unbroken run. With 10 bytes pending from offset 100, a write at
    // 110 joins them, while one at 50 flushes them first and starts a new run.
    if (!pending_.empty() && pendingStart_ + static_cast<int64_t>(pending_.size()) != pos_) {
        if (!FlushPending()) {
            return 0;
        }
    }
    if (pending_.empty()) {
        pendingStart_ = pos_;
    }
    if (len >= kBufferSize) {
        // A large write goes to the system straight from the caller's bytes.
        if (!pending_.empty() && !FlushPending()) {
            return 0;
        }
        if (!WriteAllAt(bytes, len, pos_)) {
            return 0;
        }
        pos_ += len;
        return len;
    }
    if (pending_.capacity() < kBufferSize) {
        pending_.reserve(kBufferSize);
    }
    // From here the bytes are accepted but not yet in the file. A returned length is no proof of
    // writing: an error can still appear in a later Write, Read, Flush or Close.
    pending_.insert(pending_.end(), bytes, bytes + len);
    pos_ += len;
    if (pending_.size() >= kBufferSize && !FlushPending()) {
        return 0;
    }
    return len;
}

int64_t CFileStream::TellRead() const { return IsOpen() && !failed_ ? pos_ : -1; }

int64_t CFileStream::TellWrite() const { return TellRead(); }

bool CFileStream::Seek(int64_t offset, int32_t origin) {
    if (!IsOpen() || failed_) {
        return false;
    }
    // An origin other than the end or the current position counts from the start of the file.
    int64_t base = 0;
    if (origin == kSeekEnd) {
        base = static_cast<int64_t>(GetLength());
    } else if (origin == kSeekCurrent) {
        base = pos_;
    }
    int64_t target = 0;
    // A target that overflows or lies before the start marks the stream as failed: from position
    // 10, an offset of -11 stops later reads and writes too. A target past the end is accepted.
    // Pending bytes stay where they are, since they carry their own offset.
    if (__builtin_add_overflow(base, offset, &target) || target < 0) {
        failed_ = true;
        return false;
    }
    pos_ = target;
    return true;
}

bool CFileStream::SeekRead(int64_t offset, int32_t origin) { return Seek(offset, origin); }

bool CFileStream::SeekWrite(int64_t offset, int32_t origin) { return Seek(offset, origin); }

uint64_t CFileStream::GetLength() const {
    struct stat st {};
    if (!IsOpen() || ::fstat(file_.Get(), &st) != 0) {
        return 0;
    }
    // Pending bytes can reach past the size the system knows. A file of 100 bytes with 10 pending
    // at 100 has length 110; with those 10 at offset 20 it stays 100.
    const int64_t pendingEnd = pending_.empty() ? 0 : pendingStart_ + static_cast<int64_t>(pending_.size());
    return static_cast<uint64_t>(std::max<int64_t>(st.st_size, pendingEnd));
}

void CFileStream::Flush() {
    if (IsOpen()) {
        // Hands the bytes to the system without forcing them to disk. An error is kept in failed_,
        // as this call returns nothing.
        FlushPending();
    }
}
