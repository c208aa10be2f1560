// The analytics library's pack file of unsent reports, as a new run finds it on disk:
// read whole from memory, and taken record by record from the file itself by the
// session's pack store. Both readers must agree, and what they give back must come out
// of the writer and in again unchanged.

#include <cstdint>
#include <string>
#include <vector>

#include "datareport/packfile/c_packfile.h"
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

}  // namespace

void FuzzSetUp() {}

void FuzzInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::vector<SPackRecord> inMemory;
    const bool isPack = datareport::ParsePackFile(bytes, inMemory);
    FUZZ_CHECK(isPack || inMemory.empty(), "records read from bytes that are no pack file");

    std::vector<SPackRecord> again;
    FUZZ_CHECK(datareport::ParsePackFile(Encode(inMemory), again), "the writer's bytes are no pack file");
    FUZZ_CHECK(again == inMemory, "records changed on their way through the writer");

    const std::string path = FuzzWriteScratchFile("pack.bin", data, size);
    std::vector<SPackRecord> fromFile;
    datareport::CPackFile store(path);
    store.TakeRecords(SIZE_MAX, fromFile);
    FUZZ_CHECK(fromFile == inMemory, "the file reader and the memory reader disagree");
}

void FuzzSeeds(CFuzzSeeds& seeds) {
    const SPackRecord plain{u"http://report.invalid/data.do",
                            {KeyValueMap{{"act", "ods_action_log"}, {"eid", "updater/run"}}, KeyValueMap{}},
                            true};
    const SPackRecord wide{u"https://\u62a5\u544a.invalid/\U0001F600",
                           {KeyValueMap{{"eid_desc", "\xe5\x90\xaf\xe5\x8a\xa8"}, {"", ""}, {"k", std::string(300, 'v')}}},
                           false};
    seeds.Add("empty", Encode({}));
    seeds.Add("one", Encode({plain}));
    seeds.Add("two", Encode({plain, wide}));
    std::string countTooHigh = Encode({plain});
    countTooHigh[4] = 3;
    seeds.Add("count_too_high", countTooHigh);
    const std::string two = Encode({plain, wide});
    seeds.Add("cut", two.substr(0, two.size() - 5));
    seeds.Add("foreign", "not a pack file at all");
}
