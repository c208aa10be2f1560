#include "platform/terminal_posix.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <iterator>
#include <mutex>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Process-wide, because signal handlers restore it: the terminal in raw mode, its
// settings from before, whether raw mode is wanted (entered and not left), whether the
// raw settings are on the terminal now, and a continue not yet taken. A process-directed
// signal is handled on whichever thread the kernel picks, so the flags are lock-free
// atomics and the handlers only restore and flag: raw mode goes back on the thread that
// owns the terminal, in TakeTerminalResumed.
static_assert(std::atomic<int>::is_always_lock_free, "the signal handlers need lock-free flags");
std::atomic<int> g_rawFd{-1};
struct termios g_savedSettings;
struct termios g_rawSettings;
std::atomic<int> g_rawWanted{0};
std::atomic<int> g_rawActive{0};
std::atomic<int> g_resumed{0};

// Colours back to the default, the cursor shown, pasted text no longer marked.
constexpr char kResetSequence[] = "\x1b[0m\x1b[?25h\x1b[?2004l";
constexpr char kPasteMarking[] = "\x1b[?2004h";

// Signals whose default ends the process: the terminal is restored first, then the
// signal goes on to whatever handled it before.
constexpr int kEndingSignals[] = {SIGTERM, SIGINT,  SIGHUP,  SIGQUIT, SIGSEGV, SIGBUS,
                                  SIGILL,  SIGFPE,  SIGABRT, SIGXCPU, SIGXFSZ, SIGSYS};
constexpr size_t kEndingCount = std::size(kEndingSignals);
struct sigaction g_previousEnding[kEndingCount];
struct sigaction g_previousStop;
struct sigaction g_previousContinue;

void WriteRaw(int fd, const char* bytes, size_t count) {
    while (count > 0) {
        const ssize_t written = ::write(fd, bytes, count);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        bytes += written;
        count -= static_cast<size_t>(written);
    }
}

void RestoreSettings() {
    const int fd = g_rawFd.load();
    // Only one of the threads and handlers that may get here at once restores.
    if (fd < 0 || g_rawActive.exchange(0) == 0) {
        return;
    }
    ::tcsetattr(fd, TCSAFLUSH, &g_savedSettings);
    WriteRaw(fd, kResetSequence, sizeof(kResetSequence) - 1);
}

size_t IndexOfEndingSignal(int signal) {
    for (size_t i = 0; i < kEndingCount; ++i) {
        if (kEndingSignals[i] == signal) {
            return i;
        }
    }
    return kEndingCount;
}

void OnEndingSignal(int signal, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    RestoreSettings();
    const size_t index = IndexOfEndingSignal(signal);
    if (index < kEndingCount) {
        const struct sigaction& previous = g_previousEnding[index];
        if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
            previous.sa_sigaction(signal, info, context);
        } else if (previous.sa_handler == SIG_DFL) {
            // The default action ends the process once this handler returns: a fault
            // comes back when its instruction runs again, a sent signal is sent again.
            ::sigaction(signal, &previous, nullptr);
            if (info == nullptr || info->si_code <= 0) {
                ::raise(signal);
            }
        } else if (previous.sa_handler != SIG_IGN && previous.sa_handler != nullptr) {
            previous.sa_handler(signal);
        }
    }
    errno = savedErrno;
}

void OnStopSignal(int) {
    const int savedErrno = errno;
    RestoreSettings();
    // Stop as the default action would; execution goes on here once continued.
    ::raise(SIGSTOP);
    if (g_rawWanted.load() != 0) {
        g_resumed.store(1);
    }
    errno = savedErrno;
}

void OnContinueSignal(int) {
    // Also after a stop by a signal that cannot be caught: whoever had the terminal
    // meanwhile may have changed its settings.
    if (g_rawWanted.load() != 0) {
        g_resumed.store(1);
    }
}

void RestoreAtExit() {
    RestoreSettings();
}

