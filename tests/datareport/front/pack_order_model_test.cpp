// What the session's pack file keeps, through the front object, against a plain model of
// posting order and the bound: sessions in a row on one file, each posting events of
// random sizes (some that can never fit the bound), pumping at random, packing to its own
// file at random, with the service down (nothing is sent), refusing (the report thread's
// queue takes nothing) or slow (now and then a batch goes out), under a random bound from
// 4K to 8M; some on a disk that runs out at Exit (its room from less than what the session
// holds to more than a copy of the file), that fills halfway through the session, or
// without room for a copy from the start, some whose file or folder the host moves during
// the session (packing to the new name), with a second Init, or with a second name made
// just as a rewrite is to be put in place. After every session the file's events are
// compared, id by id and in order, with what the model keeps: the newest events posted
// that are not sent, in posting order, each once, none newer than one that is gone missing
// (but an event too large for half the bound, or for the room the disk gave), at least as
// many as fit in half the bound where it was met, or in the room the disk gave the
// session; where the disk ran out, the file's records from before the session stay where
// they were. Every event that went is counted as dropped; the file and its side files keep
// within the bound.
//
// PACK_MODEL_RUNS (default 12) sets how many random runs of each kind follow the named
// sequences, and PACK_MODEL_FIRST_SEED (default 1) the seed of the first.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "datareport/front/basic_data_report.h"
#include "datareport/identity/c_registrystore.h"
#include "datareport/packfile/c_packfile.h"
#include "datareport/packfile/pack_format.h"
#include "datareport/pipeline/report_test_support.h"
#include "datareport/text/text_conversion.h"
#include "fake_report_thread.h"
#include "support/file_faults.h"

namespace {

using datareport::KeyValueMap;
using datareport::SPackRecord;
using test_support::FakeReportThread;

class ModelFront : public qxdata_report_telvo::BasicDataReport<FakeReportThread> {
public:
    using BasicDataReport::BasicDataReport;
    // Waits until the pack file's worker wrote what it was given and read a step asked
    // for.
    void WaitForPackFile() {
        if (packStore_) {
            packStore_->Flush();
        }
    }
};

const std::u16string kUrl = u"u";

// A session's way of using the library.
struct SSession {
    size_t posts = 0;          // posting calls
    size_t queueRoom = 0;      // events the report thread's queue takes
    bool refusing = false;     // the queue takes nothing
    bool sending = false;      // a batch goes out now and then
    int pumpEvery = 1;         // posting calls between two ticks (0: never)
    bool waitEachTick = false; // the file's worker catches up before each tick
    int packEvery = 0;         // posting calls between two PackNotSent to the own file (0: never)
    size_t bigEvents = 0;      // of 1000, events of a tenth to the whole of the bound
    // Per cent of the file and what the session holds that the disk has room for beyond
    // the file at Exit (-1: no bound).
    int diskAtExit = -1;
    // The disk has room, from the start, for the session's posts but not for a copy of
    // the file.
    bool noRoomForACopy = false;
    // Per cent of what the first half of the session posted that the disk has room for
    // beyond the files there, from halfway through the session on (-1: no bound).
    int diskHalfway = -1;
    enum EMove { kStays, kFolderMoved, kFileMoved };
    EMove move = kStays;       // halfway through the session, and then packed to the new name
    bool secondInit = false;   // halfway through the session
    bool linkAtRewrite = false;  // a second name made as a rewrite is to be put in place
    uint64_t bound = 0;        // of this session (0: the run's)
};

struct SRun {
    const char* name;
    uint64_t bound;
    size_t backlog;  // events an older run left in the file
    std::vector<SSession> sessions;
    uint64_t seed;
};

// The ids of the model's events in a pack file, in order.
std::vector<int> IdsIn(const std::string& path, uint64_t& bytes) {
    std::ifstream in(path, std::ios::binary);
    const std::string content(std::istreambuf_iterator<char>(in), {});
    bytes = content.size();
    std::vector<SPackRecord> records;
    std::vector<int> ids;
    if (content.empty()) {
        return ids;
    }
    EXPECT_TRUE(datareport::ParsePackFile(content, records)) << path;
    for (const SPackRecord& record : records) {
        for (const KeyValueMap& event : record.events) {
            ids.push_back(std::stoi(event.at("id")));
        }
    }
    return ids;
}

class PackOrderModel {
public:
    PackOrderModel(const SRun& run, const std::string& folder)
        : run_(run), random_(run.seed), path_(folder + "pack/unsent.pack"), folder_(folder), bound_(run.bound) {
        std::filesystem::create_directory(folder + "pack");
    }

