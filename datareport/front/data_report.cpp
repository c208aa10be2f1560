/*
 * Publishes one lazily built object through an atomic pointer, so once it exists each call costs a
 * single acquire load.
 */
#include "datareport/front/data_report.h"

#include <atomic>
#include <memory>

namespace qxdata_report_telvo {

DataReport* GetDataReport() {
    static std::atomic<DataReport*> instance{nullptr};
    DataReport* current = instance.load(std::memory_order_acquire);
    if (current != nullptr) {
        return current;
    }
    std::unique_ptr<DataReport> made;
    try {
        made = std::make_unique<DataReport>();
    } catch (...) {
        return nullptr;
    }
    // If two threads build at once, the loser's object dies with made, and the failed exchange has
    // put the winner's pointer in current.
    if (!instance.compare_exchange_strong(current, made.get(), std::memory_order_acq_rel)) {
        return current;  // another thread made it first
    }
    return made.release();
}

}  // namespace qxdata_report_telvo
