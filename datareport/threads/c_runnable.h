#pragma once

#include <memory>

namespace datareport {

// Anything a library thread can run.
class CRunnable {
public:
    virtual ~CRunnable() = default;
    virtual void Run() = 0;
};

// Lets a thread run another runnable: borrowed (its owner keeps it alive until the
// thread ended) or shared (the thread keeps it alive itself).
class CRunnableHolder : public CRunnable {
public:
    explicit CRunnableHolder(CRunnable* borrowed) : target_(borrowed) {}
    explicit CRunnableHolder(std::shared_ptr<CRunnable> shared) : target_(shared.get()), shared_(std::move(shared)) {}

    void Run() override {
        if (target_ != nullptr) {
            target_->Run();
        }
    }

private:
    CRunnable* target_;
    std::shared_ptr<CRunnable> shared_;
};

}  // namespace datareport
