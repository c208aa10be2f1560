// The planner of the pack file's rounds against a plain model: random files (records of
// an earlier run, then the store's own end in ascending order) and random rounds (any
// orders, events of any size, some that can never fit) under random bounds. The model
// puts every record in posting order (the earlier run's first, then the store's own and
// the round's by order, the file's first of equal orders) and, over the bound, keeps the
// newest events that fit in half of it, event by event; in place on a disk that runs out,
// the newest of the store's own end and the round that fit in the room the disk gives,
// each caller's group of records whole or not at all. The plan, carried out, must give
// exactly that.
//
// PLAN_MODEL_RUNS (default 3000) sets how many random cases run.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "datareport/packfile/pack_format.h"
#include "datareport/packfile/round_plan.h"

namespace {

using datareport::SIndexEntry;
using datareport::SPlanRecord;
using datareport::SPlanStep;
using datareport::SRecordShape;
using datareport::SRoundPlan;

// A record: its events' sizes (each event an id of its own) and its order.
struct SModelRecord {
    uint64_t base = 0;
    std::vector<uint64_t> sizes;
    std::vector<int> ids;
    int64_t order = INT64_MIN;
    uint32_t group = 0;  // of a round's record: 0, or the caller's whose records go all or none
    uint64_t Bytes() const {
        uint64_t bytes = base;
        for (const uint64_t size : sizes) {
            bytes += size;
        }
        return bytes;
    }
};

// An event kept, as the new file holds it.
struct SKept {
    int id = 0;
    bool operator==(const SKept&) const = default;
};

struct SCase {
    std::vector<SModelRecord> file;
    size_t own = 0;  // the file's last records that are the store's own
    std::vector<SModelRecord> round;
    uint64_t maxBytes = 0;
    // Round records of a known order below it go: the bound dropped newer ones before.
    int64_t horizon = INT64_MIN;
};

// Every record in posting order.
std::vector<const SModelRecord*> PostingOrder(const SCase& test) {
    std::vector<const SModelRecord*> order;
    const size_t ownFirst = test.file.size() - test.own;
    for (size_t i = 0; i < ownFirst; ++i) {
        order.push_back(&test.file[i]);
    }
    std::vector<std::pair<int, const SModelRecord*>> rest;  // (file first, record)
    for (size_t i = ownFirst; i < test.file.size(); ++i) {
        rest.emplace_back(0, &test.file[i]);
    }
    for (const SModelRecord& record : test.round) {
        if (record.order == INT64_MIN || record.order >= test.horizon) {
            rest.emplace_back(1, &record);
        }
    }
    std::stable_sort(rest.begin(), rest.end(), [](const auto& a, const auto& b) {
        return a.second->order != b.second->order ? a.second->order < b.second->order : a.first < b.first;
    });
    for (const auto& [source, record] : rest) {
        order.push_back(record);
    }
    return order;
}

// Of records in posting order, the newest events that fit in room, a record whole while it
// fits, else event by event, an event whose record alone is larger than limit dropped
// alone; for each record, whether it is kept whole.
std::vector<SKept> KeepNewest(const std::vector<const SModelRecord*>& order, uint64_t room, uint64_t limit,
                              uint64_t& dropped, std::vector<bool>* whole = nullptr) {
    bool full = false;
    std::vector<SKept> newestFirst;
    if (whole != nullptr) {
        whole->assign(order.size(), false);
    }
    for (size_t r = order.size(); r-- > 0;) {
        const SModelRecord& record = *order[r];
        if (full) {
            dropped += record.ids.size();
            continue;
        }
        if (record.Bytes() <= room) {
            room -= record.Bytes();
            for (size_t e = record.ids.size(); e-- > 0;) {
                newestFirst.push_back(SKept{record.ids[e]});
            }
            if (whole != nullptr) {
                (*whole)[r] = true;
            }
            continue;
        }
        bool any = false;
        full = record.ids.empty() && record.base <= limit;
        for (size_t e = record.ids.size(); e-- > 0;) {
            if (full) {
                ++dropped;
                continue;
            }
            if (record.base + record.sizes[e] > limit) {
                ++dropped;  // can never fit
                continue;
            }
            const uint64_t needed = record.sizes[e] + (any ? 0 : record.base);
            if (needed > room) {
                full = true;
                ++dropped;
                continue;
            }
            room -= needed;
            any = true;
            newestFirst.push_back(SKept{record.ids[e]});
        }
    }
    return std::vector<SKept>(newestFirst.rbegin(), newestFirst.rend());
}

// What the model keeps: everything, in order, within the bound; else the newest events
// that fit in half of it, a record whole while it fits, else event by event.
std::vector<SKept> ModelKept(const SCase& test, uint64_t& dropped) {
    const std::vector<const SModelRecord*> order = PostingOrder(test);
    uint64_t total = datareport::kPackHeaderSize;
    for (const SModelRecord* record : order) {
        total += record->Bytes();
    }
    dropped = 0;
    if (total <= test.maxBytes) {
        std::vector<SKept> kept;
        for (const SModelRecord* record : order) {
            for (const int id : record->ids) {
                kept.push_back(SKept{id});
            }
        }
        return kept;
    }
    return KeepNewest(order, test.maxBytes / 2, test.maxBytes / 2, dropped);
}

// The plan carried out: the events of the new file (or of the file and the round behind
// it), in order, and the bytes they take.
std::vector<SKept> Carried(const SCase& test, const SRoundPlan& plan, uint64_t& bytes) {
    std::vector<SKept> kept;
    bytes = 0;
    const auto add = [&](const SModelRecord& record, const std::vector<bool>* mask) {
        bool any = false;
        for (size_t e = 0; e < record.ids.size(); ++e) {
            if (mask == nullptr || (*mask)[e]) {
                kept.push_back(SKept{record.ids[e]});
                bytes += record.sizes[e];
                any = true;
            }
        }
        bytes += mask == nullptr || any ? record.base : 0;
    };
    if (!plan.rewrite) {
        for (const SModelRecord& record : test.file) {
            add(record, nullptr);
        }
        for (const uint32_t r : plan.sorted) {
            add(test.round[r], nullptr);
        }
        return kept;
    }
    for (const SPlanStep& step : plan.steps) {
        for (size_t i = step.first; i < step.first + step.count; ++i) {
            const SModelRecord& record =
                step.source == SPlanStep::ESource::kFile ? test.file[i] : test.round[plan.sorted[i]];
            add(record, step.keep.empty() ? nullptr : &step.keep);
        }
    }
    return kept;
}

SCase RandomCase(std::mt19937_64& random) {
    const auto pick = [&](uint64_t low, uint64_t high) {
        return std::uniform_int_distribution<uint64_t>(low, high)(random);
    };
    SCase test;
    test.maxBytes = pick(64, 4096);
    int id = 0;
    // Sizes around the bound's scale: some events can never fit.
    const auto record = [&](int64_t order) {
        SModelRecord made;
        made.base = pick(0, 3) == 0 ? pick(1, test.maxBytes) : pick(1, 40);
        const size_t events = static_cast<size_t>(pick(0, 6) == 0 ? 0 : pick(1, 8));
        for (size_t e = 0; e < events; ++e) {
            made.sizes.push_back(pick(0, 5) == 0 ? pick(1, test.maxBytes) : pick(1, test.maxBytes / 16 + 1));
            made.ids.push_back(id++);
        }
        made.order = order;
        return made;
    };
    const size_t foreign = static_cast<size_t>(pick(0, 6));
    for (size_t i = 0; i < foreign; ++i) {
        test.file.push_back(record(INT64_MIN));
    }
    // The store's own end: ascending, with ties.
    test.own = static_cast<size_t>(pick(0, 8));
    int64_t order = static_cast<int64_t>(pick(0, 20));
    for (size_t i = 0; i < test.own; ++i) {
        test.file.push_back(record(order));
        order += static_cast<int64_t>(pick(0, 3));
    }
    // The round: posts behind, records older than the own end, ties, orders unknown.
    const size_t round = static_cast<size_t>(pick(0, 8));
    for (size_t i = 0; i < round; ++i) {
        const uint64_t kind = pick(0, 9);
        const int64_t at = kind == 0 ? INT64_MIN : static_cast<int64_t>(pick(0, static_cast<uint64_t>(order) + 3));
        test.round.push_back(record(at));
    }
    test.horizon = pick(0, 2) == 0 ? static_cast<int64_t>(pick(0, 10)) : INT64_MIN;
    return test;
}

// What the planner is given of a case: the file's index, end and own orders, the round's
// records, and the shapes of both.
struct SPlanInput {
    explicit SPlanInput(const SCase& test) {
        for (const SModelRecord& record : test.file) {
            index.push_back(SIndexEntry{end, static_cast<uint32_t>(record.ids.size())});
            end += record.Bytes();
        }
        for (size_t i = test.file.size() - test.own; i < test.file.size(); ++i) {
            ownOrders.push_back(test.file[i].order);
        }
        for (const SModelRecord& record : test.round) {
            round.push_back(SPlanRecord{static_cast<uint32_t>(record.Bytes()), static_cast<uint32_t>(record.ids.size()),
                                        record.order, record.group});
        }
        shapeOf = [&test](SPlanStep::ESource source, size_t at, SRecordShape& shape) {
            const SModelRecord& record = source == SPlanStep::ESource::kFile ? test.file.at(at) : test.round.at(at);
            shape.base = record.base;
            shape.events = record.sizes;
            return true;
        };
    }
    datareport::SPlanFile File() const { return datareport::SPlanFile{index, end, ownOrders}; }

