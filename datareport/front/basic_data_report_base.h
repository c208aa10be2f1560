#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "datareport/packfile/c_packfile.h"
#include "datareport/pipeline/report_batch.h"
#include "datareport/pipeline/service_settings.h"
#include "datareport/qxdata_report_telvo.h"
#include "datareport/text/text_conversion.h"
#include "datareport/text/text_helpers.h"
#include "datareport/threads/c_criticalsection.h"

namespace qxdata_report_telvo {

// The lower half of the report front object: the report thread, the six priority queues
// and the life states. Reports go to the report thread in batches of at most 20 events.
// ReportThread is ReportThreadImpl, or a stand-in of the tests with the same operations.
template <class ReportThread>
class BasicDataReportBase {
public:
    static constexpr uint32_t kQueueCount = 6;
    static constexpr size_t kBatchSize = 20;
    // Events read back from the pack file in one step. The first step comes at the start;
    // each later one when the report thread has fewer than this many events waiting, so
    // that a backlog drains as fast as the service takes it and never piles up here.
    static constexpr size_t kRestoreStepEvents = 2048;
    // What Exit leaves of its wait for offering the last statistics line at once: one
    // request's look-up, connect, send and receive.
    static constexpr uint32_t kLastLineOfferMs = 8000;
    // The time the pack file gets at Exit when the report thread took the whole wait: its
    // worker writes what Exit gives it, or, while another process holds the file, puts it
    // beside it.
    static constexpr uint32_t kExitPackFileMs = 1000;
    // How long PackNotSent waits for another process to let the session's pack file go
    // before it puts the records beside it.
    static constexpr uint32_t kPackNotSentWaitMs = 2000;

    // What became of a post.
    enum class EPost {
        kTaken,    // queued for the report thread, kept in the pack file, or silent mode
        kRefused,  // before Init, an empty URL, no event with a pair
        kDropped,  // after Exit, or the report thread's queue was full and there is no
                   // pack file: lost, and counted
    };

    enum EState { kMade = 0, kInitialised = 1, kRunning = 2 };

    // A post waiting in a priority queue, or a record taken back from the pack file.
    struct SPendingPost {
        std::u16string url;
        std::vector<datareport::KeyValueMap> events;
        uint8_t immediate = 0;
        ReportCompletionCallback callback = nullptr;
        void* user = nullptr;
        // 0 for a post; a restored record's post order (see AddPending).
        int64_t age = 0;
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
            packStore_ = std::make_unique<datareport::CPackFile>(datareport::Utf16ToUtf8(packFile),
                                                                 datareport::PackFileByteLimit());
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
    // and stops it, waiting at most waitMs; then what the library still holds goes to the
    // pack file within what is left of waitMs (at least kExitPackFileMs). From then on
    // posts are refused.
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
        exited_.store(true, std::memory_order_release);
        const auto stopStart = std::chrono::steady_clock::now();
        reportThread_.Stop(waitMs);
        const bool ended = reportThread_.HasEnded();
        KeepLeftovers(std::max(stopStart + std::chrono::milliseconds(waitMs),
                               std::chrono::steady_clock::now() + std::chrono::milliseconds(kExitPackFileMs)));
        // The last statistics line follows the pack file's last write, so that it counts
        // what could not be kept. It is offered to the service only when the thread ended
        // and the wait has room left for that request; else it waits in the report file
        // for the next run, and Exit keeps to its limit.
        const auto spent = std::chrono::steady_clock::now() - stopStart;
        const bool roomToOffer = spent + std::chrono::milliseconds(kLastLineOfferMs) <= std::chrono::milliseconds(waitMs);
        reportThread_.WriteLastStatistics(ended && roomToOffer);
    }

