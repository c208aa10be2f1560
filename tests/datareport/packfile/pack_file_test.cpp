// The pack file: its bytes both ways against a golden file, reading stopped at every
// possible cut and at every kind of damage, and the session's pack file on disk
// (appending behind what is there, reading back part of a large file, refusing files
// that are not pack files, sharing it with other processes, putting records beside it
// while another process holds it and taking them back from there).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "datareport/files/file_locks.h"
#include "datareport/packfile/c_packfile.h"
#include "datareport/packfile/pack_format.h"
#include "datareport/transport/client_test_support.h"
#include "support/child_processes.h"
#include "support/file_faults.h"
#include "support/pack_file_sharing.h"
#include "support/small_disk.h"
#include "support/stand_in_server.h"

namespace {

using datareport::CPackFile;
using datareport::KeyValueMap;
using datareport::ParsePackFile;
using datareport::SPackRecord;

std::string FromHex(const std::string& hex) {
    std::string bytes;
    std::string digits;
    for (const char c : hex) {
        if (c != ' ' && c != '\n') {
            digits.push_back(c);
        }
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// Two records: a URL of two units with two maps (the second empty), and an empty URL
// with one pair whose value is three bytes of UTF-8.
const std::vector<SPackRecord> kGoldenRecords = {
    {u"u\u00e9", {KeyValueMap{{"a", "1"}, {"bb", ""}}, KeyValueMap{}}, true},
    {u"", {KeyValueMap{{"k", "\xE4\xB8\x80"}}}, false},
};
const std::string kGoldenBytes = FromHex(
    "71786472 02000000"                                                  // "qxdr", two records
    "06000000 01000000 02000000"                                         // URL bytes, immediate, maps
    "7500 e900 0000"                                                     // "u\u00e9" and NUL
    "02000000 00000000"                                                  // pairs of each map
    "02000000 02000000 03000000 01000000"                                // lengths + 1
    "6100 3100 626200 00"                                                // a 1 bb ""
    "02000000 00000000 01000000"                                         // second record
    "0000"                                                               // empty URL
    "01000000"                                                           //
    "02000000 04000000"                                                  //
    "6b00 e4b88000");                                                    // k and its value
// Where the first record ends.
constexpr size_t kFirstRecordEnd = 8 + 12 + 6 + 8 + 16 + 8;

std::string GoldenWritten() {
    std::string bytes = datareport::PackFileHeader(static_cast<uint32_t>(kGoldenRecords.size()));
    for (const SPackRecord& record : kGoldenRecords) {
        datareport::AppendPackRecord(record, bytes);
    }
    return bytes;
}

TEST(PackFormatTest, WritesAndReadsTheGoldenBytes) {
    EXPECT_EQ(GoldenWritten(), kGoldenBytes);
    std::vector<SPackRecord> read;
    ASSERT_TRUE(ParsePackFile(kGoldenBytes, read));
    EXPECT_EQ(read, kGoldenRecords);
}

TEST(PackFormatTest, ACutAtAnyByteKeepsTheCompleteRecordsBeforeIt) {
    for (size_t cut = 0; cut < kGoldenBytes.size(); ++cut) {
        std::vector<SPackRecord> read;
        const bool header = ParsePackFile(kGoldenBytes.substr(0, cut), read);
        EXPECT_EQ(header, cut >= 8) << cut;
        const size_t complete = cut >= kFirstRecordEnd ? 1 : 0;
        ASSERT_EQ(read.size(), complete) << cut;
        if (complete == 1) {
            EXPECT_EQ(read[0], kGoldenRecords[0]);
        }
    }
}

TEST(PackFormatTest, DamageEndsTheReadingAfterTheRecordsBeforeIt) {
    struct Case {
        const char* what;
        size_t offset;  // into the second record's fields
        std::string bytes;
    };
    const size_t second = kFirstRecordEnd;
    const Case cases[] = {
        {"a URL length below 2", second, FromHex("00000000")},
        {"an odd URL length", second, FromHex("03000000")},
        {"a URL longer than the file", second, FromHex("00000001")},
        {"more maps than the file holds", second + 8, FromHex("ffffff00")},
        {"a negative pair count", second + 14, FromHex("ffffffff")},
        {"a key length of 0", second + 18, FromHex("00000000")},
        {"a negative value length", second + 22, FromHex("feffffff")},
        {"texts longer than the file", second + 22, FromHex("ffffff7f")},
    };
    for (const Case& test : cases) {
        std::string damaged = kGoldenBytes;
        damaged.replace(test.offset, test.bytes.size(), test.bytes);
        std::vector<SPackRecord> read;
        ASSERT_TRUE(ParsePackFile(damaged, read)) << test.what;
        ASSERT_EQ(read.size(), 1u) << test.what;
        EXPECT_EQ(read[0], kGoldenRecords[0]) << test.what;
    }
}

TEST(PackFormatTest, TheHeaderCountRulesAndAKeyGivenTwiceKeepsItsFirstValue) {
    std::string bytes = kGoldenBytes;
    bytes[4] = 1;
    std::vector<SPackRecord> read;
    ASSERT_TRUE(ParsePackFile(bytes, read));
    EXPECT_EQ(read.size(), 1u) << "two records, but the count says one";

    // One map holding "k" twice.
    const std::string twice = FromHex(
        "71786472 01000000 02000000 00000000 01000000 0000 02000000"
        "02000000 02000000 02000000 02000000 6b00 3100 6b00 3200");
    read.clear();
    ASSERT_TRUE(ParsePackFile(twice, read));
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].events, (std::vector<KeyValueMap>{{{"k", "1"}}}));

    read.clear();
    EXPECT_FALSE(ParsePackFile(std::string("qxdR\1\0\0\0", 8), read)) << "the magic is compared exactly";
}

// ---- The session's pack file on disk ---------------------------------------------------

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<SPackRecord> PackRecordsIn(const std::string& path) {
    std::vector<SPackRecord> read;
    EXPECT_TRUE(ParsePackFile(ReadFile(path), read)) << path;
    return read;
}

size_t RecordBytes(const SPackRecord& record) {
    std::string bytes;
    datareport::AppendPackRecord(record, bytes);
    return bytes.size();
}

// The bytes of a pack file holding records.
std::string PackBytes(const std::vector<SPackRecord>& records) {
    std::string bytes = datareport::PackFileHeader(static_cast<uint32_t>(records.size()));
    for (const SPackRecord& record : records) {
        datareport::AppendPackRecord(record, bytes);
    }
    return bytes;
}

SPackRecord Record(int number, size_t events) {
    SPackRecord record{u"https://r/d.gif", {}, true};
    for (size_t i = 0; i < events; ++i) {
        record.events.push_back({{"eid", "e" + std::to_string(number)}, {"n", std::to_string(i)}});
    }
    return record;
}

class PackFileTest : public ::testing::Test {
protected:
    test_support::TempDirectory temp_;
    std::string path_ = temp_.Path() + "unsent.pack";
};

TEST_F(PackFileTest, AppendsMakeAnOwnerOnlyFileAndGoBehindItsRecords) {
    {
        CPackFile pack(path_);
        ASSERT_TRUE(pack.Append(Record(1, 2)));
        ASSERT_TRUE(pack.Flush());
        struct stat status {};
        ASSERT_EQ(::stat(path_.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u);
        EXPECT_EQ(PackRecordsIn(path_), (std::vector<SPackRecord>{Record(1, 2)}));
        ASSERT_TRUE(pack.Append(Record(2, 1)));
    }  // the destructor writes what waits
    CPackFile again(path_);
    ASSERT_TRUE(again.Append(Record(3, 1)));
    ASSERT_TRUE(again.Flush());
    EXPECT_EQ(PackRecordsIn(path_), (std::vector<SPackRecord>{Record(1, 2), Record(2, 1), Record(3, 1)}));
}

// What a thread wrote to files and sockets so far (its write and pwrite bytes).
uint64_t BytesThisThreadWrote() {
    std::ifstream io("/proc/thread-self/io");
    std::string name;
    uint64_t value = 0;
    while (io >> name >> value) {
        if (name == "wchar:") {
            return value;
        }
    }
    ADD_FAILURE() << "no wchar in /proc/thread-self/io";
    return 0;
}

TEST_F(PackFileTest, AppendingNeverWritesOnTheCallersThread) {
    CPackFile pack(path_);
    const SPackRecord record = Record(1, 20);
    std::string bytes;
    datareport::AppendPackRecord(record, bytes);
    const uint64_t before = BytesThisThreadWrote();
    // Well past every threshold at which records are written out.
    uint64_t appended = 0;
    while (appended < 3 * 1024 * 1024) {
        ASSERT_TRUE(pack.Append(record));
        appended += bytes.size();
    }
    // Megabytes of records went to the file; the caller's thread wrote none of them (the
    // sanitizer runtime writes a few bytes of its own on it).
    EXPECT_LT(BytesThisThreadWrote() - before, 64u * 1024) << "the pack file's worker writes, never the poster";
    ASSERT_TRUE(pack.Flush());
    EXPECT_GE(ReadFile(path_).size(), appended);
}

// The page faults the calling thread took so far.
long FaultsOfThisThread() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt + usage.ru_majflt;
}

// Holds the exclusive flock of a file, as another game instance in the middle of an
// operation does; the store's worker waits for it with its round in hand.
class CLockHolder {
public:
    explicit CLockHolder(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {
        EXPECT_GE(fd_, 0) << path;
        EXPECT_EQ(::flock(fd_, LOCK_EX), 0);
    }
    ~CLockHolder() { Release(); }
    void Release() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_ = -1;
};

// A burst of posts while the disk is held up (here by another process's flock) goes into
// memory that the worker made ready beforehand: the posting thread takes no page faults
// for it, since on a virtual machine one fault on fresh memory can cost more than a
// thousand appends. The records all arrive, in order, once the file is free.
TEST_F(PackFileTest, ABurstWhileTheDiskIsHeldUpTakesNoPageFaultsOnTheCallersThread) {
    WriteFile(path_, "");  // a pack file without records, for the holder to lock
    // Distinct records of about 1 KiB, made before anything is measured.
    std::vector<SPackRecord> records;
    for (int i = 0; i < 8000; ++i) {
        records.push_back(
            SPackRecord{u"https://r/d.gif", {{{"eid", "e" + std::to_string(i)}, {"pad", std::string(900, 'x')}}}, true});
    }
    const size_t chunkRecords = CPackFile::kChunkBytes / RecordBytes(records[0]) + 1;
    // Burst of the measured step: well beyond one chunk and its first round, short of
    // what may wait in memory (so that nothing is dropped).
    const size_t burst = 20 * chunkRecords;
    ASSERT_LT(burst * RecordBytes(records[0]), CPackFile::kMaxWaitingBytes);
    ASSERT_LT(4 + 2 * chunkRecords + burst, records.size());
    // Made before any lock holder, so that a failed check lets the file go first.
    CPackFile pack(path_);
    size_t next = 0;
    const auto append = [&](size_t count) {
        for (size_t i = 0; i < count; ++i) {
            ASSERT_TRUE(pack.Append(records[next++]));
        }
    };
    const auto waitForTheWorkerToBlock = [&] {
        ASSERT_TRUE(test_support::WaitUntil([&] { return pack.IsHeldUp(); }, std::chrono::seconds(30)))
            << "the worker never waited for the file";
    };

    // A first burst, while another process holds the file: the store learns that bursts
    // come.
    {
        CLockHolder holder(path_);
        ASSERT_NO_FATAL_FAILURE(append(1));
        ASSERT_NO_FATAL_FAILURE(waitForTheWorkerToBlock());
        ASSERT_NO_FATAL_FAILURE(append(2 * chunkRecords));
    }
    ASSERT_TRUE(pack.Flush());

    // The next one, measured.
    CLockHolder holder(path_);
    ASSERT_NO_FATAL_FAILURE(append(1));
    ASSERT_NO_FATAL_FAILURE(waitForTheWorkerToBlock());
    const long before = FaultsOfThisThread();
    ASSERT_NO_FATAL_FAILURE(append(burst));
    const long faults = FaultsOfThisThread() - before;
    holder.Release();
    ASSERT_TRUE(pack.Flush());
    EXPECT_EQ(pack.TakeDroppedEvents(), 0u);
    records.resize(next);
    EXPECT_EQ(PackRecordsIn(path_), records);
#ifndef __SANITIZE_THREAD__
    // One fresh chunk alone would be 64 faults (256 KiB in 4 KiB pages).
    EXPECT_LT(faults, 16) << "the caller filled memory the worker had not made ready";
#else
    // The thread sanitizer's own shadow of every byte written is first touched by the
    // writer (some 5000 faults for this burst): the count tells nothing here.
    static_cast<void>(faults);
#endif
}

TEST_F(PackFileTest, AnIncompleteTailIsDroppedBeforeAppending) {
    std::string bytes = datareport::PackFileHeader(3);
    datareport::AppendPackRecord(Record(1, 1), bytes);
    std::string second;
    datareport::AppendPackRecord(Record(2, 1), second);
    bytes += second.substr(0, second.size() / 2);  // a crash in the middle of a write
    WriteFile(path_, bytes);

    CPackFile pack(path_);
    ASSERT_TRUE(pack.Append(Record(4, 2)));
    ASSERT_TRUE(pack.Flush());
    EXPECT_EQ(PackRecordsIn(path_), (std::vector<SPackRecord>{Record(1, 1), Record(4, 2)}));
}

// Files that are not pack files (no magic, and bytes other than zeros) are never changed,
// and every record appended for them is counted as dropped: also those appended while
// the worker was still finding out.
TEST_F(PackFileTest, AFileThatIsNotAPackFileIsNeverTouched) {
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"text", "not a pack file at all"},
        {"a magic cut short", "qxd"},
        {"zeros but for the last byte", std::string(70000, '\0') + "\x01"},
        {"zeros and then text", std::string(8, '\0') + "text"},
    };
    for (const auto& test : cases) {
        WriteFile(path_, test.bytes);
        CPackFile pack(path_);
        // Appends go on until the store knows: the last ones come while it reads the file.
        uint64_t taken = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (pack.Append(Record(1, 3))) {
            taken += 3;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << test.what;
        }
        EXPECT_GT(taken, 0u) << test.what << ": the first appends come before the file is read";
        EXPECT_FALSE(pack.Append(Record(2, 1))) << test.what;
        EXPECT_EQ(pack.TakeDroppedEvents(), taken) << test.what << ": every record answered true is counted";
        std::vector<SPackRecord> restored;
        pack.TakeRecords(100, restored);
        EXPECT_TRUE(restored.empty()) << test.what;
        EXPECT_FALSE(pack.Keep({Record(3, 1)})) << test.what;
        EXPECT_EQ(pack.TakeDroppedEvents(), 0u) << test.what << ": what Keep gives back is the caller's";
        EXPECT_TRUE(ReadFile(path_) == test.bytes) << test.what << ": the file is unchanged";
    }
}

// A write torn by a crash can leave the file's size and nothing but zeros: that is a pack
// file without records, started afresh, not a foreign file that every later run would
// keep away from. Sizes around the reading buffer's.
TEST_F(PackFileTest, AFileOfNothingButZerosIsAPackFileWithoutRecords) {
    for (const size_t size : {size_t{1}, size_t{8}, size_t{4096}, size_t{65535}, size_t{65536}, size_t{65537},
                              size_t{300000}}) {
        WriteFile(path_, std::string(size, '\0'));
        {
            CPackFile pack(path_);
            ASSERT_TRUE(pack.Append(Record(1, 2))) << size;
            ASSERT_TRUE(pack.Flush()) << size;
            EXPECT_EQ(PackRecordsIn(path_), (std::vector<SPackRecord>{Record(1, 2)})) << size;
            EXPECT_EQ(ReadFile(path_).size(), 8 + RecordBytes(Record(1, 2))) << size << ": no zeros left behind";
            EXPECT_EQ(pack.TakeDroppedEvents(), 0u) << size;
        }
        WriteFile(path_, std::string(size, '\0'));
        CPackFile pack(path_);
        std::vector<SPackRecord> taken;
        pack.TakeRecords(100, taken);
        EXPECT_TRUE(taken.empty()) << size;
        EXPECT_FALSE(std::ifstream(path_).good()) << size << ": it goes like an emptied pack file";
    }
}

