#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "datareport/pipeline/c_heldevents.h"
#include "datareport/pipeline/report_batch.h"
#include "datareport/text/text_helpers.h"
#include "datareport/threads/c_criticalsection.h"
#include "datareport/threads/c_event.h"
#include "datareport/threads/c_thread.h"

namespace datareport {
class CReportContext;
class CReportDispatchMap;
}  // namespace datareport

namespace qxdata_report_telvo {

// The worker behind the front object: the front hands it batches of events on the
// caller's thread; its own thread takes them off a locked queue, turns every event into
// a signed report request and posts it to the dispatch map, whose connection threads send
// it. It owns the report context and the dispatch map, keeps the common parameters that
// go with every event, and starts and stops the strategy and the upload job with its own
// life.
class ReportThreadImpl {
public:
    // The batch queue holds at most this many events: a report thread that cannot keep up
    // refuses further batches rather than grow without end.
    static constexpr size_t kMaxQueuedEvents = 8192;
    static constexpr const char16_t* kDefaultUserAgent = u"HttpPost by qxdata_report";
    static constexpr const char* kSdkVersion = "zr-cpp-2.2.5";

    using StartCallback = void (*)(void* argument);

    // stopOldSdk: the front's stop-old-SDK switch, which the strategy sets.
    explicit ReportThreadImpl(std::atomic<bool>* stopOldSdk);
    virtual ~ReportThreadImpl();
    ReportThreadImpl(const ReportThreadImpl&) = delete;
    ReportThreadImpl& operator=(const ReportThreadImpl&) = delete;

    // Makes the thread, waiting to be resumed. False when no thread could be made.
    bool Create(const std::u16string& userAgent);
    void Resume();
    // Run once on the report thread when it starts, in the order added (before Resume).
    void AddStartCallback(StartCallback callback, void* argument);

    // Queues the maps of [first, last) as one batch (moved when the iterators move), of
    // the given age (see ReportBatch). Refused (false, nothing queued, nothing taken from
    // the maps) in silent mode, when the queue is full and once TakeLeftovers took the
    // queue back: nothing would hand a batch on then, and the caller keeps or counts it
    // instead.
    template <class Iterator>
    bool QueueBatch(const std::u16string& url, Iterator first, Iterator last, uint8_t immediate,
                    ReportCompletionCallback callback, void* user, int64_t age = 0) {
        const size_t count = static_cast<size_t>(last - first);
        // The room is taken first, so that a full queue refuses before anything is
        // copied, and the copy is made outside the lock.
        if (IsSilent() || !Reserve(count)) {
            return false;
        }
        auto batch = std::make_unique<ReportBatch>();
        batch->url = url;
        batch->events.assign(first, last);
        batch->immediate = immediate;
        batch->callback = callback;
        batch->user = user;
        batch->age = age;
        if (!Enqueue(batch)) {
            // Taken back meanwhile: the maps go back where they came from.
            GiveBack(batch->events, first);
            return false;
        }
        return true;
    }

    void SetSilent(bool silent) { silent_.store(silent); }
    bool IsSilent() const { return silent_.load(); }

    // The session record: it becomes the common parameters without "act" and "ati"; a
    // machine id ("mid") once known stays when a later record lacks it.
    void SetCommonParams(const datareport::KeyValueMap& params);
    datareport::KeyValueMap CommonParams();
    void SetSessionIdAndProduct(const std::string& sessionId, const std::string& product);
    void SetSessionTexts(const std::string& passport, const std::string& platformUserId, const std::string& channel,
                         const std::string& clientVersion);
    void SetMachineId(const std::string& machineId);

    // When set, the thread's last pass at its stop hands over only what the connections
    // can take, and the rest stays for TakeLeftovers (the front keeps it in its pack
    // file); otherwise the last pass hands everything over.
    void KeepLeftoversAtStop(bool keep) { keepLeftovers_ = keep; }
    // Everything the library still holds of the events given to it, taken back, oldest
    // first: by age (see ReportBatch), and of one age in the order handed in (the events
    // the connections hold, waiting, on the way or kept at the stop, were handed over
    // before the batches still queued; a batch begun keeps only the events not handed
    // over). Each batch holds events of one age. Also while the thread still runs (a stop
    // that gave up on it): from then on it hands nothing over, its connections make no
    // request for an event taken back and count none, and the queue refuses every batch
    // (QueueBatch). Each event is either sent, dropped and counted, given back here, or
    // refused to its poster, once.
    std::vector<std::unique_ptr<ReportBatch>> TakeLeftovers();
    // The session's last statistics line, once the leftovers were kept or counted: offered
    // to the upload job when offer is set, else straight to the report file; then the
    // report files are closed and no later line is made. Only the first call writes.
    void WriteLastStatistics(bool offer);

