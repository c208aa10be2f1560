#pragma once

// A fresh console per test, made current so that log lines and the free cvar functions
// reach it, with small stand-ins for the built-in commands the interpreter tests drive.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/c_console.h"
#include "console/c_consolecommand.h"
#include "console/c_consolecontext.h"
#include "console/c_cvar.h"
#include "foundation/text/c_stringstream.h"
#include "foundation/text/number_format.h"
#include "foundation/text/string_utils.h"

namespace console_test {

inline void EchoHandler(CConsoleContext& context) {
    *context.output << context.GetArg(0) << kEndLine;
}

inline void ReturnHandler(CConsoleContext& context) {
    for (const CConsoleValue& arg : context.args) {
        context.results.push_back(arg);
    }
    context.returned = true;
}

inline void SetHandler(CConsoleContext& context) {
    if (CCvar* cvar = context.console->FindCvar(context.GetArg(0))) {
        CConsoleContext inner(*context.console, *context.output);
        if (context.GetArgCount() > 1) {
            inner.args.push_back(context.args[1]);
        }
        cvar->Execute(inner);
        context.TakeResults(inner);
    } else if (context.GetArgCount() > 1) {
        if (CCvarString* made = context.console->CreateStringCvar(context.GetArg(0), context.GetArg(1))) {
            context.AddResult(made->value);
        }
    }
}

inline void NotHandler(CConsoleContext& context) {
    context.AddResult(StringToBool(context.GetArg(0)) ? "0" : "1");
}

inline void ProcHandler(CConsoleContext& context) {
    context.console->DefineProcedure(context.GetArg(0), context.GetArgList(), context.GetArg(2));
}

inline void EvalHandler(CConsoleContext& context) {
    const std::string text = context.GetArgCount() == 1 ? context.GetArg(0) : context.JoinArgs();
    CConsoleContext inner(*context.console, *context.output);
    context.console->Execute(inner, text);
    context.TakeResults(inner);
}

inline void HistoryAppendHandler(CConsoleContext& context) {
    context.console->AddInputHistory(0, context.GetArg(0));
}

inline void HistoryAppendLuaHandler(CConsoleContext& context) {
    context.console->AddInputHistory(1, context.GetArg(0));
}

inline CConsoleCommand g_echo("Echo", EchoHandler, 1);
inline CConsoleCommand g_return("Return", ReturnHandler, 0);
inline CConsoleCommand g_set("Set", SetHandler, 1);
inline CConsoleCommand g_not("Not", NotHandler, 1);
inline CConsoleCommand g_proc("Proc", ProcHandler, 3);
inline CConsoleCommand g_eval("Eval", EvalHandler, 1);
// The Lua side makes these two as Lua console commands; these stand-ins do the same.
inline CConsoleCommand g_historyAppend("ConsoleHistoryAppend", HistoryAppendHandler, 1);
inline CConsoleCommand g_historyAppendLua("ConsoleHistoryAppendLua", HistoryAppendLuaHandler, 1);

class ConsoleTest : public ::testing::Test {
protected:
    void SetUp() override {
        console.MakeCurrent();
        RegisterConsoleCvars();
        for (CConsoleCommand* command :
             {&g_echo, &g_return, &g_set, &g_not, &g_proc, &g_eval, &g_historyAppend, &g_historyAppendLua}) {
            console.AddElement(command);
        }
        // Log lines without the header are easy to compare.
        con_addLogHeader.value = false;
    }

    void TearDown() override {
        con_addLogHeader.Reset();
        con_maxInputHistory.Reset();
        con_maxOutputHistory.Reset();
    }

    // Runs text in a fresh context whose messages are collected; returns the results.
    std::vector<std::string> Run(const std::string& text, std::string* output = nullptr) {
        CStringStream stream;
        CConsoleContext context(console, stream);
        console.Execute(context, text);
        if (output != nullptr) {
            *output = stream.GetText();
        }
        return ResultTexts(context);
    }

    static std::vector<std::string> ResultTexts(const CConsoleContext& context) {
        std::vector<std::string> texts;
        for (const CConsoleValue& value : context.results) {
            texts.push_back(value.ToString());
        }
        return texts;
    }

    // The console's completed output lines, as UTF-8 (the open line left out).
    std::vector<std::string> OutputLines() const {
        std::vector<std::string> lines;
        const auto& output = console.GetOutput();
        for (size_t i = 0; i + 1 < output.size(); ++i) {
            lines.push_back(WideToUTF8(output[i].text));
        }
        return lines;
    }

    CConsole console;
};

}  // namespace console_test
