// The analytics library's pack file of unsent posts through the road a session takes: a
// file left on disk (damaged, cut, with a wrong count, empty or foreign), the same bytes
// beside it as a side file (what an Exit left while another process held the pack file)
// and as the temporary files of a side file and of the pack file's rewrite (what a
// writer killed before the rename left, and of a whole new file PackNotSent wrote), a
// second name of a file outside under a side file's name and a side file temporary's,
// records appended behind it, some taken back in portions, more appended, and the rest
// taken. Checked: every record comes back exactly once (the complete records of both
// files, those of the side file's temporary and the new file's when they are whole, and
// the appended ones, in whatever order the store hands them out), each portion
// is as large as asked and no larger, the files are gone once empty and the temporary
// ones once looked at, a file that is no pack file is never changed (one of nothing but
// zero bytes is a pack file without records), files beside it under names that this
// library does not make stay byte for byte, and so do the file outside and its names,
// and every record the store took and could not keep is counted as dropped.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "datareport/packfile/c_memorypacksource.h"
#include "datareport/packfile/c_packfile.h"
#include "datareport/packfile/c_packreader.h"
#include "datareport/packfile/pack_format.h"
#include "fuzz_target.h"

namespace {

using datareport::KeyValueMap;
using datareport::SPackRecord;

std::string Encode(const std::vector<SPackRecord>& records) {
    std::string bytes = datareport::PackFileHeader(static_cast<uint32_t>(records.size()));
    for (const SPackRecord& record : records) {
        datareport::AppendPackRecord(record, bytes);
    }
    return bytes;
}

// A record of its own for each number, with 0 to 3 events.
SPackRecord MadeRecord(uint32_t number) {
    SPackRecord record;
    record.url = u"http://127.0.0.1/r" + std::u16string(1, static_cast<char16_t>(u'a' + number % 26));
    record.immediate = number % 2 == 0;
    for (uint32_t i = 0; i < number % 4; ++i) {
        record.events.push_back(KeyValueMap{{"n", std::to_string(number)}, {"i", std::to_string(i)}});
    }
    return record;
}

size_t EventsOf(const std::vector<SPackRecord>& records) {
    size_t events = 0;
    for (const SPackRecord& record : records) {
        events += record.events.size();
    }
    return events;
}

bool Exists(const std::string& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0;
}

// Takes one portion and checks its size against what was asked.
void TakePortion(datareport::CPackFile& store, size_t maxEvents, bool expectRecords,
                 std::vector<SPackRecord>& taken) {
    std::vector<SPackRecord> portion;
    store.TakeRecords(maxEvents, portion);
    FUZZ_CHECK(!expectRecords || !portion.empty(), "a portion came back empty while records were left");
    if (portion.size() > 1) {
        // A portion is taken from the file's end, newest first, and comes back in file
        // order: the record that reached the events asked for is its first one.
        std::vector<SPackRecord> allButFirst(portion.begin() + 1, portion.end());
        FUZZ_CHECK(EventsOf(allButFirst) < maxEvents, "a portion took records beyond the events asked for");
    }
    taken.insert(taken.end(), portion.begin(), portion.end());
}

// What becomes of a temporary file holding the bytes once its writer is gone: one whose
// first bytes are those of a pack header (as many as it has), or that is empty or all
// zeros, is ours and goes; the complete records of a side file's one come back first, when
// it holds one or more and its count is theirs with no byte after them.
struct STemporaryFate {
    bool ours = false;
    bool whole = false;
};

STemporaryFate FateOfTemporary(const std::string& bytes, bool allZero) {
    STemporaryFate fate;
    const size_t head = std::min(bytes.size(), sizeof(datareport::kPackMagic));
    fate.ours = allZero || std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(head),
                                      datareport::kPackMagic);
    if (!fate.ours) {
        return fate;
    }
    datareport::CMemoryPackSource source(bytes);
    datareport::CPackReader reader(source);
    if (!reader.ReadHeader()) {
        return fate;
    }
    uint32_t records = 0;
    while (records < reader.DeclaredCount() && reader.ReadRecord(nullptr)) {
        ++records;
    }
    fate.whole = records > 0 && records == reader.DeclaredCount() && source.Remaining() == 0;
    return fate;
}

}  // namespace

void FuzzSetUp() {}

