#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "datareport/qxdata_report_telvo.h"
#include "datareport/text/text_helpers.h"

namespace qxdata_report_telvo {

// Up to 20 events that the front object hands to the report thread in one move. The
// report thread owns it from the moment it is queued.
struct ReportBatch {
    std::u16string url;  // the front's report address; the report thread does not use it
    std::vector<datareport::KeyValueMap> events;
    uint8_t immediate = 0;
    ReportCompletionCallback callback = nullptr;
    void* user = nullptr;
    // Its place in the order its events were first posted, lower being older
    // (PostOrder): what is kept at Exit goes to the pack file in this order, so that a
    // bound drops the oldest.
    int64_t age = 0;
};

// The age of the k-th step of records taken back from the pack file in a session (k from
// 1): steps come from the file's end, newest first, so each is older than the one before,
// and all of them are older than what the session posts (age 0).
constexpr int64_t RestoredStepAge(int64_t step) { return -step; }

// Orders of one age take up this span; the n-th batch handed on in a session has its own
// place in it, so that orders never tie and a record cut into batches keeps its order.
inline constexpr int64_t kPostOrderSpan = int64_t{1} << 40;

// The order of a batch of an age (0, or RestoredStepAge), handed on as the sequence-th.
constexpr int64_t PostOrder(int64_t age, uint64_t sequence) {
    return age * kPostOrderSpan + static_cast<int64_t>(sequence % static_cast<uint64_t>(kPostOrderSpan));
}

// The age an order belongs to.
constexpr int64_t AgeOfOrder(int64_t order) {
    return order >= 0 ? order / kPostOrderSpan : -((-order + kPostOrderSpan - 1) / kPostOrderSpan);
}

}  // namespace qxdata_report_telvo
