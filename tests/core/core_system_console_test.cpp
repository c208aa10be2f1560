#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "console/c_console.h"
#include "core/c_core.h"
#include "system/c_systemconsole.h"

namespace {

namespace fs = std::filesystem;

// Starts the core in this process (a fresh child of the test), with or without opening
// the text console, and reports on stderr what the system console's input contexts hold.
// The child leaves its session first, so it has no controlling terminal to open: the
// developer's terminal never gets a title or colours from the test.
[[noreturn]] void StartCoreAndReport(bool openSystemConsole) {
    ::setsid();
    std::string pattern = (fs::temp_directory_path() / "core_sysconsole_XXXXXX").string();
    const fs::path scratch(::mkdtemp(pattern.data()));
    const fs::path home = scratch / "home";
    const fs::path root = scratch / "root" / "";
    fs::create_directories(home);
    fs::create_directories(root);
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");

    CCore* core = CCore::CreateInstance();
    core->Init("Vellmark Updater", "Vellmark Console", root.string(), "Rathen\\Updater", "0.2.0.0", openSystemConsole,
               false, false, false, false);

    const CSystemConsole& systemConsole = CSystemConsole::Instance();
    const CShell* consoleShell = &CConsole::GetInstance()->GetShell();
    std::string report = "contexts " + std::to_string(systemConsole.GetContexts().size());
    if (const ConsoleShellContext* current = systemConsole.GetCurrentContext()) {
        report += current->shell == consoleShell ? ", current: the console's shell" : ", current: another shell";
        report += " in mode " + std::to_string(current->mode);
    }
    std::fprintf(stderr, "[%s]\n", report.c_str());
    std::fflush(stderr);

    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    // The started core is never shut down here: leave without running static destructors.
    ::_exit(0);
}

TEST(CoreSystemConsoleDeathTest, OpeningTheTextConsoleStacksTheConsolesShell) {
    EXPECT_EXIT(StartCoreAndReport(true), ::testing::ExitedWithCode(0),
                "\\[contexts 1, current: the console's shell in mode 0\\]");
}

TEST(CoreSystemConsoleDeathTest, WithoutTheTextConsoleNoShellIsStacked) {
    EXPECT_EXIT(StartCoreAndReport(false), ::testing::ExitedWithCode(0), "\\[contexts 0\\]");
}

}  // namespace