    void Run() {
        if (run_.backlog > 0) {
            // An older run's events, in records of 20.
            std::vector<SPackRecord> backlog;
            for (size_t i = 0; i < run_.backlog; ++i) {
                if (i % 20 == 0) {
                    backlog.push_back(SPackRecord{kUrl, {}, true});
                }
                backlog.back().events.push_back(Event(NextEvent(20)));
            }
            ASSERT_TRUE(datareport::CPackFile::WriteNew(path_, backlog));
            uint64_t bytes = 0;
            order_ = IdsIn(path_, bytes);
        }
        for (size_t s = 0; s < run_.sessions.size(); ++s) {
            const SSession& session = run_.sessions[s];
            SCOPED_TRACE("session " + std::to_string(s + 1) + " (disk at Exit " + std::to_string(session.diskAtExit) +
                         ", halfway " + std::to_string(session.diskHalfway) + ", move " + std::to_string(session.move) + ", second Init " +
                         std::to_string(session.secondInit) + ", link " + std::to_string(session.linkAtRewrite) +
                         ", pack every " + std::to_string(session.packEvery) + ")");
            Session(run_.sessions[s]);
            if (::testing::Test::HasFatalFailure()) {
                return;
            }
        }
    }

private:
    int NextEvent(size_t pad) {
        pads_.push_back(pad);
        return static_cast<int>(pads_.size() - 1);
    }
    KeyValueMap Event(int id) const {
        return {{"id", std::to_string(id)}, {"pad", std::string(pads_[static_cast<size_t>(id)], 'p')}};
    }
    // Whether an event's record alone is over half the bound.
    bool NeverFits(int id) const {
        return datareport::PackRecordBaseBytes(kUrl) + datareport::PackEventBytes(Event(id)) > bound_ / 2;
    }
    size_t Pick(size_t low, size_t high) { return std::uniform_int_distribution<size_t>(low, high)(random_); }
    std::string PackFolder() const { return path_.substr(0, path_.rfind('/') + 1); }
    uint64_t RecordBytes(int id) const {
        return datareport::PackRecordBaseBytes(kUrl) + datareport::PackEventBytes(Event(id));
    }

    // Halfway through a session: the host moves the file or its folder.
    void Move(SSession::EMove move) {
        const std::string moved = folder_ + "moved" + std::to_string(++moves_);
        if (move == SSession::kFolderMoved) {
            const std::string folder = PackFolder();
            ASSERT_EQ(::rename(folder.substr(0, folder.size() - 1).c_str(), moved.c_str()), 0);
            path_ = moved + path_.substr(path_.rfind('/'));
        } else {
            // Unless there is no file (the session took its last record and removed it,
            // perhaps at this very moment).
            const std::string renamed = PackFolder() + "moved" + std::to_string(moves_) + ".pack";
            if (::rename(path_.c_str(), renamed.c_str()) == 0) {
                path_ = renamed;
            } else {
                ASSERT_EQ(errno, ENOENT) << path_;
            }
        }
    }

