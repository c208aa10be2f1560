/*
 * Opens regular files read-only and hands out their bytes in three ways: pointers and windows into
 * one shared mapping of the whole file, buffers with a mapping of their own, and copies read
 * through the descriptor. Open fills region_, file_ and fileSize_ together and Close resets them;
 * a non-null region_ is what marks the object open. Windows from GetView share ownership of the
 * region and so outlive Close, whereas a raw pointer from GetBytes is good only while something
 * still holds the region.
 */
#include "foundation/streams/c_mappedfile.h"

#include <fcntl.h>

#include <cerrno>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/streams/c_mappedbuffer.h"
#include "foundation/streams/c_mappedregionview.h"

namespace {

uint64_t PageSize() {
    // Asked once and cached; 4096 is used if sysconf reports no size.
    static const uint64_t size = [] {
        const long value = ::sysconf(_SC_PAGESIZE);
        return value > 0 ? static_cast<uint64_t>(value) : uint64_t{4096};
    }();
    return size;
}

// Opens a regular file read-only; -1 when it cannot be opened or is no regular file.
int OpenRegularFile(const std::string& systemPath, struct stat& st) {
    if (systemPath.empty()) {
        return -1;
    }
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, before the type check
    // can refuse it. The type is read from the descriptor, not the path, so it describes the very
    // file that was opened.
    CFileHandle fd(::open(systemPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.IsValid() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return -1;
    }
    return fd.Release();
}

}  // namespace

bool CMappedFile::Open(const CPath& path) {
    // Closing first means a failed open leaves the object closed instead of still showing the
    // previous file.
    Close();
    openFlags_ = kFlagRead;
    struct stat st {};
    CFileHandle fd(OpenRegularFile(path.GetSystemPathString(), st));
    // st_size is signed, so it is tested for being positive before the cast to unsigned.
    if (!fd.IsValid() || st.st_size <= 0 || static_cast<uint64_t>(st.st_size) > kMaxFileSize) {
        return false;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    region_ = CMappedRegion::Map(fd.Get(), size, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
    if (region_ == nullptr) {
        return false;
    }
    // The descriptor is kept beside the mapping because MapView and ReadAt need it later.
    file_ = std::move(fd);
    fileSize_ = static_cast<uint32_t>(size);
    return true;
}

void CMappedFile::Close() {
    region_.reset();
    file_.Close();
    fileSize_ = 0;
}

bool CMappedFile::MapView(uint32_t offset, uint32_t length, CMappedBuffer& out) const {
    // The sum is taken in 64 bits: offset 4294967295 with length 2 would wrap to 1 in 32 bits and
    // pass.
    if (!IsOpen() || static_cast<uint64_t>(offset) + length > fileSize_) {
        return false;
    }
    if (length == 0) {
        // Nothing to map: an empty window that owns no view.
        out = CMappedBuffer();
        return true;
    }
    // mmap accepts only page-aligned offsets, so the view starts at the page holding offset. With
    // 4096-byte pages, offset 5000 and length 100 give start 4096, viewLength 1004 and data 904
    // bytes into the view.
    const uint64_t start = offset - offset % PageSize();
    const size_t viewLength = static_cast<size_t>(length + (offset - start));
    void* view = ::mmap(nullptr, viewLength, PROT_READ, MAP_SHARED, file_.Get(), static_cast<off_t>(start));
    if (view == MAP_FAILED) {
        return false;
    }
    const uint8_t* data = static_cast<const uint8_t*>(view) + (offset - start);
    out = CMappedBuffer(data, length, view, viewLength);
    return true;
}

std::unique_ptr<IBuffer> CMappedFile::GetView(uint64_t offset, uint32_t length) const {
    // CMappedRegionView turns a bad range into an empty window, so the range is checked here to
    // answer null instead.
    if (GetBytes(offset, length) == nullptr) {
        return nullptr;
    }
    return std::make_unique<CMappedRegionView>(region_, offset, length);
}

const uint8_t* CMappedFile::GetBytes(uint64_t offset, uint64_t length) const {
    return region_ != nullptr ? region_->GetBytes(offset, length) : nullptr;
}

bool CMappedFile::GetOffsetOf(const uint8_t* data, uint64_t length, uint64_t& offset) const {
    const uint8_t* base = GetBytes(0, fileSize_);
    if (base == nullptr || data == nullptr) {
        return false;
    }
    // Compared as addresses: a pointer from elsewhere must not be subtracted from ours.
    const auto begin = reinterpret_cast<uintptr_t>(base);
    const auto at = reinterpret_cast<uintptr_t>(data);
    // Each test protects the subtraction in the next. In a 100-byte file, data 40 bytes in allows
    // a length of up to 60.
    if (at < begin || at - begin > fileSize_ || length > fileSize_ - (at - begin)) {
        return false;
    }
    offset = at - begin;
    return true;
}

bool CMappedFile::ReadAt(uint64_t offset, uint8_t* out, uint32_t length) const {
    if (!IsOpen() || !file_.IsValid() || offset > fileSize_ || length > fileSize_ - offset ||
        (out == nullptr && length != 0)) {
        return false;
    }
    uint32_t done = 0;
    // pread may deliver less than asked, so the loop continues from done and retries after a
    // signal. On failure out may already hold part of the range.
    while (done < length) {
        const ssize_t got = ::pread(file_.Get(), out + done, length - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            // An error, or the file was cut behind our back.
            return false;
        }
        done += static_cast<uint32_t>(got);
    }
    return true;
}

bool CMappedFile::MapWholeFile(const CPath& path, CMappedBuffer& out) {
    out.Close();
    struct stat st {};
    CFileHandle fd(OpenRegularFile(path.GetSystemPathString(), st));
    if (!fd.IsValid() || st.st_size <= 0 || static_cast<uint64_t>(st.st_size) > kMaxFileSize) {
        return false;
    }
    const size_t length = static_cast<size_t>(st.st_size);
    // A mapping survives the closing of its descriptor, so fd need not be kept.
    void* view = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd.Get(), 0);
    if (view == MAP_FAILED) {
        return false;
    }
    const uint8_t* data = static_cast<const uint8_t*>(view);
    out = CMappedBuffer(data, static_cast<uint32_t>(length), view, length);
    return true;
}