// A file emptied by the file system (the name kept, the bytes lost) holds no records: the
// store starts it anew rather than dropping every later record as foreign.
TEST_F(PackFileTest, AnEmptyFileIsTakenAsAPackFileWithoutRecords) {
    WriteFile(path_, "");
    {
        CPackFile pack(path_);
        ASSERT_TRUE(pack.Append(Record(1, 1)));
        ASSERT_TRUE(pack.Flush());
        EXPECT_EQ(PackRecordsIn(path_), (std::vector<SPackRecord>{Record(1, 1)}));
    }
    WriteFile(path_, "");
    CPackFile pack(path_);
    std::vector<SPackRecord> taken;
    pack.TakeRecords(100, taken);
    EXPECT_TRUE(taken.empty());
    EXPECT_FALSE(std::ifstream(path_).good()) << "an empty file goes like an emptied pack file";
    ASSERT_TRUE(pack.Append(Record(2, 1)));
    ASSERT_TRUE(pack.Flush());
    EXPECT_EQ(PackRecordsIn(path_), (std::vector<SPackRecord>{Record(2, 1)}));
}

TEST_F(PackFileTest, RecordsAreTakenFromTheEndOnceEachAndTheEmptiedFileGoes) {
    ASSERT_TRUE(CPackFile::WriteNew(path_, {Record(1, 3), Record(2, 3), Record(3, 3), Record(4, 3), Record(5, 3)}));
    CPackFile pack(path_);
    std::vector<SPackRecord> taken;
    pack.TakeRecords(5, taken);
    EXPECT_EQ(taken, (std::vector<SPackRecord>{Record(4, 3), Record(5, 3)}));
    EXPECT_EQ(PackRecordsIn(path_), (std::vector<SPackRecord>{Record(1, 3), Record(2, 3), Record(3, 3)}))
        << "what was taken is out of the file at once: a crash cannot bring it twice";

    // New records go behind the rest, and come first.
    ASSERT_TRUE(pack.Append(Record(6, 1)));
    taken.clear();
    pack.TakeRecords(1, taken);
    EXPECT_EQ(taken, (std::vector<SPackRecord>{Record(6, 1)}));
    taken.clear();
    pack.TakeRecords(1, taken);
    EXPECT_EQ(taken, (std::vector<SPackRecord>{Record(3, 3)})) << "a record always comes whole";
    taken.clear();
    pack.TakeRecords(100, taken);
    EXPECT_EQ(taken, (std::vector<SPackRecord>{Record(1, 3), Record(2, 3)}));
    EXPECT_FALSE(std::ifstream(path_).good()) << "the emptied file is deleted";
    taken.clear();
    pack.TakeRecords(100, taken);
    EXPECT_TRUE(taken.empty()) << "no file, nothing to take";
    EXPECT_EQ(pack.TakeDroppedEvents(), 0u);
}

TEST_F(PackFileTest, ADamagedFileGivesItsCompleteRecordsAndGoes) {
    std::string bytes = datareport::PackFileHeader(2);
    datareport::AppendPackRecord(Record(1, 2), bytes);
    bytes += "garbage that is no record";
    WriteFile(path_, bytes);
    CPackFile pack(path_);
    std::vector<SPackRecord> taken;
    pack.TakeRecords(100, taken);
    EXPECT_EQ(taken, (std::vector<SPackRecord>{Record(1, 2)}));
    EXPECT_FALSE(std::ifstream(path_).good());
}

TEST_F(PackFileTest, TheFileStaysWithinItsBoundByDroppingTheOldestRecords) {
    constexpr uint64_t kBound = 64 * 1024;
    // A file that already holds more than a bound set later, then appends in bursts and
    // one by one, the last burst alone over the bound (its own oldest records go too):
    // the file never grows past the bound, and what stays is the newest.
    std::vector<SPackRecord> before;
    for (int i = 0; i < 120; ++i) {
        before.push_back(Record(i, 20));
    }
    ASSERT_TRUE(CPackFile::WriteNew(path_, before));
    ASSERT_GT(ReadFile(path_).size(), kBound);
    CPackFile pack(path_, kBound);
    int next = 120;
    ASSERT_GT(150 * RecordBytes(Record(0, 20)), kBound);
    int round = 0;
    for (const int count : {30, 30, 30, 30, 30, 30, 150}) {
        for (int i = 0; i < count; ++i) {
            ASSERT_TRUE(pack.Append(Record(next++, 20)));
        }
        ASSERT_TRUE(pack.Flush());
        EXPECT_LE(ReadFile(path_).size(), kBound) << "round " << round++;
    }
    const std::vector<SPackRecord> kept = PackRecordsIn(path_);
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept.back(), Record(next - 1, 20));
    size_t keptEvents = 0;
    for (size_t i = 0; i < kept.size(); ++i) {
        const int number = next - static_cast<int>(kept.size() - i);
        SPackRecord expected = Record(number, 20);
        if (i == 0) {
            // The oldest one kept may be the newest events of its record.
            expected.events.erase(expected.events.begin(), expected.events.end() - kept[0].events.size());
        }
        EXPECT_EQ(kept[i], expected) << "the records kept are the newest, in order";
        keptEvents += kept[i].events.size();
    }
    EXPECT_EQ(pack.TakeDroppedEvents(), static_cast<uint64_t>(next * 20) - keptEvents);
    EXPECT_EQ(pack.TakeDroppedEvents(), 0u) << "each drop is counted once";
}

// A record of events with a value of the given length, numbered "<number>.<event>".
SPackRecord RecordSized(int number, size_t events, size_t valueBytes = 40) {
    SPackRecord record{u"https://r/d.gif", {}, number % 2 == 0};
    for (size_t i = 0; i < events; ++i) {
        record.events.push_back({{"id", std::to_string(number) + "." + std::to_string(i)},
                                 {"pad", std::string(valueBytes, 'x')}});
    }
    return record;
}

// Over the bound, records go oldest first, the file's before the round's, and the newest
// are kept as long as they fit in half the bound: the record at which the room runs out
// keeps its newest events that fit, as a record of its own, even when it is the newest
// (it never takes the newer ones, or everything, with it). The file read back with a strict
// reader is exactly a pack file of those records, and every event missing is counted once.
TEST_F(PackFileTest, OverTheBoundTheNewestEventsThatFitInHalfOfItAreKept) {
    struct Case {
        const char* what;
        uint64_t bound;
        std::vector<SPackRecord> file;   // oldest first
        std::vector<SPackRecord> round;  // appended, oldest first
    };
    const Case cases[] = {
        {"the round's newest record alone is over half the bound", 64 * 1024,
         {RecordSized(1, 20), RecordSized(2, 20)},
         {RecordSized(3, 5), RecordSized(4, 1000)}},
        {"a file record over half the bound, smaller ones after it", 64 * 1024,
         {RecordSized(1, 10), RecordSized(2, 900)},
         {RecordSized(3, 20), RecordSized(4, 1), RecordSized(5, 30)}},
        {"the round alone over the bound, cut within it", 32 * 1024,
         {RecordSized(1, 3)},
         {RecordSized(2, 120), RecordSized(3, 120), RecordSized(4, 120), RecordSized(5, 120)}},
        {"the file's newer records kept whole behind the newest events of an older one", 16 * 1024,
         {RecordSized(1, 300), RecordSized(2, 10), RecordSized(3, 10)},
         {RecordSized(4, 5)}},
        {"small records on both sides, the bound's least", 4 * 1024,
         {RecordSized(1, 30, 10), RecordSized(2, 30, 10)},
         {RecordSized(3, 30, 10), RecordSized(4, 30, 10)}},
    };
    for (const Case& test : cases) {
        test_support::TempDirectory folder;
        const std::string path = folder.Path() + "unsent.pack";
        ASSERT_TRUE(CPackFile::WriteNew(path, test.file)) << test.what;
        // Every event in the order it was posted, and the record it came in.
        std::vector<std::pair<const SPackRecord*, size_t>> posted;
        for (const auto* records : {&test.file, &test.round}) {
            for (const SPackRecord& record : *records) {
                for (size_t i = 0; i < record.events.size(); ++i) {
                    posted.emplace_back(&record, i);
                }
            }
        }
        uint64_t postedBytes = ReadFile(path).size();
        for (const SPackRecord& record : test.round) {
            postedBytes += RecordBytes(record);
        }
        ASSERT_GT(postedBytes, test.bound) << test.what;
        CPackFile pack(path, test.bound);
        for (const SPackRecord& record : test.round) {
            ASSERT_TRUE(pack.Append(record)) << test.what;
        }
        ASSERT_TRUE(pack.Flush()) << test.what;

        const std::string bytes = ReadFile(path);
        std::vector<SPackRecord> kept;
        ASSERT_TRUE(ParsePackFile(bytes, kept)) << test.what;
        std::string written = datareport::PackFileHeader(static_cast<uint32_t>(kept.size()));
        for (const SPackRecord& record : kept) {
            datareport::AppendPackRecord(record, written);
        }
        EXPECT_TRUE(written == bytes) << test.what << ": a pack file of the records read, and nothing else";
        EXPECT_LE(bytes.size() - datareport::kPackHeaderSize, test.bound / 2) << test.what;

        // The events kept are the newest ones, in order; a record kept is one posted, or
        // the newest events of one.
        size_t keptEvents = 0;
        for (const SPackRecord& record : kept) {
            keptEvents += record.events.size();
        }
        ASSERT_GT(keptEvents, 0u) << test.what;
        ASSERT_LE(keptEvents, posted.size()) << test.what;
        const size_t firstKept = posted.size() - keptEvents;
        size_t at = firstKept;
        for (size_t i = 0; i < kept.size(); ++i) {
            const auto& [source, index] = posted[at];
            EXPECT_TRUE(i == 0 || index == 0) << test.what << ": only the oldest record kept is cut";
            SPackRecord expected = *source;
            expected.events.erase(expected.events.begin(), expected.events.begin() + static_cast<std::ptrdiff_t>(index));
            EXPECT_TRUE(kept[i] == expected) << test.what << ": record " << i << " kept holds " << kept[i].events.size()
                                             << " events from " << kept[i].events.front().at("id") << ", not the "
                                             << expected.events.size() << " newest from "
                                             << expected.events.front().at("id");
            at += kept[i].events.size();
        }
        // No more was dropped than the bound needs: the next older event would not fit.
        if (firstKept > 0) {
            const auto& [source, index] = posted[firstKept - 1];
            const bool sameRecord = index + 1 < source->events.size();
            const SPackRecord alone{source->url, {source->events[index]}, source->immediate};
            const SPackRecord none{source->url, {}, source->immediate};
            const uint64_t wanted = bytes.size() - datareport::kPackHeaderSize + RecordBytes(alone) -
                                    (sameRecord ? RecordBytes(none) : 0);
            EXPECT_GT(wanted, test.bound / 2) << test.what << ": the next older event had room";
        }
        EXPECT_EQ(pack.TakeDroppedEvents(), posted.size() - keptEvents) << test.what;
        EXPECT_EQ(pack.TakeDroppedEvents(), 0u) << test.what << ": each drop is counted once";
    }
}

// An event whose record alone is larger than half the bound can never be kept: it goes
// alone, counted, wherever it stands in its record, and the events around it and the older
// records are kept as if it had not been there.
TEST_F(PackFileTest, AnEventThatCanNeverFitGoesAloneWhereverItStands) {
    constexpr uint64_t kBound = 8 * 1024;
    const struct {
        const char* what;
        size_t before;  // events of its record before it and after it
        size_t after;
    } cases[] = {{"first", 0, 3}, {"in the middle", 2, 2}, {"last", 3, 0}, {"alone", 0, 0}};
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        std::filesystem::remove(path_);
        const std::vector<SPackRecord> older = {RecordSized(1, 10), RecordSized(2, 10)};
        ASSERT_TRUE(CPackFile::WriteNew(path_, older));
        CPackFile pack(path_, kBound);
        SPackRecord mixed = RecordSized(4, test.before + 1 + test.after);
        mixed.events[test.before]["pad"] = std::string(kBound, 'b');
        SPackRecord expected = RecordSized(4, test.before + 1 + test.after);
        expected.events.erase(expected.events.begin() + static_cast<std::ptrdiff_t>(test.before));
        ASSERT_TRUE(pack.Append(RecordSized(3, 2)));
        ASSERT_TRUE(pack.Append(mixed));
        ASSERT_TRUE(pack.Flush());
        std::vector<SPackRecord> kept = {RecordSized(1, 10), RecordSized(2, 10), RecordSized(3, 2)};
        if (!expected.events.empty()) {
            kept.push_back(expected);
        }
        EXPECT_EQ(PackRecordsIn(path_), kept);
        EXPECT_EQ(pack.TakeDroppedEvents(), 1u);
    }
}

// Records appended early with their post order, then older ones in order (a session's
// memory at its end): those go in among the records this store wrote at the file's end, by
// order, and the file's older records stay in front. Records taken back from that end keep
// their orders. Once another store (another process) changed the file, its end is no longer
// known to be this store's: nothing of it is moved, and what comes in order goes behind.
TEST_F(PackFileTest, RecordsInOrderGoAmongTheStoresOwnEndOnly) {
    const auto ordered = [](int number, int64_t order) {
        SPackRecord record = Record(number, 2);
        record.order = order;
        return record;
    };
    for (const bool anotherWrote : {false, true}) {
        SCOPED_TRACE(anotherWrote ? "another store wrote meanwhile" : "only this store wrote");
        std::filesystem::remove(path_);
        ASSERT_TRUE(CPackFile::WriteNew(path_, {Record(0, 1)}));
        CPackFile pack(path_);
        ASSERT_TRUE(pack.Append(ordered(2, 20)));
        ASSERT_TRUE(pack.Append(ordered(3, 30)));
        ASSERT_TRUE(pack.Flush());
        if (anotherWrote) {
            CPackFile other(path_);
            ASSERT_TRUE(other.Append(Record(9, 1)));
            ASSERT_TRUE(other.Flush());
        }
        ASSERT_TRUE(pack.AppendInOrder({ordered(4, 40), ordered(1, 10)}));
        ASSERT_TRUE(pack.Flush());
        const std::vector<SPackRecord> expected =
            anotherWrote ? std::vector<SPackRecord>{Record(0, 1), Record(2, 2), Record(3, 2), Record(9, 1), Record(1, 2),
                                                    Record(4, 2)}
                         : std::vector<SPackRecord>{Record(0, 1), Record(1, 2), Record(2, 2), Record(3, 2), Record(4, 2)};
        EXPECT_EQ(PackRecordsIn(path_), expected);
        std::vector<SPackRecord> taken;
        pack.TakeRecords(4, taken);
        ASSERT_EQ(taken.size(), 2u);
        EXPECT_EQ(taken[0].order, anotherWrote ? 10 : 30);
        EXPECT_EQ(taken[1].order, 40);
        EXPECT_EQ(pack.TakeDroppedEvents(), 0u);
    }
}

