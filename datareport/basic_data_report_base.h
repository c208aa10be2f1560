#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "datareport/c_criticalsection.h"
#include "datareport/c_packfile.h"
#include "datareport/qxdata_report_telvo.h"
#include "datareport/report_batch.h"
#include "datareport/text_conversion.h"
#include "datareport/text_helpers.h"

namespace qxdata_report_telvo {

// The lower half of the report front object: the report thread, the six priority queues
// and the life states. Reports go to the report thread in batches of at most 20 events.
// ReportThread is ReportThreadImpl, or a stand-in of the tests with the same operations.
template <class ReportThread>
class BasicDataReportBase {
public:
    static constexpr uint32_t kQueueCount = 6;
    static constexpr size_t kBatchSize = 20;
    // Events that one start reads back from the pack file; the rest waits for later starts.
    static constexpr size_t kMaxRestoredEvents = 8192;

    enum EState { kMade = 0, kInitialised = 1, kRunning = 2 };

    // A post waiting in a priority queue.
    struct SPendingPost {
        std::u16string url;
        std::vector<datareport::KeyValueMap> events;
        uint8_t immediate = 0;
        ReportCompletionCallback callback = nullptr;
        void* user = nullptr;
    };

    BasicDataReportBase() : reportThread_(&stopOldSdk_) {}
    virtual ~BasicDataReportBase() = default;
    BasicDataReportBase(const BasicDataReportBase&) = delete;
    BasicDataReportBase& operator=(const BasicDataReportBase&) = delete;

    // Makes the report thread, suspended; keeps the window and the pack-file path, whose
    // records the report thread reads back when it starts.
    virtual bool CreateReportThread(void* window, const std::u16string& packFile) {
        if (!reportThread_.Create(std::u16string())) {
            return false;
        }
        window_ = window;
        if (!packFile.empty()) {
            packFile_ = packFile;
            packStore_ = std::make_unique<datareport::CPackFile>(datareport::Utf16ToUtf8(packFile));
            reportThread_.KeepLeftoversAtStop(true);
            reportThread_.AddStartCallback(&BasicDataReportBase::LoadPackFileProcedure, this);
        }
        state_ = kInitialised;
        return true;
    }

    // Resumes the report thread.
    virtual void Run() {
        if (state_ > kMade) {
            reportThread_.Resume();
            state_ = kRunning;
        }
    }

    // Hands what waits in the priority queues to the report thread (when flush is set)
    // and stops it, waiting at most waitMs.
    virtual void Exit(bool flush, uint32_t waitMs) {
        if (state_ == kMade) {
            return;
        }
        if (flush) {
            datareport::CScopedLock lock(queueLock_);
            for (uint32_t index = 0; index <= maxFlushPriority_ && index < kQueueCount; ++index) {
                for (const SPendingPost& post : queues_[index]) {
                    HandInBatches(post.url, post.events, post.immediate, post.callback, post.user);
                }
                queues_[index].clear();
            }
        }
        reportThread_.Stop(waitMs);
        KeepLeftovers();
    }

    // Writes what has not been handed to the report thread (the priority queues and the
    // restored records not posted yet) into a pack file; emptied only once written. The
    // session's own pack file gets them behind its records; any other path gets a new
    // file. True when nothing waits (no file is touched).
    virtual bool PackNotSent(const std::u16string& path) {
        if (state_ == kMade || path.empty()) {
            return false;
        }
        const bool restoredReady = packFileRead_.load(std::memory_order_acquire);
        std::vector<datareport::SPackRecord> records;
        for (uint32_t index = 0; index <= maxFlushPriority_ && index < kQueueCount; ++index) {
            for (const SPendingPost& post : queues_[index]) {
                records.push_back(datareport::SPackRecord{post.url, post.events, post.immediate != 0});
            }
        }
        if (restoredReady) {
            for (const SPendingPost& record : restoredRecords_) {
                records.push_back(datareport::SPackRecord{record.url, record.events, record.immediate != 0});
            }
        }
        if (records.empty()) {
            return true;
        }
        const std::string target = datareport::Utf16ToUtf8(path);
        bool written = false;
        if (packStore_ && packStore_->Path() == target) {
            written = true;
            for (const datareport::SPackRecord& record : records) {
                written = written && packStore_->Append(record);
            }
            written = written && packStore_->Flush();
        } else {
            written = datareport::CPackFile::WriteNew(target, records);
        }
        if (!written) {
            return false;
        }
        for (uint32_t index = 0; index <= maxFlushPriority_ && index < kQueueCount; ++index) {
            queues_[index].clear();
        }
        if (restoredReady) {
            restoredRecords_.clear();
        }
        return true;
    }

    // Reads back, on the report thread at its start, the records the pack file holds (up
    // to kMaxRestoredEvents events; the rest stays in the file) for the tick to post.
    virtual void LoadPackFile() {
        std::vector<SPendingPost> restored;
        if (packStore_) {
            std::vector<datareport::SPackRecord> records;
            packStore_->TakeRecords(kMaxRestoredEvents, records);
            for (datareport::SPackRecord& record : records) {
                restored.push_back(SPendingPost{std::move(record.url), std::move(record.events),
                                                static_cast<uint8_t>(record.immediate ? 1 : 0), nullptr, nullptr});
            }
        }
        RestoreRecords(std::move(restored));
    }

