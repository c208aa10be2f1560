#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct lua_State;
class CConsoleElement;
class CCvar;

// What the console needs of the Lua side. The console sits below Lua, so the Lua manager
// installs an implementation when it starts; until then console Lua input does nothing
// and scripts cannot reach console elements.
class IConsoleLua {
public:
    virtual ~IConsoleLua() = default;

    // Runs one line of console Lua input, joining unfinished chunks; true when a chunk
    // ran, with the texts of its results.
    virtual bool RunChunk(const std::string& text, std::vector<std::string>& results) = 0;
    // False while console Lua input is an unfinished chunk (the shell's prompt shows it).
    virtual bool IsChunkComplete() const = 0;
    // A script calls a console command or variable by name: the arguments are on L's
    // stack from index 1; pushes the results and returns their count.
    virtual int32_t CallElement(CConsoleElement& element, lua_State* L) = 0;
    // A console variable is going away: its Lua object must stand for nothing from now on.
    virtual void OnCvarDestroyed(CCvar& cvar) = 0;
};

// The installed Lua side, or null. The object must outlive every console element.
void SetConsoleLua(IConsoleLua* lua);
IConsoleLua* GetConsoleLua();
