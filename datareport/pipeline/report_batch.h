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
};

}  // namespace qxdata_report_telvo
