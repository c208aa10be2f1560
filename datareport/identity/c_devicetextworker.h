#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "datareport/identity/c_machineroot.h"

namespace datareport {

// Reads the machine id's device-table text once per process on a thread of its own. The
// first Get starts the thread and waits a limited time for it; a Get that comes before
// the thread has published gets the empty text, and the thread publishes alone later.
class CDeviceTextWorker {
public:
    // The process's worker, reading this machine; never destroyed.
    static CDeviceTextWorker& Instance();

    // beforeRead runs on the worker thread before it reads (tests hold it there).
    CDeviceTextWorker(CMachineRoot root, uint32_t waitMs = 3000, std::function<void()> beforeRead = {});
    CDeviceTextWorker(const CDeviceTextWorker&) = delete;
    CDeviceTextWorker& operator=(const CDeviceTextWorker&) = delete;

    std::string Get();

    // 0 not started, 1 started, 2 text published.
    int State() const;

private:
    struct SShared;

    std::shared_ptr<SShared> shared_;
    uint32_t waitMs_;
};

// The machine id of a machine: the MD5 hex digest of its processor text, adapter
// entries, device-table text, drive text and firmware text joined without separators;
// the empty text when all of them are empty.
std::string ComposeMachineId(const CMachineRoot& root, CDeviceTextWorker& worker);

}  // namespace datareport
