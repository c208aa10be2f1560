#include "datareport/packfile/round_plan.h"

#include <algorithm>
#include <limits>

namespace datareport {

namespace {

// The header's count holds them all.
constexpr uint64_t kMaxRecords = std::numeric_limits<uint32_t>::max() - 1;

// The newest events of a record that fit in room, passing over each event whose record
// alone would be larger than limit; ranOut: whether the room ran out before the oldest
// event that could fit. made: the bytes of the record of those events.
void NewestEventsOf(const SRecordShape& shape, uint64_t room, uint64_t limit, std::vector<bool>& keep, uint32_t& kept,
                    uint64_t& made, bool& ranOut) {
    keep.assign(shape.events.size(), false);
    kept = 0;
    made = 0;
    // A record without events that did not fit is where the room ran out, unless it could
    // never fit.
    ranOut = shape.events.empty() && shape.base <= limit;
    for (size_t i = shape.events.size(); i-- > 0;) {
        const uint64_t event = shape.events[i];
        if (shape.base + event > limit) {
            continue;  // never fits: dropped alone
        }
        const uint64_t needed = (kept == 0 ? shape.base : 0) + event;
        if (made + needed > room) {
            ranOut = true;
            break;
        }
        made += needed;
        keep[i] = true;
        ++kept;
    }
}

// Whether the file with the round is over the bound (or over what a header counts).
bool IsOver(const SPlanFile& file, uint64_t bytes, size_t records, uint64_t maxBytes) {
    return file.end + bytes > maxBytes || file.index.size() + records > kMaxRecords;
}

}  // namespace

size_t MarkOf(const SPlanFile& file, int64_t oldest) {
    const size_t own = std::min(file.ownOrders.size(), file.index.size());
    const auto from = file.ownOrders.end() - static_cast<std::ptrdiff_t>(own);
    return file.index.size() - own + static_cast<size_t>(std::upper_bound(from, file.ownOrders.end(), oldest) - from);
}

bool GoesBehindAsItCame(const SPlanFile& file, const SRoundSummary& round, uint64_t maxBytes) {
    return round.ascending && MarkOf(file, round.first) == file.index.size() &&
           !IsOver(file, round.bytes, round.records, maxBytes);
}

std::vector<uint32_t> ByOrder(const std::vector<SPlanRecord>& round, int64_t horizon) {
    std::vector<uint32_t> sorted;
    sorted.reserve(round.size());
    for (size_t i = 0; i < round.size(); ++i) {
        if (!IsLate(round[i].order, horizon)) {
            sorted.push_back(static_cast<uint32_t>(i));
        }
    }
    const auto byOrder = [&](uint32_t a, uint32_t b) { return round[a].order < round[b].order; };
    if (!std::is_sorted(sorted.begin(), sorted.end(), byOrder)) {
        std::stable_sort(sorted.begin(), sorted.end(), byOrder);
    }
    return sorted;
}

namespace {

// Keeps, of the records visited from the newest back, the newest events that fit in room
// (see round_plan.h), and gathers the plan's steps, newest first.
class CKeepNewest {
public:
    CKeepNewest(uint64_t room, uint64_t limit, const ShapeOf& shapeOf, SRoundPlan& plan)
        : room_(room), limit_(limit), shapeOf_(shapeOf), plan_(plan) {}

    // False when a shape could not be had, or was not the record's.
    bool Visit(SPlanStep::ESource source, size_t at, uint64_t bytes, uint32_t events, bool own, int64_t order,
               size_t shapeIndex) {
        const bool ofRound = source == SPlanStep::ESource::kRound;
        if (full_ || plan_.records >= kMaxRecords) {
            full_ = true;
            Dropped(ofRound, events);
            plan_.horizon = std::max(plan_.horizon, order);
            return true;
        }
        if (bytes <= room_) {
            room_ -= bytes;
            Kept(own, order);
            SPlanStep* last = plan_.steps.empty() ? nullptr : &plan_.steps.back();
            if (last != nullptr && last->source == source && last->keep.empty() && last->first == at + 1) {
                last->first = at;
                ++last->count;
            } else {
                plan_.steps.push_back(SPlanStep{source, at, 1, {}});
            }
            return true;
        }
        // Event by event: the newest that fit, past those that never can.
        SRecordShape shape;
        if (!shapeOf_(source, shapeIndex, shape)) {
            return false;
        }
        SPlanStep step{source, at, 1, {}};
        uint32_t keptEvents = 0;
        uint64_t made = 0;
        bool ranOut = false;
        NewestEventsOf(shape, room_, limit_, step.keep, keptEvents, made, ranOut);
        if (keptEvents > events) {
            return false;  // not the record the index counted
        }
        Dropped(ofRound, events - keptEvents);
        if (keptEvents > 0) {
            room_ -= made;
            Kept(own, order);
            plan_.steps.push_back(std::move(step));
        }
        full_ = ranOut;
        if (ranOut) {
            plan_.horizon = std::max(plan_.horizon, order);
        }
        return true;
    }

private:
    void Kept(bool own, int64_t order) {
        ++plan_.records;
        if (tracking_ && own) {
            plan_.ownOrders.push_front(order);
        } else {
            tracking_ = false;
        }
    }
    void Dropped(bool ofRound, uint64_t events) {
        plan_.dropped += events;
        plan_.droppedOfRound += ofRound ? events : 0;
    }

