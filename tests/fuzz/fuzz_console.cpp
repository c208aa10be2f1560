// Console text as the interpreter runs it (typed lines, configuration and -autoexec
// texts), with the built-in commands and console variables. Commands that would touch
// files, processes, signals or the terminal are replaced by stand-ins of the same name
// and argument count, which only echo their arguments.

#include <memory>
#include <string>
#include <vector>

#include "console/c_console.h"
#include "console/c_consolecommand.h"
#include "console/c_consolecontext.h"
#include "console/c_consoleelement.h"
#include "console/c_cvar.h"
#include "console/console_text.h"
#include "core/console_commands.h"
#include "foundation/text/c_logline.h"
#include "fuzz_target.h"

namespace {

void StandInHandler(CConsoleContext& context) { *context.output << context.JoinArgs() << kEndLine; }

struct StandIn {
    const char* name;
    int32_t minArgs;
};

constexpr StandIn kStandIns[] = {
    {"Quit", 0},           {"Exit", 0},
    {"SystemMemoryInfo", 0}, {"StartInstance", CConsoleElement::kSupplyEmptyArg},
    {"StartTest", 0},      {"SetRootDirectory", 1},
    {"CreateSystemConsole", 0}, {"KillSystemConsole", 0},
    {"SetSystemConsoleTitle", 1}, {"ResetSystemConsoleTitle", 0},
    {"EchoFile", 1},       {"ExecuteFile", 1},
    {"Crash", 0},          {"WriteDump", 0},
    {"CopyFile", 2},       {"SyncFile", 2},
};

std::vector<std::unique_ptr<CConsoleCommand>>& StandInCommands() {
    static std::vector<std::unique_ptr<CConsoleCommand>> commands = [] {
        std::vector<std::unique_ptr<CConsoleCommand>> made;
        for (const StandIn& standIn : kStandIns) {
            made.push_back(std::make_unique<CConsoleCommand>(standIn.name, StandInHandler, standIn.minArgs));
        }
        return made;
    }();
    return commands;
}

CCvar* const kConsoleCvars[] = {&con_addLogHeader, &con_maxInputHistory, &con_debugIntermediate, &con_maxOutputHistory};

}  // namespace

void FuzzSetUp() { (void)StandInCommands(); }

void FuzzInput(const uint8_t* data, size_t size) {
    // A new console per input, so that procedures and variables that one text defines
    // do not carry over into the next.
    for (CCvar* cvar : kConsoleCvars) cvar->Reset();
    CConsole console;
    console.MakeCurrent();
    // The stand-ins go first: a name that is taken keeps its first element.
    for (const auto& command : StandInCommands()) console.AddElement(command.get());
    RegisterConsoleCvars();
    RegisterConsoleCommands();

    CConsoleContext context(console, console);
    console.Execute(context, reinterpret_cast<const char*>(data), size);
    for (const CConsoleValue& result : context.results) (void)result.ToString();
}

void FuzzSeeds(CFuzzSeeds& seeds) {
    seeds.Add("control.cfg",
              "Set greeting \"hello world\"; Echo $greeting\n"
              "Proc twice {a} {Return $a$a}\n"
              "Echo [twice [Not 0]]\n"
              "// a comment\n"
              "Eval \"Echo [U8Bytecodes \\x41\\n]\"\n"
              "Reset con_maxOutputHistory; Help Echo; CmdList Se*; CvarList con_?ax*\n");
    seeds.Add("times.cfg",
              "Echo [FormatTime 86400 false %Y-%m-%d]; Echo [MakeDate 2024 2 29 23 59 59]\n"
              "Echo [MakeUnixTimestamp 1970 1 1]; Echo [ColorFromString \"1 0.5 0.25 1\" 2 4]\n"
              "Time {Echo slow}; CurrentTime; CryptRandHex 8; SystemPath ~/x\n");
    seeds.Add("php.cfg", "PrintPHPArray {a:2:{i:0;s:1:\"x\";s:1:\"k\";a:1:{i:0;N;}}}\n");
    seeds.Add("standins.cfg",
              "StartInstance -autoexec \"Quit\"; CopyFile a b; EchoFile /etc/hostname; ExecuteFile x.cfg; "
              "SetRootDirectory /; Crash\n");
    // A history entry as the console writes it back: escaped into a quoted argument.
    seeds.Add("escaped.cfg", "Echo \"" + EscapeConsoleText("line\nwith \"quotes\" $vars [brackets] \\ \x01\xFF") +
                                 "\"\n");
    seeds.Add("nested.cfg", "Proc f {n} {Eval \"Echo $n\"; Return [Not $n]}\nEcho [f [f [f 1]]]\n");
}
