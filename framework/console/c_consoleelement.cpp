/*
 * Supplies the behaviour elements share unless they override it: a help notice, and a Lua call
 * passed on to the installed Lua side. It also links an element to the current console and
 * translates minimum-argument codes.
 */
#include "console/c_consoleelement.h"

#include "console/c_console.h"
#include "console/c_consolecontext.h"
#include "console/i_consolelua.h"
#include "foundation/text/i_textstream.h"

CConsoleElement::CConsoleElement(const std::string& name, int32_t kind, uint32_t flags)
    : name_(name), kind_(kind), flags_(flags) {}

void CConsoleElement::PrintHelp(CConsoleContext& context) {
    *context.console << "No help available" << kEndLine;
}

int32_t CConsoleElement::CallFromLua(lua_State* L) {
    IConsoleLua* lua = GetConsoleLua();
    return lua != nullptr ? lua->CallElement(*this, L) : 0;
}

void CConsoleElement::Register() {
    // Without a console nothing is added and nothing is reported, so the console must exist first.
    if (CConsole* console = CConsole::GetInstance()) {
        console->AddElement(this);
    }
}

int32_t MinArgsRequired(int32_t code) {
    if (code >= 0) {
        return code;
    }
    if (code == CConsoleElement::kSupplyEmptyArg || code == CConsoleElement::kAtLeastOne) {
        return 1;
    }
    return 0;
}
