/*
 * Reads a file once from start to end and computes its size and, as requested, its SHA-1 and
 * CRC-32 in the same pass. OpenSSL supplies the first digest and zlib the second, both fed from
 * one shared buffer. Results are reset at the start and are meant to be used only after a true
 * answer, since a read that fails midway leaves the size at the bytes counted so far.
 */
#include "foundation/hashes/c_filedigest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "foundation/files/c_filehandle.h"
#include "foundation/text/c_logline.h"

namespace {

// Large enough that the per-read overhead vanishes, small enough to stay in
// the cache while both digests walk over it.
constexpr size_t kFileDigestChunkSize = 1 << 20;
constexpr size_t kFileDigestSmallestChunk = 4096;

struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

bool CFileDigest::Compute(const std::string& systemPath, uint32_t what) {
    sha1_ = CHash160();
    crc32_ = CHash32();
    size_ = 0;

    CFileHandle file(::open(systemPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.IsValid()) {
        LOG_LINE << "Failed to open '" << systemPath << "': " << std::strerror(errno) << kEndLine;
        return false;
    }
    ::posix_fadvise(file.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> sha1;
    // From here on a null sha1 pointer means the digest was not requested; a failed setup has
    // already returned.
    if ((what & kSHA1) != 0) {
        sha1.reset(EVP_MD_CTX_new());
        if (!sha1 || EVP_DigestInit_ex(sha1.get(), EVP_sha1(), nullptr) != 1) {
            LOG_LINE << "SHA-1 is not available" << kEndLine;
            return false;
        }
    }

    uLong crc = crc32_z(0, nullptr, 0);
    // A small file gets a small buffer, not a zeroed chunk of its own: the file check
    // digests thousands of them. A file that grows meanwhile is still read to its end.
    struct stat info {};
    // A failed fstat or an empty file gives 0, and the buffer then takes the smallest size.
    const uint64_t known = ::fstat(file.Get(), &info) == 0 && info.st_size > 0 ? static_cast<uint64_t>(info.st_size) : 0;
    // A 100-byte file gets 4096 bytes, one of 10000 bytes gets 10001, and one of 5 MiB is capped
    // at 1 MiB and read in several rounds.
    const size_t chunkSize = static_cast<size_t>(std::clamp<uint64_t>(known + 1, kFileDigestSmallestChunk, kFileDigestChunkSize));
    const std::unique_ptr<unsigned char[]> chunk = std::make_unique_for_overwrite<unsigned char[]>(chunkSize);
    for (;;) {
        const ssize_t count = ::read(file.Get(), chunk.get(), chunkSize);
        if (count < 0) {
            // A signal interrupted the read before it delivered anything, so it is simply
            // repeated.
            if (errno == EINTR) {
                continue;
            }
            LOG_LINE << "Failed to read '" << systemPath << "': " << std::strerror(errno) << kEndLine;
            return false;
        }
        if (count == 0) {
            break;
        }
        // Counted from the bytes actually read, so the size matches the digested content even if
        // the file changed after fstat.
        size_ += static_cast<uint64_t>(count);
        if (sha1 && EVP_DigestUpdate(sha1.get(), chunk.get(), static_cast<size_t>(count)) != 1) {
            LOG_LINE << "SHA-1 failed on '" << systemPath << "'" << kEndLine;
            return false;
        }
        if ((what & kCRC32) != 0) {
            crc = crc32_z(crc, chunk.get(), static_cast<z_size_t>(count));
        }
    }

    if (sha1) {
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(sha1.get(), sha1_.GetWritableData(), &length) != 1 || length != CHash160::kSize) {
            // The digest is written straight into the member, so it is reset to keep a partial
            // value from remaining.
            sha1_ = CHash160();
            LOG_LINE << "SHA-1 failed on '" << systemPath << "'" << kEndLine;
            return false;
        }
    }
    // Without kCRC32 this stores zlib's starting value, 0.
    crc32_.SetValue(static_cast<uint32_t>(crc));
    return true;
}