// The first byte: records to append before (bits 0-1) and after (bits 2-3) the first
// portion, the portion's events (bits 4-6, plus 1) and whether to flush before taking
// (bit 7). The rest is the file on disk.
void FuzzInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return;
    }
    const uint8_t control = data[0];
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    const size_t firstAppends = control & 3;
    const size_t laterAppends = (control >> 2) & 3;
    const size_t maxEvents = ((control >> 4) & 7) + 1;
    const bool flush = (control & 0x80) != 0;

    std::vector<SPackRecord> onDisk;
    const bool isPack = datareport::ParsePackFile(bytes, onDisk);
    // An empty file, or one of nothing but zeros, is a pack file without records, as a
    // missing one is.
    const bool allZero = std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
    const bool foreign = !isPack && !allZero;
    const std::string path = FuzzWriteScratchFile("pack.bin", data + 1, size - 1);
    const std::string side = FuzzWriteScratchFile("pack.bin.00000000000000a1.aside", data + 1, size - 1);
    const std::string sideTemporary =
        FuzzWriteScratchFile("pack.bin.00000000000000a2.aside.~qxtmp.Fz01ab", data + 1, size - 1);
    const std::string packTemporary = FuzzWriteScratchFile("pack.bin.~qxtmp.Fz02cd", data + 1, size - 1);
    // What PackNotSent wrote to this path, left by a writer that died: its records are
    // nowhere else, so a complete one is taken up once.
    const std::string newTemporary = FuzzWriteScratchFile("pack.bin.~qxnew.Fz07kl", data + 1, size - 1);
    // A second name, under a side file's name and a side file temporary's, of a file
    // outside: neither name nor file is ever touched.
    const std::string outside = FuzzWriteScratchFile("outside.bin", data + 1, size - 1);
    const std::string linkedSide = outside.substr(0, outside.rfind('/') + 1) + "pack.bin.00000000000000a4.aside";
    const std::string linkedTemporary = linkedSide + ".~qxtmp.Fz08mn";
    ::unlink(linkedSide.c_str());
    ::unlink(linkedTemporary.c_str());
    FUZZ_CHECK(::link(outside.c_str(), linkedSide.c_str()) == 0 && ::link(outside.c_str(), linkedTemporary.c_str()) == 0,
               "could not make the second names");
    // Names this library never gives a file of its own (older versions' temporary files, a
    // person's copy, another session's pack file): never touched, whatever they hold.
    std::vector<std::string> others;
    for (const char* name : {"pack.bin.Fz03ef", "pack.bin.00000000000000a3.aside.Fz04gh", "pack.bin.second",
                             "pack.bin.~qxtmp.Fz05", "pack.bin.copy.~qxtmp.Fz06ij"}) {
        others.push_back(FuzzWriteScratchFile(name, data + 1, size - 1));
    }
    const STemporaryFate temporary = FateOfTemporary(bytes, allZero);

    std::vector<SPackRecord> expected = onDisk;
    expected.insert(expected.end(), onDisk.begin(), onDisk.end());
    if (temporary.whole) {
        // The side file's temporary file and PackNotSent's new file.
        expected.insert(expected.end(), onDisk.begin(), onDisk.end());
        expected.insert(expected.end(), onDisk.begin(), onDisk.end());
    }
    std::vector<SPackRecord> taken;
    uint64_t refusedEvents = 0;  // of appends the store took for a foreign file
    {
        datareport::CPackFile store(path);
        uint32_t number = control;
        for (size_t i = 0; i < firstAppends; ++i) {
            const SPackRecord record = MadeRecord(number++);
            // A foreign file is found at the first write: an append before may still say yes.
            const bool appended = store.Append(record);
            FUZZ_CHECK(appended || foreign, "an append to a pack file was refused");
            if (!foreign) {
                expected.push_back(record);
            } else if (appended) {
                refusedEvents += record.events.size();
            }
        }
        if (flush) {
            FUZZ_CHECK(store.Flush() || foreign, "a flush failed");
        }
        TakePortion(store, maxEvents, !expected.empty(), taken);
        for (size_t i = 0; i < laterAppends; ++i) {
            const SPackRecord record = MadeRecord(number++);
            FUZZ_CHECK(store.Append(record) == !foreign, "an append to a foreign file, or one refused after a take");
            if (!foreign) {
                expected.push_back(record);
            }
        }
        // The rest, a portion at a time: each takes at least one record.
        for (size_t round = 0; round <= expected.size() && taken.size() < expected.size(); ++round) {
            TakePortion(store, maxEvents, true, taken);
        }
        std::vector<SPackRecord> after;
        store.TakeRecords(SIZE_MAX, after);
        FUZZ_CHECK(after.empty(), "records came back twice");
        FUZZ_CHECK(store.TakeDroppedEvents() == refusedEvents,
                   "dropped events are not those appended for a foreign file");
    }
    FUZZ_CHECK(taken.size() == expected.size() && std::is_permutation(taken.begin(), taken.end(), expected.begin()),
               "taken " + std::to_string(taken.size()) + " records, expected " +
                                      std::to_string(expected.size()) + " (" + std::to_string(onDisk.size()) +
                                      " were in each file on disk)");
    if (foreign) {
        FUZZ_CHECK(FuzzReadFile(path) == bytes, "a foreign file was changed");
        FUZZ_CHECK(FuzzReadFile(side) == bytes, "a foreign side file was changed");
        ::unlink(path.c_str());
        ::unlink(side.c_str());
    } else {
        FUZZ_CHECK(!Exists(path), "an emptied pack file stayed");
        FUZZ_CHECK(!Exists(side), "an emptied side file stayed");
    }
    if (temporary.ours) {
        FUZZ_CHECK(!Exists(sideTemporary), "a side file's temporary file stayed");
        FUZZ_CHECK(!Exists(packTemporary), "the pack file's temporary file stayed");
        FUZZ_CHECK(!Exists(newTemporary), "a new file's temporary file stayed");
    } else {
        FUZZ_CHECK(FuzzReadFile(sideTemporary) == bytes, "a foreign file named as a side file's temporary was changed");
        FUZZ_CHECK(FuzzReadFile(packTemporary) == bytes, "a foreign file named as a temporary file was changed");
        FUZZ_CHECK(FuzzReadFile(newTemporary) == bytes, "a foreign file named as a new file's temporary was changed");
        ::unlink(sideTemporary.c_str());
        ::unlink(packTemporary.c_str());
        ::unlink(newTemporary.c_str());
    }
    struct stat linked {};
    FUZZ_CHECK(FuzzReadFile(outside) == bytes && ::lstat(outside.c_str(), &linked) == 0 && linked.st_nlink == 3,
               "a file with second names under the library's names was changed");
    ::unlink(linkedSide.c_str());
    ::unlink(linkedTemporary.c_str());
    ::unlink(outside.c_str());
    for (const std::string& other : others) {
        FUZZ_CHECK(FuzzReadFile(other) == bytes, "a file not named as this library names its own was changed: " + other);
        ::unlink(other.c_str());
    }
}

