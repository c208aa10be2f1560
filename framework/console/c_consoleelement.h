#pragma once

#include <cstdint>
#include <string>

struct lua_State;
class CConsoleContext;

// Anything the console can name: a command, a console variable, a procedure or a Lua
// console command. Elements only describe themselves until something registers them.
class CConsoleElement {
public:
    static constexpr int32_t kKindCommand = 0;
    static constexpr int32_t kKindCvar = 1;
    static constexpr int32_t kKindProcedure = 2;
    static constexpr int32_t kKindLuaCommand = 3;

    // Minimum-argument codes of GetMinArgs; a value n >= 0 asks for n arguments.
    static constexpr int32_t kNoMinimum = -1;
    static constexpr int32_t kSupplyEmptyArg = -2;  // no argument given: one empty one is supplied
    static constexpr int32_t kAtLeastOne = -3;

    // Flag bits.
    // The command's arguments carry a secret (a password): lines that name it never
    // enter the input histories or the configuration file, and echoes hide them.
    static constexpr uint32_t kFlagSensitive = 1u;

    CConsoleElement(const std::string& name, int32_t kind, uint32_t flags = 0);
    CConsoleElement(const CConsoleElement&) = delete;
    CConsoleElement& operator=(const CConsoleElement&) = delete;
    virtual ~CConsoleElement() = default;

    virtual int32_t GetMinArgs() const = 0;
    virtual void Execute(CConsoleContext& context) = 0;
    // Writes "No help available" to the context's console.
    virtual void PrintHelp(CConsoleContext& context);
    // A script calls the element by name; returns the number of values pushed. Goes
    // through the installed Lua side; without one nothing is pushed.
    virtual int32_t CallFromLua(lua_State* L);

    // Adds the element to the current console (it stays owned by its declarer).
    void Register();

    const std::string& GetName() const { return name_; }
    int32_t GetKind() const { return kind_; }
    uint32_t GetFlags() const { return flags_; }
    bool IsSensitive() const { return (flags_ & kFlagSensitive) != 0; }

private:
    std::string name_;  // as declared; the registry keys it lower-cased
    int32_t kind_;
    uint32_t flags_;
};

// The minimum that a minimum-argument code asks for (-1 and other negatives: 0; -2, -3: 1).
int32_t MinArgsRequired(int32_t code);