// StopTaking waits for a step that is being read (here: until another process lets the
// file go) and leaves it to TakeRestored, so that the caller can keep it in its place; a
// take asked for after it reads nothing, and the file keeps the rest.
TEST_F(PackFileTest, StopTakingLeavesARunningStepToTheCaller) {
    ASSERT_TRUE(CPackFile::WriteNew(path_, {Record(1, 2), Record(2, 2), Record(3, 2)}));
    CPackFile pack(path_);
    {
        test_support::CLockHoldingProcess holder(path_);
        ASSERT_TRUE(holder.Holds());
        pack.RequestRecords(2);
        ASSERT_TRUE(client_test::Eventually([&] { return pack.IsHeldUp(); })) << "the step waits for the file";
        std::thread release([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            holder.Release();
        });
        pack.StopTaking(CPackFile::Clock::now() + std::chrono::seconds(60));
        release.join();
    }
    std::vector<SPackRecord> taken;
    EXPECT_TRUE(pack.TakeRestored(taken));
    EXPECT_EQ(taken, (std::vector<SPackRecord>{Record(3, 2)}));
    taken.clear();
    pack.TakeRecords(100, taken);
    EXPECT_TRUE(taken.empty()) << "no step after StopTaking";
    EXPECT_EQ(PackRecordsIn(path_), (std::vector<SPackRecord>{Record(1, 2), Record(2, 2)}));
    ASSERT_TRUE(pack.Append(Record(4, 1))) << "appends go on";
    ASSERT_TRUE(pack.Close(CPackFile::Clock::now() + std::chrono::seconds(30)));
    EXPECT_EQ(PackRecordsIn(path_), (std::vector<SPackRecord>{Record(1, 2), Record(2, 2), Record(4, 1)}));
}

TEST_F(PackFileTest, WriteNewReplacesAFileOnlyWhenComplete) {
    WriteFile(path_, "old");
    ASSERT_TRUE(CPackFile::WriteNew(path_, {Record(1, 1)}));
    EXPECT_EQ(PackRecordsIn(path_), (std::vector<SPackRecord>{Record(1, 1)}));
    EXPECT_FALSE(CPackFile::WriteNew(temp_.Path() + "missing/folder/pack", {Record(1, 1)}));
}

// A flush tells of the records still to be written when it was called: a round that
// failed before it (counted as dropped then) does not make it fail, else the caller would
// keep records the file holds and send them twice.
TEST_F(PackFileTest, AFlushTellsOfItsOwnRoundOnly) {
    const std::string folder = temp_.Path() + "later";
    const std::string path = folder + "/unsent.pack";
    CPackFile pack(path);
    EXPECT_FALSE(pack.Keep({Record(0, 2)})) << "the folder is missing";
    EXPECT_EQ(pack.TakeDroppedEvents(), 0u) << "the caller still holds them";
    ASSERT_TRUE(pack.Append(Record(1, 2)));
    std::vector<SPackRecord> taken;
    pack.TakeRecords(10, taken);  // the round that fails to write
    EXPECT_TRUE(taken.empty());
    EXPECT_EQ(pack.TakeDroppedEvents(), 2u);

    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_TRUE(pack.Append(Record(2, 1)));
    EXPECT_TRUE(pack.Flush()) << "the earlier failure is not this flush's";
    EXPECT_TRUE(pack.Keep({Record(3, 2), Record(4, 1)}));
    EXPECT_EQ(PackRecordsIn(path), (std::vector<SPackRecord>{Record(2, 1), Record(3, 2), Record(4, 1)}));
    EXPECT_EQ(pack.TakeDroppedEvents(), 0u);
}

// Writes that the disk refuses (here a file-size limit, as a full disk would): the file
// keeps exactly its complete records and gets back the space not used, no temporary file
// stays, and of the round only the newest events that fit in the room the disk gave are
// kept (here a few bytes: the newest event that fits, as a record of its own), the others
// counted as dropped; records the caller keeps (Keep) go all or none, and are not counted
// when they fail, since the caller still holds them. Run in a child process, whose limit
// ends with it.
TEST_F(PackFileTest, ARefusedWriteCountsWhatItLeavesOutAndKeepsTheFileAsItWas) {
    struct Case {
        const char* what;
        int recordsBefore;   // in the file, 20 events each
        uint64_t bound;      // of the store; 0 for the default
        bool overLimit;      // the size limit lies below the file's size (else just above it)
        bool keep;           // Keep rather than Append and Flush
        bool inOrder;        // the store wrote the file itself, and older records come in order
        size_t kept;         // of the round's newest record, the newest events kept
    };
    const Case cases[] = {
        {"appending past the limit", 10, 0, false, false, false, 1},
        {"appending to a file of one record", 1, 0, false, false, false, 1},
        {"rewriting the file for its bound", 120, 70 * 1024, true, false, false, 0},
        {"keeping records past the limit", 10, 0, false, true, false, 0},
        {"putting older records among the store's own", 10, 0, false, false, true, 1},
    };
    for (const Case& test : cases) {
        std::vector<SPackRecord> before;
        for (int i = 0; i < test.recordsBefore; ++i) {
            before.push_back(Record(i, 20));
        }
        ASSERT_TRUE(CPackFile::WriteNew(path_, before));
        const std::string bytesBefore = ReadFile(path_);
        std::vector<SPackRecord> more;
        for (int i = 0; i < 30; ++i) {
            more.push_back(Record(1000 + i, 20));
        }
        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipeFds[0]);
            ::signal(SIGXFSZ, SIG_IGN);
            const rlim_t limit = test.overLimit ? bytesBefore.size() / 4 : bytesBefore.size() + 100;
            const rlimit fileSize{limit, limit};
            std::string result = "no limit";
            CPackFile pack(path_, test.bound == 0 ? CPackFile::kDefaultMaxBytes : test.bound);
            if (test.inOrder) {
                // The same file, written by the store with the orders of a session's posts.
                ::unlink(path_.c_str());
                for (size_t i = 0; i < before.size(); ++i) {
                    SPackRecord record = before[i];
                    record.order = 100 + static_cast<int64_t>(i);
                    pack.Append(record);
                }
                pack.Flush();
            }
            if (::setrlimit(RLIMIT_FSIZE, &fileSize) == 0) {
                // Keep tells of its own round. A flush tells of the rounds still to come at
                // the call, which may be none once the worker has been quicker.
                bool refused = false;
                if (test.inOrder) {
                    for (size_t i = 0; i < more.size(); ++i) {
                        more[i].order = static_cast<int64_t>(i);
                    }
                    pack.AppendInOrder(more);
                    pack.Flush();
                    refused = true;
                } else if (test.keep) {
                    refused = !pack.Keep(more);
                } else {
                    for (const SPackRecord& record : more) {
                        pack.Append(record);
                    }
                    pack.Flush();
                    refused = true;
                }
                result = std::string(refused ? "refused" : "written") + " " + std::to_string(pack.TakeDroppedEvents());
            }
            const ssize_t sent = ::write(pipeFds[1], result.data(), result.size());
            ::_exit(sent == static_cast<ssize_t>(result.size()) ? 0 : 1);
        }
        ::close(pipeFds[1]);
        std::string result;
        char buffer[256];
        ssize_t got = 0;
        while ((got = ::read(pipeFds[0], buffer, sizeof(buffer))) > 0) {
            result.append(buffer, static_cast<size_t>(got));
        }
        ::close(pipeFds[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << test.what;
        const uint64_t dropped = test.keep ? 0 : 30 * 20 - test.kept;
        EXPECT_EQ(result, "refused " + std::to_string(dropped)) << test.what;
        // The newest kept goes by its order: behind the file's records, or before the
        // store's own, which are newer.
        std::vector<SPackRecord> expected = before;
        if (test.kept > 0) {
            const SPackRecord& newest = more.back();
            const SPackRecord part{newest.url, {newest.events.end() - static_cast<std::ptrdiff_t>(test.kept), newest.events.end()},
                                   newest.immediate};
            ASSERT_LE(RecordBytes(part), 100u) << test.what << ": within the room the disk gave";
            expected.insert(test.inOrder ? expected.begin() : expected.end(), part);
        }
        EXPECT_TRUE(ReadFile(path_) == PackBytes(expected)) << test.what << ": the file's records as they were, each once";
        size_t entries = 0;
        for (const auto& entry : std::filesystem::directory_iterator(temp_.Path())) {
            EXPECT_EQ(entry.path().filename(), "unsent.pack") << test.what;
            ++entries;
        }
        EXPECT_EQ(entries, 1u) << test.what;
    }
}

// Two stores on one file (as two instances have): each sees what the other did, also a
// change that leaves the file as large as before, with as many records, at once.
TEST_F(PackFileTest, TwoStoresOnOneFileSeeEachOthersChanges) {
    CPackFile first(path_);
    CPackFile second(path_);
    ASSERT_TRUE(first.Keep({Record(0, 2), Record(1, 1), Record(2, 3)}));
    const std::string before = ReadFile(path_);
    std::vector<SPackRecord> taken;
    second.TakeRecords(4, taken);
    EXPECT_EQ(taken, (std::vector<SPackRecord>{Record(1, 1), Record(2, 3)}));
    // As many bytes and records as before, cut elsewhere.
    ASSERT_TRUE(second.Keep({Record(3, 3), Record(4, 1)}));
    ASSERT_EQ(ReadFile(path_).size(), before.size());

    taken.clear();
    first.TakeRecords(1, taken);
    EXPECT_EQ(taken, (std::vector<SPackRecord>{Record(4, 1)}));
    ASSERT_TRUE(first.Keep({Record(5, 1)}));
    taken.clear();
    second.TakeRecords(100, taken);
    EXPECT_EQ(taken, (std::vector<SPackRecord>{Record(0, 2), Record(3, 3), Record(5, 1)}));
    taken.clear();
    first.TakeRecords(100, taken);
    EXPECT_TRUE(taken.empty());
    EXPECT_FALSE(std::ifstream(path_).good());
    EXPECT_EQ(first.TakeDroppedEvents() + second.TakeDroppedEvents(), 0u);
}

// Everything a store gives back, a step at a time, until a step comes back empty.
std::vector<SPackRecord> TakeAll(CPackFile& store) {
    std::vector<SPackRecord> all;
    for (int step = 0; step < 100; ++step) {
        std::vector<SPackRecord> taken;
        store.TakeRecords(SIZE_MAX, taken);
        if (taken.empty()) {
            break;
        }
        all.insert(all.end(), taken.begin(), taken.end());
    }
    return all;
}

bool SameRecords(const std::vector<SPackRecord>& got, const std::vector<SPackRecord>& expected) {
    return got.size() == expected.size() && std::is_permutation(got.begin(), got.end(), expected.begin());
}

// Another process holds the file all along (a game instance stopped in a debugger): each
// wait of a caller ends at its deadline, and the end of the store does not wait at all;
// what could not go into the file then lies beside it, and the next store takes every
// record once, while the file itself stays as it was. The first store, once the file is
// free, writes none of what it put aside.
TEST_F(PackFileTest, WhileAnotherProcessHoldsTheFileNoWaitOutlastsItsDeadlineAndNoRecordIsLost) {
    constexpr auto kWait = std::chrono::milliseconds(300);
    // Room for a loaded machine; a wait for the holder to let go lasts as long as it holds.
    constexpr auto kBound = kWait + std::chrono::seconds(5);
    enum class EStep { kFlush, kKeep, kClose, kEnd };
    const struct {
        const char* what;
        EStep step;
    } cases[] = {
        {"a flush", EStep::kFlush},
        {"records kept", EStep::kKeep},
        {"the session closed", EStep::kClose},
        {"the store ended", EStep::kEnd},
    };
    for (const auto& test : cases) {
        test_support::TempDirectory folder;
        const std::string path = folder.Path() + "unsent.pack";
        const std::vector<SPackRecord> before = {Record(0, 2), Record(1, 3)};
        ASSERT_TRUE(CPackFile::WriteNew(path, before));
        const std::string bytesBefore = ReadFile(path);
        std::vector<SPackRecord> posted;
        for (int i = 10; i < 15; ++i) {
            posted.push_back(Record(i, 2));
        }
        auto store = std::make_unique<CPackFile>(path);
        {
            test_support::CLockHoldingProcess holder(path);
            ASSERT_TRUE(holder.Holds()) << test.what;
            bool kept = false;
            const auto spent = test_support::TimeWhileHeld(holder, kBound, [&] {
                const CPackFile::Deadline deadline = CPackFile::Clock::now() + kWait;
                if (test.step == EStep::kKeep) {
                    kept = store->Keep(posted, deadline);
                    return;
                }
                for (const SPackRecord& record : posted) {
                    ASSERT_TRUE(store->Append(record));
                }
                if (test.step == EStep::kFlush) {
                    kept = store->Flush(deadline);
                } else if (test.step == EStep::kClose) {
                    kept = store->Close(deadline);
                } else {
                    store.reset();
                    kept = true;
                }
            });
            EXPECT_LT(spent, kBound) << test.what << ": waited for the other process";
            EXPECT_TRUE(kept) << test.what;
            EXPECT_TRUE(ReadFile(path) == bytesBefore) << test.what;
        }
        if (store) {
            EXPECT_TRUE(store->Flush()) << test.what;
            EXPECT_EQ(store->TakeDroppedEvents(), 0u) << test.what;
            store.reset();
        }
        EXPECT_TRUE(ReadFile(path) == bytesBefore) << test.what << ": nothing put aside went into the file too";

        CPackFile next(path);
        std::vector<SPackRecord> expected = before;
        expected.insert(expected.end(), posted.begin(), posted.end());
        EXPECT_TRUE(SameRecords(TakeAll(next), expected)) << test.what << ": every record once";
        EXPECT_TRUE(test_support::NamesBeside(path).empty()) << test.what << ": nothing left behind";
        EXPECT_EQ(next.TakeDroppedEvents(), 0u) << test.what;
    }
}

// A step read from the file that nobody collected when the session closes goes back to the
// file, a take asked for after Close reads nothing, and an append after it is refused.
TEST_F(PackFileTest, ClosingPutsBackAStepNobodyCollected) {
    const std::vector<SPackRecord> records = {Record(1, 2), Record(2, 2), Record(3, 2)};
    ASSERT_TRUE(CPackFile::WriteNew(path_, records));
    {
        CPackFile pack(path_);
        pack.RequestRecords(2);
        ASSERT_TRUE(pack.Flush());  // the step is read
        EXPECT_EQ(PackRecordsIn(path_), (std::vector<SPackRecord>{Record(1, 2), Record(2, 2)}));
        ASSERT_TRUE(pack.Close(CPackFile::Clock::now() + std::chrono::seconds(30)));
        pack.RequestRecords(100);
        EXPECT_FALSE(pack.IsTaking());
        std::vector<SPackRecord> taken;
        EXPECT_FALSE(pack.TakeRestored(taken));
        // The session is over: an append from now on would wait for a worker that may
        // not outlive the process.
        EXPECT_FALSE(pack.Append(Record(4, 1)));
        EXPECT_TRUE(pack.Flush());
    }
    CPackFile next(path_);
    EXPECT_TRUE(SameRecords(TakeAll(next), records));
    EXPECT_FALSE(std::ifstream(path_).good());
}

