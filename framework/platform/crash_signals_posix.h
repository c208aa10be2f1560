#pragma once

// The process's last-chance handlers: the fatal signals SIGSEGV, SIGBUS, SIGILL, SIGFPE
// and SIGABRT, caught on an alternate stack, and calls of pure virtual functions. Both
// hand the crash to one callback. Breakpoints and single steps (SIGTRAP) are not caught:
// they belong to debuggers. All the handlers do themselves is async-signal-safe.
//
// The C library has no hook for calls with invalid parameters: its checks (fortified
// string functions, assert, heap consistency) and the C++ runtime's terminate end in
// abort(), which the SIGABRT handler reports.

#include <cstddef>
#include <cstdint>

// Exception codes of a crash record, in the numbering that the crash reporter knows from
// the Windows build of the game.
inline constexpr uint32_t kCrashCodeAccessViolation = 0xC0000005;        // SIGSEGV
inline constexpr uint32_t kCrashCodeInPageError = 0xC0000006;            // SIGBUS
inline constexpr uint32_t kCrashCodeIllegalInstruction = 0xC000001D;     // SIGILL
inline constexpr uint32_t kCrashCodePrivilegedInstruction = 0xC0000096;  // SIGILL, privileged
inline constexpr uint32_t kCrashCodeArrayBoundsExceeded = 0xC000008C;    // SIGFPE, subscript range
inline constexpr uint32_t kCrashCodeFloatDivideByZero = 0xC000008E;
inline constexpr uint32_t kCrashCodeFloatInexactResult = 0xC000008F;
inline constexpr uint32_t kCrashCodeFloatInvalidOperation = 0xC0000090;  // and any other SIGFPE
inline constexpr uint32_t kCrashCodeFloatOverflow = 0xC0000091;
inline constexpr uint32_t kCrashCodeFloatUnderflow = 0xC0000093;
inline constexpr uint32_t kCrashCodeIntegerDivideByZero = 0xC0000094;
inline constexpr uint32_t kCrashCodeIntegerOverflow = 0xC0000095;
inline constexpr uint32_t kCrashCodeFatalAppExit = 0x40000015;           // SIGABRT: abort()
inline constexpr uint32_t kCrashCodePureCall = 0xC0000025;

// The exception code of a fatal signal with its si_code.
uint32_t CrashCodeOfSignal(int signal, int signalCode);

// What happened: the exception record that the crash reporter reads out of this process.
// Its layout is fixed (56 bytes, little-endian).
struct SCrashException {
    uint32_t code = 0;
    int32_t signal = 0;          // 0 for a pure call
    int32_t signalCode = 0;      // si_code
    uint32_t parameterCount = 0;
    uint64_t faultAddress = 0;   // si_addr of a fault raised by an instruction
    uint64_t instructionAddress = 0;
    uint64_t parameters[3] = {};
};
static_assert(sizeof(SCrashException) == 56);

// The pair that the crash reporter is pointed at: the exception record and the crashed
// thread's machine context (the C library's ucontext_t).
struct SCrashPointers {
    const SCrashException* exception = nullptr;
    const void* context = nullptr;
};
static_assert(sizeof(SCrashPointers) == 16);

// Called on the crashing thread; true when the crash was reported. The process then ends
// at once, killed by its signal (SIGABRT for a pure call). When it answers false, the
// signal goes on to the action that was in place before the install (another tool's
// handler, or the system's default); a pure call goes on to the runtime's message and
// terminate.
using CrashCallback = bool (*)(const SCrashPointers& crash);

// Puts a 64 KiB alternate signal stack under the calling thread (a stack overflow still
// reaches the handler there) and installs the handlers. False when one could not be put in
// place (a sanitizer that keeps a signal for itself, for one); nothing stays installed then.
bool InstallCrashHandlers(CrashCallback callback);

// Puts the earlier signal actions back and lets pure calls take the runtime's path again.
// The alternate stack stays: the thread may still be on it.
void RemoveCrashHandlers();

// Ends the process the way the signal's default action does (with a core dump where the
// system writes them): a crash that was reported must not go on to other handlers, and
// must not end as a clean exit either.
[[noreturn]] void EndProcessAfterCrash(int signal);

// Registers of a crashed thread, read from its machine context.
struct SCrashRegisters {
    uintptr_t instruction = 0;
    uintptr_t stack = 0;
    uintptr_t frame = 0;
};
SCrashRegisters ReadCrashRegisters(const void* context);

// Reads one machine word of this process's memory. The caller makes sure it is mapped,
// readable and aligned; the sanitizers do not judge the read (it walks another thread's
// stack).
uintptr_t ReadMachineWord(uintptr_t address);