    uint64_t room_;
    const uint64_t limit_;  // the record of a single event larger than this can never be kept
    const ShapeOf& shapeOf_;
    SRoundPlan& plan_;
    bool full_ = false;     // room ran out: every older event goes
    bool tracking_ = true;  // the records kept so far, newest first, are all the store's own
};

// Visits the round's records of plan.sorted and the file's records from stop on, newest
// first: the file's from mark on (all the store's own) and the round's merged by order (of
// two last ones, the file's comes last when the round's order is lower, else the round's:
// of equal orders, the file's go first), then the file's before the mark. The steps end
// oldest first.
bool VisitNewestFirst(const SPlanFile& file, const std::vector<SPlanRecord>& round, size_t mark, size_t stop,
                      CKeepNewest& keeper, SRoundPlan& plan) {
    const std::deque<SIndexEntry>& index = file.index;
    const std::deque<int64_t>& ownOrders = file.ownOrders;
    const size_t ownFirst = index.size() - std::min(ownOrders.size(), index.size());
    const auto visitFile = [&](size_t i) {
        const bool own = i >= ownFirst;
        const uint64_t bytes = (i + 1 < index.size() ? index[i + 1].offset : file.end) - index[i].offset;
        return keeper.Visit(SPlanStep::ESource::kFile, i, bytes, index[i].events, own,
                            own ? ownOrders[i - ownFirst] : INT64_MIN, i);
    };
    size_t at = index.size();
    size_t next = plan.sorted.size();
    while (at > mark || next > 0) {
        const bool fromFile =
            next == 0 || (at > mark && ownOrders[at - 1 - ownFirst] > round[plan.sorted[next - 1]].order);
        if (fromFile) {
            if (!visitFile(--at)) {
                return false;
            }
            continue;
        }
        --next;
        const SPlanRecord& record = round[plan.sorted[next]];
        if (!keeper.Visit(SPlanStep::ESource::kRound, next, record.bytes, record.events, true, record.order,
                          plan.sorted[next])) {
            return false;
        }
    }
    while (at-- > stop) {
        if (!visitFile(at)) {
            return false;
        }
    }
    std::reverse(plan.steps.begin(), plan.steps.end());
    return true;
}

}  // namespace

bool PlanRound(const SPlanFile& file, const std::vector<SPlanRecord>& round, uint64_t maxBytes, int64_t horizon,
               const ShapeOf& shapeOf, SRoundPlan& plan) {
    plan = SRoundPlan();
    plan.sorted = ByOrder(round, horizon);
    uint64_t roundBytes = 0;
    for (const SPlanRecord& record : round) {
        if (IsLate(record.order, horizon)) {
            plan.late += record.events;
        } else {
            roundBytes += record.bytes;
        }
    }
    const size_t mark = plan.sorted.empty() ? file.index.size() : MarkOf(file, round[plan.sorted.front()].order);
    const bool over = IsOver(file, roundBytes, plan.sorted.size(), maxBytes);
    if (mark == file.index.size() && !over) {
        return true;  // behind the file's records
    }
    plan.rewrite = true;
    // Over the bound the oldest go, down to half of it, so that the next rewrite is as far
    // off as the one made now; else everything is kept, in its new order.
    const uint64_t room = over ? maxBytes / 2 : std::numeric_limits<uint64_t>::max();
    CKeepNewest keeper(room, room, shapeOf, plan);
    return VisitNewestFirst(file, round, mark, 0, keeper, plan);
}

bool PlanInPlace(const SPlanFile& file, const std::vector<SPlanRecord>& round, std::vector<uint32_t> candidates,
                 uint64_t room, uint64_t limit, const ShapeOf& shapeOf, SRoundPlan& plan,
                 std::vector<uint32_t>& leftOut) {
    const size_t ownFirst = file.index.size() - std::min(file.ownOrders.size(), file.index.size());
    for (;;) {
        plan = SRoundPlan();
        plan.rewrite = true;
        plan.sorted = candidates;
        const size_t mark = candidates.empty() ? file.index.size() : MarkOf(file, round[candidates.front()].order);
        CKeepNewest keeper(std::min(room, limit), limit, shapeOf, plan);
        if (!VisitNewestFirst(file, round, mark, ownFirst, keeper, plan)) {
            return false;
        }
        // A group of which a record is not kept whole goes whole, and the room it leaves
        // is planned again.
        std::vector<bool> whole(candidates.size(), false);
        for (const SPlanStep& step : plan.steps) {
            if (step.source == SPlanStep::ESource::kRound && step.keep.empty()) {
                std::fill(whole.begin() + static_cast<std::ptrdiff_t>(step.first),
                          whole.begin() + static_cast<std::ptrdiff_t>(step.first + step.count), true);
            }
        }
        std::vector<uint32_t> going;
        for (size_t i = 0; i < candidates.size(); ++i) {
            const uint32_t group = round[candidates[i]].group;
            if (!whole[i] && group != 0 && std::find(going.begin(), going.end(), group) == going.end()) {
                going.push_back(group);
            }
        }
        if (going.empty()) {
            return true;
        }
        leftOut.insert(leftOut.end(), going.begin(), going.end());
        std::erase_if(candidates, [&](uint32_t r) {
            return std::find(going.begin(), going.end(), round[r].group) != going.end();
        });
    }
}

}  // namespace datareport