    void Session(const SSession& session) {
        bound_ = session.bound != 0 ? session.bound : run_.bound;
        report_test::ScopedEnvironment limit("QXDATA_REPORT_PACK_FILE_LIMIT", std::to_string(bound_));
        datareport::CRegistryStore registry(folder_ + "config");
        ModelFront front(registry, [] { return std::string("0123456789abcdef0123456789abcdef"); });
        FakeReportThread& thread = front.GetReportThread();
        const std::u16string packFile = datareport::Utf8ToUtf16(path_);
        ASSERT_TRUE(front.Init(u"https://report.example.invalid/d.gif", "pas", "vellmark", 30000, nullptr, packFile,
                               0, false));
        std::unique_ptr<test_support::CScopedDiskFaults> faults;
        const auto linkAtRename = [this](const std::string& temporary) {
            if (temporary.find("unsent.pack.~qxtmp.") != std::string::npos && !std::filesystem::exists(second_)) {
                static_cast<void>(::link(path_.c_str(), second_.c_str()));
            }
        };
        second_ = PackFolder() + "second.pack";
        // The file at the start: its records are those from before the session.
        SDisk disk;
        disk.start = IdsIn(path_, disk.startBytes);
        if (session.noRoomForACopy || session.linkAtRewrite) {
            // Room for the posts and a step taken back (a tenth of the file), none for a copy
            // of it (half the bound).
            disk.bytes = session.noRoomForACopy ? static_cast<int64_t>(disk.startBytes + disk.startBytes / 10) : -1;
            disk.fromTheStart = true;
            faults = std::make_unique<test_support::CScopedDiskFaults>(
                PackFolder(), disk.bytes,
                session.linkAtRewrite ? std::function<void(const std::string&)>(linkAtRename) : nullptr);
        }
        thread.room = session.refusing ? 0 : session.queueRoom;
        thread.RunStartCallbacks();
        const size_t firstOfSession = order_.size();
        std::set<int> sent;
        size_t sentBatches = 0;
        const auto queued = [&] {
            size_t events = 0;
            for (size_t b = sentBatches; b < thread.batches.size(); ++b) {
                events += thread.batches[b].events.size();
            }
            thread.queuedEvents = events;
        };
        for (size_t call = 1; call <= session.posts; ++call) {
            std::vector<KeyValueMap> events;
            const size_t count = Pick(1, 40);
            for (size_t e = 0; e < count; ++e) {
                size_t pad = Pick(0, 120);
                if (Pick(1, 1000) <= session.bigEvents) {
                    pad = Pick(static_cast<size_t>(bound_ / 10), static_cast<size_t>(bound_));
                }
                const int id = NextEvent(pad);
                order_.push_back(id);
                events.push_back(Event(id));
            }
            ASSERT_TRUE(front.PostImmediately(kUrl, events, nullptr, nullptr));
            if (session.sending && Pick(0, 3) == 0 && sentBatches < thread.batches.size()) {
                // The oldest batch waiting goes out.
                for (const KeyValueMap& event : thread.batches[sentBatches].events) {
                    sent.insert(std::stoi(event.at("id")));
                }
                thread.room += thread.batches[sentBatches].events.size();
                ++sentBatches;
            }
            queued();
            if (session.pumpEvery > 0 && call % static_cast<size_t>(session.pumpEvery) == 0) {
                if (session.waitEachTick) {
                    front.WaitForPackFile();
                } else if (Pick(0, 2) == 0) {
                    std::this_thread::sleep_for(std::chrono::microseconds(Pick(0, 3000)));
                }
                front.OnTimerTick();
                queued();
            }
            if (call == session.posts / 2 + 1) {
                if (session.diskHalfway >= 0) {
                    // The disk fills while the session goes on posting.
                    uint64_t posted = 0;
                    for (size_t i = firstOfSession; i < order_.size(); ++i) {
                        posted += RecordBytes(order_[i]);
                    }
                    disk.bytes = static_cast<int64_t>(FolderBytes() + posted * static_cast<uint64_t>(session.diskHalfway) / 100);
                    disk.fromTheStart = true;
                    faults = std::make_unique<test_support::CScopedDiskFaults>(PackFolder(), disk.bytes);
                }
                if (session.move != SSession::kStays) {
                    Move(session.move);
                    // The session's file under its new name takes what is pending.
                    EXPECT_TRUE(front.PackNotSent(datareport::Utf8ToUtf16(path_)));
                }
                if (session.secondInit) {
                    for (const std::string& again : {path_, folder_ + "other.pack"}) {
                        EXPECT_FALSE(front.Init(u"https://report.example.invalid/d.gif", "pas", "vellmark", 30000,
                                                nullptr, datareport::Utf8ToUtf16(again), 0, false));
                    }
                }
            }
            if (session.packEvery > 0 && call % static_cast<size_t>(session.packEvery) == 0) {
                // On a disk that ran out, what is pending may not fit: it stays pending.
                const bool packed = front.PackNotSent(datareport::Utf8ToUtf16(path_));
                EXPECT_TRUE(packed || (faults && disk.bytes >= 0));
            }
        }
        thread.leftovers.assign(thread.batches.begin() + static_cast<std::ptrdiff_t>(sentBatches), thread.batches.end());
        // Where the disk runs out at Exit: the file as it is before, and the disk's room for
        // what the session holds. (Else what the file's worker has not written yet is still
        // waiting at Exit.)
        if (session.diskAtExit >= 0) {
            front.WaitForPackFile();
            uint64_t bytes = 0;
            const std::vector<int> before = IdsIn(path_, bytes);
            uint64_t held = 0;
            const std::set<int> inFile(before.begin(), before.end());
            for (const int id : order_) {
                held += sent.count(id) == 0 && inFile.count(id) == 0 ? RecordBytes(id) : 0;
            }
            const uint64_t room = (bytes + held) * static_cast<uint64_t>(session.diskAtExit) / 100;
            disk.bytes = static_cast<int64_t>(bytes + room);
            disk.fromTheStart = false;
            faults = std::make_unique<test_support::CScopedDiskFaults>(PackFolder(), disk.bytes);
        }
        front.SetMachineId("m");
        front.Exit(false, 0);
        const bool ranOut = faults && faults->RanOut();
        faults.reset();
        if (session.linkAtRewrite) {
            CheckBothNames();
        }
        Check(sent, thread.dropped, ranOut ? &disk : nullptr);
    }