    // The 250 ms tick: reposts the records a pack file restored and delivers answered
    // batches.
    virtual void OnTimerTick() {
        if (state_ == kMade) {
            return;
        }
        if (packFileRead_.load(std::memory_order_acquire) && !restoredRecords_.empty()) {
            for (const SPendingPost& record : restoredRecords_) {
                PostWithPriority(record.url, kDataReportPriority0, record.events, nullptr, nullptr);
            }
            restoredRecords_.clear();
        }
        reportThread_.DeliverResults();
        if (packStore_) {
            packStore_->Flush();
        }
    }

    virtual void SetSilent(bool silent) { reportThread_.SetSilent(silent); }
    virtual bool IsSilent() { return reportThread_.IsSilent(); }

    virtual bool SetMaxFlushPriority(uint32_t priority) {
        if (priority > kQueueCount - 1) {
            return false;
        }
        maxFlushPriority_ = priority;
        return true;
    }
    virtual uint32_t GetMaxFlushPriority() { return maxFlushPriority_; }

    // The priority is accepted and not used: the events go to the report thread at once.
    virtual bool PostWithPriority(const std::u16string& url, DataReportPriority priority,
                                  const std::vector<datareport::KeyValueMap>& events,
                                  ReportCompletionCallback callback, void* user) {
        static_cast<void>(priority);
        return PostImmediately(url, events, callback, user);
    }

    // False before Init, for an empty URL, or when every event is empty; otherwise the
    // events go to the report thread in batches (dropped there in silent mode) and the
    // answer is true.
    virtual bool PostImmediately(const std::u16string& url, const std::vector<datareport::KeyValueMap>& events,
                                 ReportCompletionCallback callback, void* user) {
        if (state_ == kMade || url.empty()) {
            return false;
        }
        bool anyEvent = false;
        for (const datareport::KeyValueMap& event : events) {
            anyEvent = anyEvent || !event.empty();
        }
        if (!anyEvent) {
            return false;
        }
        HandInBatches(url, events, 1, callback, user);
        return true;
    }

    virtual bool FlushWithPriority(DataReportPriority priority) {
        if (static_cast<uint32_t>(priority) > kQueueCount - 1) {
            return false;
        }
        datareport::CScopedLock lock(queueLock_);
        FlushQueue(static_cast<uint32_t>(priority));
        return true;
    }

    virtual void Flush() {
        datareport::CScopedLock lock(queueLock_);
        for (uint32_t index = 0; index < kQueueCount; ++index) {
            FlushQueue(index);
        }
    }

    virtual bool IsStopOldSdk() { return stopOldSdk_.load(std::memory_order_acquire); }

    // Hands one queue's posts to the report thread and empties it; the caller holds the
    // queue lock.
    virtual void FlushQueue(uint32_t index) {
        if (state_ == kMade || index >= kQueueCount) {
            return;
        }
        for (const SPendingPost& post : queues_[index]) {
            HandInBatches(post.url, post.events, post.immediate, post.callback, post.user);
        }
        queues_[index].clear();
    }

    ReportThread& GetReportThread() { return reportThread_; }
    int State() const { return state_; }
    void* Window() const { return window_; }
    const std::u16string& PackFile() const { return packFile_; }

protected:
    // Splits the events into batches of at most 20, in order, and queues each. A batch
    // that the report thread cannot take because its queue is full waits in the session's
    // pack file, when there is one; otherwise it is dropped, as in silent mode.
    void HandInBatches(const std::u16string& url, const std::vector<datareport::KeyValueMap>& events,
                       uint8_t immediate, ReportCompletionCallback callback, void* user) {
        auto first = events.begin();
        while (first != events.end()) {
            const size_t left = static_cast<size_t>(events.end() - first);
            const auto last = first + static_cast<std::ptrdiff_t>(std::min(left, kBatchSize));
            if (!reportThread_.QueueBatch(url, first, last, immediate, callback, user) && packStore_ &&
                !reportThread_.IsSilent()) {
                packStore_->Append(url, std::span<const datareport::KeyValueMap>(first, last), immediate != 0);
            }
            first = last;
        }
    }

    // After the stop: what the report thread did not hand over goes to the pack file.
    void KeepLeftovers() {
        if (!packStore_) {
            return;
        }
        for (const auto& batch : reportThread_.TakeLeftovers()) {
            if (batch && !batch->events.empty()) {
                packStore_->Append(datareport::SPackRecord{batch->url, batch->events, batch->immediate != 0});
            }
        }
        packStore_->Flush();
    }

    // The records a pack file gave back, for the tick to repost; written once, on the
    // report thread, before the tick may look at them.
    void RestoreRecords(std::vector<SPendingPost> records) {
        restoredRecords_ = std::move(records);
        packFileRead_.store(true, std::memory_order_release);
    }

    // The switch the strategy sets; the report thread holds its address from the start.
    std::atomic<bool> stopOldSdk_{false};
    ReportThread reportThread_;
    std::array<std::vector<SPendingPost>, kQueueCount> queues_;
    std::vector<SPendingPost> restoredRecords_;
    std::atomic<bool> packFileRead_{false};
    uint32_t maxFlushPriority_ = kQueueCount - 1;
    // Guards the queues and the default URL.
    datareport::CCriticalSection queueLock_;
    void* window_ = nullptr;
    std::u16string packFile_;
    std::unique_ptr<datareport::CPackFile> packStore_;
    std::atomic<int> state_{kMade};

private:
    static void LoadPackFileProcedure(void* self) { static_cast<BasicDataReportBase*>(self)->LoadPackFile(); }
};

}  // namespace qxdata_report_telvo