// Side files are taken first, each record once, newest first within each; an emptied side
// file goes, and so does one of nothing but zeros or of no bytes. A side file that another
// process is taking from waits for a later take; one that is no pack file, and a name
// that only looks like a side file's, are never touched.
TEST_F(PackFileTest, SideFilesAreTakenOnceAndOnlyThey) {
    ASSERT_TRUE(CPackFile::WriteNew(path_, {Record(0, 1)}));
    std::string damaged = datareport::PackFileHeader(2);
    datareport::AppendPackRecord(Record(21, 2), damaged);
    damaged += "no record";
    const std::string heldSide = path_ + ".00000000000000ff.aside";
    const std::string foreign = path_ + ".0123456789abcdef.aside";
    const std::string lookAlike = path_ + ".0123456789ABCDEF.aside";
    ASSERT_TRUE(CPackFile::WriteNew(path_ + ".0000000000000001.aside", {Record(11, 3), Record(12, 1)}));
    ASSERT_TRUE(CPackFile::WriteNew(heldSide, {Record(31, 1)}));
    WriteFile(path_ + ".0000000000000002.aside", damaged);
    WriteFile(path_ + ".0000000000000003.aside", std::string(100, '\0'));
    WriteFile(path_ + ".0000000000000004.aside", "");
    WriteFile(foreign, "not a pack file");
    ASSERT_TRUE(CPackFile::WriteNew(lookAlike, {Record(41, 1)}));
    ASSERT_TRUE(CPackFile::IsSideFileName("unsent.pack", "unsent.pack.00000000000000ff.aside"));

    CPackFile pack(path_);
    {
        test_support::CLockHoldingProcess holder(heldSide);
        ASSERT_TRUE(holder.Holds());
        std::vector<SPackRecord> first;
        pack.TakeRecords(1, first);
        EXPECT_EQ(first, (std::vector<SPackRecord>{Record(12, 1)})) << "the first side file's newest";
        const std::vector<SPackRecord> rest = TakeAll(pack);
        EXPECT_TRUE(SameRecords(rest, {Record(11, 3), Record(21, 2), Record(0, 1)}));
    }
    EXPECT_EQ(TakeAll(pack), (std::vector<SPackRecord>{Record(31, 1)})) << "once the other process let it go";
    EXPECT_EQ(TakeAll(pack), std::vector<SPackRecord>{});
    std::vector<std::string> left = test_support::NamesBeside(path_);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"unsent.pack.0123456789ABCDEF.aside", "unsent.pack.0123456789abcdef.aside"}));
    EXPECT_EQ(ReadFile(foreign), "not a pack file");
    EXPECT_EQ(PackRecordsIn(lookAlike), (std::vector<SPackRecord>{Record(41, 1)}));
    EXPECT_EQ(pack.TakeDroppedEvents(), 0u);
}

// The records pack_crash_helper keeps.
std::vector<SPackRecord> CrashHelperRecords(size_t count) {
    std::vector<SPackRecord> records;
    for (size_t i = 0; i < count; ++i) {
        records.push_back(SPackRecord{u"https://report.invalid/d.gif",
                                      {{{"id", "c-" + std::to_string(i)}, {"pad", std::string(200, 'p')}}},
                                      true});
    }
    return records;
}

// wholeNew: the records are written as a whole new file at pack (as PackNotSent does for
// a path other than its session's), not kept by a session on it.
pid_t StartCrashHelper(const std::string& pack, const char* mode, size_t records, uint64_t maxBytes,
                       bool wholeNew) {
    const std::string count = std::to_string(records);
    const std::string bound = std::to_string(maxBytes);
    std::vector<char*> argv = {const_cast<char*>(VM_PACK_CRASH_HELPER), const_cast<char*>(pack.c_str()),
                               const_cast<char*>(mode), const_cast<char*>(count.c_str()),
                               const_cast<char*>(bound.c_str())};
    if (wholeNew) {
        argv.push_back(const_cast<char*>("new"));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    return ::posix_spawn(&pid, VM_PACK_CRASH_HELPER, nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

// A child that is killed and collected when the scope ends, unless it was collected
// already (Collected), so that a failed check leaves no stopped process behind.
class CChildGuard {
public:
    explicit CChildGuard(pid_t pid) : pid_(pid) {}
    ~CChildGuard() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    CChildGuard(const CChildGuard&) = delete;
    CChildGuard& operator=(const CChildGuard&) = delete;
    void Collected() { pid_ = -1; }

private:
    pid_t pid_;
};

// Waits until a guarded child ends (then collected) or stops; its wait status, or -1 when
// it did neither within 60 s.
int WaitForEndOrStop(pid_t pid, CChildGuard& guard) {
    int status = 0;
    if (!test_support::WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG | WUNTRACED) > 0; },
                                 std::chrono::seconds(60))) {
        return -1;
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
        guard.Collected();
    }
    return status;
}

// A writer of a file beside the pack file that does not live to put it in place: killed
// once the file is complete, or in the middle of it, or stopped there for a while (in a
// debugger). The next run takes up a complete side file and a complete whole new file
// (whose records are nowhere else) once, removes one that is cut short and the pack
// file's rewrite (whose records the pack file still holds), and leaves alone the file of
// a writer that lives on, whose records arrive once it goes on. No record comes twice,
// and no file is left behind.
TEST_F(PackFileTest, AWriterThatDiesBeforeItsFileIsInPlaceLeavesNothingBehindAndNothingTwice) {
    constexpr size_t kRecords = 200;
    const struct {
        const char* what;
        const char* mode;
        bool rewrite;         // the pack file is free and over its bound: it is rewritten
        bool wholeNew;        // the writer writes a whole new file at the pack file's path
        bool writerRecords;   // the writer's records arrive
    } cases[] = {
        {"a side file, killed when complete", "kill", false, false, true},
        {"a side file, killed half written", "cut", false, false, false},
        {"the pack file's rewrite, killed when complete", "kill", true, false, false},
        {"the pack file's rewrite, killed half written", "cut", true, false, false},
        {"a whole new file, killed when complete", "kill", false, true, true},
        {"a whole new file, killed half written", "cut", false, true, false},
        {"a side file whose writer is stopped, then goes on", "stop", false, false, true},
    };
    for (const auto& test : cases) {
        test_support::TempDirectory folder;
        const std::string path = folder.Path() + "unsent.pack";
        const std::vector<SPackRecord> before = {Record(0, 2), Record(1, 3)};
        ASSERT_TRUE(CPackFile::WriteNew(path, before));
        const uint64_t maxBytes = test.rewrite ? ReadFile(path).size() : CPackFile::kDefaultMaxBytes;
        pid_t pid = -1;
        int status = -1;
        std::unique_ptr<CChildGuard> writer;
        {
            // Another instance holds the pack file: the writer's records go to a side file.
            std::unique_ptr<test_support::CLockHoldingProcess> holder;
            if (!test.rewrite && !test.wholeNew) {
                holder = std::make_unique<test_support::CLockHoldingProcess>(path);
                ASSERT_TRUE(holder->Holds()) << test.what;
            }
            pid = StartCrashHelper(path, test.mode, kRecords, maxBytes, test.wholeNew);
            ASSERT_GT(pid, 0) << test.what;
            writer = std::make_unique<CChildGuard>(pid);
            status = WaitForEndOrStop(pid, *writer);
        }
        const bool stopped = std::string(test.mode) == "stop";
        if (stopped) {
            ASSERT_TRUE(status != -1 && WIFSTOPPED(status)) << test.what;
        } else {
            ASSERT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << test.what;
        }
        const std::vector<std::string> beside = test_support::NamesBeside(path);
        ASSERT_EQ(beside.size(), 2u) << test.what << ": the pack file and the writer's file";
        // A whole new file's marker is its own: its records are nowhere else.
        const std::string marker = test.wholeNew ? ".~qxnew." : ".~qxtmp.";
        EXPECT_TRUE(std::any_of(beside.begin(), beside.end(), [&](const std::string& name) {
            return name.find(marker) != std::string::npos;
        })) << test.what << ": the writer's file carries the marker " << marker;

        std::vector<SPackRecord> taken;
        {
            CPackFile later(path);
            taken = TakeAll(later);
            EXPECT_EQ(later.TakeDroppedEvents(), 0u) << test.what;
        }
        if (stopped) {
            const std::vector<std::string> left = test_support::NamesBeside(path);
            EXPECT_EQ(left.size(), 1u) << test.what << ": the live writer's file stays";
            ASSERT_EQ(::kill(pid, SIGCONT), 0);
            status = WaitForEndOrStop(pid, *writer);
            ASSERT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << test.what;
            CPackFile last(path);
            const std::vector<SPackRecord> rest = TakeAll(last);
            taken.insert(taken.end(), rest.begin(), rest.end());
        }
        std::vector<SPackRecord> expected = before;
        if (test.writerRecords) {
            const std::vector<SPackRecord> written = CrashHelperRecords(kRecords);
            expected.insert(expected.end(), written.begin(), written.end());
        }
        EXPECT_TRUE(SameRecords(taken, expected))
            << test.what << ": " << taken.size() << " records taken, " << expected.size() << " expected";
        EXPECT_TRUE(test_support::NamesBeside(path).empty()) << test.what << ": nothing left behind";
    }
}

// Temporary files that crashes left beside the pack file, named as this library names
// them (it holds a flock on each while writing it): a side file's and a whole new file's
// that are complete are taken up once; one cut short, of zeros or of no bytes goes, and
// so does the pack file's rewrite, whose records are those the pack file still holds. A file that is no pack file,
// a name without the temporary files' marker (older versions' temporary files, a person's
// copy), a name that only comes close to one, a symbolic link, a folder and a file that a
// live writer holds are never touched.
TEST_F(PackFileTest, TemporariesLeftByCrashesAreTakenUpOnceOrRemovedAndNothingElseIsTouched) {
    const std::vector<SPackRecord> before = {Record(0, 1), Record(1, 2)};
    ASSERT_TRUE(CPackFile::WriteNew(path_, before));
    std::string cut = PackBytes({Record(21, 2), Record(22, 1)});
    cut.resize(cut.size() - 3);
    const std::string complete = PackBytes({Record(11, 2), Record(12, 1)});
    const struct {
        const char* suffix;
        std::string bytes;
        bool stays;
    } files[] = {
        {".00000000000000a1.aside.~qxtmp.Ab1Cd2", complete, false},
        {".00000000000000a2.aside.~qxtmp.cutXYZ", cut, false},
        {".00000000000000a3.aside.~qxtmp.zeros0", std::string(100, '\0'), false},
        {".00000000000000a4.aside.~qxtmp.empty0", "", false},
        {".~qxtmp.Rw1234", PackBytes(before), false},
        {".~qxtmp.qx0000", "qx", false},
        {".~qxnew.Nw1234", PackBytes({Record(51, 2)}), false},
        {".~qxnew.cutXYZ", cut, false},
        {".~qxnew.zeros0", std::string(100, '\0'), false},
        {".~qxnew.frgn01", "not a pack file", true},
        {".00000000000000a5.aside.~qxtmp.frgn01", "not a pack file", true},
        {".backup", "a file of the user's", true},
        {".Other1", "not a pack file either", true},
        {".old", PackBytes({Record(31, 1)}), true},
        // Older versions' names, which a person's file may have as well.
        {".Rw1234", PackBytes(before), true},
        {".second", complete, true},
        {".cutXYZ", cut, true},
        {".zeros0", std::string(100, '\0'), true},
        {".empty0", "", true},
        {".00000000000000b1.aside.Ab1Cd2", complete, true},
        {".00000000000000b2.aside.zeros0", std::string(100, '\0'), true},
        // Close to this version's names, but not one.
        {".00000000000000a6.aside.~qxtmp.long012", PackBytes({Record(32, 1)}), true},
        {".00000000000000A7.aside.~qxtmp.Upper1", PackBytes({Record(33, 1)}), true},
        {".~qxtmp.short", complete, true},
        {".~qxtmp.Rw1234.keep", complete, true},
        {".~qxtmpRw1234", complete, true},
        {".copy.~qxtmp.Rw1234", complete, true},
        {".00000000000000a9.aside.Rw1234.~qxtmp", complete, true},
        {".00000000000000ab.aside.~qxnew.Ab1Cd2", complete, true},
        {".~qxnew.Nw1234.~qxtmp.Rw1234", complete, true},
    };
    for (const auto& file : files) {
        WriteFile(path_ + file.suffix, file.bytes);
    }
    const std::string held = path_ + ".00000000000000a8.aside.~qxtmp.Held01";
    WriteFile(held, PackBytes({Record(41, 1)}));
    test_support::CLockHoldingProcess writer(held);
    ASSERT_TRUE(writer.Holds());
    // A link to a complete pack file elsewhere, and a folder, under temporary files' names.
    const std::string linkedTo = temp_.Path() + "elsewhere";
    WriteFile(linkedTo, complete);
    ASSERT_EQ(::symlink(linkedTo.c_str(), (path_ + ".~qxtmp.Link01").c_str()), 0);
    ASSERT_EQ(::mkdir((path_ + ".00000000000000aa.aside.~qxtmp.Fold01").c_str(), 0700), 0);

    CPackFile pack(path_);
    const std::vector<SPackRecord> taken = TakeAll(pack);
    EXPECT_TRUE(SameRecords(taken, {Record(0, 1), Record(1, 2), Record(11, 2), Record(12, 1), Record(51, 2)}))
        << taken.size() << " records taken";
    std::vector<std::string> left = test_support::NamesBeside(path_);
    std::sort(left.begin(), left.end());
    std::vector<std::string> staying = {"unsent.pack.00000000000000a8.aside.~qxtmp.Held01",
                                        "unsent.pack.~qxtmp.Link01",
                                        "unsent.pack.00000000000000aa.aside.~qxtmp.Fold01"};
    for (const auto& file : files) {
        if (file.stays) {
            staying.push_back(std::string("unsent.pack") + file.suffix);
            EXPECT_TRUE(ReadFile(path_ + file.suffix) == file.bytes) << file.suffix;
        }
    }
    std::sort(staying.begin(), staying.end());
    EXPECT_EQ(left, staying);
    EXPECT_TRUE(ReadFile(linkedTo) == complete);
    EXPECT_EQ(pack.TakeDroppedEvents(), 0u);
}

// Names the library makes beside the pack file (a side file's, a side file's temporary
// file's, a whole new file's temporary file's) under which stands something it did not
// make: a symbolic link or a second name (a hard link) of a complete pack file outside the
// folder, another user's complete pack file, a fifo. A session and its drain take none of
// their records, and leave every one of them, and what they lead to, byte for byte; the
// session's own records come back once.
TEST_F(PackFileTest, UnderTheLibrarysNamesOnlyItsOwnFilesAreTaken) {
    enum class EKind { kSymbolicLink, kHardLink, kOtherUser, kFifo };
    const char* const names[] = {".0123456789abcdef.aside", ".00000000000000c1.aside.~qxtmp.Tmp001",
                                 ".~qxnew.New001"};
    const struct {
        const char* what;
        EKind kind;
    } kinds[] = {
        {"a symbolic link to a pack file outside", EKind::kSymbolicLink},
        {"a second name of a pack file outside", EKind::kHardLink},
        {"another user's pack file", EKind::kOtherUser},
        {"a fifo", EKind::kFifo},
    };
    const bool root = ::geteuid() == 0;
    constexpr uid_t kOtherUser = 65534;  // nobody
    const std::vector<SPackRecord> own = {Record(0, 1), Record(1, 2)};
    const std::vector<SPackRecord> outsideRecords = {Record(71, 3), Record(72, 1)};
    const std::string outsideBytes = PackBytes(outsideRecords);
    for (const char* name : names) {
        for (const auto& kind : kinds) {
            const std::string what = std::string(kind.what) + " under <pack file>" + name;
            if (kind.kind == EKind::kOtherUser && !root) {
                std::cout << "[ SKIPPED  ] " << what << ": making another user's file needs root\n";
                continue;
            }
            test_support::TempDirectory folder;
            ASSERT_EQ(::mkdir((folder.Path() + "game").c_str(), 0700), 0);
            const std::string path = folder.Path() + "game/unsent.pack";
            const std::string outside = folder.Path() + "outside.pack";
            const std::string beside = path + name;
            ASSERT_TRUE(CPackFile::WriteNew(path, own)) << what;
            WriteFile(outside, outsideBytes);
            switch (kind.kind) {
            case EKind::kSymbolicLink:
                ASSERT_EQ(::symlink(outside.c_str(), beside.c_str()), 0) << what;
                break;
            case EKind::kHardLink:
                ASSERT_EQ(::link(outside.c_str(), beside.c_str()), 0) << what;
                break;
            case EKind::kOtherUser:
                WriteFile(beside, outsideBytes);
                ASSERT_EQ(::chown(beside.c_str(), kOtherUser, kOtherUser), 0) << what;
                ASSERT_EQ(::chmod(beside.c_str(), 0666), 0) << what;
                break;
            case EKind::kFifo:
                ASSERT_EQ(::mkfifo(beside.c_str(), 0600), 0) << what;
                break;
            }
            struct stat before {};
            ASSERT_EQ(::lstat(beside.c_str(), &before), 0) << what;

            std::vector<SPackRecord> taken;
            {
                CPackFile session(path);
                taken = TakeAll(session);
                EXPECT_EQ(session.TakeDroppedEvents(), 0u) << what;
            }
            {
                // A later session, after the drain, finds nothing more.
                CPackFile later(path);
                const std::vector<SPackRecord> more = TakeAll(later);
                taken.insert(taken.end(), more.begin(), more.end());
            }
            EXPECT_TRUE(SameRecords(taken, own)) << what << ": " << taken.size() << " records taken";
            EXPECT_TRUE(ReadFile(outside) == outsideBytes) << what;
            struct stat after {};
            if (::lstat(beside.c_str(), &after) != 0) {
                ADD_FAILURE() << what << ": the name is gone";
                continue;
            }
            EXPECT_EQ(after.st_ino, before.st_ino) << what;
            EXPECT_EQ(after.st_uid, before.st_uid) << what;
            EXPECT_EQ(after.st_nlink, before.st_nlink) << what;
            EXPECT_EQ(after.st_mode, before.st_mode) << what;
            if (kind.kind == EKind::kOtherUser) {
                EXPECT_TRUE(ReadFile(beside) == outsideBytes) << what;
            }
            EXPECT_EQ(test_support::NamesBeside(path), (std::vector<std::string>{std::string("unsent.pack") + name}))
                << what << ": nothing else is left";
        }
    }
}

