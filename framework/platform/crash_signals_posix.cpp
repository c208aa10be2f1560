#include "platform/crash_signals_posix.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <exception>
#include <iterator>
#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include "platform/terminal_posix.h"

namespace {

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t kSignalCount = std::size(kCrashSignals);
constexpr size_t kAlternateStackSize = 64 * 1024;

std::atomic<CrashCallback> g_callback{nullptr};
struct sigaction g_previous[kSignalCount];
bool g_installed = false;

size_t IndexOfSignal(int signal) {
    for (size_t i = 0; i < kSignalCount; ++i) {
        if (kCrashSignals[i] == signal) {
            return i;
        }
    }
    return kSignalCount;
}

// After a crash that was not reported: the earlier action takes the signal. A fault comes
// back by itself when its instruction runs again; a signal that was sent (kill, raise,
// abort) is sent again, and arrives once this handler has returned.
void PassSignalOn(int signal, const siginfo_t* info) {
    const size_t index = IndexOfSignal(signal);
    if (index < kSignalCount) {
        ::sigaction(signal, &g_previous[index], nullptr);
    }
    if (info == nullptr || info->si_code <= 0) {
        ::raise(signal);
    }
}

void OnCrashSignal(int signal, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    // The user's terminal comes back usable whatever the crash handling does next.
    RestoreTerminalAfterSignal();
    SCrashException exception;
    exception.code = CrashCodeOfSignal(signal, info != nullptr ? info->si_code : 0);
    exception.signal = signal;
    if (info != nullptr) {
        exception.signalCode = info->si_code;
        if (info->si_code > 0) {
            exception.faultAddress = reinterpret_cast<uintptr_t>(info->si_addr);
        }
    }
    exception.instructionAddress = ReadCrashRegisters(context).instruction;
    const SCrashPointers crash{&exception, context};
    const CrashCallback callback = g_callback.load();
    if (callback != nullptr && callback(crash)) {
        EndProcessAfterCrash(signal);
    }
    PassSignalOn(signal, info);
    errno = savedErrno;
}

bool IsOurHandler(int signal) {
    struct sigaction current = {};
    return ::sigaction(signal, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) != 0 &&
           current.sa_sigaction == &OnCrashSignal;
}

// The alternate stack of the calling thread, with a guard page below it, so that a
// handler that overflows it faults instead of writing over other memory. It is never
// given back: the thread may be on it until the process ends.
bool InstallAlternateStack() {
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    const size_t guard = pageSize > 0 ? static_cast<size_t>(pageSize) : 4096;
    void* memory = ::mmap(nullptr, guard + kAlternateStackSize, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) {
        return false;
    }
    stack_t stack = {};
    stack.ss_sp = static_cast<char*>(memory) + guard;
    stack.ss_size = kAlternateStackSize;
    if (::mprotect(memory, guard, PROT_NONE) != 0 || ::sigaltstack(&stack, nullptr) != 0) {
        ::munmap(memory, guard + kAlternateStackSize);
        return false;
    }
    return true;
}

void RestoreSignals(size_t count) {
    for (size_t i = 0; i < count; ++i) {
        ::sigaction(kCrashSignals[i], &g_previous[i], nullptr);
    }
}

}  // namespace

uint32_t CrashCodeOfSignal(int signal, int signalCode) {
    switch (signal) {
        case SIGSEGV:
            return kCrashCodeAccessViolation;
        case SIGBUS:
            return kCrashCodeInPageError;
        case SIGILL:
            return signalCode == ILL_PRVOPC || signalCode == ILL_PRVREG ? kCrashCodePrivilegedInstruction
                                                                        : kCrashCodeIllegalInstruction;
        case SIGFPE:
            switch (signalCode) {
                case FPE_INTDIV: return kCrashCodeIntegerDivideByZero;
                case FPE_INTOVF: return kCrashCodeIntegerOverflow;
                case FPE_FLTDIV: return kCrashCodeFloatDivideByZero;
                case FPE_FLTOVF: return kCrashCodeFloatOverflow;
                case FPE_FLTUND: return kCrashCodeFloatUnderflow;
                case FPE_FLTRES: return kCrashCodeFloatInexactResult;
                case FPE_FLTSUB: return kCrashCodeArrayBoundsExceeded;
                default: return kCrashCodeFloatInvalidOperation;
            }
        case SIGABRT:
            return kCrashCodeFatalAppExit;
        default:
            return 0;
    }
}

