#include "datareport/pipeline/report_thread_impl.h"

#include "datareport/identity/c_hardwareidcache.h"
#include "datareport/pipeline/c_reportcontext.h"
#include "datareport/pipeline/c_reportdispatchmap.h"
#include "datareport/pipeline/c_strategy.h"
#include "datareport/pipeline/c_uploadlog.h"
#include "datareport/pipeline/report_query.h"

namespace qxdata_report_telvo {

using datareport::CScopedLock;
using datareport::KeyValueMap;

namespace {

// How long the idle thread sleeps when nothing wakes it; batches and stops wake it at
// once.
constexpr uint32_t kIdleWaitMs = 100;

}  // namespace

ReportThreadImpl::ReportThreadImpl(std::atomic<bool>* stopOldSdk)
    : context_(std::make_unique<datareport::CReportContext>(kSdkVersion)),
      dispatchMap_(std::make_unique<datareport::CReportDispatchMap>(context_.get())),
      stopOldSdk_(stopOldSdk) {
    context_->SetDispatchMap(dispatchMap_.get());
}

ReportThreadImpl::~ReportThreadImpl() {
    stop_ = true;
    {
        std::lock_guard<std::mutex> lock(resumeMutex_);
        resumeChanged_.notify_all();
    }
    wakeUp_.Set();
    // A thread that Stop gave up on still uses this object: it ends soon (every wait of
    // its pipeline is bounded), and only then is anything freed.
    thread_.Join();
    context_->WriteFinalStatistics();
    dispatchMap_.reset();
    context_.reset();
}

bool ReportThreadImpl::Create(const std::u16string& userAgent) {
    userAgent_ = userAgent.empty() ? std::u16string(kDefaultUserAgent) : userAgent;
    try {
        thread_.Start(&ReportThreadImpl::ThreadEntry, this);
    } catch (...) {
        return false;
    }
    return thread_.HasHandle();
}

void ReportThreadImpl::Resume() {
    std::lock_guard<std::mutex> lock(resumeMutex_);
    resumed_ = true;
    resumeChanged_.notify_all();
}

void ReportThreadImpl::AddStartCallback(StartCallback callback, void* argument) {
    startCallbacks_.emplace_back(callback, argument);
}

bool ReportThreadImpl::Reserve(size_t events) {
    // A full queue stays full while the service falls behind, and every post then finds
    // it so: that answer needs no lock, so a caller never waits for the report thread
    // there. A stale count only sends a post to the pack file a moment early.
    if (queuedEvents_.load(std::memory_order_relaxed) + events > kMaxQueuedEvents) {
        return false;
    }
    CScopedLock lock(batchLock_);
    const size_t queued = queuedEvents_.load(std::memory_order_relaxed);
    if (closed_ || queued + events > kMaxQueuedEvents) {
        return false;
    }
    queuedEvents_.store(queued + events, std::memory_order_relaxed);
    return true;
}

bool ReportThreadImpl::Enqueue(std::unique_ptr<ReportBatch>& batch) {
    bool wake = false;
    {
        CScopedLock lock(batchLock_);
        if (closed_) {
            // Its room went with the queue (TakeLeftovers counts nothing as queued).
            return false;
        }
        // A thread with batches queued goes on until none is left: only the first one
        // needs to wake it.
        wake = batches_.empty();
        batches_.push_back(std::move(batch));
    }
    if (wake) {
        wakeUp_.Set();
    }
    return true;
}

size_t ReportThreadImpl::QueuedEventCount() {
    return queuedEvents_.load(std::memory_order_relaxed);
}

void ReportThreadImpl::SetCommonParams(const KeyValueMap& params) {
    CScopedLock lock(commonLock_);
    std::string machineId;
    bool keepMachineId = false;
    if (params.count("mid") == 0) {
        const auto found = commonParams_.find("mid");
        machineId = found != commonParams_.end() ? found->second : std::string();
        keepMachineId = true;
    }
    commonParams_ = params;
    commonParams_.erase("act");
    commonParams_.erase("ati");
    if (keepMachineId && !machineId.empty()) {
        commonParams_["mid"] = machineId;
    }
}

KeyValueMap ReportThreadImpl::CommonParams() {
    CScopedLock lock(commonLock_);
    return commonParams_;
}

void ReportThreadImpl::SetSessionIdAndProduct(const std::string& sessionId, const std::string& product) {
    if (context_ && dispatchMap_) {
        context_->SetSessionIdAndProduct(sessionId, product);
    }
}

void ReportThreadImpl::SetSessionTexts(const std::string& passport, const std::string& platformUserId,
                                       const std::string& channel, const std::string& clientVersion) {
    if (context_ && dispatchMap_) {
        context_->SetSessionTexts(passport, platformUserId, channel, clientVersion);
    }
}

void ReportThreadImpl::SetMachineId(const std::string& machineId) {
    if (context_ && dispatchMap_) {
        context_->SetMachineId(machineId);
    }
}

void ReportThreadImpl::DeliverResults() {
    std::deque<ReportResponed> answered;
    {
        CScopedLock lock(resultsLock_);
        answered.swap(results_);
    }
    for (ReportResponed& response : answered) {
        std::unique_ptr<ReportBatch> batch(response.batch);
        if (batch && batch->callback != nullptr) {
            batch->callback(response);
        }
    }
}

void ReportThreadImpl::Stop(uint32_t waitMs) {
    stop_ = true;
    {
        std::lock_guard<std::mutex> lock(resumeMutex_);
        resumeChanged_.notify_all();
    }
    wakeUp_.Set();
    // Unlike a forced end, giving up keeps the handle: the destructor waits on it.
    thread_.Join(waitMs);
    DeliverResults();
}

bool ReportThreadImpl::HasEnded() { return !thread_.IsRunning(); }

void ReportThreadImpl::ThreadEntry(void* self) {
    try {
        static_cast<ReportThreadImpl*>(self)->Run();
    } catch (...) {
        // The report thread ends quietly.
    }
}

bool ReportThreadImpl::WaitUntilResumed() {
    std::unique_lock<std::mutex> lock(resumeMutex_);
    resumeChanged_.wait(lock, [this] { return resumed_ || stop_.load(); });
    return resumed_;
}

void ReportThreadImpl::Run() {
    // A thread stopped before it was ever resumed never ran, as a suspended thread that
    // is ended.
    if (!WaitUntilResumed()) {
        return;
    }
    for (const auto& [callback, argument] : startCallbacks_) {
        if (callback != nullptr) {
            callback(argument);
        }
    }
    startCallbacks_.clear();
    if (dispatchMap_) {
        dispatchMap_->Start();
        if (context_) {
            context_->GetStrategy().Start(stopOldSdk_);
        }
    }
    while (!stop_) {
        HandOverBatches(true);
        wakeUp_.Wait(kIdleWaitMs);
    }
    // Every batch queued before the stop still goes on, or what does not fit stays for
    // the front to keep.
    HandOverBatches(keepLeftovers_.load());
    if (dispatchMap_) {
        dispatchMap_->Stop();
    }
    if (context_) {
        context_->GetStrategy().Join();
        context_->GetUploadLog().Stop();
    }
}

void ReportThreadImpl::HandOverBatches(bool limited) {
    std::string hardwareId;
    bool haveHardwareId = false;
    for (;;) {
        if (limited && !ReportHostHasRoom()) {
            return;
        }
        // Made outside the lock; the event moves into it, and it is held by the
        // connections, in one step under the batch lock, so that TakeLeftovers finds every
        // event either in a batch or among the held ones, never in neither or both.
        auto held = std::make_shared<datareport::SHeldEvent>();
        bool taken = false;
        std::unique_ptr<ReportBatch> done;
        {
            CScopedLock lock(batchLock_);
            if (closed_ || batches_.empty()) {
                return;
            }
            ReportBatch& batch = *batches_.front();
            if (firstBatchSent_ == 0 && batch.url != lastUrl_) {
                lastUrl_ = batch.url;
            }
            if (firstBatchSent_ < batch.events.size()) {
                held->event = std::move(batch.events[firstBatchSent_]);
                held->age = batch.age;
                ++firstBatchSent_;
                queuedEvents_.fetch_sub(1, std::memory_order_relaxed);
                taken = true;
                if (dispatchMap_ && !dispatchMap_->HeldEvents().Hold(held)) {
                    taken = false;
                    CountDropped(1);
                }
            }
            if (firstBatchSent_ >= batch.events.size()) {
                done = std::move(batches_.front());
                batches_.pop_front();
                firstBatchSent_ = 0;
            }
        }
        // A finished batch is freed outside the lock.
        done.reset();
        if (taken) {
            if (!haveHardwareId) {
                datareport::CHardwareIdCache::Instance().Get(hardwareId);
                haveHardwareId = true;
            }
            SendEvent(held, hardwareId);
        }
    }
}

bool ReportThreadImpl::ReportHostHasRoom() {
    if (!dispatchMap_ || !context_) {
        return true;
    }
    const datareport::SServiceEndpoint host = context_->GetStrategy().ReportHost();
    return dispatchMap_->HasRoom(host.host, host.port);
}

std::vector<std::unique_ptr<ReportBatch>> ReportThreadImpl::TakeLeftovers() {
    std::vector<std::unique_ptr<ReportBatch>> leftovers;
    std::u16string url;
    {
        // Closed first: the thread moves no event from a batch to the held ones after this,
        // and no batch is queued any more.
        CScopedLock lock(batchLock_);
        closed_ = true;
        url = lastUrl_;
        for (std::unique_ptr<ReportBatch>& batch : batches_) {
            leftovers.push_back(std::move(batch));
        }
        batches_.clear();
        if (!leftovers.empty() && firstBatchSent_ != 0) {
            auto& events = leftovers.front()->events;
            events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(firstBatchSent_));
            url = leftovers.front()->url;
        }
        firstBatchSent_ = 0;
        queuedEvents_.store(0, std::memory_order_relaxed);
    }
    if (dispatchMap_) {
        std::vector<datareport::CHeldEvents::STaken> held = dispatchMap_->HeldEvents().TakeAll();
        if (!held.empty()) {
            // The held events were handed over before any batch still queued: a batch for
            // each run of one age, in front.
            const std::u16string heldUrl = url.empty() && !leftovers.empty() ? leftovers.front()->url : url;
            std::vector<std::unique_ptr<ReportBatch>> runs;
            for (datareport::CHeldEvents::STaken& event : held) {
                if (runs.empty() || runs.back()->age != event.age) {
                    auto batch = std::make_unique<ReportBatch>();
                    batch->url = heldUrl;
                    batch->immediate = 1;
                    batch->age = event.age;
                    runs.push_back(std::move(batch));
                }
                runs.back()->events.push_back(std::move(event.event));
            }
            leftovers.insert(leftovers.begin(), std::make_move_iterator(runs.begin()),
                             std::make_move_iterator(runs.end()));
        }
    }
    // Oldest first; of one age, in the order handed in.
    std::stable_sort(leftovers.begin(), leftovers.end(),
                     [](const std::unique_ptr<ReportBatch>& a, const std::unique_ptr<ReportBatch>& b) {
                         return a->age < b->age;
                     });
    return leftovers;
}

void ReportThreadImpl::WriteLastStatistics(bool offer) {
    if (!context_ || lastLineWritten_.exchange(true)) {
        return;
    }
    context_->WriteStatisticsLine(offer, true);
    context_->Close();
}

void ReportThreadImpl::CountDropped(uint64_t events) {
    if (context_ && events > 0) {
        context_->GetCounters().Add(datareport::CReportCounters::kItemsDropped, events);
    }
}

void ReportThreadImpl::SendEvent(const std::shared_ptr<datareport::SHeldEvent>& held, const std::string& hardwareId) {
    if (!dispatchMap_ || !context_) {
        return;  // dropped
    }
    std::string query;
    std::string act;
    datareport::BuildQuery(held->event, CommonParams(), hardwareId, query, act);
    datareport::CConnectData item;
    datareport::BuildSignedRequest(query, act, item.path, item.content, item.reportId, item.requestTime);
    item.act = act;
    item.held = held;
    const datareport::SServiceEndpoint& host = context_->GetStrategy().ReportHost();
    dispatchMap_->Send(host.host, host.port, std::move(item));
}

}  // namespace qxdata_report_telvo
