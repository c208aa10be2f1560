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
    // How old its events are, as an order: 0 for what the session posts, below 0 for
    // records taken back from the pack file (RestoredStepAge). What is kept at Exit goes
    // to the pack file oldest first, so that a bound drops the oldest.
    int64_t age = 0;
};

// The age of the k-th step of records taken back from the pack file in a session (k from
// 1): steps come from the file's end, newest first, so each is older than the one before,
// and all of them are older than what the session posts.
constexpr int64_t RestoredStepAge(int64_t step) { return -step; }

}  // namespace qxdata_report_telvo