    std::deque<SIndexEntry> index;
    uint64_t end = datareport::kPackHeaderSize;
    std::deque<int64_t> ownOrders;
    std::vector<SPlanRecord> round;
    datareport::ShapeOf shapeOf;
};

void CheckCase(const SCase& test, const std::string& name) {
    const SPlanInput input(test);
    SRoundPlan plan;
    ASSERT_TRUE(datareport::PlanRound(input.File(), input.round, test.maxBytes, test.horizon, input.shapeOf, plan))
        << name;
    uint64_t modelDropped = 0;
    const std::vector<SKept> expected = ModelKept(test, modelDropped);
    uint64_t bytes = 0;
    const std::vector<SKept> kept = Carried(test, plan, bytes);
    ASSERT_EQ(kept, expected) << name;
    EXPECT_EQ(plan.dropped, modelDropped) << name;
    // The quick decision for a round that goes as it came agrees with the plan.
    datareport::SRoundSummary summary;
    int64_t previous = INT64_MIN;
    for (const SModelRecord& record : test.round) {
        summary.first = summary.records == 0 ? record.order : summary.first;
        summary.ascending = summary.ascending && !datareport::IsLate(record.order, test.horizon) && record.order >= previous;
        previous = record.order;
        summary.bytes += record.Bytes();
        ++summary.records;
    }
    bool asItCame = !plan.rewrite && plan.sorted.size() == test.round.size();
    for (size_t i = 0; asItCame && i < plan.sorted.size(); ++i) {
        asItCame = plan.sorted[i] == i;
    }
    EXPECT_EQ(datareport::GoesBehindAsItCame(input.File(), summary, test.maxBytes),
              asItCame && summary.ascending)
        << name;
    uint64_t late = 0;
    for (const SModelRecord& record : test.round) {
        late += record.order != INT64_MIN && record.order < test.horizon ? record.ids.size() : 0;
    }
    EXPECT_EQ(plan.late, late) << name;
    EXPECT_LE(datareport::kPackHeaderSize + bytes, test.maxBytes) << name << ": within the bound";
    if (plan.rewrite) {
        uint64_t records = 0;
        for (const SPlanStep& step : plan.steps) {
            records += step.count;
            EXPECT_TRUE(step.keep.empty() || step.count == 1) << name;
        }
        EXPECT_EQ(plan.records, records) << name;
        // The orders of the store's own end, as they stand in the new file.
        std::vector<int64_t> orders;
        for (const SPlanStep& step : plan.steps) {
            for (size_t i = step.first; i < step.first + step.count; ++i) {
                orders.push_back(step.source == SPlanStep::ESource::kFile ? test.file[i].order
                                                                          : test.round[plan.sorted[i]].order);
            }
        }
        ASSERT_LE(plan.ownOrders.size(), orders.size()) << name;
        EXPECT_TRUE(std::equal(plan.ownOrders.begin(), plan.ownOrders.end(), orders.end() - static_cast<std::ptrdiff_t>(plan.ownOrders.size())))
            << name;
        EXPECT_TRUE(std::is_sorted(plan.ownOrders.begin(), plan.ownOrders.end())) << name;
    }
}

// In place, on a disk that gives room (limit) for the store's own end and some more, of
// which the bound may leave less (room): the file's records before its own end stay; of its
// own end and the round (by order, the file's first of equal orders) the newest events that
// fit in room are kept, as the bound keeps them; a group of which a record would not be kept
// whole is left out, and the room planned again without it, until every group is kept whole
// or left out.
void CheckInPlace(const SCase& test, uint64_t room, uint64_t limit, const std::string& name) {
    const size_t ownFirst = test.file.size() - test.own;
    const SPlanInput input(test);
    SRoundPlan plan;
    std::vector<uint32_t> leftOut;
    const std::vector<uint32_t> candidates = datareport::ByOrder(input.round, INT64_MIN);
    ASSERT_TRUE(datareport::PlanInPlace(input.File(), input.round, candidates, room, limit, input.shapeOf, plan, leftOut))
        << name;
    // The model.
    std::vector<uint32_t> excluded;
    std::vector<SKept> kept;
    uint64_t dropped = 0;
    for (;;) {
        std::vector<std::pair<int, const SModelRecord*>> merged;
        for (size_t i = ownFirst; i < test.file.size(); ++i) {
            merged.emplace_back(0, &test.file[i]);
        }
        for (const SModelRecord& record : test.round) {
            if (std::find(excluded.begin(), excluded.end(), record.group) == excluded.end()) {
                merged.emplace_back(1, &record);
            }
        }
        std::stable_sort(merged.begin(), merged.end(), [](const auto& a, const auto& b) {
            return a.second->order != b.second->order ? a.second->order < b.second->order : a.first < b.first;
        });
        std::vector<const SModelRecord*> order;
        for (const auto& [source, record] : merged) {
            order.push_back(record);
        }
        std::vector<bool> whole;
        dropped = 0;
        kept = KeepNewest(order, room, limit, dropped, &whole);
        std::vector<uint32_t> going;
        for (size_t r = 0; r < order.size(); ++r) {
            if (merged[r].first == 1) {
                if (!whole[r] && order[r]->group != 0 &&
                    std::find(going.begin(), going.end(), order[r]->group) == going.end()) {
                    going.push_back(order[r]->group);
                }
            }
        }
        if (going.empty()) {
            break;
        }
        excluded.insert(excluded.end(), going.begin(), going.end());
    }
    // The plan carried out: the file's records before its own end, then the steps.
    std::vector<SKept> carried;
    uint64_t bytes = 0;
    std::vector<int64_t> orders;
    for (const SPlanStep& step : plan.steps) {
        for (size_t i = step.first; i < step.first + step.count; ++i) {
            const SModelRecord& record =
                step.source == SPlanStep::ESource::kFile ? test.file.at(i) : test.round.at(plan.sorted.at(i));
            EXPECT_TRUE(step.source == SPlanStep::ESource::kRound || i >= ownFirst) << name << ": a record before the own end";
            bool any = false;
            for (size_t e = 0; e < record.ids.size(); ++e) {
                if (step.keep.empty() || step.keep[e]) {
                    carried.push_back(SKept{record.ids[e]});
                    bytes += record.sizes[e];
                    any = true;
                }
            }
            bytes += step.keep.empty() || any ? record.base : 0;
            orders.push_back(record.order);
        }
    }
    ASSERT_EQ(carried, kept) << name;
    EXPECT_LE(bytes, room) << name << ": within the room";
    EXPECT_EQ(plan.dropped, dropped) << name;
    // Of the events dropped, the round's: those of the round not carried, its left-out groups'
    // aside.
    uint64_t droppedOfRound = 0;
    for (const SModelRecord& record : test.round) {
        if (std::find(excluded.begin(), excluded.end(), record.group) == excluded.end()) {
            for (const int id : record.ids) {
                droppedOfRound += std::find(carried.begin(), carried.end(), SKept{id}) == carried.end() ? 1 : 0;
            }
        }
    }
    EXPECT_EQ(plan.droppedOfRound, droppedOfRound) << name;
    std::sort(excluded.begin(), excluded.end());
    std::sort(leftOut.begin(), leftOut.end());
    EXPECT_EQ(leftOut, excluded) << name;
    EXPECT_EQ(std::vector<int64_t>(plan.ownOrders.begin(), plan.ownOrders.end()), orders) << name;
}

TEST(RoundPlanTest, InPlaceTheNewestOfTheOwnEndAndTheRoundFitTheRoom) {
    const char* runs = std::getenv("PLAN_MODEL_RUNS");
    const uint64_t count = runs != nullptr ? std::strtoull(runs, nullptr, 10) : 3000;
    for (uint64_t seed = 1; seed <= count; ++seed) {
        std::mt19937_64 random(seed * 31);
        const auto pick = [&](uint64_t low, uint64_t high) {
            return std::uniform_int_distribution<uint64_t>(low, high)(random);
        };
        SCase test = RandomCase(random);
        test.horizon = INT64_MIN;
        for (SModelRecord& record : test.round) {
            record.group = pick(0, 2) == 0 ? static_cast<uint32_t>(pick(1, 3)) : 0;
        }
        // The disk holds the own end at least: what it gives is that and up to the round; the
        // bound may leave less.
        uint64_t own = 0;
        for (size_t i = test.file.size() - test.own; i < test.file.size(); ++i) {
            own += test.file[i].Bytes();
        }
        uint64_t round = 0;
        for (const SModelRecord& record : test.round) {
            round += record.Bytes();
        }
        const uint64_t disk = own + pick(0, round + 50);
        CheckInPlace(test, pick(0, 2) == 0 ? pick(0, disk) : disk, disk, "seed " + std::to_string(seed));
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
}

TEST(RoundPlanTest, TheNamedSequences) {
    // A step of an earlier run's records taken back and kept again after the session's
    // posts went to the file: it goes before them, and a bound keeps the posts.
    SCase step;
    for (int i = 0; i < 3; ++i) {
        step.file.push_back(SModelRecord{10, {20, 20}, {2 * i, 2 * i + 1}, INT64_MIN});
    }
    for (int i = 0; i < 4; ++i) {
        step.file.push_back(SModelRecord{10, {20, 20}, {100 + 2 * i, 101 + 2 * i}, 1000 + i});
    }
    step.own = 4;
    step.round.push_back(SModelRecord{10, {20, 20}, {50, 51}, -5000});
    for (const uint64_t bound : {uint64_t{100000}, uint64_t{300}, uint64_t{200}}) {
        step.maxBytes = bound;
        CheckCase(step, "an earlier step kept again, bound " + std::to_string(bound));
    }
    // PackNotSent after the posts went to the file: pending posts older than the file's
    // end and one newer than it.
    SCase pending = step;
    pending.round = {SModelRecord{10, {20}, {60}, 999}, SModelRecord{10, {20}, {61}, 1002},
                     SModelRecord{10, {20}, {62}, 5000}};
    for (const uint64_t bound : {uint64_t{100000}, uint64_t{300}}) {
        pending.maxBytes = bound;
        CheckCase(pending, "pending posts among the file's end, bound " + std::to_string(bound));
    }
    // An event that can never fit, in the middle of the newest record.
    SCase never;
    never.file.push_back(SModelRecord{10, {20, 20}, {0, 1}, 1});
    never.own = 1;
    never.round.push_back(SModelRecord{10, {20, 500, 20}, {2, 3, 4}, 2});
    never.maxBytes = 200;
    CheckCase(never, "an event that never fits");
}

TEST(RoundPlanTest, RandomRoundsAgreeWithTheModel) {
    const char* runs = std::getenv("PLAN_MODEL_RUNS");
    const uint64_t count = runs != nullptr ? std::strtoull(runs, nullptr, 10) : 3000;
    for (uint64_t seed = 1; seed <= count; ++seed) {
        std::mt19937_64 random(seed);
        CheckCase(RandomCase(random), "seed " + std::to_string(seed));
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
}

}  // namespace
