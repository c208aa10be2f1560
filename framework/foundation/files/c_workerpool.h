#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// A fixed set of threads that run submitted jobs in submission order (several at a
// time). The jobs must not throw. Destruction waits for every submitted job.
class CWorkerPool {
public:
    // threads is clamped to at least 1.
    explicit CWorkerPool(size_t threads);
    ~CWorkerPool();
    CWorkerPool(const CWorkerPool&) = delete;
    CWorkerPool& operator=(const CWorkerPool&) = delete;

    void Submit(std::function<void()> job);
    // Blocks until every submitted job has finished.
    void WaitIdle();
    size_t GetThreadCount() const { return threads_.size(); }

    // A thread count for work that keeps the calling thread busy too: one less than the
    // processors, at least 1 and at most limit.
    static size_t SuggestThreads(size_t limit);

private:
    void Run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> jobs_;
    size_t running_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};
