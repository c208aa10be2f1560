// The analytics library's pack file over its bound: a file left on disk (any bytes: a pack
// file with records of any size, damaged, cut, zeros or foreign) under a small bound, and
// a few small records appended behind it. Checked: what is left reads as a pack file to
// the letter and is within the bound; its events are those of the file and the appended
// records in their order with some left out, every appended one among them (they fit in
// half the bound); every event left out is counted as dropped, once; a foreign file is
// never changed and what was appended for it is counted.

#include <algorithm>
#include <cstdint>
#include <cstddef>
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

std::vector<KeyValueMap> EventsOf(const std::vector<SPackRecord>& records) {
    std::vector<KeyValueMap> events;
    for (const SPackRecord& record : records) {
        events.insert(events.end(), record.events.begin(), record.events.end());
    }
    return events;
}

// The number of records of a pack file read as the format says, to the letter: the header's
// count of whole records and not a byte after them; SIZE_MAX when it is not so.
size_t WholeRecords(const std::string& bytes) {
    datareport::CMemoryPackSource source(bytes);
    datareport::CPackReader reader(source);
    if (!reader.ReadHeader()) {
        return SIZE_MAX;
    }
    for (uint32_t i = 0; i < reader.DeclaredCount(); ++i) {
        if (!reader.ReadRecord(nullptr)) {
            return SIZE_MAX;
        }
    }
    return source.Remaining() == 0 ? reader.DeclaredCount() : SIZE_MAX;
}

// Whether kept is what stays of all after some of its events are left out, in order.
bool IsInOrderWithin(const std::vector<KeyValueMap>& kept, const std::vector<KeyValueMap>& all) {
    size_t at = 0;
    for (const KeyValueMap& event : kept) {
        while (at < all.size() && all[at] != event) {
            ++at;
        }
        if (at == all.size()) {
            return false;
        }
        ++at;
    }
    return true;
}

// A record as the file holds it: its bytes there may be more than its encoding (a key
// given twice in one map is copied, and read once).
struct SModelRecord {
    SPackRecord record;
    uint64_t bytes = 0;
};

uint64_t EncodedBytes(const SPackRecord& record) { return Encode({record}).size() - datareport::kPackHeaderSize; }

// The complete records of a pack file's bytes with the bytes each takes there.
std::vector<SModelRecord> ModelOf(const std::string& bytes) {
    std::vector<SModelRecord> records;
    datareport::CMemoryPackSource source(bytes);
    datareport::CPackReader reader(source);
    if (!reader.ReadHeader()) {
        return records;
    }
    for (uint32_t i = 0; i < reader.DeclaredCount(); ++i) {
        const uint64_t before = reader.Offset();
        SModelRecord record;
        if (!reader.ReadRecord(&record.record)) {
            break;
        }
        record.bytes = reader.Offset() - before;
        records.push_back(std::move(record));
    }
    return records;
}

// What the bound keeps of records, oldest first, within room bytes of records, walked from
// the newest: an event whose record alone is larger than the room can never be kept and is
// left out by itself; the others are kept while they fit (a record whole as the file holds
// it, else its events that fit, a record's framing counted once for them); where the room
// runs out, every older event goes.
std::vector<SModelRecord> KeptWithin(const std::vector<SModelRecord>& records, uint64_t room) {
    const uint64_t limit = room;
    std::vector<SModelRecord> kept;  // newest first
    for (size_t r = records.size(); r-- > 0;) {
        const SModelRecord& whole = records[r];
        if (whole.bytes <= room) {
            room -= whole.bytes;
            kept.push_back(whole);
            continue;
        }
        const SPackRecord& record = whole.record;
        const uint64_t base = datareport::PackRecordBaseBytes(record.url);
        SModelRecord part{SPackRecord{record.url, {}, record.immediate}, 0};
        bool ranOut = record.events.empty() && base <= limit;
        for (size_t e = record.events.size(); e-- > 0;) {
            const uint64_t size = datareport::PackEventBytes(record.events[e]);
            if (base + size > limit) {
                continue;
            }
            const uint64_t needed = size + (part.record.events.empty() ? base : 0);
            if (part.bytes + needed > room) {
                ranOut = true;
                break;
            }
            part.bytes += needed;
            part.record.events.insert(part.record.events.begin(), record.events[e]);
        }
        if (!part.record.events.empty()) {
            room -= part.bytes;
            kept.push_back(std::move(part));
        }
        if (ranOut) {
            break;
        }
    }
    return std::vector<SModelRecord>(kept.rbegin(), kept.rend());
}

}  // namespace

void FuzzSetUp() {}

