/*
 * Reads the device-table text on a detached thread and joins it with other hardware texts into the
 * machine id. The first Get moves state from 0 to 1, starts the thread and waits up to waitMs_;
 * the thread stores the text, sets state to 2 and then signals its end. Later calls do not wait,
 * and ComposeMachineId works with whatever Get returns at that moment.
 */
#include "datareport/identity/c_devicetextworker.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "datareport/crypto/c_md5.h"
#include "datareport/identity/device_queries.h"
#include "datareport/identity/system_info_queries.h"
#include "datareport/qxdata_report_telvo.h"
#include "datareport/threads/c_thread.h"

namespace datareport {

// What the worker thread shares with the object: the thread keeps it alive, so the
// object may go while the thread still reads.
struct CDeviceTextWorker::SShared {
    explicit SShared(CMachineRoot machine) : root(std::move(machine)) {}

    CMachineRoot root;
    std::function<void()> beforeRead;
    std::atomic<int> state{0};
    std::string text;  // written once, before state becomes 2
    std::mutex mutex;
    std::condition_variable ended;
    // Guarded by mutex and set after a failed read too, so the waiting caller need not sit out its
    // full time.
    bool threadEnded = false;
};

CDeviceTextWorker& CDeviceTextWorker::Instance() {
    static CDeviceTextWorker* const instance = new CDeviceTextWorker(CMachineRoot());
    return *instance;
}

CDeviceTextWorker::CDeviceTextWorker(CMachineRoot root, uint32_t waitMs, std::function<void()> beforeRead)
    : shared_(std::make_shared<SShared>(std::move(root))), waitMs_(waitMs) {
    shared_->beforeRead = std::move(beforeRead);
}

int CDeviceTextWorker::State() const { return shared_->state.load(std::memory_order_acquire); }

std::string CDeviceTextWorker::Get() {
    int expected = 0;
    // Only the caller that changes 0 to 1 starts the thread; others, even at the same moment, go
    // straight to the check at the end.
    if (shared_->state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
        try {
            std::thread([shared = shared_] {
                BlockBrokenPipeSignal();
                try {
                    if (shared->beforeRead) {
                        shared->beforeRead();
                    }
                    shared->text = GetDeviceTableText(shared->root);
                    // The release store pairs with the acquire load in Get: a caller that sees 2
                    // also sees the finished text, which is not written again.
                    shared->state.store(2, std::memory_order_release);
                } catch (...) {
                    // The state stays 1: the device table is left out for this process.
                }
                std::lock_guard<std::mutex> lock(shared->mutex);
                shared->threadEnded = true;
                shared->ended.notify_all();
            }).detach();
            std::unique_lock<std::mutex> lock(shared_->mutex);
            // The predicate covers a thread that ended before the wait began and wake-ups without
            // a signal. A timeout is no error; the state check below decides the result.
            shared_->ended.wait_for(lock, std::chrono::milliseconds(waitMs_), [this] { return shared_->threadEnded; });
        } catch (...) {
            // No thread: the state stays 1 and the text is never published.
        }
    }
    if (shared_->state.load(std::memory_order_acquire) == 2) {
        return shared_->text;
    }
    return std::string();
}

std::string ComposeMachineId(const CMachineRoot& root, CDeviceTextWorker& worker) {
    // The order of the texts is part of the id: joining them differently gives another digest for
    // the same machine.
    const std::string text =
        GetProcessorText(root) + GetMacAllInfo(root) + worker.Get() + GetDriveAndFirmwareText(root);
    return text.empty() ? std::string() : Md5Hex(text);
}

}  // namespace datareport

namespace qxdata_report_telvo_internal {

std::string GetMachineId() {
    try {
        return datareport::ComposeMachineId(datareport::CMachineRoot(), datareport::CDeviceTextWorker::Instance());
    } catch (...) {
        return std::string();
    }
}

}  // namespace qxdata_report_telvo_internal
