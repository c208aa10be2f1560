#pragma once

#include <new>

namespace datareport {

class CTimer;

// What a timer calls when it is due. The timer keeps its own copy (Clone) while it runs.
class CAbstractTimerCallback {
public:
    virtual ~CAbstractTimerCallback() = default;
    virtual void Invoke(CTimer& timer) = 0;
    // A new heap copy, or null when none could be made.
    virtual CAbstractTimerCallback* Clone() const = 0;
};

// Calls a member function of a target object that it does not own.
template <class Target>
class CTimerCallback : public CAbstractTimerCallback {
public:
    using Method = void (Target::*)(CTimer&);

    CTimerCallback(Target& target, Method method) : target_(&target), method_(method) {}

    void Invoke(CTimer& timer) override { (target_->*method_)(timer); }
    CAbstractTimerCallback* Clone() const override { return new (std::nothrow) CTimerCallback(*this); }

private:
    Target* target_;
    Method method_;
};

}  // namespace datareport