    // Where a second name was made at a rewrite, both names are on one file, and what the
    // session could not write there went beside it; the second name goes again, so that
    // the next session rewrites the file.
    void CheckBothNames() {
        if (!std::filesystem::exists(second_)) {
            return;  // no rewrite was begun
        }
        struct stat own {};
        struct stat other {};
        ASSERT_EQ(::stat(path_.c_str(), &own), 0);
        ASSERT_EQ(::stat(second_.c_str(), &other), 0);
        EXPECT_EQ(own.st_ino, other.st_ino) << "both names stay on one file";
        ASSERT_EQ(::unlink(second_.c_str()), 0);
    }

    // The ids of the file and of its side files (after a second name), whose ids are also
    // put in beside, and the bytes of them all. No other file of the pack file's name is
    // left beside it.
    std::vector<int> FileIds(uint64_t& bytes, std::set<int>& beside) {
        std::vector<int> ids = IdsIn(path_, bytes);
        const std::string name = path_.substr(path_.rfind('/') + 1);
        std::vector<std::string> sides;
        for (const auto& entry : std::filesystem::directory_iterator(PackFolder())) {
            const std::string other = entry.path().filename().string();
            if (datareport::CPackFile::IsSideFileName(name, other)) {
                sides.push_back(entry.path().string());
            } else if (other != name && other.rfind(name + ".", 0) == 0) {
                ADD_FAILURE() << "a temporary file is left beside the pack file: " << other;
            }
        }
        std::sort(sides.begin(), sides.end());
        for (const std::string& side : sides) {
            uint64_t sideBytes = 0;
            const std::vector<int> more = IdsIn(side, sideBytes);
            bytes += sideBytes;
            ids.insert(ids.end(), more.begin(), more.end());
            beside.insert(more.begin(), more.end());
        }
        return ids;
    }

    // The disk of a session, where it is bounded.
    struct SDisk {
        std::vector<int> start;   // the file's events at the start of the session
        uint64_t startBytes = 0;  // and its bytes
        int64_t bytes = -1;       // what the disk holds, files beside the pack file included
        bool fromTheStart = false;  // bounded all the session long (else only at Exit)
    };