// A game instance as a process of its own (pack_file_helper) on a pack file: it begins
// once start exists, appends records "<name>-<number>" and, with takeEvery, takes steps
// back; out gets what it took and its totals.
pid_t StartInstance(const std::string& pack, const std::string& start, const std::string& out,
                    const std::string& name, int records, int takeEvery) {
    const std::string count = std::to_string(records);
    const std::string every = std::to_string(takeEvery);
    std::vector<char*> argv = {const_cast<char*>(VM_PACK_FILE_HELPER), const_cast<char*>(pack.c_str()),
                               const_cast<char*>(start.c_str()),      const_cast<char*>(out.c_str()),
                               const_cast<char*>(name.c_str()),       const_cast<char*>(count.c_str()),
                               const_cast<char*>(every.c_str()),      nullptr};
    pid_t pid = 0;
    return ::posix_spawn(&pid, VM_PACK_FILE_HELPER, nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

// Adds the records an instance that ended took back to seen; its totals ("dropped",
// "flushed").
std::map<std::string, std::string> ReadInstanceOut(const std::string& out, std::map<std::string, int>& seen) {
    std::istringstream lines(ReadFile(out));
    std::string word;
    std::string value;
    std::map<std::string, std::string> totals;
    while (lines >> word >> value) {
        if (word == "taken") {
            ++seen[value];
        } else {
            totals[word] = value;
        }
    }
    return totals;
}

// Whether an instance ended well within 120 s.
bool InstanceEndsWell(pid_t pid) {
    int status = 0;
    return test_support::WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) > 0; }, std::chrono::seconds(120)) &&
           WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Counts what is left of instances' records "<name>-<number>" (numbers below records)
// in seen: those missing, and those seen more than once. What stays in seen then was
// never appended.
void CountInstanceRecords(std::map<std::string, int>& seen, const std::string& name, int records, size_t& missing,
                          size_t& twice) {
    for (int r = 0; r < records; ++r) {
        const auto found = seen.find(name + "-" + std::to_string(r));
        if (found == seen.end()) {
            ++missing;
        } else {
            twice += found->second > 1 ? 1 : 0;
            seen.erase(found);
        }
    }
}

// Adds the records a pack file still holds (two events each, as an instance writes them)
// to seen.
void SeeRecordsIn(const std::string& pack, std::map<std::string, int>& seen) {
    if (std::ifstream(pack).good()) {
        for (const SPackRecord& record : PackRecordsIn(pack)) {
            ASSERT_EQ(record.events.size(), 2u);
            ++seen[record.events[0].at("id")];
        }
    }
}

// Game instances share one pack file, each a process of its own, all at once: every
// record that one of them appended is in the file or was taken back by one of them,
// exactly once, and nothing is counted as dropped.
TEST_F(PackFileTest, InstancesSharingTheFileLoseAndDoubleNoRecord) {
    const struct {
        const char* what;
        int instances;
        int takeEvery;  // appends between two steps taken back; 0 for none
    } cases[] = {
        {"posting", 2, 0},
        {"posting and taking", 2, 5},
        {"three posting and taking", 3, 3},
    };
    constexpr int kRecords = 1500;
    for (const auto& test : cases) {
        test_support::TempDirectory folder;
        const std::string pack = folder.Path() + "unsent.pack";
        const std::string start = folder.Path() + "start";
        std::vector<pid_t> children;
        for (int i = 0; i < test.instances; ++i) {
            const pid_t pid = StartInstance(pack, start, folder.Path() + "out" + std::to_string(i),
                                            "i" + std::to_string(i), kRecords, test.takeEvery);
            ASSERT_GT(pid, 0);
            children.push_back(pid);
        }
        WriteFile(start, "go");
        std::map<std::string, int> seen;
        for (int i = 0; i < test.instances; ++i) {
            ASSERT_TRUE(InstanceEndsWell(children[static_cast<size_t>(i)])) << test.what << " instance " << i;
            std::map<std::string, std::string> totals = ReadInstanceOut(folder.Path() + "out" + std::to_string(i), seen);
            EXPECT_EQ(totals["dropped"], "0") << test.what << " instance " << i;
            EXPECT_EQ(totals["flushed"], "1") << test.what << " instance " << i;
        }
        SeeRecordsIn(pack, seen);
        size_t missing = 0;
        size_t twice = 0;
        for (int i = 0; i < test.instances; ++i) {
            CountInstanceRecords(seen, "i" + std::to_string(i), kRecords, missing, twice);
        }
        EXPECT_EQ(missing, 0u) << test.what;
        EXPECT_EQ(twice, 0u) << test.what;
        EXPECT_TRUE(seen.empty()) << test.what << ": records nobody appended";
    }
}

// Files beside the pack file whose names begin with its name and one more part: a
// person's copy of it, another session's pack file (complete, cut short, of zeros), and
// one that a session in another process uses all the while. The session's looks for
// what crashed writers left touch none of them, and a session on each gets every record
// it holds.
TEST_F(PackFileTest, FilesNamedLikeThePackFileAreNeverTouchedAndKeepTheirRecords) {
    const std::vector<SPackRecord> own = {Record(0, 1), Record(1, 2)};
    ASSERT_TRUE(CPackFile::WriteNew(path_, own));
    const std::vector<SPackRecord> second = {Record(11, 2), Record(12, 1), Record(13, 3)};
    std::string partial = PackBytes({Record(21, 2), Record(22, 1)});
    partial.resize(partial.size() - 3);
    const struct {
        const char* suffix;
        std::string bytes;
        std::vector<SPackRecord> records;  // what a session on it gets
    } neighbours[] = {
        {".second", PackBytes(second), second},
        {".backup", PackBytes(own), own},
        {".before1", partial, {Record(21, 2)}},
        {".zeros0", std::string(64, '\0'), {}},
    };
    for (const auto& neighbour : neighbours) {
        WriteFile(path_ + neighbour.suffix, neighbour.bytes);
    }

    // Another session, in a process of its own, on "<pack file>.live01" all along.
    constexpr int kLiveRecords = 1500;
    const std::string live = path_ + ".live01";
    const std::string start = temp_.Path() + "start";
    const std::string out = temp_.Path() + "live.out";
    const pid_t pid = StartInstance(live, start, out, "l", kLiveRecords, 5);
    ASSERT_GT(pid, 0);
    WriteFile(start, "go");
    // Meanwhile sessions on the pack file come and go, each looking for leftovers at its
    // first take, until the other session has ended (and a few times at least).
    std::vector<SPackRecord> taken;
    std::vector<SPackRecord> appended = own;
    int status = 0;
    bool ended = false;
    for (int round = 0; round < 100000 && !ended; ++round) {
        CPackFile session(path_);
        const std::vector<SPackRecord> found = TakeAll(session);
        taken.insert(taken.end(), found.begin(), found.end());
        const SPackRecord record = Record(100 + round, 1);
        ASSERT_TRUE(session.Append(record));
        ASSERT_TRUE(session.Flush());
        appended.push_back(record);
        ended = round >= 3 && ::waitpid(pid, &status, WNOHANG) == pid;
    }
    ASSERT_TRUE(ended) << "the other session did not end";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    {
        CPackFile session(path_);
        const std::vector<SPackRecord> found = TakeAll(session);
        taken.insert(taken.end(), found.begin(), found.end());
        EXPECT_EQ(session.TakeDroppedEvents(), 0u);
    }
    EXPECT_TRUE(SameRecords(taken, appended)) << taken.size() << " of the session's own records taken, "
                                              << appended.size() << " appended";

    for (const auto& neighbour : neighbours) {
        if (ReadFile(path_ + neighbour.suffix) != neighbour.bytes) {
            ADD_FAILURE() << neighbour.suffix << " was changed";
            continue;
        }
        CPackFile session(path_ + neighbour.suffix);
        EXPECT_TRUE(SameRecords(TakeAll(session), neighbour.records)) << "the session on " << neighbour.suffix;
    }
    // The other session's records: those it took back itself, and those its file holds.
    std::map<std::string, int> seen;
    EXPECT_EQ(ReadInstanceOut(out, seen)["dropped"], "0");
    SeeRecordsIn(live, seen);
    size_t missing = 0;
    size_t twice = 0;
    CountInstanceRecords(seen, "l", kLiveRecords, missing, twice);
    EXPECT_EQ(missing, 0u) << "records of the other session lost";
    EXPECT_EQ(twice, 0u);
    EXPECT_TRUE(seen.empty());
}


// ---- The path of the pack file ---------------------------------------------------------

std::string RealFolder(const std::string& folder) {
    return std::filesystem::canonical(folder).string() + "/";
}

// A path is resolved to the file it leads to, through linked folders and a chain of
// links, and two paths are one file by the file, not by their spelling; a file not made
// yet is one by its folder and name.
TEST(PackFilePathTest, APathIsTheFileItLeadsTo) {
    test_support::TempDirectory temp;
    const std::string home = temp.Path() + "home/";
    const std::string real = RealFolder(temp.Path()) + "home/";
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(::symlink("home", (temp.Path() + "linked").c_str()), 0);
    const std::string linked = temp.Path() + "linked/";
    WriteFile(home + "pack.qxdr", "x");
    WriteFile(home + "other.qxdr", "x");
    ASSERT_EQ(::symlink("pack.qxdr", (home + "link").c_str()), 0);
    ASSERT_EQ(::symlink(("../linked/" + std::string("link")).c_str(), (home + "chain").c_str()), 0);
    ASSERT_EQ(::link((home + "pack.qxdr").c_str(), (home + "hard").c_str()), 0);
    ASSERT_EQ(::symlink("new.qxdr", (home + "dangling").c_str()), 0);
    ASSERT_EQ(::symlink("loop2", (home + "loop1").c_str()), 0);
    ASSERT_EQ(::symlink("loop1", (home + "loop2").c_str()), 0);

    const struct {
        std::string path;
        std::string resolved;
    } resolutions[] = {
        {home + "pack.qxdr", real + "pack.qxdr"},
        {home + "./pack.qxdr", real + "pack.qxdr"},
        {linked + "pack.qxdr", real + "pack.qxdr"},
        {home + "link", real + "pack.qxdr"},
        {home + "chain", real + "pack.qxdr"},
        {home + "hard", real + "hard"},
        {home + "dangling", real + "new.qxdr"},
        {home + "loop1", home + "loop1"},
        {home + "missing/pack.qxdr", home + "missing/pack.qxdr"},
    };
    for (const auto& test : resolutions) {
        EXPECT_EQ(datareport::ResolvedFilePath(test.path), test.resolved) << test.path;
    }

    // Whether a path is the store's file is told by the file the store holds open: a
    // PackNotSent to it goes in among its records, to any other path makes a new file.
    const struct {
        std::string first;
        std::string second;
        bool same;
    } pairs[] = {
        {"pack.qxdr", "./pack.qxdr", true},
        {"pack.qxdr", "/pack.qxdr", true},
        {"pack.qxdr", "../linked/pack.qxdr", true},
        {"pack.qxdr", "link", true},
        {"pack.qxdr", "chain", true},
        {"pack.qxdr", "hard", true},
        {"pack.qxdr", "other.qxdr", false},
        {"pack.qxdr", "new.qxdr", false},
        {"new.qxdr", "../linked/./new.qxdr", true},
        {"new.qxdr", "dangling", true},
        {"new.qxdr", "newer.qxdr", false},
    };
    const auto deadline = CPackFile::Clock::now() + std::chrono::seconds(30);
    for (const auto& test : pairs) {
        for (const bool back : {false, true}) {
            // Each way in a folder of its own, laid out as above with pack files.
            test_support::TempDirectory each;
            const std::string at = each.Path() + "home/";
            ASSERT_EQ(::mkdir(at.c_str(), 0700), 0);
            ASSERT_EQ(::symlink("home", (each.Path() + "linked").c_str()), 0);
            ASSERT_TRUE(CPackFile::WriteNew(at + "pack.qxdr", {Record(1, 1)}));
            ASSERT_TRUE(CPackFile::WriteNew(at + "other.qxdr", {Record(2, 1)}));
            ASSERT_EQ(::symlink("pack.qxdr", (at + "link").c_str()), 0);
            ASSERT_EQ(::symlink("../linked/link", (at + "chain").c_str()), 0);
            if (test.second == "hard") {
                ASSERT_EQ(::link((at + "pack.qxdr").c_str(), (at + "hard").c_str()), 0);
            }
            ASSERT_EQ(::symlink("new.qxdr", (at + "dangling").c_str()), 0);
            const std::string from = at + (back ? test.second : test.first);
            const std::string to = at + (back ? test.first : test.second);
            CPackFile store(from);
            // The store holds its file open once it has written (or taken) once.
            ASSERT_TRUE(store.Keep({Record(3, 1)}));
            std::string why;
            EXPECT_EQ(store.PackNotSent(to, {Record(4, 1)}, deadline, why),
                      test.same ? CPackFile::EPacked::kOwn : CPackFile::EPacked::kNew)
                << from << " " << to << " " << why;
        }
    }

    // Where the file cannot be told, it is said why, and the path is the one given.
    ASSERT_EQ(::symlink("../missing/pack.qxdr", (home + "into-missing").c_str()), 0);
    ASSERT_EQ(::symlink("other.qxdr/", (home + "to-folder-name").c_str()), 0);
    const struct {
        std::string path;
        const char* why;
    } unfound[] = {
        {home + "missing/pack.qxdr", "its folder does not exist"},
        {home + "into-missing", "leads into a folder that does not exist"},
        {home + "to-folder-name", "names a folder, not a file"},
        {home + "loop1", "loop of symbolic links"},
    };
    for (const auto& test : unfound) {
        std::string found;
        EXPECT_NE(datareport::FindFilePath(test.path, found).find(test.why), std::string::npos) << test.path;
        EXPECT_EQ(found, test.path);
    }
}

