/*
 * Exercises the in-memory byte streams: CBuffer, which owns and grows its storage, CBufferView,
 * which borrows bytes, and CMappedBuffer, which owns a memory mapping. Parameterised suites run
 * the same read, peek and seek checks on all three through IBuffer, each holding the ten bytes
 * "0123456789". The later tests take each class alone: growth and capacity, copy, move and swap,
 * and the unmapping of pages. Read position, write end and error bit are checked separately,
 * because an operation may change one and must leave the others.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "foundation/streams/c_buffer.h"
#include "foundation/streams/c_bufferview.h"
#include "foundation/streams/c_mappedbuffer.h"

namespace {

constexpr uint32_t kMax32 = std::numeric_limits<uint32_t>::max();

// Returns early on an empty buffer, whose GetData() can be null. It goes through GetData() and not
// Read(), so checking the content moves no read position and sets no error bit.
std::string StreamContents(const IBuffer& buffer) {
    if (buffer.GetSize() == 0) {
        return {};
    }
    return std::string(reinterpret_cast<const char*>(buffer.GetData()), buffer.GetSize());
}

// Fills a default buffer with one Write(), so the capacity is a power of two that holds the bytes:
// 4 for three bytes, 8 for five, 16 for ten. Tests below rely on these sizes.
CBuffer StreamBufferOf(const std::string& bytes) {
    CBuffer buffer;
    buffer.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return buffer;
}

// A read-only anonymous mapping of whole pages; owns it until handed to a CMappedBuffer.
struct ReadOnlyPages {
    // Maps writable pages, fills them by repeating the text and then makes them read-only. The
    // fill must not be empty, since its size is the divisor. If mmap() fails, base stays null and
    // the destructor does nothing.
    explicit ReadOnlyPages(size_t pages, const std::string& fill) {
        pageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        length = pages * pageSize;
        void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            return;
        }
        auto* bytes = static_cast<uint8_t*>(p);
        for (size_t i = 0; i < length; ++i) {
            bytes[i] = static_cast<uint8_t>(fill[i % fill.size()]);
        }
        // Comes after the fill loop; from here on a store into these pages ends the process, which
        // is how a stray write shows up.
        mprotect(p, length, PROT_READ);
        base = p;
    }
    ~ReadOnlyPages() {
        // CMappedBuffer takes base by reference and sets it to null, so pages that were handed
        // over are not unmapped twice.
        if (base != nullptr) {
            munmap(base, length);
        }
    }
    const uint8_t* At(size_t offset) const { return static_cast<const uint8_t*>(base) + offset; }

    void* base = nullptr;
    size_t length = 0;
    size_t pageSize = 0;
};

// Whether any byte of [address, address + length) is still mapped into the process.
bool IsMapped(const void* address, size_t length) {
    const size_t pageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> residency((length + pageSize - 1) / pageSize);
    for (size_t page = 0; page < residency.size(); ++page) {
        void* at = const_cast<uint8_t*>(static_cast<const uint8_t*>(address) + page * pageSize);
        unsigned char resident = 0;
        if (mincore(at, pageSize, &resident) == 0) {
            return true;
        }
        EXPECT_EQ(errno, ENOMEM);
    }
    return false;
}

// ---- Behaviour shared by the three memory buffers --------------------------------------

// Builds each kind of memory buffer over the same ten bytes "0123456789".
struct MemoryBufferCase {
    const char* name;
    std::unique_ptr<IBuffer> (*make)();
};

const std::string kTenBytes = "0123456789";

std::unique_ptr<IBuffer> MakeCBuffer() {
    return std::make_unique<CBuffer>(StreamBufferOf(kTenBytes));
}

// The view borrows these bytes, so they come from kTenBytes, which lives as long as the test
// program and not just as long as this function.
std::unique_ptr<IBuffer> MakeView() {
    return std::make_unique<CBufferView>(kTenBytes.data(), 10);
}

std::unique_ptr<IBuffer> MakeMapped() {
    // Window of ten bytes at offset 3 of a read-only page filled with "abc0123456789...".
    ReadOnlyPages pages(1, "abc0123456789");
    // The fill text has 13 characters, so offsets 3 to 12 hold exactly the ten digits.
    const uint8_t* window = pages.At(3);
    auto mapped = std::make_unique<CMappedBuffer>(window, 10, pages.base, pages.length);
    return mapped;
}

void PrintTo(const MemoryBufferCase& c, std::ostream* os) {
    *os << c.name;
}

class MemoryBufferTest : public testing::TestWithParam<MemoryBufferCase> {
protected:
    void SetUp() override {
        buffer = GetParam().make();
        ASSERT_EQ(StreamContents(*buffer), kTenBytes);
    }
    std::unique_ptr<IBuffer> buffer;
};

// Reads are all or nothing. From position 6 only four bytes remain, so asking for five copies
// none, stays at 6 and sets the error bit; a following read of exactly four succeeds but does not
// clear that bit.
TEST_P(MemoryBufferTest, FailedReadCopiesNothingKeepsPositionAndSticks) {
    char out[16];
    std::memset(out, '#', sizeof(out));
    ASSERT_TRUE(buffer->SeekRead(6, IByteStream::kSeekStart));
    EXPECT_EQ(buffer->Read(out, 5), 0u);
    EXPECT_EQ(out[0], '#');
    EXPECT_EQ(buffer->TellRead(), 6);
    EXPECT_TRUE(buffer->HasError());

    EXPECT_EQ(buffer->Read(out, 4), 4u);
    EXPECT_EQ(std::string(out, 4), "6789");
    EXPECT_EQ(buffer->TellRead(), 10);
    EXPECT_TRUE(buffer->HasError()) << "the error bit is sticky";
}

TEST_P(MemoryBufferTest, PeekMatchesReadAndOnlyReadMoves) {
    char peeked[4] = {};
    char read[4] = {};
    ASSERT_TRUE(buffer->SeekRead(2, IByteStream::kSeekStart));
    EXPECT_EQ(buffer->Peek(peeked, 4), 4u);
    EXPECT_EQ(buffer->TellRead(), 2);
    EXPECT_EQ(buffer->GetPos(), 2u);
    EXPECT_EQ(buffer->Read(read, 4), 4u);
    EXPECT_EQ(buffer->TellRead(), 6);
    EXPECT_EQ(std::string(peeked, 4), "2345");
    EXPECT_EQ(std::string(read, 4), "2345");

    EXPECT_EQ(buffer->Peek(peeked, 5), 0u);
    EXPECT_TRUE(buffer->HasError());
    EXPECT_EQ(buffer->TellRead(), 6);
}

TEST_P(MemoryBufferTest, EmptyReadChangesNothing) {
    char out[1];
    EXPECT_EQ(buffer->Read(out, 0), 0u);
    EXPECT_EQ(buffer->Peek(out, 0), 0u);
    EXPECT_EQ(buffer->TellRead(), 0);
    EXPECT_FALSE(buffer->HasError());
}

TEST_P(MemoryBufferTest, ReadIntoNullIsAnErrorNotACrash) {
    EXPECT_EQ(buffer->Read(nullptr, 3), 0u);
    EXPECT_TRUE(buffer->HasError());
    EXPECT_EQ(buffer->TellRead(), 0);
}

TEST_P(MemoryBufferTest, AccessorsAndWritePositionSeeksRefused) {
    EXPECT_TRUE(buffer->IsBuffer());
    EXPECT_EQ(buffer->GetSize(), 10u);
    EXPECT_EQ(buffer->GetDataAt(4), buffer->GetData() + 4);
    EXPECT_EQ(*buffer->GetDataAt(9), '9');
    EXPECT_FALSE(buffer->SeekWrite(0, IByteStream::kSeekStart));
    EXPECT_FALSE(buffer->HasError());
}

INSTANTIATE_TEST_SUITE_P(Kinds, MemoryBufferTest,
                         testing::Values(MemoryBufferCase{"CBuffer", MakeCBuffer}, MemoryBufferCase{"View", MakeView},
                                         MemoryBufferCase{"Mapped", MakeMapped}),
                         [](const testing::TestParamInfo<MemoryBufferCase>& info) { return info.param.name; });

// ok and errorAfter are separate because the two failures differ: a target outside 0 to size sets
// the error bit, an unknown origin does not. startPos is sought first, and endPos equals it in the
// failing cases.
struct SeekCase {
    const char* name;
    uint32_t startPos;
    int64_t offset;
    int32_t origin;
    bool ok;
    int64_t endPos;
    bool errorAfter;
};

void PrintTo(const SeekCase& c, std::ostream* os) {
    *os << c.name;
}

class MemorySeekTest : public testing::TestWithParam<std::tuple<MemoryBufferCase, SeekCase>> {};

TEST_P(MemorySeekTest, SeeksWithinZeroToSize) {
    const auto& [kind, c] = GetParam();
    auto buffer = kind.make();
    ASSERT_TRUE(buffer->SeekRead(c.startPos, IByteStream::kSeekStart));
    EXPECT_EQ(buffer->SeekRead(c.offset, c.origin), c.ok);
    EXPECT_EQ(buffer->TellRead(), c.endPos);
    EXPECT_EQ(buffer->HasError(), c.errorAfter);
}

// The target is base plus offset and must lie in 0 to 10. From the end, -10 reaches 0 and -11
// gives -1, which is refused. Adding the largest 64-bit offset to position 1 must not overflow,
// and 2^32 must not be cut to 32 bits, where it would turn into the valid position 0.
const SeekCase kSeekCases[] = {
    {"EndOfBuffer", 0, 0, IByteStream::kSeekEnd, true, 10, false},
    {"PastEndFromEnd", 0, 1, IByteStream::kSeekEnd, false, 0, true},
    {"BackToStartFromEnd", 5, -10, IByteStream::kSeekEnd, true, 0, false},
    {"BeforeStartFromEnd", 5, -11, IByteStream::kSeekEnd, false, 5, true},
    {"BeforeStartFromCurrent", 2, -3, IByteStream::kSeekCurrent, false, 2, true},
    {"ForwardFromCurrent", 3, 4, IByteStream::kSeekCurrent, true, 7, false},
    {"ExactSizeFromStart", 0, 10, IByteStream::kSeekStart, true, 10, false},
    {"PastSizeFromStart", 4, 11, IByteStream::kSeekStart, false, 4, true},
    {"NegativeFromStart", 4, -1, IByteStream::kSeekStart, false, 4, true},
    {"UnknownOriginLeavesErrorBitAlone", 2, 0, 3, false, 2, false},
    {"NegativeOrigin", 2, 0, -1, false, 2, false},
    {"HugePositiveDoesNotWrap", 1, std::numeric_limits<int64_t>::max(), IByteStream::kSeekCurrent, false, 1, true},
    {"HugeNegativeDoesNotWrap", 1, std::numeric_limits<int64_t>::min(), IByteStream::kSeekEnd, false, 1, true},
    {"Offset2Pow32WrapsNot", 0, int64_t{1} << 32, IByteStream::kSeekStart, false, 0, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, MemorySeekTest,
                         testing::Combine(testing::Values(MemoryBufferCase{"CBuffer", MakeCBuffer},
                                                          MemoryBufferCase{"View", MakeView},
                                                          MemoryBufferCase{"Mapped", MakeMapped}),
                                          testing::ValuesIn(kSeekCases)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// ---- CBuffer growth ----------------------------------------------------------------------

struct GrowthCase {
    const char* name;
    std::vector<uint32_t> writes;
    std::vector<uint32_t> capacities;  // after each write
};

void PrintTo(const GrowthCase& c, std::ostream* os) {
    *os << c.name;
}

class BufferGrowthTest : public testing::TestWithParam<GrowthCase> {};

TEST_P(BufferGrowthTest, CapacityDoublesToHoldEachWrite) {
    const GrowthCase& c = GetParam();
    CBuffer buffer;
    EXPECT_EQ(buffer.GetCapacity(), 0u);
    std::string expected;
    for (size_t i = 0; i < c.writes.size(); ++i) {
        std::string chunk(c.writes[i], static_cast<char>('a' + i));
        EXPECT_EQ(buffer.Write(chunk.data(), c.writes[i]), c.writes[i]);
        expected += chunk;
        EXPECT_EQ(buffer.GetCapacity(), c.capacities[i]) << "after write " << i;
        EXPECT_EQ(buffer.GetSize(), expected.size());
        EXPECT_EQ(buffer.TellWrite(), static_cast<int64_t>(expected.size()));
    }
    EXPECT_EQ(StreamContents(buffer), expected);
}

// Capacity starts at 1 and doubles until the new size fits: 3 bytes pass 1 and 2 to reach 4, 5
// bytes need 8, and 1 + 100 = 101 bytes go to 128. A write that fits exactly leaves the capacity
// as it is.
INSTANTIATE_TEST_SUITE_P(Cases, BufferGrowthTest,
                         testing::Values(GrowthCase{"ThreeThenTwo", {3, 2}, {4, 8}},
                                         GrowthCase{"Thousand", {1000}, {1024}},
                                         GrowthCase{"OneByteSteps", {1, 1, 1, 1, 1}, {1, 2, 4, 4, 8}},
                                         GrowthCase{"ExactFitKeepsCapacity", {4, 4}, {4, 8}},
                                         GrowthCase{"LargeSecondWrite", {1, 100}, {1, 128}},
                                         GrowthCase{"EmptyWriteAllocatesNothing", {0, 0}, {0, 0}}),
                         [](const auto& info) { return std::string(info.param.name); });

struct GrownCapacityCase {
    uint32_t capacity;
    uint64_t needed;
    uint32_t expected;
};

// A result of 0 means that the request cannot be met. From 3, doubling reaches 3 * 2^30 =
// 3221225472, still too small for kMax32, and the next step would pass 32 bits, so the limit
// itself is returned.
TEST(BufferGrowth, GrownCapacityWorksIn64BitsAndCapsAt32) {
    const GrownCapacityCase cases[] = {
        {0, 3, 4},
        {4, 5, 8},
        {0, 1000, 1024},
        {16, 1, 16},
        {0, 0x80000000u, 0x80000000u},
        // Doubling 2 GiB would wrap to 0 in 32 bits; the bytes needed still fit, so stop at the limit.
        {0x80000000u, 0x80000001u, kMax32},
        {3, kMax32, kMax32},
        // More than 32 bits can count: impossible.
        {0, uint64_t{kMax32} + 1, 0},
        {kMax32, uint64_t{kMax32} * 2, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CBuffer::GrownCapacity(c.capacity, c.needed), c.expected)
            << "capacity " << c.capacity << " needed " << c.needed;
    }
}

TEST(BufferGrowth, WriteBeyond32BitsWritesOnlyWhatFits) {
    CBuffer buffer(8);
    ASSERT_EQ(buffer.Write("abc", 3), 3u);
    // Far shorter than the length passed below. The call stays inside it only because the copy is
    // limited to the 8 - 3 = 5 free bytes.
    const char source[] = "vwxyz";
    // size + len needs 2^32 + 2 bytes: growth fails like a failed allocation.
    EXPECT_EQ(buffer.Write(source, kMax32), 5u);
    EXPECT_EQ(buffer.GetCapacity(), 8u);
    EXPECT_EQ(StreamContents(buffer), "abcvwxyz");
    EXPECT_EQ(buffer.Write(source, kMax32), 0u);
    EXPECT_EQ(buffer.GetSize(), 8u);
}

TEST(BufferGrowth, WriteAtBeyond32BitsWritesOnlyWhatFits) {
    CBuffer buffer(16);
    ASSERT_EQ(buffer.Write("0123", 4), 4u);
    const char source[] = "ABCDEFGH";
    // The end, kMax32 - 1 + 4, does not fit in 32 bits, and the offset lies past the capacity of
    // 16, so no part can be stored. At offset 10 the range up to the capacity takes 16 - 10 = 6
    // bytes, and the size moves to 16.
    EXPECT_EQ(buffer.WriteAt(kMax32 - 1, source, 4), 0u);
    EXPECT_EQ(buffer.GetSize(), 4u);
    EXPECT_EQ(buffer.GetCapacity(), 16u);

    EXPECT_EQ(buffer.WriteAt(10, source, kMax32), 6u);
    EXPECT_EQ(buffer.GetSize(), 16u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.GetDataAt(10)), 6), "ABCDEF");
}

TEST(BufferGrowth, AppendSpaceBeyond32BitsFails) {
    CBuffer buffer = StreamBufferOf("x");
    // Unlike Write(), which stores what fits, AppendSpace() gives all the space or a null pointer
    // and leaves size and capacity alone.
    EXPECT_EQ(buffer.AppendSpace(kMax32), nullptr);
    EXPECT_EQ(buffer.GetSize(), 1u);
    EXPECT_EQ(buffer.GetCapacity(), 1u);
}

// The rule differs from Write(): the new capacity is the larger of twice the old one and the exact
// need. From 4, five bytes give 8; from 8, 5 + 20 = 25 beats 16; from 25, 26 bytes give 50. The
// size grows at once, so the caller must fill the returned bytes.
TEST(BufferGrowth, AppendSpaceTakesTwiceTheCapacityOrWhatIsNeeded) {
    CBuffer buffer = StreamBufferOf("abc");  // capacity 4
    EXPECT_EQ(buffer.AppendSpace(0), nullptr);
    EXPECT_EQ(buffer.GetSize(), 3u);

    uint8_t* space = buffer.AppendSpace(2);
    ASSERT_NE(space, nullptr);
    EXPECT_EQ(space, buffer.GetWritableDataAt(3));
    std::memcpy(space, "de", 2);
    EXPECT_EQ(buffer.GetCapacity(), 8u);
    EXPECT_EQ(StreamContents(buffer), "abcde");

    ASSERT_NE(buffer.AppendSpace(20), nullptr);
    EXPECT_EQ(buffer.GetCapacity(), 25u);
    EXPECT_EQ(buffer.GetSize(), 25u);

    ASSERT_NE(buffer.AppendSpace(1), nullptr);
    EXPECT_EQ(buffer.GetCapacity(), 50u);
}

TEST(BufferWrite, AppendingOwnBytesSurvivesGrowth) {
    CBuffer buffer = StreamBufferOf("abcd");
    ASSERT_EQ(buffer.GetCapacity(), 4u);
    // The buffer is full, so this append has to move to larger storage while its source points
    // into the old one. The bytes must be copied before the old storage is released.
    EXPECT_EQ(buffer.Write(buffer.GetData() + 1, 3), 3u);
    EXPECT_EQ(StreamContents(buffer), "abcdbcd");
    EXPECT_EQ(buffer.WriteAt(6, buffer.GetData(), 4), 4u);
    EXPECT_EQ(StreamContents(buffer), "abcdbcabcd");
}

TEST(BufferWrite, NullSourceWritesNothing) {
    CBuffer buffer;
    EXPECT_EQ(buffer.Write(nullptr, 4), 0u);
    EXPECT_EQ(buffer.WriteAt(0, nullptr, 4), 0u);
    EXPECT_EQ(buffer.GetSize(), 0u);
    EXPECT_EQ(buffer.GetCapacity(), 0u);
}

// ---- CBuffer WriteAt, SetCapacity, Assign and friends -------------------------------------

TEST(BufferWriteAt, GapGrowsToPowerOfTwoAndSizeCoversWrite) {
    CBuffer buffer;
    // The end at 10 + 4 = 14 decides the growth, which gives 16. The bytes before offset 10 are
    // part of the size afterwards, but the test makes no claim about their values.
    EXPECT_EQ(buffer.WriteAt(10, "wxyz", 4), 4u);
    EXPECT_EQ(buffer.GetCapacity(), 16u);
    EXPECT_EQ(buffer.GetSize(), 14u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.GetDataAt(10)), 4), "wxyz");

    // Overwriting inside keeps the size; zero bytes write nothing.
    EXPECT_EQ(buffer.WriteAt(2, "ab", 2), 2u);
    EXPECT_EQ(buffer.GetSize(), 14u);
    EXPECT_EQ(buffer.WriteAt(100, "ab", 0), 0u);
    EXPECT_EQ(buffer.GetSize(), 14u);
    EXPECT_EQ(buffer.GetCapacity(), 16u);

    // Past the end within capacity extends the size.
    EXPECT_EQ(buffer.WriteAt(14, "++", 2), 2u);
    EXPECT_EQ(buffer.GetSize(), 16u);
    EXPECT_EQ(buffer.GetCapacity(), 16u);
}

// After the cut the read position 4 lies past the size 2. The bytes left must not be taken as an
// unsigned 2 - 4, which would wrap to a huge count and let the read run outside the storage.
TEST(BufferSetCapacity, ShrinkBelowReadPositionFailsReadsUntilSought) {
    CBuffer buffer = StreamBufferOf("abcde");
    char out[2];
    ASSERT_TRUE(buffer.SeekRead(4, IByteStream::kSeekStart));
    EXPECT_TRUE(buffer.SetCapacity(2));
    EXPECT_EQ(buffer.GetSize(), 2u);
    EXPECT_EQ(buffer.GetCapacity(), 2u);
    EXPECT_EQ(buffer.TellRead(), 4);
    EXPECT_EQ(StreamContents(buffer), "ab");

    EXPECT_EQ(buffer.Read(out, 1), 0u);
    EXPECT_TRUE(buffer.HasError());
    ASSERT_TRUE(buffer.SeekRead(0, IByteStream::kSeekStart));
    EXPECT_EQ(buffer.Read(out, 2), 2u);
    EXPECT_EQ(std::string(out, 2), "ab");
}

// Capacity 0 leaves no storage, so GetData() is null, yet the read position stays at 3. The next
// Write() appends at the size, 0, and grows from nothing to 4.
TEST(BufferSetCapacity, ZeroFreesStorageButKeepsReadPosition) {
    CBuffer buffer = StreamBufferOf("abcde");
    ASSERT_TRUE(buffer.SeekRead(3, IByteStream::kSeekStart));
    EXPECT_TRUE(buffer.SetCapacity(0));
    EXPECT_EQ(buffer.GetCapacity(), 0u);
    EXPECT_EQ(buffer.GetSize(), 0u);
    EXPECT_EQ(buffer.GetData(), nullptr);
    EXPECT_EQ(buffer.TellRead(), 3);
    // Growing again works from nothing.
    EXPECT_EQ(buffer.Write("xyz", 3), 3u);
    EXPECT_EQ(buffer.GetCapacity(), 4u);
}

TEST(BufferSetCapacity, GrowKeepsBytesAndReserveNeverShrinks) {
    CBuffer buffer = StreamBufferOf("abc");
    EXPECT_TRUE(buffer.SetCapacity(100));
    EXPECT_EQ(buffer.GetCapacity(), 100u);
    EXPECT_EQ(StreamContents(buffer), "abc");
    EXPECT_TRUE(buffer.Reserve(10));
    EXPECT_EQ(buffer.GetCapacity(), 100u);
    EXPECT_TRUE(buffer.Reserve(200));
    EXPECT_EQ(buffer.GetCapacity(), 200u);
    EXPECT_EQ(StreamContents(buffer), "abc");
}

TEST(BufferTruncate, KeepsCapacityAndCutsOnlyDownward) {
    CBuffer buffer = StreamBufferOf("0123456789");
    const uint32_t capacity = buffer.GetCapacity();
    buffer.Truncate(100);
    EXPECT_EQ(StreamContents(buffer), "0123456789");
    buffer.Truncate(4);
    EXPECT_EQ(StreamContents(buffer), "0123");
    EXPECT_EQ(buffer.GetCapacity(), capacity);
    EXPECT_EQ(buffer.TellWrite(), 4);
}

// Clear() moves the read position back to 0, which Assign() and SetCapacity() do not.
TEST(BufferClear, ResetsSizeAndPositionKeepsCapacity) {
    CBuffer buffer = StreamBufferOf("0123456789");
    ASSERT_TRUE(buffer.SeekRead(5, IByteStream::kSeekStart));
    buffer.Clear();
    EXPECT_EQ(buffer.GetSize(), 0u);
    EXPECT_EQ(buffer.TellRead(), 0);
    EXPECT_EQ(buffer.GetCapacity(), 16u);
}

// Assign() copies from the start and grows only when needed: six bytes stay in the capacity of 16,
// while 20 bytes take exactly 20 and not the 32 that Write() would choose. A null source with a
// length is refused and leaves the old content.
TEST(BufferAssign, ReplacesContentAndKeepsReadPosition) {
    CBuffer buffer = StreamBufferOf("0123456789");
    ASSERT_TRUE(buffer.SeekRead(3, IByteStream::kSeekStart));

    EXPECT_TRUE(buffer.Assign("", 0));
    EXPECT_EQ(buffer.GetSize(), 0u);
    EXPECT_EQ(buffer.TellRead(), 3);

    EXPECT_TRUE(buffer.Assign("abcdef", 6));
    EXPECT_EQ(StreamContents(buffer), "abcdef");
    EXPECT_EQ(buffer.TellRead(), 3);
    EXPECT_EQ(buffer.GetCapacity(), 16u);

    const std::string big(20, 'z');
    EXPECT_TRUE(buffer.Assign(big.data(), 20));
    EXPECT_EQ(buffer.GetCapacity(), 20u) << "Assign grows to exactly the length";
    EXPECT_EQ(StreamContents(buffer), big);

    EXPECT_FALSE(buffer.Assign(nullptr, 5));
    EXPECT_EQ(StreamContents(buffer), big);

    // Assigning a tail of its own bytes moves them to the front.
    EXPECT_TRUE(buffer.Assign(buffer.GetData() + 15, 5));
    EXPECT_EQ(StreamContents(buffer), "zzzzz");
}

// ---- CBuffer construction, copy, move, swap ------------------------------------------------

TEST(BufferConstruction, InitialCapacityAndDefaults) {
    CBuffer empty;
    EXPECT_EQ(empty.GetCapacity(), 0u);
    EXPECT_EQ(empty.GetSize(), 0u);
    EXPECT_EQ(empty.GetData(), nullptr);
    EXPECT_FALSE(empty.HasError());

    CBuffer sized(50);
    EXPECT_EQ(sized.GetCapacity(), 50u);
    EXPECT_EQ(sized.GetSize(), 0u);
    EXPECT_EQ(sized.Write("abc", 3), 3u);
    EXPECT_EQ(sized.GetCapacity(), 50u);
}

// A copy takes the bytes and the error bit but not the read position, which starts at 0 although
// the view stood at 2. Its capacity is the size, not the source's capacity: 3 for a source whose
// capacity is 4.
TEST(BufferConstruction, CopyFromAnyBufferTakesBytesAndFlags) {
    CBufferView view("abcdef", 6);
    char out[8];
    ASSERT_TRUE(view.SeekRead(2, IByteStream::kSeekStart));
    view.Read(out, 8);  // fails: sets the error bit
    ASSERT_TRUE(view.HasError());

    CBuffer copy(view);
    EXPECT_EQ(StreamContents(copy), "abcdef");
    EXPECT_EQ(copy.GetCapacity(), 6u);
    EXPECT_EQ(copy.TellRead(), 0);
    EXPECT_TRUE(copy.HasError());

    CBuffer clean = StreamBufferOf("xyz");
    CBuffer copyOfClean(clean);
    EXPECT_FALSE(copyOfClean.HasError());
    EXPECT_EQ(StreamContents(copyOfClean), "xyz");
    EXPECT_EQ(copyOfClean.GetCapacity(), 3u);
    EXPECT_NE(copyOfClean.GetData(), clean.GetData());
}

// A buffer may report a size without having bytes in memory. Copying must look at the data pointer
// too, or it would read 100 bytes from null.
TEST(BufferConstruction, CopyOfBufferWithoutMemoryIsEmpty) {
    struct FileLike : IBuffer {
        uint32_t Read(void*, uint32_t) override { return 0; }
        uint32_t Peek(void*, uint32_t) override { return 0; }
        uint32_t Write(const void*, uint32_t) override { return 0; }
        int64_t TellRead() const override { return 0; }
        bool SeekRead(int64_t, int32_t) override { return false; }
        int64_t TellWrite() const override { return 0; }
        bool SeekWrite(int64_t, int32_t) override { return false; }
        uint32_t GetSize() const override { return 100; }  // claims bytes but has no memory
    } file;
    CBuffer copy(file);
    EXPECT_EQ(copy.GetSize(), 0u);
    EXPECT_EQ(copy.GetCapacity(), 0u);
}

TEST(BufferConstruction, MoveTakesEverythingAndEmptiesSource) {
    CBuffer source = StreamBufferOf("abcde");
    char out[1];
    ASSERT_TRUE(source.SeekRead(2, IByteStream::kSeekStart));
    // Asks for ten bytes with three left. The one-byte out is enough only because a failed read
    // copies nothing; the point is to set the error bit that the move must carry over.
    source.Read(out, 10);
    const uint8_t* bytes = source.GetData();

    CBuffer moved(std::move(source));
    EXPECT_EQ(moved.GetData(), bytes);
    EXPECT_EQ(moved.GetCapacity(), 8u);
    EXPECT_EQ(StreamContents(moved), "abcde");
    EXPECT_EQ(moved.TellRead(), 2);
    EXPECT_TRUE(moved.HasError());
    EXPECT_EQ(source.GetData(), nullptr);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(source.GetCapacity(), 0u);
    EXPECT_EQ(source.GetSize(), 0u);
    EXPECT_EQ(source.TellRead(), 0);

    CBuffer assigned = StreamBufferOf("zz");
    assigned = std::move(moved);
    EXPECT_EQ(StreamContents(assigned), "abcde");
    EXPECT_EQ(moved.GetSize(), 0u);  // NOLINT(bugprone-use-after-move)

    CBuffer copied;
    copied = assigned;
    EXPECT_EQ(StreamContents(copied), "abcde");
    EXPECT_EQ(StreamContents(assigned), "abcde");
    EXPECT_NE(copied.GetData(), assigned.GetData());
}

// The error bit belongs to the object and stays with b, while the bytes, the capacity and the read
// position 7 go to a.
TEST(BufferSwap, ExchangesStorageAndPositionsButNotFlags) {
    CBuffer a = StreamBufferOf("abc");
    CBuffer b = StreamBufferOf("0123456789");
    char out[1];
    ASSERT_TRUE(b.SeekRead(7, IByteStream::kSeekStart));
    b.Read(out, 5);
    ASSERT_TRUE(b.HasError());

    a.Swap(b);
    EXPECT_EQ(StreamContents(a), "0123456789");
    EXPECT_EQ(a.TellRead(), 7);
    EXPECT_EQ(a.GetCapacity(), 16u);
    EXPECT_FALSE(a.HasError());
    EXPECT_EQ(StreamContents(b), "abc");
    EXPECT_EQ(b.TellRead(), 0);
    EXPECT_EQ(b.GetCapacity(), 4u);
    EXPECT_TRUE(b.HasError());
}

// An offset equal to the capacity is allowed as the one-past-the-end address; 9 lies beyond it and
// gives null. With no storage even offset 0 gives null.
TEST(BufferAccess, DataAtStaysInsideStorage) {
    CBuffer empty;
    EXPECT_EQ(empty.GetDataAt(0), nullptr);
    EXPECT_EQ(empty.GetWritableDataAt(0), nullptr);
    CBuffer buffer(8);
    EXPECT_EQ(buffer.GetWritableDataAt(8), buffer.GetWritableData() + 8);
    EXPECT_EQ(buffer.GetWritableDataAt(9), nullptr);
}

// ---- CBufferView --------------------------------------------------------------------------

TEST(BufferView, SeesBytesAsTheyWereWhenMade) {
    CBuffer buffer(64);
    buffer.Write("abcd", 4);
    CBufferView view(buffer);
    buffer.Write("efgh", 4);  // no reallocation: capacity 64
    buffer.GetWritableData()[0] = 'A';
    EXPECT_EQ(view.GetSize(), 4u);
    EXPECT_EQ(StreamContents(view), "Abcd") << "the view borrows the bytes, it copies nothing";
}

TEST(BufferView, RefusesEveryWriteWithoutError) {
    char bytes[] = "abcd";
    CBufferView view(bytes, 4);
    EXPECT_EQ(view.Write("zz", 2), 0u);
    EXPECT_FALSE(view.Assign("zz", 2));
    EXPECT_EQ(view.WriteAt(0, "zz", 2), 0u);
    EXPECT_EQ(view.GetWritableDataAt(0), nullptr);
    EXPECT_EQ(view.TellWrite(), 0);
    EXPECT_FALSE(view.HasError());
    EXPECT_EQ(std::string(bytes), "abcd");
}

TEST(BufferView, TakesFlagsOfItsSourceAndHandlesRanges) {
    CBuffer buffer = StreamBufferOf("0123456789");
    char out[1];
    buffer.SeekRead(10, IByteStream::kSeekStart);
    buffer.Read(out, 1);
    CBufferView view(buffer);
    EXPECT_TRUE(view.HasError());
    EXPECT_EQ(view.TellRead(), 0);

    CBufferView range(buffer.GetDataAt(3), 4);
    EXPECT_EQ(StreamContents(range), "3456");
    EXPECT_EQ(range.GetDataAt(5), nullptr);

    CBufferView nothing(nullptr, 10);
    EXPECT_EQ(nothing.GetSize(), 0u);
    EXPECT_EQ(nothing.Read(out, 1), 0u);
}

// ---- CMappedBuffer ------------------------------------------------------------------------

TEST(MappedBuffer, ReadOnlyViewIsNeverWritten) {
    ReadOnlyPages pages(1, "mapped!");
    // Kept aside because the constructor below sets pages.base to null.
    void* base = pages.base;
    CMappedBuffer buffer(pages.At(0), 7, pages.base, pages.length);
    EXPECT_EQ(pages.base, nullptr) << "ownership of the view moves into the buffer";
    // A store into the PROT_READ page would kill the test process.
    EXPECT_EQ(buffer.Write("xyz", 3), 0u);
    EXPECT_EQ(buffer.GetSize(), 7u);
    EXPECT_EQ(buffer.GetLength(), 7u);
    EXPECT_EQ(buffer.TellWrite(), 7);
    EXPECT_FALSE(buffer.HasError());
    EXPECT_EQ(StreamContents(buffer), "mapped!");
    EXPECT_TRUE(IsMapped(base, 1));
}

// IsMapped() is true if a single page remains, so the false result after destruction shows that
// all three pages are gone. Unmapping only the page that holds the 10-byte window would leave the
// other two.
TEST(MappedBuffer, DestructionAndCloseUnmapTheWholeView) {
    ReadOnlyPages pages(3, "x");
    void* base = pages.base;
    const size_t length = pages.length;
    {
        // The window sits in the middle page; all three pages must go.
        CMappedBuffer buffer(pages.At(pages.pageSize + 5), 10, pages.base, length);
        EXPECT_TRUE(IsMapped(base, length));
    }
    EXPECT_FALSE(IsMapped(base, length));

    ReadOnlyPages more(2, "y");
    void* moreBase = more.base;
    CMappedBuffer buffer(more.At(0), 4, more.base, more.length);
    buffer.Close();
    EXPECT_FALSE(buffer.IsMapped());
    EXPECT_EQ(buffer.GetSize(), 0u);
    EXPECT_EQ(buffer.GetData(), nullptr);
    EXPECT_FALSE(IsMapped(moreBase, 2 * more.pageSize));
    buffer.Close();  // closing twice is harmless
}

// The target must unmap its own view when it takes the other one, or that view would leak. The
// read position 2 moves along with the mapping.
TEST(MappedBuffer, MoveAssignmentUnmapsOwnViewAndEmptiesSource) {
    ReadOnlyPages first(1, "first");
    ReadOnlyPages second(1, "second");
    void* firstBase = first.base;
    void* secondBase = second.base;
    CMappedBuffer a(first.At(0), 5, first.base, first.length);
    CMappedBuffer b(second.At(0), 6, second.base, second.length);
    char out[2];
    ASSERT_EQ(b.Read(out, 2), 2u);

    a = std::move(b);
    EXPECT_FALSE(IsMapped(firstBase, 1));
    EXPECT_TRUE(IsMapped(secondBase, 1));
    EXPECT_EQ(StreamContents(a), "second");
    EXPECT_EQ(a.TellRead(), 2);
    EXPECT_FALSE(b.IsMapped());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(b.GetSize(), 0u);

    // Releasing first without checking for the same object would unmap the view that has to be
    // kept.
    a = std::move(a);  // self-assignment keeps the view
    EXPECT_TRUE(IsMapped(secondBase, 1));
    EXPECT_EQ(StreamContents(a), "second");

    CMappedBuffer c(std::move(a));
    EXPECT_EQ(StreamContents(c), "second");
    EXPECT_FALSE(a.IsMapped());  // NOLINT(bugprone-use-after-move)
}

TEST(MappedBuffer, WindowOutsideTheViewIsRefusedButViewStillOwned) {
    ReadOnlyPages pages(1, "w");
    void* base = pages.base;
    {
        // The window runs four bytes past the last page, so it is dropped and the size is 0.
        // Ownership of the view still passes, so the destructor has to unmap it.
        CMappedBuffer buffer(pages.At(pages.pageSize - 4), 8, pages.base, pages.length);
        EXPECT_EQ(buffer.GetSize(), 0u);
        EXPECT_EQ(buffer.GetData(), nullptr);
        EXPECT_TRUE(buffer.IsMapped());
    }
    EXPECT_FALSE(IsMapped(base, 1));
}

TEST(MappedBuffer, DefaultIsEmpty) {
    CMappedBuffer buffer;
    char out[1];
    EXPECT_FALSE(buffer.IsMapped());
    EXPECT_EQ(buffer.GetSize(), 0u);
    EXPECT_EQ(buffer.Read(out, 1), 0u);
    EXPECT_TRUE(buffer.HasError());
}

// ---- Reading helpers of every byte stream -------------------------------------------------

TEST(ReadCString, StopsAtZeroAndConsumesIt) {
    const char bytes[] = {'a', 'b', '\0', 'c', 'd'};
    CBufferView view(bytes, sizeof(bytes));
    EXPECT_EQ(view.ReadCString(), "ab");
    EXPECT_EQ(view.TellRead(), 3);
    EXPECT_FALSE(view.HasError());
    EXPECT_EQ(view.ReadCString(), "cd") << "no terminator: the text runs to the failed read";
    EXPECT_TRUE(view.HasError());
    EXPECT_EQ(view.ReadCString(), "");
}

struct Int32PairCase {
    const char* name;
    std::vector<int32_t> values;  // written in machine order
    uint32_t extraBytes;          // trailing bytes that do not make a whole value
    std::pair<int32_t, int32_t> expected;
    int64_t endPos;
    bool error;
};

void PrintTo(const Int32PairCase& c, std::ostream* os) {
    *os << c.name;
}

class ReadInt32PairTest : public testing::TestWithParam<Int32PairCase> {};

TEST_P(ReadInt32PairTest, FailedValuesAreZero) {
    const Int32PairCase& c = GetParam();
    CBuffer buffer;
    for (int32_t v : c.values) {
        buffer.Write(&v, sizeof(v));
    }
    // Nonzero junk, so a partial read that leaked into the result would not look like the expected
    // 0. At most three bytes can be asked for.
    const uint8_t junk[3] = {0xEE, 0xEE, 0xEE};
    buffer.Write(junk, c.extraBytes);
    EXPECT_EQ(buffer.ReadInt32Pair(), c.expected);
    EXPECT_EQ(buffer.TellRead(), c.endPos);
    EXPECT_EQ(buffer.HasError(), c.error);
}

// With 42 and three more bytes the first value is kept, the second becomes 0 and the position
// stays at 4, since a failed read does not move it. With two bytes alone both values fail and the
// position stays at 0.
INSTANTIATE_TEST_SUITE_P(Cases, ReadInt32PairTest,
                         testing::Values(Int32PairCase{"Both", {7, -9}, 0, {7, -9}, 8, false},
                                         Int32PairCase{"Extremes", {INT32_MIN, INT32_MAX}, 0, {INT32_MIN, INT32_MAX}, 8, false},
                                         Int32PairCase{"SecondShort", {42}, 3, {42, 0}, 4, true},
                                         Int32PairCase{"NothingThere", {}, 0, {0, 0}, 0, true},
                                         Int32PairCase{"FirstShortSecondFails", {}, 2, {0, 0}, 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
