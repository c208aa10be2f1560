#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "datareport/pipeline/c_heldevents.h"

namespace datareport {

// One request of the report pipeline: a report item queued for a connection thread, or
// a single synchronous request of the strategy or the upload job.
struct CConnectData {
    // Seconds of a request time that was not set.
    static constexpr int64_t kNoRequestTime = -1;

    std::string path;        // for report items "/d.gif?..."
    int32_t orderKey = 0;    // queue order, smaller first (0 for every report item)
    int32_t postFlag = 0;    // 1: POST, anything else: GET
    std::string content;     // the signed content
    std::string reportId;    // 32 hex digits for report items; may be empty
    std::string act;
    int32_t tries = 0;       // the pass the item is on (1 for a new item, 0 for synchronous requests)
    int64_t requestTime = kNoRequestTime;
    uint8_t encodeFlag = 0;
    uint8_t keepAliveFlag = 0;
    // The event a report item of the report thread was made from, held until a connection
    // sends or drops it, or the stop takes it back (null for other requests).
    std::shared_ptr<SHeldEvent> held;

    bool IsPost() const { return postFlag == 1; }
};

}  // namespace datareport