// Puts the raw settings on the terminal. The raw-active flag goes up first: whichever
// handler of a stopping or ending signal runs from then on finds it and restores the old
// settings, so the process never stops or ends with the terminal raw and unflagged. A
// handler that took the flag before the raw settings took effect (in the gap, or while
// the change waited for output to drain and was restarted after the handler) may have
// restored before them: found so, they go on again, flag first. A refused change takes
// the flag back down (with the old settings, in case an earlier round of this loop left
// the terminal raw). Called by the thread that owns the terminal.
bool PutRawSettings(int fd, int when) {
    for (;;) {
        g_rawActive.store(1);
        if (::tcsetattr(fd, when, &g_rawSettings) != 0) {
            if (errno == EINTR) {
                continue;
            }
            if (g_rawActive.exchange(0) != 0) {
                ::tcsetattr(fd, TCSANOW, &g_savedSettings);
            }
            return false;
        }
        if (g_rawActive.load() != 0) {
            return true;
        }
    }
}

void InstallHandlersOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action = {};
        sigemptyset(&action.sa_mask);
        action.sa_sigaction = &OnEndingSignal;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        for (size_t i = 0; i < kEndingCount; ++i) {
            ::sigaction(kEndingSignals[i], &action, &g_previousEnding[i]);
        }
        struct sigaction stop = {};
        sigemptyset(&stop.sa_mask);
        stop.sa_handler = &OnStopSignal;
        stop.sa_flags = SA_RESTART;
        ::sigaction(SIGTSTP, &stop, &g_previousStop);
        struct sigaction resume = {};
        sigemptyset(&resume.sa_mask);
        resume.sa_handler = &OnContinueSignal;
        resume.sa_flags = SA_RESTART;
        ::sigaction(SIGCONT, &resume, &g_previousContinue);
        std::atexit(&RestoreAtExit);
    });
}

}  // namespace

CFileHandle OpenControllingTerminal() {
    return CFileHandle(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
}

bool IsTerminal(int fd) {
    return fd >= 0 && ::isatty(fd) == 1;
}

bool WriteAllBytes(int fd, const std::string& bytes) {
    if (fd < 0) {
        return false;
    }
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<size_t>(written);
    }
    return true;
}

bool EnterTerminalRawMode(int fd) {
    if (!IsTerminal(fd)) {
        return false;
    }
    if (g_rawWanted.load() != 0) {
        LeaveTerminalRawMode();
    }
    struct termios settings;
    if (::tcgetattr(fd, &settings) != 0) {
        return false;
    }
    InstallHandlersOnce();
    g_savedSettings = settings;
    settings.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    settings.c_cflag |= CS8;
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    g_rawSettings = settings;
    // Wanted before the settings change: a stop in between is taken up again when continued.
    g_resumed.store(0);
    g_rawFd.store(fd);
    g_rawWanted.store(1);
    if (!PutRawSettings(fd, TCSAFLUSH)) {
        g_rawWanted.store(0);
        g_rawFd.store(-1);
        return false;
    }
    WriteRaw(fd, kPasteMarking, sizeof(kPasteMarking) - 1);
    return true;
}

void LeaveTerminalRawMode() {
    g_rawWanted.store(0);
    RestoreSettings();
    g_rawFd.store(-1);
}

bool IsTerminalRawModeActive() {
    return g_rawActive.load() != 0;
}

void RestoreTerminalAfterSignal() {
    RestoreSettings();
}

bool TakeTerminalResumed() {
    if (g_resumed.exchange(0) == 0) {
        return false;
    }
    const int fd = g_rawFd.load();
    if (g_rawWanted.load() != 0 && fd >= 0) {
        // Nothing typed is thrown away: once continued, what arrives is ours.
        if (PutRawSettings(fd, TCSADRAIN)) {
            WriteRaw(fd, kPasteMarking, sizeof(kPasteMarking) - 1);
        }
    }
    return true;
}

int32_t ReadTerminalBytes(int fd, char* buffer, int32_t size) {
    if (fd < 0 || size <= 0) {
        return 0;
    }
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, 0);
    if (ready <= 0) {
        return 0;
    }
    if ((entry.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 && (entry.revents & POLLIN) == 0) {
        return -1;
    }
    for (;;) {
        const ssize_t got = ::read(fd, buffer, static_cast<size_t>(size));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
        }
        return got == 0 ? -1 : static_cast<int32_t>(got);
    }
}

int32_t GetTerminalColumns(int fd) {
    struct winsize size = {};
    if (fd < 0 || ::ioctl(fd, TIOCGWINSZ, &size) != 0) {
        return 0;
    }
    return size.ws_col;
}
