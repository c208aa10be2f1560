#pragma once

#include <cstdint>
#include <string>

struct lua_State;
class CLuaManager;

// One Lua chunk run in a coroutine of its own, so that it can pause (wait, yield) and be
// resumed by the Lua manager on a later frame.
class CLuaScript {
public:
    // Bits of GetFlags.
    static constexpr uint8_t kFlagLoadFailed = 0x01;  // the chunk did not compile
    static constexpr uint8_t kFlagFinished = 0x02;    // the coroutine ended, normally or by an error

    // thread is the script's coroutine, made on the manager's state and kept alive by the
    // registry reference anchor (luaL_ref), which the manager releases when it deletes the
    // script. manager is the manager whose current script Run and Resume set; null stands
    // for the current manager (CLuaManager::GetInstance) at the time of the call.
    CLuaScript(lua_State* thread, int32_t anchor, CLuaManager* manager = nullptr);
    CLuaScript(const CLuaScript&) = delete;
    CLuaScript& operator=(const CLuaScript&) = delete;

    // Compiles text on the script's thread (chunk name chunkName, or text itself when that is
    // empty) and starts it. A compile error sets the load-failed bit, is reported and its
    // status returned. Otherwise returns 1 when the coroutine paused; else the error (if
    // any) is reported, the finished bit set and the status returned (0: ended normally).
    int32_t Run(const std::string& text, const std::string& chunkName);
    // Resumes a paused script: true when it paused again; false when it ended (an error
    // is reported first).
    bool Resume();
    // Logs the error value on top of the thread when it is a string or a number, and pops
    // it; any other value is neither logged nor popped.
    void ReportError();

    lua_State* GetThread() const { return thread_; }
    uint8_t GetFlags() const { return flags_; }
    bool HasLoadFailed() const { return (flags_ & kFlagLoadFailed) != 0; }
    bool IsFinished() const { return (flags_ & kFlagFinished) != 0; }
    // Load failed or finished: whoever sees it must release, remove and delete it.
    bool IsDone() const { return (flags_ & (kFlagLoadFailed | kFlagFinished)) != 0; }
    int32_t GetAnchor() const { return anchor_; }
    // The core's milliseconds from which the manager's Frame may resume the script; 0 at
    // creation, so a script that pauses without setting it resumes at the next opportunity.
    uint64_t GetWakeTime() const { return wakeTime_; }
    void SetWakeTime(uint64_t milliseconds) { wakeTime_ = milliseconds; }

private:
    // Resumes the coroutine as the manager's current script (the previous one is put back
    // afterwards, also when an exception leaves) and returns Lua's status.
    int32_t ResumeThread();
    CLuaManager* Manager() const;

    lua_State* thread_;
    uint8_t flags_ = 0;
    int32_t anchor_;
    uint64_t wakeTime_ = 0;
    CLuaManager* manager_;
};