    // Writes what has not been handed to the report thread (the priority queues and the
    // restored records not posted yet) into a pack file; emptied only once written. Any
    // other path than the session's gets a new file with them. The session's own pack
    // file (any path that leads to the file its store holds open) still holds the records
    // not restored yet, which are not pending here: the pending ones go in among them, so
    // that each record is in the file exactly once. True when nothing waits (no file is
    // touched). False, with a warning line, where another process holds the session's file
    // past kPackNotSentWaitMs (nothing is written), or another path that cannot be a pack
    // file, or that the process could not write (CPackFile::NameProblem), is to get
    // records: they stay pending.
    virtual bool PackNotSent(const std::u16string& path) {
        if (state_ == kMade || path.empty()) {
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPackNotSentWaitMs);
        const bool restoredReady = packFileRead_.load(std::memory_order_acquire);
        if (restoredReady && packStore_) {
            // A step being read from the file now has left it already: it is waited for
            // and goes back with the other restored records.
            packStore_->Flush(deadline);
            CollectRestored();
        }
        // Oldest first, as a bound drops them: the restored records, older steps first,
        // then the posts.
        std::vector<datareport::SPackRecord> records;
        if (restoredReady) {
            for (const SPendingPost* record : ByAge(restoredRecords_)) {
                records.push_back(
                    datareport::SPackRecord{record->url, record->events, record->immediate != 0, record->age});
            }
        }
        for (uint32_t index = 0; index <= maxFlushPriority_ && index < kQueueCount; ++index) {
            for (const SPendingPost& post : queues_[index]) {
                records.push_back(
                    datareport::SPackRecord{post.url, post.events, post.immediate != 0, NextOrder(0)});
            }
        }
        if (records.empty()) {
            return true;
        }
        const std::string target = datareport::Utf16ToUtf8(path);
        // True only when every record is kept; when false none of them is, and they stay
        // here.
        if (!(packStore_ ? PackedToStore(target, records, deadline)
                         : PackPathFits(target) && datareport::CPackFile::WriteNew(target, records))) {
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

    // On the report thread at its start: asks for the first step of the records the pack
    // file holds, which the tick posts once it is read; later ticks take the rest in
    // steps. It does not wait for the file, which another process may hold.
    virtual void LoadPackFile() {
        if (packStore_) {
            packStore_->RequestRecords(kRestoreStepEvents);
        }
        packFileRead_.store(true, std::memory_order_release);
    }

    // The 250 ms tick: reposts the records a pack file restored, asks for the next step
    // when the report thread has room, and delivers answered batches. The pack file's
    // reading and writing happen on its own worker, never here.
    virtual void OnTimerTick() {
        if (state_ == kMade) {
            return;
        }
        if (packFileRead_.load(std::memory_order_acquire)) {
            CollectRestored();
            // What the report thread's queue has no room for waits here for a later tick
            // (or Exit, or PackNotSent, which keep it in its place by order): written to
            // the file now, it would land behind newer posts that went there already.
            size_t posted = 0;
            while (posted < restoredRecords_.size() && PostRestored(restoredRecords_[posted])) {
                ++posted;
            }
            restoredRecords_.erase(restoredRecords_.begin(), restoredRecords_.begin() + static_cast<std::ptrdiff_t>(posted));
            if (packStore_ && restoredRecords_.empty() && !packStore_->IsTaking() &&
                reportThread_.QueuedEventCount() < kRestoreStepEvents) {
                packStore_->RequestRecords(kRestoreStepEvents);
            }
        }
        CountPackFileDrops();
        reportThread_.DeliverResults();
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

    // False before Init, for an empty URL, when every event is empty, after Exit (counted
    // as dropped), or when events were lost because the report thread's queue was full,
    // or taken back by an Exit that overtook the post on its way, and no pack file took
    // them (counted as dropped); otherwise the events go to the report thread in batches
    // (dropped there in silent mode), or to the pack file, and the answer is true.
    virtual bool PostImmediately(const std::u16string& url, const std::vector<datareport::KeyValueMap>& events,
                                 ReportCompletionCallback callback, void* user) {
        return Post(url, events, callback, user) == EPost::kTaken;
    }

    // PostImmediately, telling why a post was not taken.
    EPost Post(const std::u16string& url, const std::vector<datareport::KeyValueMap>& events,
               ReportCompletionCallback callback, void* user) {
        const EPost refused = Refusal(url, events);
        if (refused != EPost::kTaken) {
            return refused;
        }
        return HandInBatches(url, events, 1, callback, user) ? EPost::kTaken : EPost::kDropped;
    }

    // Post for events the caller gives away: they are moved, not copied, into the batches.
    EPost PostOwned(const std::u16string& url, std::vector<datareport::KeyValueMap>&& events) {
        const EPost refused = Refusal(url, events);
        if (refused != EPost::kTaken) {
            return refused;
        }
        return HandInBatches(url, events, 1, nullptr, nullptr, true) ? EPost::kTaken : EPost::kDropped;
    }

    // Whether a post is refused before anything is handed over: kRefused as Takes says;
    // kDropped (counted) after Exit, when nothing would send, keep or count it later. A
    // post that passes here while Exit runs is kept or refused by HandInBatches.
    EPost Refusal(const std::u16string& url, const std::vector<datareport::KeyValueMap>& events) {
        if (!Takes(url, events)) {
            return EPost::kRefused;
        }
        if (exited_.load(std::memory_order_acquire)) {
            reportThread_.CountDropped(events.size());
            return EPost::kDropped;
        }
        return EPost::kTaken;
    }

    // A post is taken once the library is set up, to an address, with at least one event
    // that holds something.
    bool Takes(const std::u16string& url, const std::vector<datareport::KeyValueMap>& events) const {
        if (state_ == kMade || url.empty()) {
            return false;
        }
        for (const datareport::KeyValueMap& event : events) {
            if (!event.empty()) {
                return true;
            }
        }
        return false;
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
    // that the report thread refuses (its queue is full, or an Exit running on another
    // thread took the queue back since this post passed the check of Refusal) waits in
    // the session's pack file, when there is one that Exit has not closed yet; otherwise
    // it is lost and counted as dropped (silent mode drops batches by design, uncounted).
    // A refused batch and a closed pack file each say so under their own lock, in the
    // same step that Exit's taking back or closing is made, so a batch is kept or
    // refused, never taken by a queue or file that nothing reads again. False when a
    // batch was lost. With move set the events are moved into the batches (the caller
    // gives them away; a refused batch gives them back). Each batch gets the next order of
    // its age (NextOrder), which goes with it wherever it waits; given an order, every
    // batch takes that one.
    template <class Events>
    bool HandInBatches(const std::u16string& url, Events& events, uint8_t immediate, ReportCompletionCallback callback,
                       void* user, bool move = false, int64_t age = 0,
                       int64_t order = datareport::kUnknownPostOrder) {
        bool taken = true;
        auto first = events.begin();
        while (first != events.end()) {
            const size_t left = static_cast<size_t>(events.end() - first);
            const auto last = first + static_cast<std::ptrdiff_t>(std::min(left, kBatchSize));
            const int64_t batchOrder = order != datareport::kUnknownPostOrder ? order : NextOrder(age);
            const bool queued =
                move ? reportThread_.QueueBatch(url, std::make_move_iterator(first), std::make_move_iterator(last),
                                                immediate, callback, user, batchOrder)
                     : reportThread_.QueueBatch(url, first, last, immediate, callback, user, batchOrder);
            if (!queued && !reportThread_.IsSilent() &&
                !(packStore_ && packStore_->Append(url, std::span<const datareport::KeyValueMap>(first, last),
                                                   immediate != 0, batchOrder))) {
                reportThread_.CountDropped(static_cast<uint64_t>(last - first));
                taken = false;
            }
            first = last;
        }
        return taken;
    }

    // Hands a record taken back from the pack file to the report thread, as a post of the
    // session would be (its events given away), with its order. False when the queue
    // refused some: those events stay in the record, which waits.
    bool PostRestored(SPendingPost& record) {
        if (Refusal(record.url, record.events) != EPost::kTaken) {
            return true;
        }
        auto first = record.events.begin();
        while (first != record.events.end()) {
            const auto last = first + static_cast<std::ptrdiff_t>(
                                          std::min(static_cast<size_t>(record.events.end() - first), kBatchSize));
            const bool queued = reportThread_.QueueBatch(record.url, std::make_move_iterator(first),
                                                         std::make_move_iterator(last), 1, nullptr, nullptr, record.age);
            if (!queued && !reportThread_.IsSilent()) {
                record.events.erase(record.events.begin(), first);
                return false;
            }
            first = last;
        }
        record.events.clear();
        return true;
    }

    // The next post order of an age (PostOrder): batches handed on later are newer.
    int64_t NextOrder(int64_t age) { return PostOrder(age, postSequence_.fetch_add(1, std::memory_order_relaxed)); }

    // At Exit, after the stop, whether or not the report thread ended: what the library
    // holds of the events (the report thread's batches, the events its connections hold)
    // and the restored records not posted yet go to the pack file, oldest first (so that
    // its bound drops the oldest), which is written out (or, while another process holds
    // it, put beside it) by the deadline. A step being read from the file is waited for
    // first (until the deadline), so that it goes back with the others by its age. Without
    // a pack file, or what it refuses, they are counted as dropped.
    void KeepLeftovers(std::chrono::steady_clock::time_point deadline) {
        if (packStore_) {
            packStore_->StopTaking(deadline);
        }
        const std::vector<std::unique_ptr<ReportBatch>> leftovers = reportThread_.TakeLeftovers();
        if (packStore_ && packFileRead_.load(std::memory_order_acquire)) {
            CollectRestored();
        }
        // What is handed back is the library's from now on: moved, not copied.
        std::vector<datareport::SPackRecord> kept;
        kept.reserve(leftovers.size() + restoredRecords_.size());
        for (const auto& batch : leftovers) {
            if (batch && !batch->events.empty()) {
                kept.push_back(datareport::SPackRecord{std::move(batch->url), std::move(batch->events),
                                                       batch->immediate != 0, batch->age});
            }
        }
        for (SPendingPost& record : restoredRecords_) {
            kept.push_back(datareport::SPackRecord{std::move(record.url), std::move(record.events),
                                                   record.immediate != 0, record.age});
        }
        restoredRecords_.clear();
        // Sorted by order and put among what the session wrote to the file early (posts
        // its memory had no room for) by the pack file's worker.
        uint64_t lost = 0;
        if (!kept.empty() && !(packStore_ && packStore_->AppendInOrder(kept))) {
            for (const datareport::SPackRecord& record : kept) {
                lost += record.events.size();
            }
        }
        if (packStore_) {
            // A step that another process kept from being read until the deadline goes
            // back with Close.
            packStore_->Close(deadline);
        }
        CountPackFileDrops();
        reportThread_.CountDropped(lost);
    }

    // Moves the records of a finished pack-file step behind the restored records, with
    // the age of the next step.
    void CollectRestored() {
        std::vector<datareport::SPackRecord> records;
        if (packStore_ && packStore_->TakeRestored(records)) {
            AddPending(records, RestoredStepAge(++restoredSteps_));
        }
    }

    // Takes up the records of a pack-file step behind the restored records, each cut into
    // pieces of at most a batch, which the report thread takes whole or not at all. Every
    // piece has an order of its own, so that no two pieces that go their own ways (one to
    // the report thread, the next back to the file) can tie: a record keeps the order the
    // pack file remembered for it (the session wrote it, in pieces of a batch at most);
    // the pieces of the others get the next orders of the step's age, in their order.
    void AddPending(std::vector<datareport::SPackRecord>& records, int64_t age) {
        for (datareport::SPackRecord& record : records) {
            const bool known = record.order != datareport::kUnknownPostOrder;
            for (auto first = record.events.begin(); first != record.events.end();) {
                const auto last = first + static_cast<std::ptrdiff_t>(
                                              std::min(static_cast<size_t>(record.events.end() - first), kBatchSize));
                restoredRecords_.push_back(SPendingPost{
                    record.url,
                    std::vector<datareport::KeyValueMap>(std::make_move_iterator(first), std::make_move_iterator(last)),
                    static_cast<uint8_t>(record.immediate ? 1 : 0), nullptr, nullptr,
                    known ? record.order : NextOrder(age)});
                first = last;
            }
        }
    }

    // PackNotSent through the session's store (CPackFile::PackNotSent); a warning line for
    // a refusal.
    bool PackedToStore(const std::string& target, const std::vector<datareport::SPackRecord>& records,
                       std::chrono::steady_clock::time_point deadline) {
        using EPacked = datareport::CPackFile::EPacked;
        std::string why;
        switch (packStore_->PackNotSent(target, records, deadline, why)) {
        case EPacked::kOwn:
        case EPacked::kNew:
            return true;
        case EPacked::kHeld:
            datareport::WriteWarningLine("could not write the pack file \"" + datareport::EscapedForLine(target) +
                                         "\": another process held the session's pack file for " +
                                         std::to_string(kPackNotSentWaitMs) + " ms; the records stay pending");
            return false;
        case EPacked::kRefused:
            TellRefused(target, why);
            return false;
        case EPacked::kFailed:
            break;
        }
        return false;
    }

    // Whether a path can be a pack file; when not, a warning line says why.
    static bool PackPathFits(const std::string& path) {
        const std::string problem = datareport::CPackFile::NameProblem(path);
        if (problem.empty()) {
            return true;
        }
        TellRefused(path, problem);
        return false;
    }

    static void TellRefused(const std::string& path, const std::string& problem) {
        datareport::WriteWarningLine("refused the pack file \"" + datareport::EscapedForLine(path) + "\": " + problem);
    }

    // The posts, oldest first; of one age, in their order.
    static std::vector<const SPendingPost*> ByAge(const std::vector<SPendingPost>& posts) {
        std::vector<const SPendingPost*> sorted;
        sorted.reserve(posts.size());
        for (const SPendingPost& post : posts) {
            sorted.push_back(&post);
        }
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const SPendingPost* a, const SPendingPost* b) { return a->age < b->age; });
        return sorted;
    }

    // Records the pack file dropped for its bounds are counted with the dropped items.
    void CountPackFileDrops() {
        if (packStore_) {
            reportThread_.CountDropped(packStore_->TakeDroppedEvents());
        }
    }

    // Records to repost at the next tick, as a pack file's step gives them.
    void RestoreRecords(std::vector<datareport::SPackRecord> records) {
        AddPending(records, RestoredStepAge(++restoredSteps_));
        packFileRead_.store(true, std::memory_order_release);
    }

    // The switch the strategy sets; the report thread holds its address from the start.
    std::atomic<bool> stopOldSdk_{false};
    ReportThread reportThread_;
    std::array<std::vector<SPendingPost>, kQueueCount> queues_;
    std::vector<SPendingPost> restoredRecords_;
    // Steps taken back from the pack file in this session (on the tick's thread).
    int64_t restoredSteps_ = 0;
    // Batches handed on in this session (NextOrder).
    std::atomic<uint64_t> postSequence_{0};
    std::atomic<bool> packFileRead_{false};
    uint32_t maxFlushPriority_ = kQueueCount - 1;
    // Guards the queues and the default URL.
    datareport::CCriticalSection queueLock_;
    void* window_ = nullptr;
    std::u16string packFile_;
    std::unique_ptr<datareport::CPackFile> packStore_;
    std::atomic<int> state_{kMade};
    // Set by Exit once it has handed over its own events: later posts are refused.
    std::atomic<bool> exited_{false};

private:
    static void LoadPackFileProcedure(void* self) { static_cast<BasicDataReportBase*>(self)->LoadPackFile(); }
};

}  // namespace qxdata_report_telvo