void FuzzSeeds(CFuzzSeeds& seeds) {
    const SPackRecord plain{u"http://report.invalid/data.do",
                            {KeyValueMap{{"act", "ods_action_log"}, {"eid", "updater/run"}}, KeyValueMap{}},
                            true};
    const SPackRecord wide{u"https://\u62a5\u544a.invalid/\U0001F600",
                           {KeyValueMap{{"eid_desc", "\xe5\x90\xaf\xe5\x8a\xa8"}, {"k", std::string(300, 'v')}}},
                           false};
    const std::string two = Encode({plain, wide, plain});
    std::string countTooHigh = Encode({plain});
    countTooHigh[4] = 3;
    std::string countTooLow = two;
    countTooLow[4] = 1;
    const struct {
        const char* name;
        uint8_t control;
        std::string file;
    } cases[] = {
        {"missing", 0x05, ""},
        {"three", 0x15, two},
        {"three_flushed", 0x96, two},
        {"cut", 0x27, two.substr(0, two.size() - 5)},
        {"count_too_high", 0x0D, countTooHigh},
        {"count_too_low", 0x35, countTooLow},
        {"trailing_bytes", 0x05, two + "tail"},
        {"foreign", 0x05, "not a pack file at all"},
        {"header_only", 0x01, datareport::PackFileHeader(0)},
        {"zeros", 0x9B, std::string(12, '\0')},
        {"zeros_past_a_buffer", 0x17, std::string(65537, '\0')},
        {"zeros_then_a_byte", 0x05, std::string(30, '\0') + "\x01"},
        {"magic_only", 0x05, "qxd"},
        {"header_cut", 0x05, datareport::PackFileHeader(1).substr(0, 6)},
    };
    for (const auto& c : cases) {
        seeds.Add(c.name, std::string(1, static_cast<char>(c.control)) + c.file);
    }
}
