#pragma once

// Crash points for the crash-consistency tests. Test builds (VM_FAULT_POINTS) let the
// environment pick one: UPDATER_FAILPOINT=name[:n] kills the process with SIGKILL at
// the n-th pass (default 1) of the point of that name, so a test can stop the program
// exactly between two steps of an update. UPDATER_FAILPOINT_LOG=file appends the name
// of every point passed, one per line, so a test can learn which points a run reaches.
//
// Failure points stand in front of a step that can fail on a real system (a flush that
// meets a write-back error): UPDATER_FAILPOINT_ERROR=name[:n] makes the n-th pass
// (default 1) of the failure point of that name answer true, and the caller then acts as
// if the step had failed with errno EIO, which the point sets. Every other pass answers false.
// Other builds compile the points away (always false).
#if defined(VM_FAULT_POINTS)
#define VM_FAULT_POINT(name) PassFaultPoint(name)
#define VM_FAILURE_POINT(name) PassFailurePoint(name)
void PassFaultPoint(const char* name);
bool PassFailurePoint(const char* name);
#else
#define VM_FAULT_POINT(name) static_cast<void>(0)
#define VM_FAILURE_POINT(name) (static_cast<void>(name), false)
#endif
