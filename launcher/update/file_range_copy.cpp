/*
 * Copies byte ranges between files and sums a range of one, in bounded pieces with positioned I/O,
 * so no descriptor's own file position is used or moved. CopyFileRange opens the two files and
 * leaves the work to CopyBetween, which starts with the kernel's copy and may change to a read and
 * write loop midway. The stop flag is looked at between pieces, so a stopped or failed copy can
 * leave part of the range written.
 */
#include "launcher/update/file_range_copy.h"

#include <fcntl.h>
#include <isa-l/crc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "foundation/files/c_filehandle.h"
#include "launcher/update/update_sizes.h"

// The offsets and length move with each kernel copy, so the buffer path resumes exactly where the
// kernel left off. kernel belongs to the caller: once cleared, later calls given the same variable
// go straight to the buffer.
bool CopyBetween(int in, off_t& inOffset, int out, off_t& outOffset, uint64_t length, const std::atomic<bool>* stop,
                 std::atomic<uint64_t>* done, bool& kernel, std::vector<uint8_t>& buffer) {
    while (length > 0) {
        if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
            return false;
        }
        const auto want = static_cast<size_t>(std::min<uint64_t>(length, update_size::kCopyChunk));
        if (kernel) {
            const ssize_t copied = ::copy_file_range(in, &inOffset, out, &outOffset, want, 0);
            if (copied > 0) {
                length -= static_cast<uint64_t>(copied);
                if (done != nullptr) {
                    done->fetch_add(static_cast<uint64_t>(copied), std::memory_order_relaxed);
                }
                continue;
            }
            if (copied < 0 && errno == EINTR) {
                continue;
            }
            // Zero means the source ended before length bytes, which is a failure. It is tested
            // first because errno is only meaningful after a negative result. The four listed
            // errors mean that this pair of files cannot be copied this way, so the same piece is
            // tried again through the buffer.
            if (copied == 0 || (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL)) {
                return false;
            }
            kernel = false;
        }
        buffer.resize(update_size::kCopyBuffer);
        const size_t piece = std::min(want, buffer.size());
        const ssize_t got = ::pread(in, buffer.data(), piece, inOffset);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        // pwrite may take fewer bytes than asked: with got at 100 and a first write of 60, the
        // next pass writes the remaining 40 from buffer position 60. inOffset, length and done
        // move only once the whole piece is written.
        for (ssize_t put = 0; put < got;) {
            const ssize_t n = ::pwrite(out, buffer.data() + put, static_cast<size_t>(got - put), outOffset);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            put += n;
            outOffset += n;
        }
        inOffset += got;
        length -= static_cast<uint64_t>(got);
        if (done != nullptr) {
            done->fetch_add(static_cast<uint64_t>(got), std::memory_order_relaxed);
        }
    }
    return true;
}

bool CopyFileRange(const std::string& source, uint64_t from, const std::string& target, uint64_t at, uint64_t length,
                   const std::atomic<bool>* stop, std::atomic<uint64_t>* done) {
    CFileHandle in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    // Without O_CREAT or O_TRUNC the target must already exist, and its bytes outside the range
    // are kept.
    CFileHandle out(::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
    if (!in.IsValid() || !out.IsValid()) {
        return false;
    }
    auto inOffset = static_cast<off_t>(from);
    auto outOffset = static_cast<off_t>(at);
    bool kernel = true;
    std::vector<uint8_t> buffer;
    return CopyBetween(in.Get(), inOffset, out.Get(), outOffset, length, stop, done, kernel, buffer) && out.Close();
}

bool ComputeFileRangeCRC32(const std::string& path, uint64_t offset, uint64_t length, const std::atomic<bool>* stop,
                           uint32_t& crc) {
    crc = 0;
    CFileHandle in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!in.IsValid()) {
        return false;
    }
    // A zero length gives an empty buffer and skips the loop, leaving 0, the CRC-32 of no bytes.
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min<uint64_t>(length, update_size::kSumPiece)));
    for (uint64_t done = 0; done < length;) {
        if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
            return false;
        }
        const auto want = static_cast<size_t>(std::min<uint64_t>(length - done, buffer.size()));
        const ssize_t got = ::pread(in.Get(), buffer.data(), want, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        // The sum so far is the seed for the next piece, so the result does not depend on how the
        // reads were split.
        crc = crc32_gzip_refl(crc, buffer.data(), static_cast<uint64_t>(got));
        done += static_cast<uint64_t>(got);
    }
    return true;
}