    // The bytes of the leading records of the pack file whose events are all in stay, and
    // of the records holding any of those in other.
    void BytesOf(const std::set<int>& stay, const std::set<int>& other, uint64_t& stayBytes, uint64_t& otherBytes) {
        std::ifstream in(path_, std::ios::binary);
        const std::string content(std::istreambuf_iterator<char>(in), {});
        std::vector<SPackRecord> records;
        stayBytes = 0;
        otherBytes = 0;
        if (content.empty() || !datareport::ParsePackFile(content, records)) {
            return;
        }
        bool leading = true;
        for (const SPackRecord& record : records) {
            std::string bytes;
            datareport::AppendPackRecord(record, bytes);
            bool allStay = true;
            bool anyOther = false;
            for (const KeyValueMap& event : record.events) {
                const int id = std::stoi(event.at("id"));
                allStay = allStay && stay.count(id) > 0;
                anyOther = anyOther || other.count(id) > 0;
            }
            leading = leading && allStay;
            stayBytes += leading ? bytes.size() : 0;
            otherBytes += anyOther ? bytes.size() : 0;
        }
    }

    // The file against the model; the model then holds what the file holds. disk: where the
    // disk ran out (else null).
    //
    // The events kept are the model's, in posting order, each once, and every one that went
    // is counted. Those of the file from before the session (the file's first ones: the
    // session takes from the end) stay where they are, but where a bound dropped the oldest.
    // Of the others, the session's, the newest are kept: none is missing while an older one
    // is kept, but one that can never fit (its record alone over half the bound, or, where
    // the disk ran out, over the room it gave); and at least the newest that fit in half the
    // bound (where it was met), or in the room the disk gave the session (the disk's bytes
    // less the file's records from before the session and what lies beside the file), each
    // as a record of its own. The file and its side files keep within the bound, but where
    // the disk ran out (a file that a rewrite could not bring under it keeps what fits).
    void Check(const std::set<int>& sent, uint64_t dropped, const SDisk* disk) {
        std::vector<int> model;
        for (const int id : order_) {
            if (sent.count(id) == 0) {
                model.push_back(id);
            }
        }
        uint64_t bytes = 0;
        std::set<int> beside;
        std::vector<int> file = FileIds(bytes, beside);
        const uint64_t besideBytes = bytes - FileBytes();
        std::map<int, size_t> place;
        for (size_t i = 0; i < model.size(); ++i) {
            place[model[i]] = i;
        }
        for (const int id : file) {
            ASSERT_EQ(place.count(id), 1u) << "event " << id << " was never posted or went out";
        }
        EXPECT_EQ(dropped, model.size() - file.size()) << "every event gone is counted";
        EXPECT_EQ(std::set<int>(file.begin(), file.end()).size(), file.size()) << "each event once";
        // Could the session's events meet the bound?
        uint64_t needed = disk != nullptr ? disk->startBytes : 0;
        for (const int id : model) {
            needed += RecordBytes(id);
        }
        const bool overBound = needed > bound_;
        if (disk == nullptr) {
            EXPECT_LE(bytes, bound_) << "within the bound, the side files with the file";
        }
        // What went beside the file (older records among them) comes back first in a later
        // session, as newer than the file's, since its order cannot be known: those events
        // are kept, each once, wherever they stand (where the disk ran out, as many as fit);
        // the others by the model.
        unordered_.insert(beside.begin(), beside.end());
        const std::set<int> inMain(file.begin(), file.end());
        uint64_t unorderedBytes = 0;
        if (!unordered_.empty()) {
            const auto keptOrdered = [&](std::vector<int>& ids) {
                const size_t before = ids.size();
                ids.erase(std::remove_if(ids.begin(), ids.end(), [&](int id) { return unordered_.count(id) > 0; }),
                          ids.end());
                return before - ids.size();
            };
            const size_t inModel = keptOrdered(model);
            const size_t inFile = keptOrdered(file);
            if (disk == nullptr) {
                EXPECT_EQ(inFile, inModel) << "every event whose order is not known is kept";
            }
        }
        // The file's events from before the session that it never took back: where the disk
        // ran out, a run of the file's first events from the first of the file at the start
        // (a take goes from the end: where that one is gone, the session took them all, and
        // they are its own, held, as its other events), or, where a bound was met, from a
        // later one.
        std::set<int> stay;
        if (disk != nullptr && !file.empty()) {
            const auto first = std::find(disk->start.begin(), disk->start.end(), file[0]);
            size_t lead = 0;
            if (first == disk->start.begin() || (first != disk->start.end() && overBound)) {
                while (lead < file.size() && lead < static_cast<size_t>(disk->start.end() - first) &&
                       file[lead] == first[static_cast<std::ptrdiff_t>(lead)]) {
                    ++lead;
                }
            }
            stay.insert(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(lead));
        }
        // The room the disk gave the session's events at the least (all the session long,
        // where it was bounded from the start), and at the most.
        uint64_t room = UINT64_MAX;
        uint64_t roomAtMost = UINT64_MAX;
        if (disk != nullptr) {
            uint64_t stayBytes = 0;
            BytesOf(stay, unordered_, stayBytes, unorderedBytes);
            const uint64_t taken = datareport::kPackHeaderSize + besideBytes + unorderedBytes +
                                   (disk->fromTheStart ? std::max(disk->startBytes, stayBytes) : stayBytes);
            const uint64_t diskBytes = static_cast<uint64_t>(disk->bytes);
            room = diskBytes > taken ? diskBytes - taken : 0;
            roomAtMost = diskBytes > stayBytes + datareport::kPackHeaderSize ? diskBytes - stayBytes - datareport::kPackHeaderSize : 0;
        }
        const auto neverFits = [&](int id) { return NeverFits(id) || (disk != nullptr && RecordBytes(id) > roomAtMost); };
        // The model's events kept, newest first, each compared with the file's.
        size_t at = model.size();
        bool gone = false;  // a session event that could fit is missing: every older one goes too
        for (size_t f = file.size(); f-- > 0;) {
            const int id = file[f];
            while (at > 0 && model[at - 1] != id) {
                --at;
                const int missing = model[at];
                if (stay.count(missing) > 0) {
                    ADD_FAILURE() << "event " << missing << " was in the file before the session and is gone";
                    return;
                }
                if (disk == nullptr) {
                    ASSERT_TRUE(NeverFits(missing)) << "event " << missing << " is missing, and " << id
                                                    << ", newer, is kept";
                } else if (!neverFits(missing)) {
                    gone = true;
                }
            }
            ASSERT_GT(at, 0u) << "event " << id << " out of posting order";
            --at;
            if (gone && stay.count(id) == 0) {
                ADD_FAILURE() << "event " << id << ", older than one the session held and lost, is kept";
                return;
            }
        }
        // At least the newest that fit in half the bound, where it was met, and in the room
        // the disk gave, each as a record of its own, beside those kept that never fit (a
        // file that a rewrite could not bring under the bound keeps them, newer than every
        // event missing).
        if (overBound) {
            room = std::min(room, bound_ / 2);
        }
        for (const int id : file) {
            if (room != UINT64_MAX && stay.count(id) == 0 && neverFits(id)) {
                room -= std::min(room, RecordBytes(id));
            }
        }
        size_t newest = 0;
        for (size_t i = model.size(); room != UINT64_MAX && i-- > 0;) {
            const int id = model[i];
            if (stay.count(id) > 0 || neverFits(id)) {
                continue;
            }
            if (RecordBytes(id) > room) {
                break;
            }
            room -= RecordBytes(id);
            ++newest;
        }
        size_t fitting = 0;
        for (const int id : file) {
            fitting += stay.count(id) > 0 || neverFits(id) ? 0 : 1;
        }
        EXPECT_GE(fitting, newest) << "the newest that fit are kept";
        // The events kept in posting order, those whose order is not known among them.
        order_ = FileIds(bytes, beside);
        std::sort(order_.begin(), order_.end(), [&](int a, int b) { return place[a] < place[b]; });
    }

