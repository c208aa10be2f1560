// The framework's core with the developer console open on the controlling terminal, as
// the terminal console's tests drive it: started under a pseudo-terminal, it runs frames
// until ctrl+q (or a console command) ends it, then shuts the core down.
//   terminal_console_helper ROOT_FOLDER
// With VM_STOP_AFTER_RAW=SKIP,COUNT in its environment, the process sends itself a stop
// signal (as kill -TSTP would) right after each of COUNT changes of the terminal's
// settings to raw ones that follow the first SKIP, before the code that made the change
// goes on: the moment at which a stop is least welcome.

#include <dlfcn.h>
#include <signal.h>
#include <termios.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/c_core.h"
#include "system/c_system.h"

namespace {

int g_rawChangesToSkip = 0;
int g_rawChangesToStopAfter = 0;

void ReadStopSettings() {
    const char* text = std::getenv("VM_STOP_AFTER_RAW");
    if (text == nullptr || std::sscanf(text, "%d,%d", &g_rawChangesToSkip, &g_rawChangesToStopAfter) != 2) {
        g_rawChangesToSkip = 0;
        g_rawChangesToStopAfter = 0;
    }
}

}  // namespace

// The C library's tcsetattr, wrapped; the program's own definition is the one that the
// framework linked into it calls. Raw changes come from the console's thread only, never
// from a signal handler (those restore the cooked settings).
extern "C" int tcsetattr(int fd, int action, const struct termios* settings) noexcept {
    using Function = int (*)(int, int, const struct termios*);
    static const Function real = [] {
        ReadStopSettings();
        return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, "tcsetattr"));
    }();
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    const int result = real(fd, action, settings);
    const bool raw = (settings->c_lflag & (ICANON | ECHO | ISIG)) == 0;
    if (result == 0 && raw) {
        if (g_rawChangesToSkip > 0) {
            --g_rawChangesToSkip;
        } else if (g_rawChangesToStopAfter > 0) {
            --g_rawChangesToStopAfter;
            const int savedErrno = errno;
            ::raise(SIGTSTP);
            errno = savedErrno;
        }
    }
    return result;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: terminal_console_helper ROOT_FOLDER\n");
        return 2;
    }
    CCore* core = CCore::CreateInstance();
    if (!core->Init("Vellmark Updater", "Vellmark Console", argv[1], "Rathen\\Updater", "0.2.0.0", true, false,
                    false, false, false)) {
        return 3;
    }
    CSystem* system = CCore::GetSystem();
    while (!system->IsQuitting()) {
        core->BeginFrame();
        if (system->IsQuitting()) {
            break;
        }
        core->EndFrame();
    }
    const int32_t exitCode = system->GetExitCode();
    core->Shutdown();
    return exitCode;
}
