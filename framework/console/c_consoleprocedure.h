#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "console/c_consoleelement.h"

// A named piece of console text with parameters, defined at run time (Proc, Cmd).
class CConsoleProcedure : public CConsoleElement {
public:
    CConsoleProcedure(const std::string& name, std::vector<std::string> parameters, std::string body);

    // The console never runs a procedure with fewer arguments than parameters.
    int32_t GetMinArgs() const override { return static_cast<int32_t>(parameters_.size()); }
    // Runs the body in a context of its own whose locals are the parameters, then hands
    // its results to the caller, ahead of any results already there.
    void Execute(CConsoleContext& context) override;
    // A procedure gives Lua nothing.
    int32_t CallFromLua(lua_State* L) override;

    const std::string& GetBody() const { return body_; }
    const std::vector<std::string>& GetParameters() const { return parameters_; }

private:
    std::string body_;
    std::vector<std::string> parameters_;
};
