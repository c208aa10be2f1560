/*
 * Binds the general console commands to their names and hands them to the console. A handler gets
 * one context, from which it reads its arguments and into which it puts results, while printed
 * lines go to the context's output, to the console or to the log. Commands that run further text
 * or another element do so in an inner context, so that the caller's arguments stay untouched.
 * Handlers that need the core or the system layer look it up on every call, since either may still
 * be null. The command objects are static, and RegisterConsoleCommands needs a current console
 * before it can add them.
 */
#include "core/console_commands.h"

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "console/c_console.h"
#include "console/c_consolecommand.h"
#include "console/c_consolecontext.h"
#include "console/c_cvar.h"
#include "core/c_core.h"
#include "foundation/documents/c_phpvalue.h"
#include "foundation/files/c_path.h"
#include "foundation/files/c_textfile.h"
#include "foundation/text/c_datetime.h"
#include "foundation/text/c_logline.h"
#include "foundation/text/number_format.h"
#include "foundation/text/string_utils.h"
#include "system/c_system.h"
#include "system/c_systemconsole.h"

namespace {

// Argument i read like atoi, or def when there is no such argument.
int32_t IntArg(const CConsoleContext& context, int32_t i, int32_t def) {
    // The count decides, not the text: a missing argument gives def, while one that is present
    // goes through StringToInt whatever it holds. MakeDate relies on this to tell a missing hour
    // (-1) from a given 0.
    return i < context.GetArgCount() ? StringToInt(context.GetArg(i)) : def;
}

// A new context on the same console and output, for text that a command runs on behalf
// of its caller.
CConsoleContext InnerContext(const CConsoleContext& context) {
    // Only the console and the output are handed on. Callers put in the arguments the inner text
    // needs and fetch its results with TakeResults, or leave them behind as Time does.
    return CConsoleContext(*context.console, *context.output);
}

// ---- Control ----------------------------------------------------------------------------

void QuitHandler(CConsoleContext& context) {
    // Serves Quit and Exit. Without an argument the number handed to SetQuit is 0; before the
    // first Init there is no system layer and the command does nothing.
    if (CSystem* system = CCore::GetSystem()) {
        system->SetQuit(true, IntArg(context, 0, 0));
    }
}

void ClearHandler(CConsoleContext& context) {
    context.console->Clear();
}

void CmdListHandler(CConsoleContext& context) {
    context.console->ListCommands(context.GetArg(0));
}

void CvarListHandler(CConsoleContext& context) {
    context.console->ListCvars(context.GetArg(0));
}

void EchoHandler(CConsoleContext& context) {
    *context.output << context.GetArg(0) << kEndLine;
}

// Three cases: a known variable is read or set through its own Execute, an unknown name with a
// value becomes a new string variable, and an unknown name alone does nothing and gives no result.
void SetHandler(CConsoleContext& context) {
    CConsole& console = *context.console;
    if (CCvar* cvar = console.FindCvar(context.GetArg(0))) {
        CConsoleContext inner = InnerContext(context);
        if (context.GetArgCount() > 1) {
            // The value goes over as it stands, not as text. Further arguments are dropped, and
            // with the name alone Execute gets an empty argument list.
            inner.args.push_back(context.args[1]);
        }
        cvar->Execute(inner);
        context.TakeResults(inner);
        return;
    }
    // Reached only for an unknown name. "Set foo 5" makes a string variable foo from the text "5";
    // when no variable comes back from the console, the command stays without a result.
    if (context.GetArgCount() > 1) {
        if (CCvarString* made = console.CreateStringCvar(context.GetArg(0), context.GetArg(1))) {
            context.AddResult(made->ToString());
        }
    }
}

// The text is taken after the reset, so the result is the restored value; an unknown name gives no
// result.
void ResetHandler(CConsoleContext& context) {
    if (CCvar* cvar = context.console->FindCvar(context.GetArg(0))) {
        cvar->Reset();
        context.AddResult(cvar->ToString());
    }
}

// Serves Cmd and Proc. The body, argument 2, is only stored with the console here; it does not run
// until the procedure is called.
void ProcHandler(CConsoleContext& context) {
    context.console->DefineProcedure(context.GetArg(0), context.GetArgList(), context.GetArg(2));
}

void ReturnHandler(CConsoleContext& context) {
    // Copied first: the results may be the very vector the arguments came from.
    const std::vector<CConsoleValue> values = context.args;
    // Appended, so results already in the context stay in front of the returned ones.
    context.results.insert(context.results.end(), values.begin(), values.end());
    // Set even when there are no values: a bare Return adds nothing, but the flag still tells
    // whoever runs the text that a Return was met.
    context.returned = true;
}

void EvalHandler(CConsoleContext& context) {
    // A single argument is already the whole text and is taken unchanged; only several arguments
    // need joining into one.
    const std::string text = context.GetArgCount() == 1 ? context.GetArg(0) : context.JoinArgs();
    CConsoleContext inner = InnerContext(context);
    context.console->Execute(inner, text);
    context.TakeResults(inner);
}

// The arguments after the name are for the element's own help: "Help Foo bar" calls PrintHelp of
// Foo with bar as its argument 0. An unknown name prints nothing.
void HelpHandler(CConsoleContext& context) {
    CConsoleElement* element = context.console->FindElement(context.GetArg(0));
    if (element == nullptr) {
        return;
    }
    CConsoleContext inner = InnerContext(context);
    inner.CopyArgsAfterFirst(context);
    element->PrintHelp(inner);
    context.TakeResults(inner);
}

void TimeHandler(CConsoleContext& context) {
    CCore* core = CCore::GetInstance();
    if (core == nullptr) {
        return;
    }
    CConsoleContext inner = InnerContext(context);
    // The clock is read right before and right after the run, so that building the context and
    // formatting the answer stay out of the measured time. ReadClock counts microseconds: readings
    // of 1000 and 3500 print 2500.
    const uint64_t before = core->ReadClock();
    context.console->Execute(inner, context.GetArg(0));
    const uint64_t after = core->ReadClock();
    *context.console << UInt64ToStringFmt(FMT_GROUP, after - before) << " \xCE\xBCs" << kEndLine;
}

void NotHandler(CConsoleContext& context) {
    context.AddResult(BoolToStringFmt(!StringToBool(context.GetArg(0)), true));
}

// ---- System ------------------------------------------------------------------------------

void SystemMemoryInfoHandler(CConsoleContext&) {
    const CSystem* system = CCore::GetSystem();
    // The size in the byte-size form, then the exact count in brackets.
    const auto withCount = [](uint64_t bytes) {
        return FormatByteSize(bytes) + " " + WideToUTF8(ParenthesizeWide(UInt64ToWString(bytes)));
    };
    // The listing goes to the log and not to the caller's output, which is why the handler leaves
    // its context unnamed.
    LOG_LINE << "System:" << kEndLine;
    LOG_LINE << "-------------------" << kEndLine;
    LOG_LINE << "Physical: " << FormatByteSize(CSystem::GetAvailablePhysicalMemory()) << " / "
             << FormatByteSize(CSystem::GetTotalPhysicalMemory()) << kEndLine;
    LOG_LINE << "Virtual: " << FormatByteSize(CSystem::GetAvailableVirtualMemory()) << " / "
             << FormatByteSize(CSystem::GetTotalVirtualMemoryNow()) << kEndLine;
    LOG_LINE << "Page File: " << FormatByteSize(CSystem::GetAvailablePageFile()) << " / "
             << FormatByteSize(CSystem::GetTotalPageFile()) << kEndLine;
    LOG_LINE << "" << kEndLine;
    LOG_LINE << "This process:" << kEndLine;
    LOG_LINE << "-------------------" << kEndLine;
    LOG_LINE << "Physical: " << withCount(CSystem::GetWorkingSetSize()) << kEndLine;
    LOG_LINE << "Virtual: " << withCount(CSystem::GetPagefileUsage()) << kEndLine;
    // The one figure that needs the system object; the others come from static calls. Without the
    // object the limit is shown as 0 and the rest of the listing still appears.
    LOG_LINE << "Virtual Limit: " << withCount(system != nullptr ? system->GetTotalVirtualMemory() : 0) << kEndLine;
}

void StartInstanceHandler(CConsoleContext& context) {
    std::string program = CSystem::GetProgramPath();
    // Quoted when it holds a blank, or the first word of the path would be taken for
    // the program.
    if (program.find_first_of(" \t") != std::string::npos) {
        program = "\"" + program + "\"";
    }
    // The argument is added unquoted, so one argument can carry several options. A program at
    // "C:\My Tools\app.exe" started with "-a -b" gives the line "C:\My Tools\app.exe" -a -b, with
    // the quotes around the path only.
    CSystem::StartProcess(program + " " + context.GetArg(0));
}

void StartTestHandler(CConsoleContext& context) {
    CCore* core = CCore::GetInstance();
    if (core == nullptr) {
        return;
    }
    // "StartTest net" runs scripts/net.lua and a bare StartTest runs scripts/test.lua, both looked
    // up as framework paths.
    const std::string name = context.GetArgCount() > 0 ? context.GetArg(0) : std::string("test");
    core->RunLuaFile(CPath("scripts/" + name + ".lua", CPath::kFramework));
}

void CryptRandHexHandler(CConsoleContext& context) {
    CCore* core = CCore::GetInstance();
    const int32_t count = StringToInt(context.GetArg(0));
    // A negative count asks for nothing sensible: the answer is the empty text.
    if (core == nullptr || count <= 0) {
        context.AddResult(std::string());
        return;
    }
    // The cast needs the test above: -1 would turn into 4294967295, which GetRandomHex would cut
    // to 1048576 digits instead of giving an empty text.
    context.AddResult(core->GetRandomHex(static_cast<uint32_t>(count)));
}

void SetRootDirectoryHandler(CConsoleContext& context) {
    if (CSystem* system = CCore::GetSystem()) {
        system->SetRootDirectory(context.GetArg(0), true);
    }
}

// Resolves its argument as a kFramework path, whereas the file commands below read theirs as
// kSystem paths, so the answer need not be the place those commands would use for the same text.
void SystemPathHandler(CConsoleContext& context) {
    context.AddResult(CPath(context.GetArg(0), CPath::kFramework).GetSystemPathString());
}

void WriteDumpHandler(CConsoleContext& context) {
    const CSystem* system = CCore::GetSystem();
    const CCore* core = CCore::GetInstance();
    if (system == nullptr || core == nullptr) {
        return;
    }
    // The count is tested first so that a bare WriteDump asks for the dump that is not full.
    const bool full = context.GetArgCount() > 0 && StringToBool(context.GetArg(0));
    system->WriteMiniDump(full, core->version);
}

void CopyFileHandler(CConsoleContext& context) {
    CSystem::CopyFile(CPath(context.GetArg(0), CPath::kSystem).GetSystemPathString(),
                      CPath(context.GetArg(1), CPath::kSystem).GetSystemPathString());
}

void SyncFileHandler(CConsoleContext& context) {
    CSystem::SyncFile(CPath(context.GetArg(0), CPath::kSystem).GetSystemPathString(),
                      CPath(context.GetArg(1), CPath::kSystem).GetSystemPathString());
}

void CrashHandler(CConsoleContext&) {
    // A real fault signal, so that the crash handling installed at start-up runs as it
    // would for any other fault; should the signal come back, the program ends anyway.
    std::raise(SIGSEGV);
    std::abort();
}

// ---- Text console ------------------------------------------------------------------------

void CreateSystemConsoleHandler(CConsoleContext&) {
    // The core may not exist yet; the text console then opens with an empty title rather than not
    // at all.
    const CCore* core = CCore::GetInstance();
    const std::string title = core != nullptr ? core->consoleTitle : std::string();
    if (CConsole* console = CConsole::GetInstance()) {
        // With a current console the window is tied to that console's shell; without one it is
        // opened plain.
        CSystemConsole::Instance().OpenWithShell(title, console->GetShell());
    } else {
        CSystemConsole::Instance().Open(title);
    }
}

void KillSystemConsoleHandler(CConsoleContext&) {
    CSystemConsole::Instance().Close();
}

void GetDefaultConsoleTitleHandler(CConsoleContext& context) {
    const CCore* core = CCore::GetInstance();
    context.AddResult(core != nullptr ? core->consoleTitle : std::string());
}

void SetSystemConsoleTitleHandler(CConsoleContext& context) {
    CSystemConsole::Instance().SetTitle(context.GetArg(0));
}

void ResetSystemConsoleTitleHandler(CConsoleContext&) {
    // Without a core there is no default to go back to, so the present title is left alone;
    // GetDefaultConsoleTitle answers with an empty text in that case.
    if (const CCore* core = CCore::GetInstance()) {
        CSystemConsole::Instance().SetTitle(core->consoleTitle);
    }
}

// ---- Files and texts ---------------------------------------------------------------------

void EchoFileHandler(CConsoleContext& context) {
    CTextFile file(CPath(context.GetArg(0), CPath::kSystem), IFile::READ);
    if (!file.IsOpen()) {
        *context.output << "File not found" << kEndLine;
        return;
    }
    // An empty text counts as the end of the file and no line end is added on output. Both rest on
    // ReadLine leaving the line end in the text, so that a blank line in the file is not empty
    // here.
    for (std::string line = file.ReadLine(); !line.empty(); line = file.ReadLine()) {
        *context.output << line;
    }
}

void PrintPHPArrayHandler(CConsoleContext& context) {
    const CPHPValue value(context.GetArg(0));
    // Printed to the console itself, not to the caller's output, starting at depth 0.
    value.PrintIndented(*context.console, 0);
}

void ExecuteFileHandler(CConsoleContext& context) {
    // The file runs without this context, so unlike Eval nothing is passed back to the caller as a
    // result.
    context.console->ExecuteFile(CPath(context.GetArg(0), CPath::kSystem));
}

void U8BytecodesHandler(CConsoleContext& context) {
    static const char kDigits[] = "0123456789abcdef";
    const std::string text = context.GetArg(0);
    std::string out;
    // Each byte becomes four characters: a backslash, an x and two hex digits.
    out.reserve(text.size() * 4);
    for (const char c : text) {
        // Plain char may be signed, and a byte above 0x7F would then give a negative index into
        // kDigits. As unsigned, the byte 0xC3 splits into 12 and 3 and comes out as \xc3.
        const auto byte = static_cast<unsigned char>(c);
        out += "\\x";
        out.push_back(kDigits[byte >> 4]);
        out.push_back(kDigits[byte & 0xF]);
    }
    context.AddResult(out);
}

void ColorFromStringHandler(CConsoleContext& context) {
    const int32_t minDecimals = IntArg(context, 1, 4);
    // The upper bound falls back to the lower one, which fixes the number of decimals: no numbers
    // give 4 and 4, a single 2 gives 2 and 2.
    const int32_t maxDecimals = IntArg(context, 2, minDecimals);
    context.AddResult(FormatColor(ParseColor(context.GetArg(0)), minDecimals, maxDecimals, " "));
}

// ---- Dates and times ---------------------------------------------------------------------

void CurrentTimeHandler(CConsoleContext& context) {
    context.AddResult(Int64ToString(static_cast<int64_t>(std::time(nullptr))));
}

void FormatTimeHandler(CConsoleContext& context) {
    const std::string timeText = context.GetArg(0);
    // Text without leading digits gives 0, the start of 1970. A minus sign wraps round, so "-5"
    // comes back as -5 in the signed copy below, and a count too large for 64 bits becomes the
    // largest value, which reads as -1; both then yield the empty text.
    const uint64_t time = std::strtoull(timeText.c_str(), nullptr, 10);
    // A missing second argument means local time.
    const bool local = StringToBool(context.GetArg(1, "true"));
    const std::u16string format = context.GetArgW(2);
    // Times before 1970 (a huge count read as signed) have no text, as every other
    // date formatting of the framework.
    const auto signedTime = static_cast<int64_t>(time);
    context.AddResultWide(signedTime < 0 ? std::u16string() : FormatTimestamp(signedTime, local, format));
}

void MakeDateHandler(CConsoleContext& context) {
    // A missing hour is set to -1 and not 0, because -1 marks "no time" in the tests below and 0
    // is midnight. Missing minutes and seconds are plain zeros.
    const CDateTime date(IntArg(context, 0, 0), IntArg(context, 1, 0), IntArg(context, 2, 0), IntArg(context, 3, -1),
                         IntArg(context, 4, 0), IntArg(context, 5, 0));
    const bool hasDate = date.year != -1;
    const bool hasTime = date.hour != -1;
    // With neither part there is no result at all, which differs from the empty text given for a
    // date before 1970.
    if (!hasDate && !hasTime) {
        return;
    }
    // "MakeDate 2020 1 3" has no hour and gives 2020-01-03; with a fourth argument of 16 it
    // becomes 2020-01-03 16:00:00. The form with the time alone is chosen when the year is -1.
    const char16_t* format = !hasTime ? u"%Y-%m-%d" : (hasDate ? u"%Y-%m-%d %H:%M:%S" : u"%H:%M:%S");
    // A date before 1970 has no text.
    const std::u16string text = date.ToUnixTime() < 0 ? std::u16string() : date.Format(format);
    context.AddResult(WideToUTF8(text));
}

void MakeUnixTimestampHandler(CConsoleContext& context) {
    // The hour defaults to 0 here, unlike in MakeDate: a date alone stands for its midnight, since
    // a timestamp always needs a time.
    const CDateTime date(IntArg(context, 0, 0), IntArg(context, 1, 0), IntArg(context, 2, 0), IntArg(context, 3, 0),
                         IntArg(context, 4, 0), IntArg(context, 5, 0));
    context.AddResult(Int64ToString(date.ToUnixTime()));
}

// ---- The commands, in registration order ---------------------------------------------------

CConsoleCommand g_quit("Quit", QuitHandler, 0);
// A second element on the same handler, since an element carries one name. Echo and Puts, and Cmd
// and Proc, are paired in the same way.
CConsoleCommand g_exit("Exit", QuitHandler, 0);
CConsoleCommand g_clear("Clear", ClearHandler, 0);
CConsoleCommand g_cmdList("CmdList", CmdListHandler, 0);
CConsoleCommand g_cvarList("CvarList", CvarListHandler, 0);
CConsoleCommand g_echo("Echo", EchoHandler, 1);
CConsoleCommand g_puts("Puts", EchoHandler, 1);
CConsoleCommand g_set("Set", SetHandler, 1);
CConsoleCommand g_reset("Reset", ResetHandler, 1);
CConsoleCommand g_cmd("Cmd", ProcHandler, 3);
CConsoleCommand g_proc("Proc", ProcHandler, 3);
CConsoleCommand g_return("Return", ReturnHandler, 0);
CConsoleCommand g_eval("Eval", EvalHandler, 1);
CConsoleCommand g_systemMemoryInfo("SystemMemoryInfo", SystemMemoryInfoHandler, 0);
CConsoleCommand g_startInstance("StartInstance", StartInstanceHandler, CConsoleElement::kSupplyEmptyArg);
CConsoleCommand g_startTest("StartTest", StartTestHandler, 0);
CConsoleCommand g_cryptRandHex("CryptRandHex", CryptRandHexHandler, 1);
CConsoleCommand g_help("Help", HelpHandler, 1);
CConsoleCommand g_setRootDirectory("SetRootDirectory", SetRootDirectoryHandler, 1);
CConsoleCommand g_systemPath("SystemPath", SystemPathHandler, 1);
CConsoleCommand g_createSystemConsole("CreateSystemConsole", CreateSystemConsoleHandler, 0);
CConsoleCommand g_killSystemConsole("KillSystemConsole", KillSystemConsoleHandler, 0);
CConsoleCommand g_getDefaultConsoleTitle("GetDefaultConsoleTitle", GetDefaultConsoleTitleHandler, 0);
CConsoleCommand g_setSystemConsoleTitle("SetSystemConsoleTitle", SetSystemConsoleTitleHandler, 1);
CConsoleCommand g_resetSystemConsoleTitle("ResetSystemConsoleTitle", ResetSystemConsoleTitleHandler, 0);
CConsoleCommand g_echoFile("EchoFile", EchoFileHandler, 1);
CConsoleCommand g_printPHPArray("PrintPHPArray", PrintPHPArrayHandler, 1);
CConsoleCommand g_time("Time", TimeHandler, 1);
CConsoleCommand g_u8Bytecodes("U8Bytecodes", U8BytecodesHandler, 1);
CConsoleCommand g_currentTime("CurrentTime", CurrentTimeHandler, 0);
CConsoleCommand g_formatTime("FormatTime", FormatTimeHandler, 1);
CConsoleCommand g_colorFromString("ColorFromString", ColorFromStringHandler, 1);
CConsoleCommand g_executeFile("ExecuteFile", ExecuteFileHandler, 1);
CConsoleCommand g_crash("Crash", CrashHandler, 0);
CConsoleCommand g_writeDump("WriteDump", WriteDumpHandler, 0);
CConsoleCommand g_copyFile("CopyFile", CopyFileHandler, 2);
CConsoleCommand g_syncFile("SyncFile", SyncFileHandler, 2);
CConsoleCommand g_makeDate("MakeDate", MakeDateHandler, 3);
CConsoleCommand g_makeUnixTimestamp("MakeUnixTimestamp", MakeUnixTimestampHandler, 3);
CConsoleCommand g_not("Not", NotHandler, 1);

// The order here is the order of registration. A command defined above but not entered here never
// reaches the console.
CConsoleCommand* const kCommands[] = {
    &g_quit,
    &g_exit,
    &g_clear,
    &g_cmdList,
    &g_cvarList,
    &g_echo,
    &g_puts,
    &g_set,
    &g_reset,
    &g_cmd,
    &g_proc,
    &g_return,
    &g_eval,
    &g_systemMemoryInfo,
    &g_startInstance,
    &g_startTest,
    &g_cryptRandHex,
    &g_help,
    &g_setRootDirectory,
    &g_systemPath,
    &g_createSystemConsole,
    &g_killSystemConsole,
    &g_getDefaultConsoleTitle,
    &g_setSystemConsoleTitle,
    &g_resetSystemConsoleTitle,
    &g_echoFile,
    &g_printPHPArray,
    &g_time,
    &g_u8Bytecodes,
    &g_currentTime,
    &g_formatTime,
    &g_colorFromString,
    &g_executeFile,
    &g_crash,
    &g_writeDump,
    &g_copyFile,
    &g_syncFile,
    &g_makeDate,
    &g_makeUnixTimestamp,
    &g_not,
};

}  // namespace

void RegisterConsoleCommands() {
    CConsole* console = CConsole::GetInstance();
    // Without a console nothing is added and nothing is reported, so the console has to be built
    // before this call.
    if (console == nullptr) {
        return;
    }
    for (CConsoleCommand* command : kCommands) {
        // The console is given the address of a static object, which must not be deleted.
        console->AddElement(command);
    }
}
