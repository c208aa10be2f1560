// The updater program's entry: installs crash reporting, ignores broken pipes, turns the
// command line into UTF-8 arguments and runs the application.

#include <csignal>
#include <string>
#include <vector>

#include "launcher/c_appcore.h"
#include "launcher/c_crashreporter.h"
#include "platform/proc_info.h"
#include "ui/window_commands.h"

int main(int argc, char** argv) {
    // An update receives and inflates files of many megabytes one after another.
    KeepLargeFreedBlocksForReuse();
    // Windows get threads of their own: the display library must know before its first use.
    InitDisplayThreads();
    // Crash reporting comes next, so that a crash anywhere later is reported.
    CCrashReporter& crashReporter = CCrashReporter::GetInstance();
    crashReporter.Install();
    crashReporter.SetProduct("rathen");
    crashReporter.SetDisplayName("Glimmerhold");
    crashReporter.SetValue("type", "updater");
    crashReporter.SetVersion("0.2.0.0");

    // A peer that closes a connection must end a request, not the program.
    std::signal(SIGPIPE, SIG_IGN);

    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) {
        arguments.emplace_back(argv[i]);
    }
    return RunApplication(arguments);
}
