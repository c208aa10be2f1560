/*
 * Guards a plain function pointer with an argument count check, so a call with too few arguments
 * or a null handler returns without adding results.
 */
#include "console/c_consolecommand.h"

#include "console/c_consolecontext.h"
#include "foundation/text/i_textstream.h"

CConsoleCommand::CConsoleCommand(const std::string& name, Handler handler, int32_t minArgs, uint32_t flags)
    : CConsoleElement(name, kKindCommand, flags), handler_(handler), minArgs_(minArgs) {}

bool CConsoleCommand::CheckArgs(CConsoleContext& context) const {
    // A negative code is below any count and passes.
    if (context.GetArgCount() >= minArgs_) {
        return true;
    }
    *context.output << "Command requires at least " << minArgs_ << " arguments." << kEndLine;
    return false;
}

void CConsoleCommand::Execute(CConsoleContext& context) {
    if (CheckArgs(context) && handler_ != nullptr) {
        handler_(context);
    }
}
