// The updater program's entry: ignores broken pipes, turns the command line into UTF-8
// arguments and runs the application.

#include <csignal>
#include <string>
#include <vector>

#include "launcher/c_appcore.h"
#include "ui/window_commands.h"

int main(int argc, char** argv) {
    // Windows get threads of their own: the display library must know before its first use.
    InitDisplayThreads();
    // A peer that closes a connection must end a request, not the program.
    std::signal(SIGPIPE, SIG_IGN);

    // The crash-report client is installed here first once it exists.
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) {
        arguments.emplace_back(argv[i]);
    }
    return RunApplication(arguments);
}
