/*
 * Lets the console read, change and print typed variables by way of text. The shared Execute and
 * Print work through the virtual conversions, so a typed class supplies just those. The free
 * functions at the end ask for the current console on each call.
 */
#include "console/c_cvar.h"

#include "console/c_console.h"
#include "console/c_consolecontext.h"
#include "console/i_consolelua.h"
#include "foundation/text/c_logline.h"
#include "foundation/text/number_format.h"

CCvar::CCvar(const std::string& name) : CConsoleElement(name, kKindCvar) {}

CCvar::~CCvar() {
    // By now the typed part, its value included, is already destroyed; the receiver may use the
    // name but must not ask for the value.
    if (IConsoleLua* lua = GetConsoleLua()) {
        lua->OnCvarDestroyed(*this);
    }
}

void CCvar::Execute(CConsoleContext& context) {
    if (context.GetArgCount() >= 1) {
        FromString(context.GetArg(0));
    }
    // Read back after the assignment, so the caller gets the stored value and not the typed text:
    // setting a bool to 1 answers true.
    context.AddResult(ToString());
}

void CCvar::Print() const {
    if (IsString()) {
        LOG_LINE << GetName() << " = \"" << ToString() << "\"" << kEndLine;
    } else {
        LOG_LINE << GetName() << " = " << ToString() << kEndLine;
    }
}

std::string CCvarUInt::ToString() const {
    return ULongToStringFmt(value, 0, 0, 10);
}

void CCvarUInt::FromString(const std::string& text) {
    value = StringToULong(text);
}

std::string CCvarInt::ToString() const {
    return IntToStringFmt(value, 0, 0);
}

void CCvarInt::FromString(const std::string& text) {
    value = StringToInt(text);
}

std::string CCvarFloat::ToString() const {
    return FloatToString(value, 1, 6);
}

void CCvarFloat::FromString(const std::string& text) {
    value = StringToFloat(text);
}

std::string CCvarBool::ToString() const {
    return value ? "true" : "false";
}

void CCvarBool::FromString(const std::string& text) {
    ParseBool(text, value);
}

CCvarString* CreateStringCvar(const std::string& name, const std::string& text) {
    CConsole* console = CConsole::GetInstance();
    return console != nullptr ? console->CreateStringCvar(name, text) : nullptr;
}

CCvar* FindCvar(const std::string& name) {
    CConsole* console = CConsole::GetInstance();
    // No console and no such cvar give the same null, so callers cannot tell them apart.
    return console != nullptr ? console->FindCvar(name) : nullptr;
}
