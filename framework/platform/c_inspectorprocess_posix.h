#pragma once

#include <sys/types.h>

#include "foundation/files/c_filehandle.h"
#include "platform/c_spawnattributes_posix.h"
#include "platform/c_spawnfileactions_posix.h"

// A program started to look at this process from outside (the crash reporter), set up
// ahead of time so that the start allocates nothing and can run in a crashed process.
// The program gets the null device as its standard streams, one event descriptor of
// ours (an eventfd) at a fixed number, and no other descriptor; every signal at its
// default; and the right to read this process's memory where the kernel asks for a
// declared reader (Yama).
class CInspectorProcess {
public:
    // The event's descriptor number in the started program.
    static constexpr int kEventDescriptor = 3;

    CInspectorProcess() = default;
    CInspectorProcess(const CInspectorProcess&) = delete;
    CInspectorProcess& operator=(const CInspectorProcess&) = delete;

    // Makes the event and the start's settings; false when one could not be made.
    bool Prepare();
    bool IsPrepared() const { return prepared_; }

    // Starts path (an absolute path, no PATH search) with argv (null-terminated,
    // argv[0] first). False when it did not start. Async-signal-safe once prepared.
    bool Start(const char* path, char* const argv[]);

    // Waits, without a time limit, until the started program ends or signals the event,
    // whichever comes first; an ended program is collected. False when nothing was
    // started.
    bool WaitUntilDone();

private:
    CFileHandle event_;
    CSpawnFileActions actions_;
    CSpawnAttributes attributes_;
    bool prepared_ = false;
    pid_t pid_ = -1;
};
