#pragma once

#include <cstdint>
#include <string>

#include "console/c_consoleelement.h"

// A console command written in the program: a name, a handler and a minimum argument code.
class CConsoleCommand : public CConsoleElement {
public:
    using Handler = void (*)(CConsoleContext& context);

    CConsoleCommand(const std::string& name, Handler handler, int32_t minArgs, uint32_t flags = 0);

    int32_t GetMinArgs() const override { return minArgs_; }
    // Runs the handler when CheckArgs passes.
    void Execute(CConsoleContext& context) override;

    // True when the context holds at least minArgs arguments (the negative codes always
    // pass); otherwise says so on the context's output.
    bool CheckArgs(CConsoleContext& context) const;

    Handler GetHandler() const { return handler_; }

private:
    Handler handler_;
    int32_t minArgs_;
};