// A pack path that is a symbolic link stays that link whatever the store does: the file it
// leads to is written, replaced, emptied and deleted, and made again; side files go beside
// that file, where a store of any other spelling of it finds them. Each record comes once.
TEST_F(PackFileTest, APackPathThatIsALinkStaysThatLink) {
    const struct {
        const char* what;
        const char* target;  // as the link says it
        bool chain;          // a link to a link to the file
        bool written;        // the file is there before the session (else the link dangles)
    } cases[] = {
        {"absolute", nullptr, false, true},
        {"relative", "../store/store.qxdr", false, true},
        {"a chain", "../store/store.qxdr", true, true},
        {"dangling", "../store/store.qxdr", false, false},
    };
    for (const auto& test : cases) {
        test_support::TempDirectory temp;
        const std::string home = temp.Path() + "home/";
        const std::string store = temp.Path() + "store/";
        ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(store.c_str(), 0700), 0);
        const std::string target = RealFolder(store) + "store.qxdr";
        const std::string link = home + "pack.qxdr";
        const std::string said = test.target != nullptr ? test.target : target;
        if (test.chain) {
            ASSERT_EQ(::symlink(said.c_str(), (home + "middle").c_str()), 0);
            ASSERT_EQ(::symlink("middle", link.c_str()), 0);
        } else {
            ASSERT_EQ(::symlink(said.c_str(), link.c_str()), 0);
        }
        const std::string pointsTo = test_support::LinkTarget(link);
        const auto linkStays = [&](const char* when) {
            EXPECT_EQ(test_support::LinkTarget(link), pointsTo) << test.what << ", " << when << ": not the same link";
        };
        std::vector<SPackRecord> expected;
        if (test.written) {
            expected = {Record(1, 2), Record(2, 2)};
            ASSERT_TRUE(CPackFile::WriteNew(link, expected)) << test.what;
            linkStays("after WriteNew");
            EXPECT_EQ(PackRecordsIn(target), expected) << test.what;
        }
        {
            CPackFile pack(link);
            EXPECT_EQ(pack.Path(), target) << test.what;
            EXPECT_TRUE(SameRecords(TakeAll(pack), expected)) << test.what;
            EXPECT_FALSE(std::filesystem::exists(target)) << test.what << ": the emptied file goes";
            linkStays("once emptied");
            ASSERT_TRUE(pack.Append(Record(3, 1)));
            ASSERT_TRUE(pack.Flush());
            linkStays("once written again");
            EXPECT_EQ(PackRecordsIn(target), (std::vector<SPackRecord>{Record(3, 1)})) << test.what;
            // Another process holds the file: the round goes to a side file beside it.
            test_support::CLockHoldingProcess holder(target);
            ASSERT_TRUE(holder.Holds()) << test.what;
            ASSERT_TRUE(pack.Append(Record(4, 1)));
            EXPECT_TRUE(pack.Flush(CPackFile::Clock::now() + std::chrono::milliseconds(300))) << test.what;
            const std::vector<std::string> beside = test_support::NamesBeside(target);
            EXPECT_EQ(beside.size(), 2u) << test.what << ": the file and its side file";
        }
        linkStays("at the end of the session");
        std::vector<std::string> inHome;
        for (const auto& entry : std::filesystem::directory_iterator(home)) {
            inHome.push_back(entry.path().filename().string());
        }
        EXPECT_EQ(inHome.size(), test.chain ? 2u : 1u) << test.what << ": nothing made beside the link";
        // A session of the file under another spelling takes the file and the side file.
        CPackFile next(temp.Path() + "home/../store/./store.qxdr");
        EXPECT_TRUE(SameRecords(TakeAll(next), {Record(3, 1), Record(4, 1)})) << test.what;
        EXPECT_TRUE(test_support::NamesBeside(target).empty()) << test.what;
        linkStays("after the next session");
    }
}

// ---- A second name of the pack file.

std::vector<std::string>& WarningLines() {
    static std::vector<std::string> lines;
    return lines;
}
void CaptureWarning(const std::string& line) { WarningLines().push_back(line); }

// Appends records [first, last) of two events each, keeps them in written, and waits for
// them (and, with flushEvery, for each round of that many as well).
void AppendWritten(CPackFile& pack, int first, int last, std::vector<SPackRecord>& written, int flushEvery = 0) {
    for (int i = first; i < last; ++i) {
        written.push_back(Record(i, 2));
        ASSERT_TRUE(pack.Append(written.back()));
        if (flushEvery > 0 && i % flushEvery == 0) {
            ASSERT_TRUE(pack.Flush());
        }
    }
    ASSERT_TRUE(pack.Flush());
}

// Appends records of two events each from number first on, flushing each, until stop is
// set (by a hook of the disk) or 200 are written; keeps them in written.
void AppendUntil(CPackFile& pack, int first, std::vector<SPackRecord>& written, const bool& stop) {
    for (int i = first; i < 200 && !stop; ++i) {
        written.push_back(Record(i, 2));
        ASSERT_TRUE(pack.Append(written.back()));
        pack.Flush();
    }
}

// Whether the records kept hold the newest events written (at least some), in order, each
// once: the oldest record kept may keep its newest events only.
::testing::AssertionResult KeepsTheNewestEvents(const std::vector<SPackRecord>& kept,
                                                const std::vector<SPackRecord>& written, size_t atLeast) {
    std::vector<KeyValueMap> events;
    for (const SPackRecord& record : written) {
        events.insert(events.end(), record.events.begin(), record.events.end());
    }
    std::vector<KeyValueMap> newest;
    for (const SPackRecord& record : kept) {
        newest.insert(newest.end(), record.events.begin(), record.events.end());
    }
    if (newest.size() < atLeast || newest.size() > events.size() ||
        !std::equal(newest.rbegin(), newest.rend(), events.rbegin())) {
        return ::testing::AssertionFailure() << newest.size() << " events kept, not the newest " << newest.size()
                                             << " of " << events.size() << " written";
    }
    return ::testing::AssertionSuccess();
}

// A second name given to the pack file during a session (a hard link, as a host may make)
// stays on that file: what the session writes from then on goes to a side file of its
// own, within the bound, never by a rewrite at the bound, which would put a new file at
// the store's name and leave the other name on the old one, with records a session of
// that name would send again. A warning line says so, once. Takes go on in place, for
// both names.
TEST_F(PackFileTest, ASecondNameMadeDuringTheSessionStaysOnTheFile) {
    constexpr uint64_t kBound = 8192;
    const std::string second = temp_.Path() + "second.pack";
    std::vector<SPackRecord> written;
    uint64_t dropped = 0;
    WarningLines().clear();
    datareport::SetDebugLineSink(&CaptureWarning);
    {
        CPackFile pack(path_, kBound);
        AppendWritten(pack, 0, 20, written);
        ASSERT_LT(ReadFile(path_).size(), kBound / 2);
        ASSERT_EQ(::link(path_.c_str(), second.c_str()), 0);
        // Far over the bound, in several rounds.
        AppendWritten(pack, 20, 200, written, 30);
        struct stat own {};
        struct stat other {};
        ASSERT_EQ(::stat(path_.c_str(), &own), 0);
        ASSERT_EQ(::stat(second.c_str(), &other), 0);
        EXPECT_EQ(own.st_ino, other.st_ino) << "both names stay on one file";
        // Side files follow the bound: one of the session's, within what the file leaves
        // of it, the newest kept.
        const std::vector<std::string> beside = test_support::NamesBeside(path_);
        EXPECT_EQ(beside.size(), 2u) << "the rounds went to one side file";
        uint64_t besideBytes = 0;
        for (const std::string& name : beside) {
            besideBytes += name == "unsent.pack" ? 0 : std::filesystem::file_size(temp_.Path() + name);
        }
        EXPECT_LE(besideBytes, kBound - ReadFile(path_).size());
        dropped = pack.TakeDroppedEvents();
    }
    datareport::SetDebugLineSink(nullptr);
    ASSERT_EQ(WarningLines().size(), 1u);
    EXPECT_NE(WarningLines()[0].find("has a second name"), std::string::npos) << WarningLines()[0];
    // Every record kept is taken once from the store's name, and the second name holds none
    // of them once the file is emptied: those of the file, and the newest of the rest.
    CPackFile next(path_);
    std::vector<SPackRecord> taken = TakeAll(next);
    const std::vector<SPackRecord> left = PackRecordsIn(second);
    taken.insert(taken.end(), left.begin(), left.end());
    ASSERT_GT(taken.size(), 40u);
    std::vector<SPackRecord> expected(written.begin(), written.begin() + 20);
    expected.insert(expected.end(), written.end() - static_cast<std::ptrdiff_t>(taken.size() - 20), written.end());
    EXPECT_TRUE(SameRecords(taken, expected)) << taken.size() << " of " << written.size();
    EXPECT_EQ(dropped, 2 * (written.size() - taken.size())) << "every event left out is counted";
}

// A file with a second name that takes empty (both names on it) stays, without records,
// for both names: deleting the store's name alone would leave the other on a file the
// store no longer holds, and put a new file at the store's name. What comes after goes
// beside it, and is taken from there once.
TEST_F(PackFileTest, AFileWithASecondNameThatTakesEmptyKeepsBothNames) {
    const std::string second = temp_.Path() + "second.pack";
    std::vector<SPackRecord> written;
    CPackFile pack(path_);
    AppendWritten(pack, 0, 10, written);
    ASSERT_EQ(::link(path_.c_str(), second.c_str()), 0);
    EXPECT_TRUE(SameRecords(TakeAll(pack), written));
    ASSERT_TRUE(pack.Append(Record(50, 1)));
    ASSERT_TRUE(pack.Flush());
    struct stat own {};
    struct stat other {};
    ASSERT_EQ(::stat(path_.c_str(), &own), 0) << "the store's name stays";
    ASSERT_EQ(::stat(second.c_str(), &other), 0);
    EXPECT_EQ(own.st_ino, other.st_ino) << "both names stay on one file";
    EXPECT_TRUE(PackRecordsIn(second).empty());
    CPackFile next(path_);
    EXPECT_EQ(TakeAll(next), std::vector<SPackRecord>{Record(50, 1)}) << "from beside the file";
}

// ---- The file the store holds open.

const auto kLongDeadline = std::chrono::seconds(30);

// The ids of a pack file's events, in order, from its bytes.
std::vector<std::string> IdsOfBytes(const std::string& bytes, std::vector<SPackRecord>& records) {
    records.clear();
    EXPECT_TRUE(ParsePackFile(bytes, records));
    std::vector<std::string> ids;
    for (const SPackRecord& record : records) {
        for (const KeyValueMap& event : record.events) {
            ids.push_back(event.at("id"));
        }
    }
    return ids;
}

// What a step on a small disk reports: a line of numbers, then the pack file's bytes.
struct SDiskReport {
    std::vector<uint64_t> numbers;
    std::string file;
};

SDiskReport ReadReport(const std::string& text) {
    SDiskReport report;
    const size_t line = text.find('\n');
    std::istringstream numbers(text.substr(0, line));
    for (uint64_t number = 0; numbers >> number;) {
        report.numbers.push_back(number);
    }
    report.file = line == std::string::npos ? std::string() : text.substr(line + 1);
    return report;
}

constexpr uint64_t kPageBytes = 4096;

// One warning line was written, saying what.
void ExpectOneWarning(const std::string& what, const std::string& context) {
    if (WarningLines().size() != 1) {
        ADD_FAILURE() << context << ": " << WarningLines().size() << " warning lines";
        return;
    }
    EXPECT_NE(WarningLines()[0].find(what), std::string::npos) << context << ": " << WarningLines()[0];
}

// A pack file moved during a session (its folder renamed, or the file alone) loses
// nothing: the store follows the file it holds open, and says so with a warning line. A
// PackNotSent to the new name goes in among its records, one to the old name does not (a
// refusal where the folder is gone, a new file where it is not), and closing keeps what
// the store holds, there.
TEST_F(PackFileTest, AFileMovedDuringTheSessionIsFollowed) {
    using EPacked = CPackFile::EPacked;
    for (const bool folder : {true, false}) {
        SCOPED_TRACE(folder ? "the folder moved" : "the file moved");
        test_support::TempDirectory temp;
        const std::string home = temp.Path() + "home/";
        ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
        const std::string path = home + "pack.qxdr";
        const std::string moved = folder ? temp.Path() + "moved/pack.qxdr" : home + "moved.qxdr";
        std::vector<SPackRecord> expected;
        for (int i = 0; i < 50; ++i) {
            expected.push_back(Record(i, 2));
        }
        ASSERT_TRUE(CPackFile::WriteNew(path, expected));
        WarningLines().clear();
        datareport::SetDebugLineSink(&CaptureWarning);
        {
            CPackFile pack(path);
            std::vector<SPackRecord> step;
            pack.TakeRecords(10, step);
            ASSERT_EQ(step.size(), 5u);
            ASSERT_EQ(::rename(folder ? (temp.Path() + "home").c_str() : path.c_str(),
                               folder ? (temp.Path() + "moved").c_str() : moved.c_str()),
                      0);
            ASSERT_TRUE(pack.Append(Record(100, 1)));
            EXPECT_TRUE(pack.Flush());
            const auto deadline = CPackFile::Clock::now() + kLongDeadline;
            std::string why;
            EXPECT_EQ(pack.PackNotSent(moved, step, deadline, why), EPacked::kOwn);
            EXPECT_EQ(pack.PackNotSent(path, {Record(101, 1)}, deadline, why),
                      folder ? EPacked::kRefused : EPacked::kNew)
                << why;
            ASSERT_TRUE(pack.Append(Record(102, 1)));
            EXPECT_TRUE(pack.Close(deadline));
            EXPECT_EQ(pack.Path(), datareport::ResolvedFilePath(moved));
        }
        datareport::SetDebugLineSink(nullptr);
        ExpectOneWarning("was moved during the session to \"" + datareport::ResolvedFilePath(moved) + "\"", "moved");
        expected.push_back(Record(100, 1));
        expected.push_back(Record(102, 1));
        CPackFile next(moved);
        EXPECT_TRUE(SameRecords(TakeAll(next), expected)) << "every record once, in the moved file";
        if (!folder) {
            EXPECT_EQ(PackRecordsIn(path), std::vector<SPackRecord>{Record(101, 1)});
        }
    }
}

// A file that the host moves at the very moment a rewrite's new file is put in place,
// after the store's last look: the new file, put at the name the old one left, goes where
// the old one is now, over it, and the store follows it there, with the warning line of
// a move. Nothing stays at the old name, and the moved file holds the newest events, each
// once.
TEST_F(PackFileTest, AFileMovedAsARewriteIsPutInPlaceIsFollowed) {
    constexpr uint64_t kBound = 8192;
    const std::string moved = temp_.Path() + "moved.pack";
    std::vector<SPackRecord> written;
    WarningLines().clear();
    datareport::SetDebugLineSink(&CaptureWarning);
    {
        CPackFile pack(path_, kBound);
        AppendWritten(pack, 0, 20, written);
        bool renamed = false;
        test_support::CScopedDiskFaults faults(temp_.Path(), -1);
        faults.SetAtRename([&](const std::string& temporary) {
            if (!renamed && temporary.find("unsent.pack.~qxtmp.") != std::string::npos) {
                renamed = ::rename(path_.c_str(), moved.c_str()) == 0;
            }
        });
        ASSERT_NO_FATAL_FAILURE(AppendUntil(pack, 20, written, renamed));
        ASSERT_TRUE(renamed) << "a rewrite was put in place";
        AppendWritten(pack, 200, 205, written);
    }
    datareport::SetDebugLineSink(nullptr);
    ExpectOneWarning("was moved during the session to \"" + datareport::ResolvedFilePath(moved) + "\"", "at the rename");
    EXPECT_FALSE(std::filesystem::exists(path_)) << "nothing at the old name";
    EXPECT_TRUE(KeepsTheNewestEvents(PackRecordsIn(moved), written, 10));
}

