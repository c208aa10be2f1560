#pragma once

// The program's core, started once per test program inside a scratch home folder, so
// that "~" and the root folder are folders the tests own; and a fixture that hands each
// test a clean console, quit flag and root directory.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "console/c_console.h"
#include "console/c_consolecontext.h"
#include "console/c_cvar.h"
#include "core/c_core.h"
#include "foundation/text/c_stringstream.h"
#include "foundation/text/string_utils.h"
#include "system/c_system.h"
#include "system/c_systemconsole.h"

namespace core_test {

namespace fs = std::filesystem;

inline constexpr const char* kProductName = "Vellmark Updater";
inline constexpr const char* kConsoleTitle = "Vellmark Console";
inline constexpr const char* kUserFolder = "Rathen\\Updater";
inline constexpr const char* kVersion = "0.2.0.0";

inline std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The scratch folders and what the core's start-up logged.
struct SharedCore {
    fs::path scratch;  // removed at exit
    fs::path home;  // $HOME while the tests run
    fs::path userDirectory;  // home + Documents/Rathen/Updater/
    fs::path root;  // the root folder Init was given (ends in '/')
    std::vector<std::string> startupLines;  // the console's lines right after Init
    bool reporterCommandsAfterInit = false;  // whether Init added the data reporter's commands
    CCore* core = nullptr;

    ~SharedCore() {
        std::error_code ignored;
        fs::remove_all(scratch, ignored);
    }
};

inline std::vector<std::string> ConsoleLines() {
    std::vector<std::string> lines;
    const auto& output = CConsole::GetInstance()->GetOutput();
    for (size_t i = 0; i + 1 < output.size(); ++i) {
        lines.push_back(WideToUTF8(output[i].text));
    }
    return lines;
}

// Starts the core the first time it is asked for.
inline SharedCore& Shared() {
    static SharedCore s;
    if (s.core != nullptr) {
        return s;
    }
    std::string pattern = (fs::temp_directory_path() / "core_test_XXXXXX").string();
    s.scratch = fs::path(::mkdtemp(pattern.data()));
    s.home = s.scratch / "home";
    s.root = s.scratch / "root";
    fs::create_directories(s.home);
    fs::create_directories(s.root);
    // The user folder lies in the documents folder of this home and nowhere else.
    ::setenv("HOME", s.home.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    s.userDirectory = s.home / "Documents" / "Rathen" / "Updater" / "";
    s.root /= "";
    s.core = CCore::CreateInstance();
    s.core->Init(kProductName, kConsoleTitle, s.root.string(), kUserFolder, kVersion, false, false, true, false,
                 false);
    s.startupLines = ConsoleLines();
    s.reporterCommandsAfterInit = CConsole::GetInstance()->FindElement("TestDataReport") != nullptr;
    return s;
}

// Each test finds the started core with an empty console, no quit request, the default
// root directory, empty input histories and no service hooks or test seams.
class CoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        shared = &Shared();
        core = shared->core;
        console = CConsole::GetInstance();
        system = CCore::GetSystem();
        ASSERT_NE(console, nullptr);
        ASSERT_NE(system, nullptr);
        Reset();
    }

    void TearDown() override { Reset(); }

    void Reset() {
        // Hooks first: they may point into the finished test's frame.
        core->services = SCoreServices();
        core->configWriters.clear();
        core->SetClock(nullptr);
        core->SetSleep(nullptr);
        core->SetIdleFrameWait(CCore::kIdleFrameWait);
        core->SetRandomSource(nullptr);
        con_addLogHeader.value = false;
        system->SetQuit(false, 0);
        system->SetRootDirectory("", true);
        console->GetInputHistory(0).clear();
        console->GetInputHistory(1).clear();
        console->Clear();
        core->flags = 0;
        core_fps.Reset();
    }

    // Runs console text in a fresh context; the results come back, the context's
    // output goes to *output when asked for.
    std::vector<std::string> Run(const std::string& text, std::string* output = nullptr) {
        CStringStream stream;
        CConsoleContext context(*console, stream);
        console->Execute(context, text);
        if (output != nullptr) {
            *output = stream.GetText();
        }
        std::vector<std::string> results;
        for (const CConsoleValue& value : context.results) {
            results.push_back(value.ToString());
        }
        return results;
    }

    SharedCore* shared = nullptr;
    CCore* core = nullptr;
    CConsole* console = nullptr;
    CSystem* system = nullptr;
};

}  // namespace core_test
