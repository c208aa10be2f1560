/*
 * Runs the collector under lock_ until one computation succeeds, then answers from the kept text
 * without reading the machine or the registry store again.
 */
#include "datareport/identity/c_hardwareidcache.h"

#include "datareport/identity/c_hardwareidcollector.h"

namespace datareport {

CHardwareIdCache& CHardwareIdCache::Instance() {
    static CHardwareIdCache* const instance = new CHardwareIdCache(CMachineRoot(), CRegistryStore());
    return *instance;
}

CHardwareIdCache::CHardwareIdCache(CMachineRoot root, CRegistryStore registry)
    : root_(std::move(root)), registry_(std::move(registry)) {}

void CHardwareIdCache::Get(std::string& out) {
    std::lock_guard<std::mutex> lock(lock_);
    if (!computed_) {
        try {
            hardwareId_ = CHardwareIdCollector(root_, registry_).Collect();
            // Set only after the text is in place, so an exception from Collect leaves it false.
            computed_ = true;
        } catch (...) {
            // Out of memory in the middle: the next caller tries again.
            out.clear();
            return;
        }
    }
    out = hardwareId_;
}

}  // namespace datareport