// The folder of a pack file moved while the store held no file (its last record taken
// and the emptied file deleted): the store follows the folder, with a warning line.
TEST_F(PackFileTest, AFolderMovedWhileNoFileIsOpenIsFollowed) {
    const std::string home = temp_.Path() + "home/";
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    WarningLines().clear();
    datareport::SetDebugLineSink(&CaptureWarning);
    {
        CPackFile pack(home + "pack.qxdr");
        ASSERT_TRUE(pack.Append(Record(1, 1)));
        ASSERT_TRUE(pack.Flush());
        EXPECT_EQ(TakeAll(pack), std::vector<SPackRecord>{Record(1, 1)});
        ASSERT_FALSE(std::filesystem::exists(home + "pack.qxdr"));
        ASSERT_EQ(::rename(home.c_str(), (temp_.Path() + "moved").c_str()), 0);
        ASSERT_TRUE(pack.Append(Record(2, 1)));
        EXPECT_TRUE(pack.Flush());
    }
    datareport::SetDebugLineSink(nullptr);
    ExpectOneWarning("was moved during the session", "the folder");
    EXPECT_EQ(PackRecordsIn(temp_.Path() + "moved/pack.qxdr"), std::vector<SPackRecord>{Record(2, 1)});
    EXPECT_FALSE(std::filesystem::exists(home));
}

// A pack path that is a link, pointed at another file during the session: the store goes
// on with the file it holds (which stays where it is), and says so with a warning line,
// once; a PackNotSent to that path goes to the file it leads to now, as to any other.
TEST_F(PackFileTest, APackPathPointedElsewhereDuringTheSessionIsTold) {
    using EPacked = CPackFile::EPacked;
    const std::string store = temp_.Path() + "store/";
    ASSERT_EQ(::mkdir(store.c_str(), 0700), 0);
    ASSERT_EQ(::symlink("store/first.pack", path_.c_str()), 0);
    std::vector<SPackRecord> written;
    WarningLines().clear();
    datareport::SetDebugLineSink(&CaptureWarning);
    {
        CPackFile pack(path_);
        AppendWritten(pack, 0, 5, written);
        ASSERT_TRUE(CPackFile::WriteNew(store + "second.pack", {Record(40, 1)}));
        ASSERT_EQ(::unlink(path_.c_str()), 0);
        ASSERT_EQ(::symlink("store/second.pack", path_.c_str()), 0);
        AppendWritten(pack, 5, 10, written);
        AppendWritten(pack, 10, 12, written);
        std::string why;
        EXPECT_EQ(pack.PackNotSent(path_, {Record(50, 1)}, CPackFile::Clock::now() + kLongDeadline, why), EPacked::kNew);
        EXPECT_TRUE(pack.Close(CPackFile::kNoDeadline));
    }
    datareport::SetDebugLineSink(nullptr);
    ExpectOneWarning("the pack path \"" + path_ + "\" now leads to \"" + datareport::ResolvedFilePath(store + "second.pack") +
                         "\", no longer to the pack file \"" + datareport::ResolvedFilePath(store + "first.pack") +
                         "\" that the session holds",
                     "a link pointed elsewhere");
    EXPECT_EQ(PackRecordsIn(store + "first.pack"), written) << "every record in the file the store holds";
    EXPECT_EQ(PackRecordsIn(store + "second.pack"), std::vector<SPackRecord>{Record(50, 1)});
    EXPECT_EQ(test_support::LinkTarget(path_), "store/second.pack") << "the link as the host left it";
}

// The pack file loses its last name during the session while it holds records: the host
// copied it elsewhere and removed it, or moved it to another file system (here a tmpfs of
// a child's own, where one can be had), which is the same. The store cannot follow it: it
// says so with a warning line, once, and writes what comes after to a new file at its
// path; the copy has the records.
TEST_F(PackFileTest, APackFileThatLostItsLastNameIsTold) {
    const struct {
        const char* what;
        bool otherFileSystem;
    } cases[] = {{"copied and removed", false}, {"moved to another file system", true}};
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        const std::string home = temp_.Path() + (test.otherFileSystem ? "home-moved/" : "home-copied/");
        const std::string other = temp_.Path() + (test.otherFileSystem ? "other-moved/" : "other-copied/");
        ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
        const std::string path = home + "unsent.pack";
        const auto step = [&](const std::string& elsewhere) {
            std::vector<SPackRecord> written;
            WarningLines().clear();
            datareport::SetDebugLineSink(&CaptureWarning);
            {
                CPackFile pack(path);
                AppendWritten(pack, 0, 8, written);
                const std::string command = test.otherFileSystem
                                                ? "mv '" + path + "' '" + elsewhere + "'"
                                                : "cp '" + path + "' '" + elsewhere + "' && rm '" + path + "'";
                if (std::system(command.c_str()) != 0) {
                    return std::string("no move");
                }
                AppendWritten(pack, 8, 10, written);
                pack.Close(CPackFile::kNoDeadline);
            }
            datareport::SetDebugLineSink(nullptr);
            std::string lines;
            for (const std::string& line : WarningLines()) {
                lines += line;
            }
            return std::to_string(PackRecordsIn(elsewhere).size()) + " " + std::to_string(PackRecordsIn(path).size()) +
                   "\n" + lines;
        };
        std::string text;
        if (test.otherFileSystem) {
            const test_support::EDisk ran = test_support::RunOnSmallDisk(
                other, 256 * 1024, [&](const std::string& folder) { return step(folder + "unsent.pack"); }, text);
            ASSERT_NE(ran, test_support::EDisk::kFailed);
            if (ran != test_support::EDisk::kTmpfs) {
                std::cout << "no file system of its own could be had: the move stays within one" << std::endl;
            }
        } else {
            text = step(other + "unsent.pack");
        }
        const SDiskReport report = ReadReport(text);
        ASSERT_EQ(report.numbers, (std::vector<uint64_t>{8, 2})) << text << ": the copy has the records, the new file the later ones";
        if (test.otherFileSystem && report.file.find("was moved during the session") != std::string::npos) {
            continue;  // one file system after all: the store followed the file
        }
        EXPECT_EQ(report.file, "qxdata_report_telvo: the pack file \"" + datareport::ResolvedFilePath(path) +
                                   "\" lost its last name during the session (it was removed, or moved to another file "
                                   "system) with 8 records in it, which go with it: the session writes to a new file "
                                   "at its path\n");
    }
}

// A pack file the process can no longer open during the session is named with a warning
// line (once, until it opens again); what could not be written is counted.
TEST_F(PackFileTest, AFileTheStoreCanNoLongerOpenIsNamed) {
    WarningLines().clear();
    datareport::SetDebugLineSink(&CaptureWarning);
    {
        CPackFile pack(path_);
        ASSERT_TRUE(pack.Append(Record(1, 1)));
        ASSERT_TRUE(pack.Flush());
        EXPECT_EQ(TakeAll(pack), std::vector<SPackRecord>{Record(1, 1)});
        // Something the process cannot open as a file takes the file's place.
        ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0);
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(pack.Append(Record(2, 3)));
            EXPECT_FALSE(pack.Flush());
            EXPECT_EQ(pack.TakeDroppedEvents(), 3u);
        }
        ASSERT_EQ(::rmdir(path_.c_str()), 0);
        ASSERT_TRUE(pack.Append(Record(3, 1)));
        EXPECT_TRUE(pack.Flush());
    }
    datareport::SetDebugLineSink(nullptr);
    ExpectOneWarning("cannot open the pack file \"" + datareport::ResolvedFilePath(path_) + "\"", "a folder");
    EXPECT_EQ(PackRecordsIn(path_), std::vector<SPackRecord>{Record(3, 1)});
}

// A symbolic link put at the pack path during the session (the file moved elsewhere, a
// link to it in its place) is followed by every write and stays that link through the
// rewrites at the bound: the file it leads to is the one replaced, beside it.
TEST_F(PackFileTest, ALinkPutAtThePathDuringTheSessionStaysThatLink) {
    constexpr uint64_t kBound = 8192;
    const std::string store = temp_.Path() + "store/";
    ASSERT_EQ(::mkdir(store.c_str(), 0700), 0);
    std::vector<SPackRecord> written;
    {
        CPackFile pack(path_, kBound);
        AppendWritten(pack, 0, 10, written);
        ASSERT_EQ(::rename(path_.c_str(), (store + "target.pack").c_str()), 0);
        ASSERT_EQ(::symlink("store/target.pack", path_.c_str()), 0);
        AppendWritten(pack, 10, 300, written, 40);
        EXPECT_GT(pack.TakeDroppedEvents(), 0u) << "rewritten at the bound";
    }
    EXPECT_EQ(test_support::LinkTarget(path_), "store/target.pack") << "the link stays";
    EXPECT_EQ(test_support::NamesBeside(path_), std::vector<std::string>{"unsent.pack"});
    const std::vector<SPackRecord> kept = PackRecordsIn(store + "target.pack");
    ASSERT_FALSE(kept.empty());
    EXPECT_TRUE(std::equal(kept.rbegin(), kept.rend(), written.rbegin())) << "the newest, in order";
    EXPECT_LE(std::filesystem::file_size(store + "target.pack"), kBound);
}

// A second name made while a rewrite's new file is written, just before it would be put
// in place, keeps both names on one file: the file is looked at again under its flock
// right before the rename, and the round goes beside it instead, with a warning line.
TEST_F(PackFileTest, ASecondNameMadeWhileARewriteIsWrittenKeepsBothNames) {
    constexpr uint64_t kBound = 8192;
    const std::string second = temp_.Path() + "second.pack";
    std::vector<SPackRecord> written;
    WarningLines().clear();
    datareport::SetDebugLineSink(&CaptureWarning);
    {
        CPackFile pack(path_, kBound);
        AppendWritten(pack, 0, 20, written);
        test_support::CScopedDiskFaults faults(temp_.Path(), -1, [&](const std::string& temporary) {
            if (temporary.find("unsent.pack.~qxtmp.") != std::string::npos && !std::filesystem::exists(second)) {
                static_cast<void>(::link(path_.c_str(), second.c_str()));
            }
        });
        AppendWritten(pack, 20, 200, written);
    }
    datareport::SetDebugLineSink(nullptr);
    ASSERT_TRUE(std::filesystem::exists(second)) << "a rewrite was begun";
    struct stat own {};
    struct stat other {};
    ASSERT_EQ(::stat(path_.c_str(), &own), 0);
    ASSERT_EQ(::stat(second.c_str(), &other), 0);
    EXPECT_EQ(own.st_ino, other.st_ino) << "both names stay on one file";
    ExpectOneWarning("has a second name", "at the rename");
    EXPECT_EQ(PackRecordsIn(second).size(), 20u) << "the file as it was";
}

// A folder that the host moves while a rewrite's new file is written, just before it
// would be put in place: the new file cannot go to the old path, and the temporary file,
// moved with the folder, is removed there all the same (none is left beside the file
// for a reader to mistake for records kept twice); the round goes in place, in the file
// the store follows, the newest events kept.
TEST_F(PackFileTest, AFolderMovedWhileARewriteIsWrittenLeavesNoTemporaryFile) {
    constexpr uint64_t kBound = 8192;
    const std::string home = temp_.Path() + "home/";
    const std::string moved = temp_.Path() + "moved/";
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    std::vector<SPackRecord> written;
    {
        CPackFile pack(home + "unsent.pack", kBound);
        AppendWritten(pack, 0, 20, written);
        bool renamed = false;
        test_support::CScopedDiskFaults faults(home, -1, [&](const std::string& temporary) {
            if (!renamed && temporary.find("unsent.pack.~qxtmp.") != std::string::npos) {
                renamed = ::rename(home.c_str(), moved.c_str()) == 0;
            }
        });
        ASSERT_NO_FATAL_FAILURE(AppendUntil(pack, 20, written, renamed));
        ASSERT_TRUE(renamed) << "a rewrite was begun";
    }
    EXPECT_FALSE(std::filesystem::exists(home));
    EXPECT_EQ(test_support::NamesBeside(moved + "unsent.pack"), std::vector<std::string>{"unsent.pack"})
        << "no temporary file left";
    EXPECT_TRUE(KeepsTheNewestEvents(PackRecordsIn(moved + "unsent.pack"), written, 1));
}

// ---- A full disk.

SPackRecord Ordered(int number, int64_t order) {
    SPackRecord record = Record(number, 1);
    record.order = order;
    return record;
}

std::vector<std::string> EventIds(const std::vector<SPackRecord>& records) {
    std::vector<std::string> ids;
    for (const SPackRecord& record : records) {
        for (const KeyValueMap& event : record.events) {
            ids.push_back(event.at("eid"));
        }
    }
    return ids;
}

std::vector<std::string> Ids(int first, int last) {
    std::vector<std::string> ids;
    for (int i = first; i < last; ++i) {
        ids.push_back("e" + std::to_string(i));
    }
    return ids;
}

// A disk that cannot take all that the store holds at the end (older records taken back,
// and newer posts, to go among its own in the file, without room for a copy): the oldest
// held go first, only as many as do not fit, and the rest go in their place by order.
TEST_F(PackFileTest, AFullDiskDropsTheOldestHeldFirst) {
    const size_t recordBytes = RecordBytes(Record(100, 1));
    CPackFile pack(path_);
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(pack.Append(Ordered(200 + i, 1000 + i)));
    }
    ASSERT_TRUE(pack.Flush());
    const uint64_t fileBytes = std::filesystem::file_size(path_);
    test_support::CScopedDiskFaults faults(temp_.Path(), static_cast<int64_t>(fileBytes + 30 * recordBytes + recordBytes / 2));
    std::vector<SPackRecord> older;
    for (int i = 0; i < 20; ++i) {
        older.push_back(Ordered(100 + i, i));
    }
    ASSERT_TRUE(pack.AppendInOrder(older));
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(pack.Append(Ordered(300 + i, 2000 + i)));
    }
    EXPECT_FALSE(pack.Close(CPackFile::kNoDeadline)) << "some were dropped";
    EXPECT_TRUE(faults.RanOut());
    EXPECT_EQ(pack.TakeDroppedEvents(), 10u);
    std::vector<std::string> expected = Ids(110, 120);
    for (const auto& more : {Ids(200, 240), Ids(300, 320)}) {
        expected.insert(expected.end(), more.begin(), more.end());
    }
    EXPECT_EQ(EventIds(PackRecordsIn(path_)), expected);
    EXPECT_EQ(test_support::NamesBeside(path_), std::vector<std::string>{"unsent.pack"});
}

// A file over its bound on a disk without room for the rewrite's copy keeps the newest
// posts that fit on the disk (over the bound), never a whole batch dropped while room
// remains, and comes back under its bound at the first rewrite that has room.
TEST_F(PackFileTest, OverTheBoundWithoutRoomForACopyTheNewestStay) {
    const size_t recordBytes = RecordBytes(Record(100, 1));
    std::vector<SPackRecord> earlier;
    for (int i = 0; i < 60; ++i) {
        earlier.push_back(Record(100 + i, 1));
    }
    ASSERT_TRUE(CPackFile::WriteNew(path_, earlier));
    const uint64_t fileBytes = std::filesystem::file_size(path_);
    CPackFile pack(path_, 8 + 40 * recordBytes);
    test_support::CScopedDiskFaults faults(temp_.Path(), static_cast<int64_t>(fileBytes + 12 * recordBytes));
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(pack.Append(Record(300 + i, 1)));
    }
    EXPECT_TRUE(pack.Flush());
    EXPECT_EQ(pack.TakeDroppedEvents(), 0u);
    std::vector<std::string> expected = Ids(100, 160);
    const std::vector<std::string> posted = Ids(300, 310);
    expected.insert(expected.end(), posted.begin(), posted.end());
    EXPECT_EQ(EventIds(PackRecordsIn(path_)), expected) << "the file as it was, and the posts behind it";
    faults.SetDiskBytes(-1);
    ASSERT_TRUE(pack.Append(Record(310, 1)));
    EXPECT_TRUE(pack.Flush());
    EXPECT_LE(std::filesystem::file_size(path_), 8 + 40 * recordBytes) << "under the bound again";
    const std::vector<std::string> kept = EventIds(PackRecordsIn(path_));
    const std::vector<std::string> newest = Ids(300, 311);
    ASSERT_GE(kept.size(), newest.size());
    EXPECT_TRUE(std::equal(newest.begin(), newest.end(), kept.end() - static_cast<std::ptrdiff_t>(newest.size())));
}

