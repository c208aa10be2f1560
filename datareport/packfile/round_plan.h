#pragma once

// What a round of the pack file's worker keeps, and in what order: decided here from the
// sizes, event counts and orders of the file's records and the round's, without touching
// a file. The pack file (c_packfile.h) then carries the plan out.
//
// The order: records go by their post order (SPackRecord::order), lower being older. The
// file's records before the store's own end are older than everything; the store's own
// end (the records it wrote at the file's end, whose orders it remembers) is ascending,
// and the round's records go among it by order (of equal orders, the file's first), or
// behind it where they are all at least as new. The bound: a file over maxBytes keeps
// the newest events that fit in half of it, event by event: an event whose record alone
// would be larger than that is dropped by itself wherever it stands, and the record at
// which room runs out keeps its newest events that fit, as a record of its own; every
// older event goes. A record of the round older than one the bound dropped before (its
// order below the store's horizon) is dropped too: newer ones are gone already. A disk
// that runs out is met the same way, in the file itself (PlanInPlace): the file's records
// before the store's own end stay, and of its own end and the round the newest that fit
// in the room the disk gives are kept; the records one caller hands over together (a
// group) are kept all or none.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

namespace datareport {

// A complete record of the file: where it begins, and its events.
struct SIndexEntry {
    uint64_t offset = 0;
    uint32_t events = 0;
};

// A record of a round, as it came (appended, kept, put back).
struct SPlanRecord {
    uint32_t bytes = 0;
    uint32_t events = 0;
    int64_t order = INT64_MIN;
    // 0 for a record counted as dropped when it is lost; else the group of the records that
    // one caller hands over and holds until they are written, all of them or none.
    uint32_t group = 0;
};

// A record's bytes as the format counts them: its bytes without events (URL, flag, map
// count) and what each event adds.
struct SRecordShape {
    uint64_t base = 0;
    std::vector<uint64_t> events;
};

// A run of the new file's records: records [first, first + count) of the file, or of the
// round in its sorted order; or, with keep set, one record of which only those events stay.
struct SPlanStep {
    enum class ESource { kFile, kRound };
    ESource source = ESource::kFile;
    size_t first = 0;
    size_t count = 0;
    std::vector<bool> keep;
};

// Whether a record of this order is older than one that the bound dropped.
constexpr bool IsLate(int64_t order, int64_t horizon) { return order != INT64_MIN && order < horizon; }

struct SRoundPlan {
    // The round's records (their indices) in the order they go: stable-sorted by order,
    // without the late ones (IsLate).
    std::vector<uint32_t> sorted;
    uint64_t late = 0;  // the events of those
    // Whether the file is rewritten as steps say; else the round goes behind the file's
    // records, in sorted order, and the file keeps every record it has.
    bool rewrite = false;
    std::vector<SPlanStep> steps;  // the new file's records, oldest first
    uint64_t records = 0;          // in the new file
    uint64_t dropped = 0;          // events left out for the bound (or the room)
    uint64_t droppedOfRound = 0;   // of those, the round's
    int64_t horizon = INT64_MIN;   // the newest known order of a record the bound left out
    // The orders of the new file's end that are the store's own, oldest first.
    std::deque<int64_t> ownOrders;
};

// The file as the store knows it: its records, where the last one ends, and the orders of
// its last ownOrders.size() records.
struct SPlanFile {
    const std::deque<SIndexEntry>& index;
    uint64_t end = 0;
    const std::deque<int64_t>& ownOrders;
};

// Gives the shape of a record of the file (its index) or of the round (its index in the
// round); false when it cannot be read.
using ShapeOf = std::function<bool(SPlanStep::ESource source, size_t record, SRecordShape& shape)>;

// The round's records (their indices) stable-sorted by order, the late ones left out.
std::vector<uint32_t> ByOrder(const std::vector<SPlanRecord>& round, int64_t horizon);

// A round as it came: its bytes, its records, the order of its first, and whether its
// orders ascend as they came, none of them late.
struct SRoundSummary {
    uint64_t bytes = 0;
    size_t records = 0;
    int64_t first = INT64_MAX;
    bool ascending = true;
};

// Whether the round goes behind the file's records just as it came (what PlanRound plans
// for it then, without the round's list of records).
bool GoesBehindAsItCame(const SPlanFile& file, const SRoundSummary& round, uint64_t maxBytes);

// Plans a round within maxBytes (see above). A record's shape is asked for only where the
// room runs out within it. False when a shape could not be had.
bool PlanRound(const SPlanFile& file, const std::vector<SPlanRecord>& round, uint64_t maxBytes, int64_t horizon,
               const ShapeOf& shapeOf, SRoundPlan& plan);

// The round's records in place, in the file itself (where a rewrite is not to be had, or
// the disk takes less than the round), within room: at most the bytes of the store's own
// end and those the disk takes behind the file (limit), and, over the bound, what the bound
// leaves of it. The file's records before its own end stay as they are; of its own end and
// the round's candidates (their indices, by order), the newest that fit in room are kept,
// by order, as the bound keeps them: event by event where room runs out, an event whose
// record alone is larger than limit (never the store's own, which the disk holds) dropped
// alone. The records of a group are kept all or none: a group of which a record would not
// be kept whole is left out (leftOut gets it), and the room planned again without it. The
// steps are the new end of the file, from the store's own end on, records at its start
// that stay where they are among them. False when a shape could not be had.
bool PlanInPlace(const SPlanFile& file, const std::vector<SPlanRecord>& round, std::vector<uint32_t> candidates,
                 uint64_t room, uint64_t limit, const ShapeOf& shapeOf, SRoundPlan& plan,
                 std::vector<uint32_t>& leftOut);

// Records the store wrote at the file's end that are newer than the round's oldest make
// way for it: from the mark (an index of the file's records) on, the file's own records
// and the round's go by order.
size_t MarkOf(const SPlanFile& file, int64_t oldest);

// The round's records in place, in the file itself (where a rewrite is not to be had, or
// the disk takes less than the round), within room: at most the bytes of the store's own
// end and those the disk takes behind the file (limit), and, over the bound, what the bound
// leaves of it. The file's records before its own end stay as they are; of its own end and
// the round's candidates (their indices, by order), the newest that fit in room are kept,
// by order, as the bound keeps them: event by event where room runs out, an event whose
// record alone is larger than limit (never the store's own, which the disk holds) dropped
// alone. The records of a group are kept all or none: a group of which a record would not
// be kept whole is left out (leftOut gets it), and the room planned again without it. The
// steps are the new end of the file, from the store's own end on, records at its start
// that stay where they are among them. False when a shape could not be had.
bool PlanInPlace(const SPlanFile& file, const std::vector<SPlanRecord>& round, std::vector<uint32_t> candidates,
                 uint64_t room, uint64_t limit, const ShapeOf& shapeOf, SRoundPlan& plan,
                 std::vector<uint32_t>& leftOut);

// Records the store wrote at the file's end that are newer than the round's oldest make
// way for it: from the mark (an index of the file's records) on, the file's own records
// and the round's go by order.
size_t MarkOf(const SPlanFile& file, int64_t oldest);

// Where a rewrite is not to be had (a disk without room for the copy), the round goes in
// place among the file's own end by order, and the file keeps every record it has that
// the disk leaves room for: of the round in sorted order, the first position kept, so
// that the newest are kept that fit in maxBytes with the file, and every one the plan kept
// (the newest, which may take the file over maxBytes until a later rewrite has room).
size_t FirstKeptInPlace(uint64_t end, const std::vector<SPlanRecord>& round, const SRoundPlan& plan,
                        uint64_t maxBytes);

}  // namespace datareport
