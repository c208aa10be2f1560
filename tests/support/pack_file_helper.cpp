// A game instance's use of a shared pack file, as a process of its own: it waits for a
// start file (so that several instances begin together), then appends records named
// "<name>-<number>" of two events each, writes them out every few appends, and, when
// asked, takes a step back from the file every takeEvery appends, as the report thread
// does when it has room.
//
//   pack_file_helper PACK START OUT NAME RECORDS TAKE_EVERY
//
// OUT gets one line "taken <record name>" for every record taken back, then
// "dropped <events>" and "flushed <every flush wrote: 1 or 0>". Exit status 0 once OUT is
// complete.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "datareport/packfile/c_packfile.h"

namespace {

using datareport::CPackFile;
using datareport::SPackRecord;

SPackRecord MakeRecord(const std::string& name, size_t number) {
    const std::string id = name + "-" + std::to_string(number);
    return SPackRecord{u"https://report.invalid/d.gif",
                       {{{"id", id}, {"eid", "game/start"}, {"n", "0"}}, {{"id", id}, {"n", "1"}}},
                       number % 2 == 0};
}

bool WaitForFile(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    struct stat status {};
    while (::stat(path.c_str(), &status) != 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        return 2;
    }
    const std::string packPath = argv[1];
    const std::string startPath = argv[2];
    const std::string outPath = argv[3];
    const std::string name = argv[4];
    const size_t records = std::strtoul(argv[5], nullptr, 10);
    const size_t takeEvery = std::strtoul(argv[6], nullptr, 10);
    std::ofstream out(outPath);
    if (!out || !WaitForFile(startPath)) {
        return 3;
    }
    CPackFile pack(packPath);
    bool flushed = true;
    for (size_t i = 0; i < records; ++i) {
        if (!pack.Append(MakeRecord(name, i))) {
            return 4;
        }
        if (i % 8 == 7) {
            flushed = pack.Flush() && flushed;
        }
        if (takeEvery != 0 && i % takeEvery == takeEvery - 1) {
            std::vector<SPackRecord> taken;
            pack.TakeRecords(6, taken);
            for (const SPackRecord& record : taken) {
                out << "taken " << (record.events.empty() ? std::string("?") : record.events[0].at("id")) << '\n';
            }
        }
    }
    flushed = pack.Flush() && flushed;
    out << "dropped " << pack.TakeDroppedEvents() << '\n' << "flushed " << (flushed ? 1 : 0) << '\n';
    out.close();
    return out ? 0 : 5;
}