// A disk that fills during a session (a small file system of its own): the records the
// file had before the session stay where they were, byte for byte, and of the session's
// posts the newest that fit are kept, in order, however many rounds come once the disk is
// full: the session's own records at the file's end give way to newer ones, never a middle
// slice of the session. What went is counted, and the file fills the disk but for less
// than a page.
TEST_F(PackFileTest, ADiskThatFillsDuringASessionKeepsTheNewestPostsThatFit) {
    constexpr uint64_t kDisk = 64 * kPageBytes;
    const std::string disk = temp_.Path() + "disk/";
    ASSERT_EQ(::mkdir(disk.c_str(), 0700), 0);
    std::vector<SPackRecord> before;
    for (int i = 0; i < 100; ++i) {
        before.push_back(RecordSized(i, 5, 150));
    }
    std::vector<SPackRecord> posts;
    std::vector<std::string> posted;
    for (int i = 0; i < 600; ++i) {
        posts.push_back(RecordSized(1000 + i, 1 + i % 7, 60));
        for (const KeyValueMap& event : posts.back().events) {
            posted.push_back(event.at("id"));
        }
    }
    std::string text;
    const test_support::EDisk ran = test_support::RunOnSmallDisk(disk, kDisk, [&](const std::string& folder) {
        const std::string path = folder + "unsent.pack";
        if (!CPackFile::WriteNew(path, before)) {
            return std::string("no file");
        }
        uint64_t dropped = 0;
        {
            CPackFile pack(path);
            for (size_t i = 0; i < posts.size(); ++i) {
                pack.Append(posts[i]);
                if (i % 25 == 24) {
                    pack.Flush();
                }
            }
            pack.Close(CPackFile::kNoDeadline);
            dropped = pack.TakeDroppedEvents();
        }
        return std::to_string(dropped) + " " + std::to_string(test_support::NamesBeside(path).size()) + "\n" +
               ReadFile(path);
    }, text);
    ASSERT_NE(ran, test_support::EDisk::kFailed);
    std::cout << "the disk: " << test_support::DiskName(ran) << std::endl;
    const SDiskReport report = ReadReport(text);
    ASSERT_EQ(report.numbers.size(), 2u) << text.substr(0, 100);
    EXPECT_EQ(report.numbers[1], 1u) << "nothing beside the file";
    const std::string beforeBytes = PackBytes(before);
    ASSERT_GT(report.file.size(), beforeBytes.size());
    EXPECT_EQ(report.file.compare(datareport::kPackHeaderSize, beforeBytes.size() - datareport::kPackHeaderSize, beforeBytes,
                                  datareport::kPackHeaderSize, std::string::npos),
              0)
        << "the file's records from before the session stay where they were";
    std::vector<SPackRecord> records;
    std::vector<std::string> ids = IdsOfBytes(report.file, records);
    ASSERT_GE(records.size(), before.size());
    EXPECT_TRUE(std::equal(before.begin(), before.end(), records.begin()));
    ids.erase(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(before.size() * 5));
    ASSERT_LT(ids.size(), posted.size()) << "the disk ran out";
    EXPECT_TRUE(std::equal(ids.begin(), ids.end(), posted.end() - static_cast<std::ptrdiff_t>(ids.size())))
        << "the newest posts, in order: the first kept is " << (ids.empty() ? "none" : ids.front())
        << ", the last " << (ids.empty() ? "none" : ids.back());
    EXPECT_EQ(report.numbers[0], posted.size() - ids.size()) << "every event left out is counted";
    EXPECT_GT(report.file.size() + kPageBytes, kDisk) << "the file fills the disk";
}

// A PackNotSent to the store's own file that does not fit beside the posts of its round
// (a small file system of its own): it fails alone, and the posts, which fit, are all
// kept, none counted; the records it was given stay the caller's. So whether they are too
// many for the disk on their own, or each part would fit alone but not both. (The posts
// wait for a round while another holder keeps the file; the PackNotSent comes meanwhile,
// so that they go in one round.)
TEST_F(PackFileTest, APackNotSentThatDoesNotFitNeverTakesThePostsOfItsRoundWithIt) {
    constexpr uint64_t kDisk = 26 * kPageBytes;
    const struct {
        const char* what;
        int older;  // records of about 1 KB that PackNotSent is given
    } cases[] = {{"too many for the disk", 2000}, {"each part fits alone", 80}};
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        const std::string disk = temp_.Path() + "disk-" + std::to_string(test.older) + "/";
        ASSERT_EQ(::mkdir(disk.c_str(), 0700), 0);
        std::vector<SPackRecord> posts;
        for (int i = 0; i < 100; ++i) {
            posts.push_back(RecordSized(1000 + i, 1, 250));
            posts.back().order = 1000 + i;
        }
        std::vector<SPackRecord> older;
        for (int i = 0; i < test.older; ++i) {
            older.push_back(RecordSized(5000 + i, 1, 950));
            older.back().order = i;
        }
        std::string text;
        const test_support::EDisk ran = test_support::RunOnSmallDisk(disk, kDisk, [&](const std::string& folder) {
            const std::string path = folder + "unsent.pack";
            WriteFile(path, "");  // a pack file without records, for the holder to lock
            CPackFile pack(path);
            CPackFile::EPacked packed = CPackFile::EPacked::kOwn;
            {
                CLockHolder holder(path);
                pack.Append(posts[0]);
                if (!test_support::WaitUntil([&] { return pack.IsHeldUp(); }, std::chrono::seconds(30))) {
                    return std::string("never held up");
                }
                for (size_t i = 1; i < posts.size(); ++i) {
                    pack.Append(posts[i]);
                }
                std::thread packer([&] {
                    std::string why;
                    packed = pack.PackNotSent(path, older, CPackFile::Clock::now() + kLongDeadline, why);
                });
                // Time for the PackNotSent to be asked for while the round before is held.
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                holder.Release();
                packer.join();
            }
            const bool flushed = pack.Flush();
            return std::to_string(static_cast<int>(packed)) + " " + std::to_string(flushed ? 1 : 0) + " " +
                   std::to_string(pack.TakeDroppedEvents()) + "\n" + ReadFile(path);
        }, text);
        ASSERT_NE(ran, test_support::EDisk::kFailed);
        std::cout << "the disk: " << test_support::DiskName(ran) << std::endl;
        const SDiskReport report = ReadReport(text);
        ASSERT_EQ(report.numbers.size(), 3u) << text.substr(0, 100);
        EXPECT_EQ(report.numbers[0], static_cast<uint64_t>(CPackFile::EPacked::kFailed)) << "the PackNotSent fails";
        EXPECT_EQ(report.numbers[1], 1u) << "the posts were written";
        EXPECT_EQ(report.numbers[2], 0u) << "nothing counted";
        std::vector<SPackRecord> records;
        std::vector<std::string> expected;
        for (const SPackRecord& post : posts) {
            expected.push_back(post.events.at(0).at("id"));
        }
        EXPECT_EQ(IdsOfBytes(report.file, records), expected) << "every post kept, in order";
    }
}

// A PackNotSent that fails for room is counted nowhere, also where some of its records are
// older than those the bound dropped before (which a written one counts as the bound
// does): its caller still holds them all.
TEST_F(PackFileTest, APackNotSentThatFailsForRoomCountsNothing) {
    constexpr uint64_t kDisk = 16 * kPageBytes;
    constexpr uint64_t kBound = 16 * 1024;
    const std::string disk = temp_.Path() + "disk/";
    ASSERT_EQ(::mkdir(disk.c_str(), 0700), 0);
    std::vector<SPackRecord> given;
    for (int i = 0; i < 110; ++i) {
        given.push_back(RecordSized(5000 + i, 1, 100));
        given.back().order = i < 10 ? i : 100000 + i;  // ten older than every post
    }
    std::string text;
    const test_support::EDisk ran = test_support::RunOnSmallDisk(disk, kDisk, [&](const std::string& folder) {
        const std::string path = folder + "unsent.pack";
        CPackFile pack(path, kBound);
        // Over the bound: the oldest posts go, and with them everything older.
        for (int i = 0; i < 300; ++i) {
            SPackRecord post = RecordSized(1000 + i, 1, 100);
            post.order = 1000 + i;
            pack.Append(post);
        }
        pack.Flush();
        const uint64_t bound = pack.TakeDroppedEvents();
        // Then the disk fills up with another file.
        const int filler = ::open((folder + "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const std::string block(kPageBytes, 'f');
        while (filler >= 0 && ::write(filler, block.data(), block.size()) > 0) {
        }
        ::close(filler);
        const std::string full = ReadFile(path);
        std::string why;
        const CPackFile::EPacked packed = pack.PackNotSent(path, given, CPackFile::Clock::now() + kLongDeadline, why);
        return std::to_string(bound) + " " + std::to_string(static_cast<int>(packed)) + " " +
               std::to_string(pack.TakeDroppedEvents()) + " " + std::to_string(ReadFile(path) == full ? 1 : 0) + "\n";
    }, text);
    ASSERT_NE(ran, test_support::EDisk::kFailed);
    std::cout << "the disk: " << test_support::DiskName(ran) << std::endl;
    const SDiskReport report = ReadReport(text);
    ASSERT_EQ(report.numbers.size(), 4u) << text.substr(0, 100);
    EXPECT_GT(report.numbers[0], 0u) << "the bound dropped posts";
    EXPECT_EQ(report.numbers[1], static_cast<uint64_t>(CPackFile::EPacked::kFailed));
    EXPECT_EQ(report.numbers[2], 0u) << "nothing counted: the caller holds them";
    EXPECT_EQ(report.numbers[3], 1u) << "the file as it was";
}

// PackNotSent never puts a new file over the store's own file, under whichever name it is
// given (the store's path, another spelling, a link to it, a second name of it): the
// records go in among the file's (beside it, once it has a second name). Any other path
// gets a new file; a link into a folder that does not exist, or to a folder's name, is
// refused and never replaced by one.
TEST_F(PackFileTest, PackNotSentNeverReplacesTheStoresOwnFile) {
    const std::string home = temp_.Path() + "home/";
    const std::string path = home + "pack.qxdr";
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(::symlink("home", (temp_.Path() + "linked").c_str()), 0);
    ASSERT_EQ(::symlink("pack.qxdr", (home + "alias").c_str()), 0);
    ASSERT_EQ(::symlink("missing/pack.qxdr", (home + "into-missing").c_str()), 0);
    ASSERT_EQ(::symlink("missing/", (home + "to-a-folder-name").c_str()), 0);
    std::vector<SPackRecord> held = {Record(1, 2), Record(2, 2)};
    ASSERT_TRUE(CPackFile::WriteNew(path, held));
    const auto deadline = CPackFile::Clock::now() + std::chrono::seconds(30);
    using EPacked = CPackFile::EPacked;
    const struct {
        std::string path;
        EPacked packed;
    } cases[] = {
        {path, EPacked::kOwn},
        {home + "./pack.qxdr", EPacked::kOwn},
        {temp_.Path() + "linked/pack.qxdr", EPacked::kOwn},
        {home + "alias", EPacked::kOwn},
        {home + "second", EPacked::kOwn},
        {home + "into-missing", EPacked::kRefused},
        {home + "to-a-folder-name", EPacked::kRefused},
        {home + "other.qxdr", EPacked::kNew},
    };
    {
        CPackFile pack(path);
        std::vector<SPackRecord> first;
        pack.TakeRecords(1, first);
        ASSERT_EQ(first, std::vector<SPackRecord>{Record(2, 2)});
        held.pop_back();
        ASSERT_EQ(::link(path.c_str(), (home + "second").c_str()), 0);
        int number = 10;
        for (const auto& test : cases) {
            const std::string link = test_support::LinkTarget(test.path);
            std::string why;
            const SPackRecord record = Record(number++, 1);
            EXPECT_EQ(pack.PackNotSent(test.path, {record}, deadline, why), test.packed) << test.path;
            EXPECT_EQ(why.empty(), test.packed != EPacked::kRefused) << test.path << ": " << why;
            if (test.packed == EPacked::kOwn) {
                held.push_back(record);
            }
            EXPECT_EQ(test_support::LinkTarget(test.path), link) << test.path;
        }
    }
    EXPECT_EQ(PackRecordsIn(home + "other.qxdr"), (std::vector<SPackRecord>{Record(17, 1)}));
    EXPECT_FALSE(std::filesystem::exists(home + "missing"));
    // Every record the store kept is there once: in the file (both names) and beside it.
    ASSERT_EQ(::unlink((home + "second").c_str()), 0);
    CPackFile next(path);
    EXPECT_TRUE(SameRecords(TakeAll(next), held));
}

}  // namespace

// ---- A disk without room for a rewrite's copy ------------------------------------------

// The store's own posts are in the file, and older records come to go among them (what a
// session holds at Exit): the rewrite that puts them in their place cannot be written
// (injected: no file beside the pack file can be flushed), the pack file itself can. The
// older records go in their place all the same, in the file itself (never an older one
// behind a newer one), the newest of them as many as the bound takes, and only those it
// does not are counted.
TEST_F(PackFileTest, WhereARewriteCannotBeWrittenTheRecordsGoInTheirPlaceInTheFile) {
    constexpr size_t kRecords = 50;
    const size_t recordBytes = RecordBytes(SPackRecord{u"https://report.invalid/d.gif",
                                                       {{{"id", "o-10"}, {"pad", std::string(200, 'p')}}},
                                                       true});
    const struct {
        const char* what;
        uint64_t bound;
        size_t olderKept;  // of the older records, the newest
    } cases[] = {
        {"without a bound that meets it", CPackFile::kDefaultMaxBytes, kRecords},
        {"where the bound takes some of them", 8 + (kRecords + 20) * recordBytes, 20},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        std::filesystem::remove(path_);
        const std::string command = std::string(VM_PACK_CRASH_HELPER) + " '" + path_ + "' full " +
                                    std::to_string(kRecords) + " " + std::to_string(test.bound);
        FILE* helper = ::popen(command.c_str(), "r");
        ASSERT_NE(helper, nullptr);
        char line[64] = {};
        const bool read = std::fgets(line, sizeof(line), helper) != nullptr;
        const int status = ::pclose(helper);
        ASSERT_TRUE(read);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), test.olderKept == kRecords ? 0 : 4) << "a failure is told";
        EXPECT_EQ(std::stoull(line), (kRecords - test.olderKept)) << "only what does not fit is counted";
        std::vector<std::string> ids;
        for (const SPackRecord& record : PackRecordsIn(path_)) {
            ids.push_back(record.events.at(0).at("id"));
        }
        std::vector<std::string> expected;
        for (size_t i = kRecords - test.olderKept; i < kRecords; ++i) {
            expected.push_back("c-" + std::to_string(i));
        }
        for (size_t i = 0; i < kRecords; ++i) {
            expected.push_back("o-" + std::to_string(i));
        }
        EXPECT_EQ(ids, expected) << "the older ones before the file's own, each once";
        EXPECT_LE(std::filesystem::file_size(path_), test.bound);
        EXPECT_EQ(test_support::NamesBeside(path_), std::vector<std::string>{"unsent.pack"}) << "no temporary left";
    }
}
