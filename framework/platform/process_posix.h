#pragma once

// Small wrappers over the process calls that the child-process classes share.

#include <cstdint>
#include <csignal>
#include <string>
#include <sys/types.h>

#include "foundation/files/c_filehandle.h"

// A pidfd for one of our children; invalid when the kernel offers none (the callers
// then fall back to the process id, which stays ours until the child is collected).
CFileHandle OpenProcessFd(pid_t pid);

// waitid for one child, through its pidfd when there is one; EINTR is retried.
// Returns 0 or -1 with errno. With WNOHANG, info.si_pid stays 0 while the child runs.
int WaitForChild(pid_t pid, const CFileHandle& pidfd, int flags, siginfo_t& info);

// The exit code of a collected child: its own code, or 128 + the signal that ended it.
int32_t ExitCodeFromWaitInfo(const siginfo_t& info);

// Sends a signal to a child that has not been collected yet.
bool SignalChild(pid_t pid, const CFileHandle& pidfd, int signal);

// Bytes waiting in a pipe, without reading them; -1 when fd is no readable descriptor.
// writersGone tells whether every write end had been closed before the bytes were
// counted (so that no more can come).
int64_t PeekPipe(int fd, bool& writersGone);

// One read that never waits: the count read, 0 when nothing waits or at the end,
// -1 on an error.
int64_t ReadPipe(int fd, void* dst, size_t len);

// The system's text for an errno value.
std::string ErrorNumberText(int code);
