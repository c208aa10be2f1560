#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "foundation/files/c_filehandle.h"

// One child process started from an argument vector: its id, a pidfd bound to it for
// its whole life, and its exit status once collected. A child that this object stops
// watching before it was collected goes to the reaper, so none is left a zombie.
class CChildProcess {
public:
    // Which standard streams of the child are connected to pipes; the others read from
    // or write to /dev/null.
    struct StdStreams {
        bool redirectInput = false;
        bool redirectOutput = false;
        bool redirectError = false;
    };

    // This process's ends of the pipes; each is non-blocking and close-on-exec, and
    // invalid when its stream is not redirected.
    struct Pipes {
        CFileHandle inputWrite;
        CFileHandle outputRead;
        CFileHandle errorRead;
    };

    // Where the child runs: in this process's session and process group, or as the
    // leader of a session of its own. A child in our session gets the terminal's hang-up
    // when this process leads the session and ends, so a program that must outlive us
    // starts in its own.
    enum class ESession { kShared, kOwn };

    // Exit code reported for a child that someone else collected first.
    static constexpr int32_t kUnknownExitCode = -1;

    CChildProcess() = default;
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;
    ~CChildProcess();

    // First step of a start: makes the pipes asked for and hands this process's ends
    // to parentEnds. False when one cannot be made; nothing stays open then.
    bool PreparePipes(const StdStreams& streams, Pipes& parentEnds);

    // Second step: starts arguments[0] (looked up on PATH when it holds no '/') with
    // the whole list as its argv, never through a shell. The child's pipe ends from
    // PreparePipes are closed here whatever happens. Returns 0 or an errno value.
    // A child this object still held is detached first.
    int Spawn(const std::vector<std::string>& arguments, ESession session = ESession::kShared);

    bool IsStarted() const { return pid_ > 0; }
    pid_t GetPid() const { return pid_; }

    // Never blocks. True once the child has ended (or when none was started); the
    // exit status is collected on the first such answer and kept.
    bool HasEnded();
    // The collected exit code: the child's own, or 128 + the signal that ended it.
    int32_t GetExitCode() const { return exitCode_; }

    // Sends SIGKILL to a child not yet collected; false when there is none to signal.
    bool Kill();

    // Stops watching the child without ending it; the reaper collects it when it ends.
    void Detach();

private:
    bool Collect(int waitFlags);
    void ForgetChild();

    pid_t pid_ = -1;
    CFileHandle pidfd_;
    bool collected_ = false;
    int32_t exitCode_ = 0;
    // The child's ends of the pipes, between PreparePipes and Spawn.
    CFileHandle childInput_;
    CFileHandle childOutput_;
    CFileHandle childError_;
};
