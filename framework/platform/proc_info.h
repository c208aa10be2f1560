#pragma once

// What the system layer reads about this process, other processes and the machine: the
// program's path, the process list, memory figures, secure random bytes and the user's
// documents folder.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

// This process's id, the calling thread's id (the kernel's), and the user id the
// process's rights are checked against. Async-signal-safe.
uint32_t GetCurrentProcessId();
uint32_t GetCurrentThreadId();
uint32_t GetEffectiveUserId();

// The program file of this process (/proc/self/exe); empty when it cannot be read.
std::string ReadProgramPath();

// The same into buffer, NUL-terminated, without allocating (a crashed process can use
// it); the path's length, or 0 when it cannot be read or does not fit in size bytes.
size_t ReadProgramPath(char* buffer, size_t size);

// The target of a /proc/<pid>/exe style link; empty when it cannot be read.
std::string ReadExecutableLink(const std::string& linkPath);

// The ids of every process whose program file is exactly path (byte for byte). Processes
// that cannot be examined (other users' processes) are left out; there is no limit on
// the count. procRoot is the mount point of the process file system.
std::set<uint32_t> FindProcessIdsByExecutable(const std::string& path,
                                              const std::string& procRoot = "/proc");

// Lets the allocator keep freed blocks of up to 32 MiB for reuse rather than handing them
// back to the system at once: a program that receives many large files one after another
// then writes into memory it already has, instead of faulting in fresh pages for each.
// Call once, early, before other threads start.
void KeepLargeFreedBlocksForReuse();

// Memory figures of this process, in bytes (/proc/self/status).
struct SProcessMemory {
    uint64_t virtualSize = 0;  // VmSize: address space in use
    uint64_t privateData = 0;  // VmData: private data, heap and anonymous mappings
    uint64_t residentSize = 0; // VmRSS: the working set
};

// Reads the figures from a status file (default: this process). False when the file
// cannot be read; the fields it lacks stay 0.
bool ReadProcessMemory(SProcessMemory& memory, const std::string& statusPath = "/proc/self/status");

// Memory figures of the machine, in bytes.
struct SSystemMemory {
    uint64_t totalPhysical = 0;
    uint64_t availablePhysical = 0;  // MemAvailable, else free memory
    uint64_t totalSwap = 0;
    uint64_t freeSwap = 0;
};

bool ReadSystemMemory(SSystemMemory& memory);

// The address space a process may use: its address-space limit when one is set, else the
// user half of the x86-64 address space.
uint64_t GetAddressSpaceSize();

// The granularity of mapped-file offsets (the page size).
uint32_t GetPageSize();

// Fills buffer with bytes from the kernel's secure generator. False when they could not
// all be drawn; the buffer is then not to be used.
bool FillSecureRandom(void* buffer, size_t size);

// A folder of the user's, without a trailing '/': the value of key (such as
// "XDG_DESKTOP_DIR") in $XDG_CONFIG_HOME/user-dirs.dirs (default ~/.config), else
// $HOME/fallbackName. Empty when no home folder is known.
std::string GetUserDirectory(const char* key, const char* fallbackName);

// The user's documents folder without a trailing '/': XDG_DOCUMENTS_DIR of
// $XDG_CONFIG_HOME/user-dirs.dirs (default ~/.config), else $HOME/Documents. Empty when
// no home folder is known.
std::string GetDocumentsDirectory();

// The home folder: $HOME, else the password database's entry; empty when neither is known.
std::string GetHomeDirectory();
