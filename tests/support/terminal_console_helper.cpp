// The framework's core with the developer console open on the controlling terminal, as
// the terminal console's tests drive it: started under a pseudo-terminal, it runs frames
// until ctrl+q (or a console command) ends it, then shuts the core down.
//   terminal_console_helper ROOT_FOLDER

#include <cstdio>
#include <string>

#include "core/c_core.h"
#include "system/c_system.h"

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
