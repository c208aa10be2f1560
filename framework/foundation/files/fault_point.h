#pragma once

// Crash points for the crash-consistency tests. Test builds (VM_FAULT_POINTS) let the
// environment pick one: UPDATER_FAILPOINT=name[:n] kills the process with SIGKILL at
// the n-th pass (default 1) of the point of that name, so a test can stop the program
// exactly between two steps of an update. UPDATER_FAILPOINT_LOG=file appends the name
// of every point passed, one per line, so a test can learn which points a run reaches.
// Other builds compile the points away.
#if defined(VM_FAULT_POINTS)
#define VM_FAULT_POINT(name) PassFaultPoint(name)
void PassFaultPoint(const char* name);
#else
#define VM_FAULT_POINT(name) static_cast<void>(0)
#endif
