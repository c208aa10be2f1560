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

bool PlanRound(const SPlanFile& file, const std::vector<SPlanRecord>& round, uint64_t maxBytes, int64_t horizon,
               const ShapeOf& shapeOf, SRoundPlan& plan) {
    plan = SRoundPlan();
    const std::deque<SIndexEntry>& index = file.index;
    const std::deque<int64_t>& ownOrders = file.ownOrders;
    const size_t ownFirst = index.size() - std::min(ownOrders.size(), index.size());
    plan.sorted = ByOrder(round, horizon);
    uint64_t roundBytes = 0;
    for (const SPlanRecord& record : round) {
        if (IsLate(record.order, horizon)) {
            plan.late += record.events;
        } else {
            roundBytes += record.bytes;
        }
    }
    const size_t mark = plan.sorted.empty() ? index.size() : MarkOf(file, round[plan.sorted.front()].order);
    const bool over = IsOver(file, roundBytes, plan.sorted.size(), maxBytes);
    if (mark == index.size() && !over) {
        return true;  // behind the file's records
    }
    plan.rewrite = true;
    // Over the bound the oldest go, down to half of it, so that the next rewrite is as far
    // off as the one made now; else everything is kept, in its new order.
    uint64_t room = over ? maxBytes / 2 : std::numeric_limits<uint64_t>::max();
    // The record of a single event larger than this can never be kept.
    const uint64_t limit = room;
    bool full = false;     // room ran out: every older event goes
    bool tracking = true;  // the records kept so far, newest first, are all the store's own
    // Each record from the newest back; steps are gathered newest first, a record kept
    // whole joining the step of the record after it when it comes before it in its source.
    const auto visit = [&](SPlanStep::ESource source, size_t at, uint64_t bytes, uint32_t events, bool own,
                           int64_t order, size_t shapeIndex) {
        if (full || plan.records >= kMaxRecords) {
            full = true;
            plan.dropped += events;
            plan.horizon = std::max(plan.horizon, order);
            return true;
        }
        const auto kept = [&] {
            ++plan.records;
            if (tracking && own) {
                plan.ownOrders.push_front(order);
            } else {
                tracking = false;
            }
        };
        if (bytes <= room) {
            room -= bytes;
            kept();
            SPlanStep* last = plan.steps.empty() ? nullptr : &plan.steps.back();
            if (last != nullptr && last->source == source && last->keep.empty() && last->first == at + 1) {
                last->first = at;
                ++last->count;
            } else {
                plan.steps.push_back(SPlanStep{source, at, 1, {}});
            }
            return true;
        }
        // Event by event: the newest that fit, past those that never can.
        SRecordShape shape;
        if (!shapeOf(source, shapeIndex, shape)) {
            return false;
        }
        SPlanStep step{source, at, 1, {}};
        uint32_t keptEvents = 0;
        uint64_t made = 0;
        bool ranOut = false;
        NewestEventsOf(shape, room, limit, step.keep, keptEvents, made, ranOut);
        if (keptEvents > events) {
            return false;  // not the record the index counted
        }
        plan.dropped += events - keptEvents;
        if (keptEvents > 0) {
            room -= made;
            kept();
            plan.steps.push_back(std::move(step));
        }
        full = ranOut;
        if (ranOut) {
            plan.horizon = std::max(plan.horizon, order);
        }
        return true;
    };
    const auto fileBytes = [&](size_t i) {
        return (i + 1 < index.size() ? index[i + 1].offset : file.end) - index[i].offset;
    };
    const auto visitFile = [&](size_t i) {
        const bool own = i >= ownFirst;
        return visit(SPlanStep::ESource::kFile, i, fileBytes(i), index[i].events, own,
                     own ? ownOrders[i - ownFirst] : INT64_MIN, i);
    };
    // The file's records from mark on (all the store's own) and the round's, merged by
    // order, from the newest back: of the two last ones, the file's comes last when the
    // round's order is lower, else the round's (of equal orders, the file's go first).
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
        if (!visit(SPlanStep::ESource::kRound, next, record.bytes, record.events, true, record.order,
                   plan.sorted[next])) {
            return false;
        }
    }
    while (at-- > 0) {
        if (!visitFile(at)) {
            return false;
        }
    }
    std::reverse(plan.steps.begin(), plan.steps.end());
    return true;
}

size_t FirstKeptInPlace(uint64_t end, const std::vector<SPlanRecord>& round, const SRoundPlan& plan,
                        uint64_t maxBytes) {
    const std::vector<uint32_t>& sorted = plan.sorted;
    uint64_t room = maxBytes > end ? maxBytes - end : 0;
    size_t first = sorted.size();
    while (first > 0 && round[sorted[first - 1]].bytes <= room) {
        room -= round[sorted[--first]].bytes;
    }
    for (const SPlanStep& step : plan.steps) {
        if (step.source == SPlanStep::ESource::kRound) {
            first = std::min(first, step.first);
        }
    }
    return first;
}

}  // namespace datareport
