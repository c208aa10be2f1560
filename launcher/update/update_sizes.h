#pragma once

// Every size the update engine goes by, in one place: where a file is streamed rather
// than held in memory, the blocks, buffers, chunks, windows and pieces that files move
// in, the steps after which written bytes are started on their way to the disk, the
// budgets of memory, and the limits on what comes from outside.
//
// The ThreadSanitizer test build, which runs the engine many times slower, divides each
// size of the first group by VM_TEST_SIZE_DIVISOR (launcher/CMakeLists.txt), every one by
// the same divisor, so that they keep their proportions. The tests size their large files
// from these (or scale them with Scaled), and so cross in that build every size they
// cross at full size, with a fraction of the bytes. No other build carries the divisor:
// the header refuses it without ThreadSanitizer. The limits of the second group are the
// same in every build: they bound input, and what crosses them in a test costs nothing to
// make (a fixture archive brought to its size by a hole).

#include <cstddef>
#include <cstdint>

namespace update_size {

#if defined(VM_TEST_SIZE_DIVISOR)
#if defined(__SANITIZE_THREAD__)
#define VM_UPDATE_SIZE_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VM_UPDATE_SIZE_UNDER_TSAN 1
#endif
#endif
#if !defined(VM_UPDATE_SIZE_UNDER_TSAN)
#error "VM_TEST_SIZE_DIVISOR belongs to the ThreadSanitizer test build alone"
#endif
#undef VM_UPDATE_SIZE_UNDER_TSAN
inline constexpr uint64_t kDivisor = VM_TEST_SIZE_DIVISOR;
#else
inline constexpr uint64_t kDivisor = 1;
#endif
// Every full size below is a multiple of 64 KiB: such a divisor divides each exactly.
static_assert(kDivisor >= 1 && kDivisor <= 16 && (kDivisor & (kDivisor - 1)) == 0,
              "the divisor is a power of two of at most 16");

inline constexpr uint64_t kKiB = 1024;
inline constexpr uint64_t kMiB = 1024 * kKiB;

// A size of the first group (or a test's size that must keep its proportion to them):
// its full value, divided in the ThreadSanitizer test build.
constexpr uint64_t Scaled(uint64_t full) {
    return full / kDivisor;
}

// ---- Scaled in the ThreadSanitizer test build ----------------------------------------

// Transfers. Files declared larger than this are streamed to their ".part" file as they
// arrive; smaller ones are held in memory.
inline constexpr uint32_t kStreamAbove = Scaled(16 * kMiB);
// A streamed file's bytes are written to its ".part" file once this many wait in memory:
// a killed program loses at most this much of such a transfer (an orderly stop loses
// nothing). Files held in memory are small enough to fetch again.
inline constexpr uint32_t kPartBlock = Scaled(1 * kMiB);
// libcurl's receive buffer per transfer: a fast host fills it in one read, where the
// default takes dozens of reads and callbacks for the same bytes.
inline constexpr uint32_t kReceiveBuffer = Scaled(512 * kKiB);
// A ".part" file of an earlier run is read in slices of this size for its CRC-32, which
// is all that is kept of it in memory.
inline constexpr uint32_t kPartReadSlice = Scaled(64 * kKiB);
// A declared size sets the storage aside in one piece, but no more than this up front:
// the manifest's word alone does not reserve gigabytes; larger files grow past it.
inline constexpr uint32_t kMaxInitialReserve = Scaled(64 * kMiB);
// New transfers start only while the running ones expect fewer bytes than this. As a
// running transfer holds its bytes in memory, this also bounds that memory, give or take
// the last file started (a file larger than the budget still starts).
inline constexpr uint64_t kMaxBytesInFlight = Scaled(4 * kMiB);
// No transfer starts while the owner holds this many received bytes that wait to be
// written (IUpdateOwner::GetBytesAwaitingWrite).
inline constexpr uint64_t kMaxBytesAwaitingWrite = Scaled(64 * kMiB);

// Decrypting: a stored download is decrypted this many bytes per step.
inline constexpr uint32_t kDecryptStep = Scaled(4 * kMiB);

// Inflating and writing. The windowed inflaters' pieces: each call of the inflater fills
// at most this much content, and compressed bytes are read at most this much at a time.
inline constexpr uint32_t kInflatePiece = Scaled(1 * kMiB);
// Content up to this size of a deflated file in memory is inflated whole, in one go;
// larger content a window at a time.
inline constexpr uint32_t kWholeInflateLimit = Scaled(1 * kMiB);
// The window in which the check inflates a deflated file in memory for its digest: large
// enough that inflate runs in long stretches, small enough to stay in the cache while
// SHA-1 walks over what it produced.
inline constexpr uint32_t kDigestWindow = Scaled(256 * kKiB);
// Content of at least this size is digested and written by a second thread while the
// first inflates the next window; smaller content is handled inline.
inline constexpr uint64_t kThreadedSinkFrom = Scaled(8 * kMiB);
// Bytes written to new files after which the system is asked to start writing them out,
// so that the flush before the files are swapped in finds little left to do.
inline constexpr uint64_t kFileWriteBackStep = Scaled(16 * kMiB);
// Bytes appended to a temporary archive after which a worker hands it to the system for
// writing out.
inline constexpr uint64_t kArchiveWriteBackStep = Scaled(16 * kMiB);
// Files go to the writer's workers while those hold fewer bytes than this (compressed
// and inflated), and always one at least.
inline constexpr uint64_t kMaxBytesInWork = Scaled(64 * kMiB);

// Copying into archives. A large archived entry is copied into the room set aside for it
// while it arrives: the copy waits for this much more of the download between its pieces,
// and starts the bytes it wrote on their way to the disk every kRoomWriteBackStep.
inline constexpr uint64_t kRoomPiece = Scaled(8 * kMiB);
inline constexpr uint64_t kRoomWriteBackStep = Scaled(32 * kMiB);
// A copy between files goes this many bytes per call, so that a stop is seen soon.
inline constexpr uint64_t kCopyChunk = Scaled(64 * kMiB);
// Where the kernel cannot copy, the bytes go through a buffer of this size.
inline constexpr size_t kCopyBuffer = Scaled(4 * kMiB);
// A copied range is read back for its CRC-32 this much at a time: the piece is still in
// the processor's cache when it is summed.
inline constexpr size_t kSumPiece = Scaled(1 * kMiB);

// The file check reads an archived entry's stored bytes for their CRC-32 in chunks of
// this size: large enough for few system calls, small enough to stay in the cache.
inline constexpr uint32_t kCheckReadChunk = Scaled(1 * kMiB);

// What the code relies on between them; the divisor keeps every proportion.
static_assert(kStreamAbove > 2 * kPartBlock, "a streamed file spans several part blocks");
static_assert(kReceiveBuffer <= kPartBlock,
              "a streamed file's memory is set aside for a block and the largest piece libcurl hands over at once");
static_assert(kMaxInitialReserve >= kStreamAbove, "a file held in memory has its storage set aside in one piece");
static_assert(kPartBlock <= kRoomPiece && kRoomPiece < kStreamAbove,
              "a streamed entry is copied into its room in more than one piece, each of whole part blocks");
static_assert(kThreadedSinkFrom < kStreamAbove, "every streamed file is digested and written on a second thread");
static_assert(kThreadedSinkFrom > kWholeInflateLimit, "content inflated whole is handled inline");
static_assert(kDecryptStep < kStreamAbove, "a stored encrypted download is decrypted in more than one step");

// ---- The same in every build ---------------------------------------------------------

// The most bytes accepted for a download whose size is not known (the manifest).
inline constexpr uint32_t kUnknownSizeLimit = 256 * kMiB;
// The largest manifest text the update inflates: a manifest names each file of a build
// in a few hundred bytes, so this leaves room for far more files than any build has,
// while a damaged or hostile gzip header cannot make the update allocate without bound.
inline constexpr uint32_t kMaxManifestSize = 128 * kMiB;
// A patch archive is rebuilt only while it stays within this size, and a base archive
// below it is always rebuilt whole.
inline constexpr uint64_t kCompactionThreshold = 100 * kMiB;
// A reply of the host address service larger than this is no address list.
inline constexpr size_t kHostAddressMaxReply = 64 * kKiB;

}  // namespace update_size