    // The bytes of the files right in the pack file's folder, as the disk counts them.
    uint64_t FolderBytes() const {
        uint64_t bytes = 0;
        for (const auto& entry : std::filesystem::directory_iterator(PackFolder())) {
            std::error_code error;
            bytes += entry.is_regular_file(error) ? entry.file_size(error) : 0;
        }
        return bytes;
    }

    // The bytes of the pack file alone.
    uint64_t FileBytes() const {
        std::error_code error;
        const uint64_t bytes = std::filesystem::file_size(path_, error);
        return error ? 0 : bytes;
    }

    const SRun& run_;
    std::mt19937_64 random_;
    std::string path_;
    const std::string folder_;
    std::vector<size_t> pads_;  // of each event
    std::vector<int> order_;    // the events not sent, in posting order
    int moves_ = 0;
    std::string second_;        // where a second name of the file is made
    std::set<int> unordered_;   // events that were beside the file (their order not known)
    uint64_t bound_;            // of the session
};

void RunModel(const SRun& run) {
    SCOPED_TRACE(std::string(run.name) + ", bound " + std::to_string(run.bound) + ", seed " + std::to_string(run.seed));
    test_support::TempDirectory folder;
    PackOrderModel(run, folder.Path()).Run();
}

// The sequences that went wrong: a step of an older run's events taken back at the start
// and posted into a queue that overflowed into the file meanwhile; the same with
// PackNotSent to the own file; sessions in a row.
TEST(PackOrderModelTest, TheNamedSequences) {
    const SSession overflow{1000, 800, false, false, 30, true, 0, 0};
    const SSession packing{1000, 800, false, false, 30, true, 150, 0};
    const SSession slow{1000, 600, false, true, 10, false, 0, 0};
    const SSession refusing{2000, 0, true, false, 25, true, 0, 0};
    const SRun runs[] = {
        {"a step posted behind the overflow, three sessions", 1024 * 1024, 3000, {overflow, overflow, overflow}, 1},
        {"the same, unbounded", 64 * 1024 * 1024, 3000, {overflow, overflow}, 2},
        {"the same at 8M", 8 * 1024 * 1024, 3000, {overflow}, 3},
        {"PackNotSent to the own file after the overflow", 1024 * 1024, 3000, {packing, packing}, 4},
        {"a slow service", 256 * 1024, 3000, {slow, slow}, 5},
        {"a refusing service", 64 * 1024, 1000, {refusing, refusing}, 6},
    };
    for (const SRun& run : runs) {
        RunModel(run);
    }
}

// A session with its own variation of the overflow.
SSession Varied(SSession session, void (*vary)(SSession&)) {
    vary(session);
    return session;
}

// The faults of the pack file that were found from outside, each a sequence of its own.
TEST(PackOrderModelTest, TheFaultsFoundFromOutside) {
    const SSession overflow{1000, 800, false, false, 30, true, 0, 0};
    const SSession refusing{20, 0, true, false, 5, true, 0, 0};
    const SRun runs[] = {
        {"the folder moved during the session, packed to the new name", 1024 * 1024, 10000,
         {Varied(overflow, [](SSession& s) { s.move = SSession::kFolderMoved; }), overflow}, 21},
        {"the file moved during the session, packed to the new name", 1024 * 1024, 10000,
         {Varied(overflow, [](SSession& s) { s.move = SSession::kFileMoved; }), overflow}, 22},
        {"a second Init during the session", 1024 * 1024, 10000,
         {Varied(overflow, [](SSession& s) { s.secondInit = true; })}, 23},
        {"a nearly full disk at Exit keeps the newest held", 64 * 1024 * 1024, 16000,
         {Varied(overflow, [](SSession& s) { s.diskAtExit = 40; }),
          Varied(overflow, [](SSession& s) { s.diskAtExit = 5; })}, 24},
        {"over the bound without room for a copy", 1024 * 1024, 30000,
         {Varied(refusing, [](SSession& s) { s.noRoomForACopy = true; }), overflow}, 25},
        {"after a fallback at Exit the next session at 1M keeps the newest", 64 * 1024 * 1024, 10000,
         {Varied(overflow, [](SSession& s) { s.diskAtExit = 25; }),
          Varied(overflow, [](SSession& s) { s.bound = 1024 * 1024; })}, 26},
        {"a second name made as a rewrite is put in place", 64 * 1024 * 1024, 3000,
         {Varied(overflow, [](SSession& s) { s.linkAtRewrite = true; }), overflow}, 27},
        {"a disk that fills during the session keeps the session's newest", 64 * 1024 * 1024, 30000,
         {Varied(overflow, [](SSession& s) { s.diskHalfway = 30; }),
          Varied(overflow, [](SSession& s) { s.diskHalfway = 0; })}, 28},
    };
    for (const SRun& run : runs) {
        RunModel(run);
    }
}

// A random run of seed; where the disk fills, every session's disk fills halfway through
// it (with room from none to one and a half times what the session posted so far, drawn
// apart from the rest, so that the other runs stay as they were), nothing going out
// meanwhile, so that what the file keeps stays to be compared.
SRun RandomRun(uint64_t seed, bool diskFills) {
    std::mt19937_64 random(seed * 7919);
    std::mt19937_64 disk(seed * 104729);
    const auto pick = [&](size_t low, size_t high) { return std::uniform_int_distribution<size_t>(low, high)(random); };
    // 4K to 8M, evenly over the powers of two between.
    const uint64_t bound = uint64_t{4096} << pick(0, 11);
    std::vector<SSession> sessions(pick(1, 3));
    for (SSession& session : sessions) {
        session.posts = pick(10, 600);
        session.queueRoom = pick(0, 2000);
        session.refusing = pick(0, 5) == 0;
        session.sending = !session.refusing && pick(0, 2) == 0;
        session.pumpEvery = static_cast<int>(pick(0, 60));
        session.waitEachTick = pick(0, 1) == 0;
        session.packEvery = pick(0, 2) == 0 ? static_cast<int>(pick(1, 300)) : 0;
        // Big events only where the bound keeps the file small.
        session.bigEvents = bound <= 256 * 1024 ? pick(0, 20) : 0;
        // A disk that runs out at Exit: room from none to over twice what the file and
        // the session hold.
        session.diskAtExit = pick(0, 3) == 0 ? static_cast<int>(pick(0, 250)) : -1;
        session.move = pick(0, 7) == 0 ? (pick(0, 1) == 0 ? SSession::kFolderMoved : SSession::kFileMoved)
                                       : SSession::kStays;
        session.secondInit = pick(0, 7) == 0;
        // Where the bound drops nothing beside the file.
        session.linkAtRewrite = bound >= 4 * 1024 * 1024 && session.move == SSession::kStays && pick(0, 5) == 0;
        if (diskFills) {
            session.diskHalfway = static_cast<int>(std::uniform_int_distribution<int>(0, 150)(disk));
            session.diskAtExit = -1;
            session.sending = false;
            session.move = SSession::kStays;
            session.linkAtRewrite = false;
        }
    }
    return SRun{"random", bound, pick(0, 1) == 0 ? pick(1, 3000) : 0, sessions, seed};
}

// PACK_MODEL_RUNS random runs, from the seed PACK_MODEL_FIRST_SEED on.
void RunRandomModels(bool diskFills) {
    const char* runs = std::getenv("PACK_MODEL_RUNS");
    const uint64_t count = runs != nullptr ? std::strtoull(runs, nullptr, 10) : 12;
    const char* first = std::getenv("PACK_MODEL_FIRST_SEED");
    const uint64_t firstSeed = first != nullptr ? std::strtoull(first, nullptr, 10) : 1;
    for (uint64_t seed = firstSeed; seed < firstSeed + count; ++seed) {
        RunModel(RandomRun(seed, diskFills));
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
}

TEST(PackOrderModelTest, RandomSessionsAgreeWithTheModel) { RunRandomModels(false); }

TEST(PackOrderModelTest, RandomSessionsOnADiskThatFillsAgreeWithTheModel) { RunRandomModels(true); }

}  // namespace
