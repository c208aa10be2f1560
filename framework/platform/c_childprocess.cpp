/*
 * Starts a child program with its standard streams on pipes or /dev/null, then tracks it until its
 * exit status has been collected. PreparePipes comes first and keeps the child's ends in the
 * object; Spawn consumes them, so each redirected start needs a fresh PreparePipes. HasEnded
 * collects the status through Collect, and Detach hands an uncollected child to the reaper, so
 * dropping the object neither kills the child nor waits for it.
 */
#include "platform/c_childprocess.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/c_childreaper.h"
#include "platform/c_spawnattributes_posix.h"
#include "platform/c_spawnfileactions_posix.h"
#include "platform/process_posix.h"

extern char** environ;

namespace {

// Keeps a child's pipe end off descriptors 0 to 2, so that moving it onto its
// standard stream in the child is always a real dup2 (which drops close-on-exec).
bool MoveAboveStandardStreams(CFileHandle& fd) {
    if (fd.Get() > STDERR_FILENO) {
        return true;
    }
    const int moved = ::fcntl(fd.Get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) {
        return false;
    }
    // The duplicate is the lowest free descriptor from 3 up: an end that landed on 1 may become 3,
    // for example.
    fd.Reset(moved);
    return true;
}

// Makes one pipe: childEnd is the end the child uses, parentEnd (non-blocking) ours.
bool MakePipe(bool childReads, CFileHandle& childEnd, CFileHandle& parentEnd) {
    int ends[2] = {-1, -1};
    // Close-on-exec is set as the pipe is created, so a program started by another thread at that
    // moment cannot inherit either end.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return false;
    }
    CFileHandle readEnd(ends[0]);
    CFileHandle writeEnd(ends[1]);
    CFileHandle& child = childReads ? readEnd : writeEnd;
    CFileHandle& parent = childReads ? writeEnd : readEnd;
    // Each end of a pipe has its own status flags, so the child's end stays blocking, as ordinary
    // programs expect.
    const int flags = ::fcntl(parent.Get(), F_GETFL);
    if (flags < 0 || ::fcntl(parent.Get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        return false;
    }
    if (!MoveAboveStandardStreams(child)) {
        return false;
    }
    childEnd = std::move(child);
    parentEnd = std::move(parent);
    return true;
}

// Connects one standard stream of the child: to its pipe end, or else to /dev/null.
int ConnectStream(CSpawnFileActions& actions, const CFileHandle& childEnd, int stream, int nullMode) {
    if (childEnd.IsValid()) {
        return ::posix_spawn_file_actions_adddup2(actions.Get(), childEnd.Get(), stream);
    }
    return ::posix_spawn_file_actions_addopen(actions.Get(), stream, "/dev/null", nullMode, 0);
}

}  // namespace

CChildProcess::~CChildProcess() {
    Detach();
}

bool CChildProcess::PreparePipes(const StdStreams& streams, Pipes& parentEnds) {
    childInput_.Reset();
    childOutput_.Reset();
    childError_.Reset();
    parentEnds = Pipes();
    Pipes made;
    // On failure, parent ends already made go away with the local set, and the caller's set stays
    // empty.
    if ((streams.redirectOutput && !MakePipe(false, childOutput_, made.outputRead)) ||
        (streams.redirectInput && !MakePipe(true, childInput_, made.inputWrite)) ||
        (streams.redirectError && !MakePipe(false, childError_, made.errorRead))) {
        childInput_.Reset();
        childOutput_.Reset();
        childError_.Reset();
        return false;
    }
    parentEnds = std::move(made);
    return true;
}

// Gives 0 or an error number; errno is not the channel here.
int CChildProcess::Spawn(const std::vector<std::string>& arguments, ESession session) {
    // The child's ends go away with this call, whatever its outcome.
    CFileHandle childInput = std::move(childInput_);
    CFileHandle childOutput = std::move(childOutput_);
    CFileHandle childError = std::move(childError_);

    // The previous child is given up even if this start then fails.
    Detach();
    if (arguments.empty()) {
        return EINVAL;
    }

    // The pointers borrow the text of the arguments, which must stay unchanged until the spawn
    // call returns.
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    CSpawnFileActions actions;
    CSpawnAttributes attributes;
    if (!actions.IsValid() || !attributes.IsValid()) {
        return ENOMEM;
    }
    int error = ConnectStream(actions, childInput, STDIN_FILENO, O_RDONLY);
    if (error == 0) {
        error = ConnectStream(actions, childOutput, STDOUT_FILENO, O_WRONLY);
    }
    if (error == 0) {
        error = ConnectStream(actions, childError, STDERR_FILENO, O_WRONLY);
    }
    // File actions run in the order added, so this one must come last: with a pipe end on 5, the
    // child first copies 5 onto 1, then closes 3 and up.
    if (error == 0) {
        // Only the three standard streams reach the program: descriptors this process
        // inherited without close-on-exec stay behind.
        error = ::posix_spawn_file_actions_addclosefrom_np(actions.Get(), STDERR_FILENO + 1);
    }
    if (error != 0) {
        return error;
    }

    error = attributes.StartWithDefaultSignals(session == ESession::kOwn);
    if (error != 0) {
        return error;
    }

    pid_t pid = -1;
    error = ::posix_spawnp(&pid, argv[0], actions.Get(), attributes.Get(), argv.data(), environ);
    if (error != 0) {
        return error;
    }
    pid_ = pid;
    pidfd_ = OpenProcessFd(pid);
    collected_ = false;
    exitCode_ = 0;
    return 0;
}

bool CChildProcess::Collect(int waitFlags) {
    siginfo_t info;
    if (WaitForChild(pid_, pidfd_, WEXITED | waitFlags, info) != 0) {
        // Any other failure leaves the child uncollected, so a later call can try again.
        if (errno != ECHILD) {
            return false;
        }
        // Collected elsewhere (a wait for any child); its code is lost.
        exitCode_ = kUnknownExitCode;
    } else if (info.si_pid == 0) {
        // No status is available yet: the child is still running.
        return false;
    } else {
        exitCode_ = ExitCodeFromWaitInfo(info);
    }
    collected_ = true;
    pidfd_.Reset();
    return true;
}

// Also true when no child was started.
bool CChildProcess::HasEnded() {
    if (!IsStarted() || collected_) {
        return true;
    }
    return Collect(WNOHANG);
}

// Only sends the signal; the status must still be collected through HasEnded or left to the
// reaper.
bool CChildProcess::Kill() {
    if (!IsStarted() || collected_) {
        return false;
    }
    return SignalChild(pid_, pidfd_, SIGKILL);
}

void CChildProcess::Detach() {
    if (IsStarted() && !collected_) {
        CChildReaper::Get().Adopt(pid_, std::move(pidfd_));
    }
    ForgetChild();
}

// Leaves pipe ends prepared for the next Spawn alone.
void CChildProcess::ForgetChild() {
    pid_ = -1;
    pidfd_.Reset();
    collected_ = false;
    exitCode_ = 0;
}
