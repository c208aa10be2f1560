// What the session's pack file keeps, through the front object, against a plain model of
// posting order and the bound: sessions in a row on one file, each posting events of
// random sizes (some that can never fit the bound), pumping at random, packing to its own
// file at random, with the service down (nothing is sent), refusing (the report thread's
// queue takes nothing) or slow (now and then a batch goes out), under a random bound from
// 4K to 8M. After every session the file holds, in posting order and each once, the
// newest events posted that are not sent: none newer than one that is gone is missing
// (but an event too large for half the bound), at least as many as fit in half the bound,
// and every event that went is counted as dropped.
//
// PACK_MODEL_RUNS (default 12) sets how many random runs follow the named sequences.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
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
        : run_(run), random_(run.seed), path_(folder + "unsent.pack"), folder_(folder) {}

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
            SCOPED_TRACE("session " + std::to_string(s + 1));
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
        return datareport::PackRecordBaseBytes(kUrl) + datareport::PackEventBytes(Event(id)) > run_.bound / 2;
    }
    size_t Pick(size_t low, size_t high) { return std::uniform_int_distribution<size_t>(low, high)(random_); }

    void Session(const SSession& session) {
        report_test::ScopedEnvironment limit("QXDATA_REPORT_PACK_FILE_LIMIT", std::to_string(run_.bound));
        datareport::CRegistryStore registry(folder_ + "config");
        ModelFront front(registry, [] { return std::string("0123456789abcdef0123456789abcdef"); });
        FakeReportThread& thread = front.GetReportThread();
        const std::u16string packFile = datareport::Utf8ToUtf16(path_);
        ASSERT_TRUE(front.Init(u"https://report.example.invalid/d.gif", "pas", "vellmark", 30000, nullptr, packFile,
                               0, false));
        thread.room = session.refusing ? 0 : session.queueRoom;
        thread.RunStartCallbacks();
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
                    pad = Pick(static_cast<size_t>(run_.bound / 10), static_cast<size_t>(run_.bound));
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
            if (session.packEvery > 0 && call % static_cast<size_t>(session.packEvery) == 0) {
                EXPECT_TRUE(front.PackNotSent(packFile));
            }
        }
        thread.leftovers.assign(thread.batches.begin() + static_cast<std::ptrdiff_t>(sentBatches), thread.batches.end());
        front.SetMachineId("m");
        front.Exit(false, 0);
        Check(sent, thread.dropped);
    }

    // The file against the model; the model then holds what the file holds.
    void Check(const std::set<int>& sent, uint64_t dropped) {
        std::vector<int> model;
        for (const int id : order_) {
            if (sent.count(id) == 0) {
                model.push_back(id);
            }
        }
        uint64_t bytes = 0;
        const std::vector<int> file = IdsIn(path_, bytes);
        EXPECT_LE(bytes, run_.bound) << "within the bound";
        std::map<int, size_t> place;
        for (size_t i = 0; i < model.size(); ++i) {
            place[model[i]] = i;
        }
        // In posting order, each once, from the oldest kept on every one but those that
        // never fit.
        size_t at = file.empty() ? model.size() : place.at(file.front());
        for (const int id : file) {
            ASSERT_EQ(place.count(id), 1u) << "event " << id << " was never posted or went out";
            ASSERT_GE(place[id], at) << "event " << id << " out of posting order";
            for (; model[at] != id; ++at) {
                ASSERT_TRUE(NeverFits(model[at])) << "event " << model[at] << " is missing, and " << id
                                                  << ", newer, is kept";
            }
            ++at;
        }
        // At least the newest that fit in half the bound, each as a record of its own.
        uint64_t room = run_.bound / 2;
        size_t newest = 0;
        for (size_t i = model.size(); i-- > 0;) {
            if (NeverFits(model[i])) {
                continue;
            }
            const uint64_t size = datareport::PackRecordBaseBytes(kUrl) + datareport::PackEventBytes(Event(model[i]));
            if (size > room) {
                break;
            }
            room -= size;
            ++newest;
        }
        size_t fitting = 0;
        for (const int id : file) {
            fitting += NeverFits(id) ? 0 : 1;
        }
        EXPECT_GE(fitting, newest) << "the newest that fit are kept";
        EXPECT_EQ(dropped, model.size() - file.size()) << "every event gone is counted";
        order_ = file;
    }

    const SRun& run_;
    std::mt19937_64 random_;
    const std::string path_;
    const std::string folder_;
    std::vector<size_t> pads_;  // of each event
    std::vector<int> order_;    // the events not sent, in posting order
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

TEST(PackOrderModelTest, RandomSessionsAgreeWithTheModel) {
    const char* runs = std::getenv("PACK_MODEL_RUNS");
    const uint64_t count = runs != nullptr ? std::strtoull(runs, nullptr, 10) : 12;
    for (uint64_t seed = 1; seed <= count; ++seed) {
        std::mt19937_64 random(seed * 7919);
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
        }
        const SRun run{"random", bound, pick(0, 1) == 0 ? pick(1, 3000) : 0, sessions, seed};
        RunModel(run);
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
}

}  // namespace
