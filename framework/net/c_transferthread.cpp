/*
 * Runs libcurl's multi interface on one background thread. Add queues a handle under the mutex and
 * wakes the thread; Run moves the queue into the multi handle, drives the transfers and passes
 * each result to finished_ with its serial. Only incoming_ and stopping_ cross threads under the
 * lock; active_ is touched by Run alone.
 */
#include "net/c_transferthread.h"

#include <utility>

#include "foundation/text/c_logline.h"

namespace {

// The longest sleep between passes when no socket wakes the thread: libcurl's own timers
// (time-outs, the low-speed check) are due no more often than this.
constexpr int kPollMilliseconds = 250;

}  // namespace

CTransferThread::CTransferThread(Finished finished) : finished_(std::move(finished)) {
    multi_.reset(curl_multi_init());
    if (!multi_) {
        LOG_LINE << "CTransferThread - libcurl gave no multi handle" << kEndLine;
        return;
    }
    thread_ = std::thread([this] { Run(); });
}

CTransferThread::~CTransferThread() {
    Stop();
}

bool CTransferThread::Add(CURL* handle, uint64_t serial) {
    if (!IsRunning()) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        incoming_.emplace_back(handle, serial);
    }
    // A wakeup sent while the thread is not yet polling makes its next poll return at once, so a
    // handle queued just before the sleep does not wait for it.
    curl_multi_wakeup(multi_.get());
    return true;
}

void CTransferThread::Stop() {
    if (!thread_.joinable()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    curl_multi_wakeup(multi_.get());
    // Joining makes IsRunning false, so later calls of Add and Stop return early. It must not run
    // inside finished_, where the thread would join itself.
    thread_.join();
}

void CTransferThread::Run() {
    CURLM* multi = multi_.get();
    std::vector<std::pair<CURL*, uint64_t>> taken;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) {
                break;
            }
            // The swap keeps the lock short: finished_ and libcurl run without it, so a callback
            // may call Add.
            taken.swap(incoming_);
        }
        for (const auto& [handle, serial] : taken) {
            const CURLMcode added = curl_multi_add_handle(multi, handle);
            if (added != CURLM_OK) {
                LOG_LINE << "CTransferThread - " << curl_multi_strerror(added) << kEndLine;
                finished_(serial, CURLE_FAILED_INIT);
                continue;
            }
            active_.emplace(handle, serial);
        }
        taken.clear();

        int stillRunning = 0;
        const CURLMcode performed = curl_multi_perform(multi, &stillRunning);
        if (performed != CURLM_OK) {
            LOG_LINE << "CTransferThread - " << curl_multi_strerror(performed) << kEndLine;
        }
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE) {
                continue;
            }
            // Removing the handle invalidates message, so handle and result are copied first.
            CURL* handle = message->easy_handle;
            const CURLcode result = message->data.result;
            curl_multi_remove_handle(multi, handle);
            const auto found = active_.find(handle);
            if (found == active_.end()) {
                continue;
            }
            const uint64_t serial = found->second;
            active_.erase(found);
            finished_(serial, result);
        }
        // Sleeps until a socket is ready, a timer of libcurl is due or Add/Stop wake it.
        const CURLMcode polled = curl_multi_poll(multi, nullptr, 0, kPollMilliseconds, nullptr);
        if (polled != CURLM_OK) {
            LOG_LINE << "CTransferThread - " << curl_multi_strerror(polled) << kEndLine;
        }
    }
    for (const auto& [handle, serial] : active_) {
        curl_multi_remove_handle(multi, handle);
    }
    active_.clear();
}