    // Counts events that were refused and lost (the statistics' dropped items).
    void CountDropped(uint64_t events);

    // Hands answered batches to their completion callbacks (none are ever answered).
    void DeliverResults();
    // Tells the thread to stop and waits at most waitMs for it. A thread still busy then
    // is left to finish alone: everything it uses lives as long as this object, whose
    // destruction waits for it.
    void Stop(uint32_t waitMs);

    // Whether the last Stop saw the thread end.
    bool HasEnded();
    size_t QueuedEventCount();
    const std::u16string& UserAgent() const { return userAgent_; }
    datareport::CReportContext* Context() { return context_.get(); }
    datareport::CReportDispatchMap* DispatchMap() { return dispatchMap_.get(); }

private:
    static void ThreadEntry(void* self);
    // Takes room for events in the queue; false when it is full or taken back.
    bool Reserve(size_t events);
    // Queues a batch whose room is taken; false (the batch left to the caller) when
    // TakeLeftovers took the queue back since. The check and the queueing are one step
    // under the batch lock, so a batch is either among the leftovers or refused.
    bool Enqueue(std::unique_ptr<ReportBatch>& batch);
    // The maps of a refused batch back to the range they were moved from; copied ones
    // (also those "moved" from constant maps) are still there.
    template <class Iterator>
    static void GiveBack(std::vector<datareport::KeyValueMap>&, Iterator) {}
    template <class Iterator>
    static void GiveBack(std::vector<datareport::KeyValueMap>& events, std::move_iterator<Iterator> first) {
        if constexpr (std::is_assignable_v<decltype(*first.base()), datareport::KeyValueMap&&>) {
            std::move(events.begin(), events.end(), first.base());
        }
    }
    bool WaitUntilResumed();
    void Run();
    // Turns queued events into report items for the connections, in order. With
    // limited set it stops while the report host's connection has no room, so that a
    // slow or absent service holds events here, where the queue bound makes the front
    // keep further posts, instead of dropping them at the connection.
    void HandOverBatches(bool limited);
    bool ReportHostHasRoom();
    // Makes the report item of a held event and posts it to the report host's connection.
    void SendEvent(const std::shared_ptr<datareport::SHeldEvent>& held, const std::string& hardwareId);

    datareport::CThread thread_;
    std::deque<std::unique_ptr<ReportBatch>> batches_;
    // Changed under the batch lock only; read without it by a caller that finds it full.
    std::atomic<size_t> queuedEvents_{0};
    // Events of the first queued batch already handed over; guarded by the batch lock.
    size_t firstBatchSent_ = 0;
    // Set when TakeLeftovers took the batches back: nothing more is queued or handed
    // over. Guarded by the batch lock.
    bool closed_ = false;
    std::atomic<bool> keepLeftovers_{false};
    // The URL of the last batch handed over, for the batch of held events; guarded by the
    // batch lock.
    std::u16string lastUrl_;
    std::atomic<bool> lastLineWritten_{false};
    std::deque<ReportResponed> results_;
    datareport::CCriticalSection batchLock_;
    datareport::CCriticalSection resultsLock_;
    std::atomic<bool> stop_{false};
    std::vector<std::pair<StartCallback, void*>> startCallbacks_;
    std::u16string userAgent_;
    std::atomic<bool> silent_{false};
    datareport::CCriticalSection commonLock_;
    datareport::KeyValueMap commonParams_;
    std::unique_ptr<datareport::CReportContext> context_;
    std::unique_ptr<datareport::CReportDispatchMap> dispatchMap_;
    std::atomic<bool>* stopOldSdk_;

    // The suspended start: the thread waits here until Resume (or Stop).
    std::mutex resumeMutex_;
    std::condition_variable resumeChanged_;
    bool resumed_ = false;
    // Wakes the thread when a batch arrives or a stop is asked.
    datareport::CEvent wakeUp_;
};

}  // namespace qxdata_report_telvo
