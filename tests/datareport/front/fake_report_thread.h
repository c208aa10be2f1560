#pragma once

// A stand-in for the report thread behind the front object: it records what the front
// hands it, and can be made silent or full.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "datareport/pipeline/report_batch.h"
#include "datareport/qxdata_report_telvo.h"
#include "datareport/text/text_helpers.h"

namespace test_support {

using datareport::KeyValueMap;
using qxdata_report_telvo::ReportCompletionCallback;

// A report thread that records what the front hands it.
class FakeReportThread {
public:
    struct Batch {
        std::u16string url;
        std::vector<KeyValueMap> events;
        uint8_t immediate = 0;
        ReportCompletionCallback callback = nullptr;
        void* user = nullptr;
        int64_t age = 0;
    };

    explicit FakeReportThread(std::atomic<bool>* stopOldSdk) : stopOldSdk(stopOldSdk) {}

    bool Create(const std::u16string& userAgent) {
        createdWith = userAgent;
        return canCreate;
    }
    void Resume() { ++resumes; }
    void AddStartCallback(void (*callback)(void*), void* argument) { startCallbacks.emplace_back(callback, argument); }
    template <class Iterator>
    bool QueueBatch(const std::u16string& url, Iterator first, Iterator last, uint8_t immediate,
                    ReportCompletionCallback callback, void* user, int64_t age = 0) {
        const size_t count = static_cast<size_t>(last - first);
        if (silent || full || count > room) {
            return false;
        }
        room -= count;
        batches.push_back(Batch{url, std::vector<KeyValueMap>(first, last), immediate, callback, user, age});
        return true;
    }
    void SetSilent(bool on) { silent = on; }
    bool IsSilent() const { return silent; }
    void SetCommonParams(const KeyValueMap& params) { commonParams.push_back(params); }
    void SetSessionIdAndProduct(const std::string& id, const std::string& name) {
        sessionId = id;
        product = name;
    }
    void SetSessionTexts(const std::string&, const std::string&, const std::string&, const std::string&) {}
    void SetMachineId(const std::string& machineId) { machineIds.push_back(machineId); }
    void DeliverResults() { ++deliveries; }
    void CountDropped(uint64_t events) { dropped += events; }
    size_t QueuedEventCount() const { return queuedEvents; }
    void Stop(uint32_t waitMs) { stops.push_back(waitMs); }
    void KeepLeftoversAtStop(bool keep) { keepsLeftovers = keep; }
    bool HasEnded() const { return true; }
    void WriteLastStatistics(bool offer) { lastLines.push_back(offer); }
    std::vector<std::unique_ptr<qxdata_report_telvo::ReportBatch>> TakeLeftovers() {
        std::vector<std::unique_ptr<qxdata_report_telvo::ReportBatch>> taken;
        for (Batch& batch : leftovers) {
            auto made = std::make_unique<qxdata_report_telvo::ReportBatch>();
            made->url = batch.url;
            made->events = batch.events;
            made->immediate = batch.immediate;
            made->age = batch.age;
            taken.push_back(std::move(made));
        }
        leftovers.clear();
        return taken;
    }

    void RunStartCallbacks() {
        for (const auto& [callback, argument] : startCallbacks) {
            callback(argument);
        }
        startCallbacks.clear();
    }
    std::vector<size_t> BatchSizes() const {
        std::vector<size_t> sizes;
        for (const Batch& batch : batches) {
            sizes.push_back(batch.events.size());
        }
        return sizes;
    }

    std::atomic<bool>* stopOldSdk;
    bool canCreate = true;
    std::u16string createdWith = u"not created";
    int resumes = 0;
    std::vector<std::pair<void (*)(void*), void*>> startCallbacks;
    bool silent = false;
    // A full queue refuses batches, as the real one does when the service falls behind.
    bool full = false;
    // The events the queue takes before it is full.
    size_t room = SIZE_MAX;
    bool keepsLeftovers = false;
    std::vector<Batch> leftovers;
    std::vector<Batch> batches;
    std::vector<KeyValueMap> commonParams;
    std::string sessionId;
    std::string product;
    std::vector<std::string> machineIds;
    int deliveries = 0;
    uint64_t dropped = 0;
    // What the front reads as the events waiting in the queue.
    size_t queuedEvents = 0;
    std::vector<uint32_t> stops;
    // The last statistics lines asked for, whether each was to be offered.
    std::vector<bool> lastLines;
};

}  // namespace test_support
