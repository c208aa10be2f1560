/*
 * Runs queued jobs on a fixed set of threads. Submit appends under the mutex and wakes one thread;
 * Run takes from the front and calls the job with the mutex released, so jobs overlap and may
 * submit more.
 */
#include "foundation/files/c_workerpool.h"

#include <algorithm>
#include <utility>

CWorkerPool::CWorkerPool(size_t threads) {
    const size_t count = std::max<size_t>(threads, 1);
    threads_.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        // The new thread may enter Run at once; the mutex, queue and counters are declared before
        // threads_, so they already exist.
        threads_.emplace_back([this] { Run(); });
    }
}

CWorkerPool::~CWorkerPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) {
        thread.join();
    }
}

void CWorkerPool::Submit(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void CWorkerPool::WaitIdle() {
    std::unique_lock<std::mutex> lock(mutex_);
    // A job being run has left the queue, so running_ must be checked too.
    idle_.wait(lock, [this] { return jobs_.empty() && running_ == 0; });
}

size_t CWorkerPool::SuggestThreads(size_t limit) {
    const size_t processors = std::thread::hardware_concurrency();
    // An unknown processor count is 0 and gives 1; 8 processors with limit 4 give 7, cut to 4.
    const size_t wanted = processors > 1 ? processors - 1 : 1;
    return std::clamp<size_t>(wanted, 1, std::max<size_t>(limit, 1));
}

void CWorkerPool::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // Jobs left at destruction still run: their owners wait for them.
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) {
            return;
        }
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        ++running_;
        lock.unlock();
        job();
        lock.lock();
        --running_;
        if (jobs_.empty() && running_ == 0) {
            idle_.notify_all();
        }
    }
}