bool InstallCrashHandlers(CrashCallback callback) {
    if (g_installed) {
        g_callback.store(callback);
        return true;
    }
    if (callback == nullptr || !InstallAlternateStack()) {
        return false;
    }
    g_callback.store(callback);
    struct sigaction action = {};
    action.sa_sigaction = &OnCrashSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    // Nothing else interrupts the report; a fault inside the handler itself ends the
    // process at once, since the kernel does not deliver a blocked fault.
    sigfillset(&action.sa_mask);
    for (size_t i = 0; i < kSignalCount; ++i) {
        g_previous[i] = {};
        if (::sigaction(kCrashSignals[i], &action, &g_previous[i]) != 0 || !IsOurHandler(kCrashSignals[i])) {
            RestoreSignals(i + 1);
            g_callback.store(nullptr);
            return false;
        }
    }
    g_installed = true;
    return true;
}

void RemoveCrashHandlers() {
    if (!g_installed) {
        return;
    }
    g_callback.store(nullptr);
    RestoreSignals(kSignalCount);
    g_installed = false;
}

void EndProcessAfterCrash(int signal) {
    RestoreTerminalAfterSignal();
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    // Inside a handler the signal is blocked: it waits until it is let through.
    ::raise(signal);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    // Not reached: the default action of every crash signal ends the process.
    ::_exit(128 + signal);
}

SCrashRegisters ReadCrashRegisters(const void* context) {
    SCrashRegisters registers;
    if (context == nullptr) {
        return registers;
    }
    const mcontext_t& machine = static_cast<const ucontext_t*>(context)->uc_mcontext;
#if defined(__x86_64__)
    registers.instruction = static_cast<uintptr_t>(machine.gregs[REG_RIP]);
    registers.stack = static_cast<uintptr_t>(machine.gregs[REG_RSP]);
    registers.frame = static_cast<uintptr_t>(machine.gregs[REG_RBP]);
#elif defined(__aarch64__)
    registers.instruction = static_cast<uintptr_t>(machine.pc);
    registers.stack = static_cast<uintptr_t>(machine.sp);
    registers.frame = static_cast<uintptr_t>(machine.regs[29]);
#else
#error "No register layout of crash contexts for this processor"
#endif
    return registers;
}

__attribute__((no_sanitize("address", "undefined"))) uintptr_t ReadMachineWord(uintptr_t address) {
    return *reinterpret_cast<const volatile uintptr_t*>(address);
}

// Vtables name this function in the slot of a pure virtual function; a call through such
// a slot (a pure function called from a constructor or destructor, or on a destroyed
// object) lands here instead of in the C++ runtime's version.
extern "C" [[noreturn]] void __cxa_pure_virtual() {
    const CrashCallback callback = g_callback.load();
    if (callback != nullptr) {
        ucontext_t context;
        ::getcontext(&context);
        // The record's parameters as the reporter knows them from a pure call: an empty
        // expression text, the same pointer as the file text, and line 0.
        static const char16_t kEmptyText[1] = {};
        SCrashException exception;
        exception.code = kCrashCodePureCall;
        exception.instructionAddress = ReadCrashRegisters(&context).instruction;
        exception.parameterCount = 3;
        exception.parameters[0] = reinterpret_cast<uintptr_t>(kEmptyText);
        exception.parameters[1] = reinterpret_cast<uintptr_t>(kEmptyText);
        const SCrashPointers crash{&exception, &context};
        if (callback(crash)) {
            EndProcessAfterCrash(SIGABRT);
        }
    }
    // The runtime's own answer: its message, then terminate (which aborts).
    static const char kMessage[] = "pure virtual method called\n";
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, kMessage, sizeof(kMessage) - 1);
    std::terminate();
}