// The first byte: the bound (bits 0-6: 512 bytes and 64 more for each), and whether the
// records are appended in one round or flushed one by one (bit 7). The rest is the file.
void FuzzInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return;
    }
    const uint64_t bound = 512 + 64 * static_cast<uint64_t>(data[0] & 0x7F);
    const bool oneByOne = (data[0] & 0x80) != 0;
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<SPackRecord> onDisk;
    const bool isPack = datareport::ParsePackFile(bytes, onDisk);
    const bool allZero = std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
    const bool foreign = !isPack && !allZero;
    const std::string path = FuzzWriteScratchFile("bound.pack", data + 1, size - 1);

    // Three records of one small event each: together well within half the smallest bound.
    std::vector<SPackRecord> appended;
    for (int i = 0; i < 3; ++i) {
        appended.push_back(SPackRecord{u"http://127.0.0.1/b", {KeyValueMap{{"new", std::to_string(i)}}}, i == 1});
    }
    uint64_t dropped = 0;
    uint64_t taken = 0;  // events of the appends the store took (a foreign file is found at the first write)
    {
        datareport::CPackFile store(path, bound);
        for (const SPackRecord& record : appended) {
            if (store.Append(record)) {
                taken += record.events.size();
            }
            if (oneByOne) {
                store.Flush();
            }
        }
        store.Flush();
        dropped = store.TakeDroppedEvents();
    }
    const std::string after = FuzzReadFile(path);
    if (foreign) {
        FUZZ_CHECK(after == bytes, "a foreign file was changed");
        FUZZ_CHECK(dropped == taken, "what was appended for a foreign file is not counted");
        return;
    }
    FUZZ_CHECK(after.size() <= bound,
               "the file holds " + std::to_string(after.size()) + " bytes, over its bound of " + std::to_string(bound));
    std::vector<SPackRecord> left;
    FUZZ_CHECK(datareport::ParsePackFile(after, left), "what is left is no pack file");
    FUZZ_CHECK(WholeRecords(after) == left.size(), "what is left is not its count of whole records and nothing else");
    std::vector<SPackRecord> all = onDisk;
    all.insert(all.end(), appended.begin(), appended.end());
    const std::vector<KeyValueMap> allEvents = EventsOf(all);
    const std::vector<KeyValueMap> kept = EventsOf(left);
    FUZZ_CHECK(IsInOrderWithin(kept, allEvents), "the events left are not those written, in their order");
    FUZZ_CHECK(kept.size() >= appended.size() &&
                   std::equal(kept.end() - static_cast<std::ptrdiff_t>(appended.size()), kept.end(),
                              EventsOf(appended).begin()),
               "the newest events, which fit, were not kept");
    // The same walk, round by round: a round over the bound rewrites the file.
    std::vector<SModelRecord> model = isPack ? ModelOf(bytes) : std::vector<SModelRecord>();
    const auto round = [&](const std::vector<SPackRecord>& records) {
        for (const SPackRecord& record : records) {
            model.push_back(SModelRecord{record, EncodedBytes(record)});
        }
        uint64_t size = datareport::kPackHeaderSize;
        for (const SModelRecord& record : model) {
            size += record.bytes;
        }
        if (size > bound) {
            model = KeptWithin(model, bound / 2);
        }
    };
    if (oneByOne) {
        for (const SPackRecord& record : appended) {
            round({record});
        }
    } else {
        round(appended);
    }
    std::vector<KeyValueMap> expected;
    for (const SModelRecord& record : model) {
        expected.insert(expected.end(), record.record.events.begin(), record.record.events.end());
    }
    FUZZ_CHECK(kept == expected, "the events left are not the newest that fit, event by event: " +
                                     std::to_string(kept.size()) + " left, " + std::to_string(expected.size()) +
                                     " expected");
    FUZZ_CHECK(kept.size() + dropped == allEvents.size(),
               std::to_string(kept.size()) + " events kept and " + std::to_string(dropped) + " counted as dropped of " +
                   std::to_string(allEvents.size()));
}

void FuzzSeeds(CFuzzSeeds& seeds) {
    // Records of many events, one of a single large event, of empty events.
    SPackRecord many{u"https://report.invalid/d.gif", {}, true};
    for (int i = 0; i < 40; ++i) {
        many.events.push_back(KeyValueMap{{"eid", "e" + std::to_string(i)}, {"pad", std::string(i % 7, 'p')}});
    }
    const SPackRecord large{u"https://report.invalid/d.gif", {KeyValueMap{{"big", std::string(3000, 'b')}}}, false};
    const SPackRecord empty{u"", {KeyValueMap{}, KeyValueMap{}}, false};
    // Small events before and after one that can never fit.
    SPackRecord mixed{u"https://report.invalid/d.gif", {}, false};
    for (int i = 0; i < 12; ++i) {
        mixed.events.push_back(i == 6 ? large.events.front() : KeyValueMap{{"eid", "m" + std::to_string(i)}});
    }
    const std::string several = Encode({many, empty, many});
    const struct {
        const char* name;
        uint8_t control;
        std::string file;
    } cases[] = {
        {"missing", 0x00, ""},
        {"within", 0x7F, Encode({empty})},
        {"many_small", 0x03, several},
        {"many_one_by_one", 0x83, several},
        {"one_record_over_half", 0x10, Encode({many, many, many, many})},
        {"large_event_then_small", 0x05, Encode({many, large, empty})},
        {"small_then_large_event", 0x05, Encode({empty, many, large})},
        {"large_event_inside_a_record", 0x05, Encode({many, mixed})},
        {"cut", 0x02, several.substr(0, several.size() - 9)},
        {"zeros", 0x01, std::string(1500, '\0')},
        {"foreign", 0x01, "not a pack file"},
    };
    for (const auto& c : cases) {
        seeds.Add(c.name, std::string(1, static_cast<char>(c.control)) + c.file);
    }
}
