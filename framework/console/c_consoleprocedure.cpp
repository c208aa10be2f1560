/*
 * Runs a stored text in a fresh context, so the body does not see the caller's locals and a Return
 * inside it does not mark the caller as returned.
 */
#include "console/c_consoleprocedure.h"

#include "console/c_console.h"
#include "console/c_consolecontext.h"

CConsoleProcedure::CConsoleProcedure(const std::string& name, std::vector<std::string> parameters, std::string body)
    : CConsoleElement(name, kKindProcedure), body_(std::move(body)), parameters_(std::move(parameters)) {}

void CConsoleProcedure::Execute(CConsoleContext& context) {
    CConsoleContext inner(*context.console, *context.output);
    // Pairs by position; arguments beyond the parameters are ignored.
    for (size_t i = 0; i < parameters_.size() && i < context.args.size(); ++i) {
        inner.locals[parameters_[i]] = context.args[i];
    }
    context.console->Execute(inner, body_);
    context.TakeResults(inner);
}

int32_t CConsoleProcedure::CallFromLua(lua_State*) {
    return 0;
}
