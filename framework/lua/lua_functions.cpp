/*
 * Implements the global script library: printing, script control, console access, program
 * functions and text helpers. RegisterLuaFunctionLibrary stores the host's services, then gives
 * the descriptors in kLibrary to the Lua manager and a few of them to the console as commands as
 * well. A script's call then enters through LuaNative<> or YieldingNative<>, which runs a body
 * that checks its arguments, does the work and returns the number of results it pushed. Errors
 * leave a body as CLuaError exceptions. The stored host is shared state: the bodies here and in
 * the data functions read it at call time.
 */
#include "lua/lua_functions.h"

#include <lua.hpp>

#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "console/c_console.h"
#include "console/c_consoleelement.h"
#include "console/c_cvar.h"
#include "foundation/files/c_path.h"
#include "foundation/files/c_textfile.h"
#include "foundation/streams/c_buffer.h"
#include "foundation/text/c_logline.h"
#include "foundation/text/number_format.h"
#include "foundation/text/string_utils.h"
#include "lua/c_luaconsolecommand.h"
#include "lua/c_luaerror.h"
#include "lua/c_luafunctiondescriptor.h"
#include "lua/c_luamanager.h"
#include "lua/c_luascript.h"
#include "lua/console_lua_functions.h"
#include "lua/lua_binding.h"
#include "lua/lua_data_functions.h"
#include "lua/lua_print.h"
#include "system/c_system.h"
#include "system/c_systemconsole.h"

namespace {

// The host is built on first use, so it exists whatever order static objects are set up in.
// RegisterLuaFunctionLibrary overwrites this one object, and later calls see the new contents.
SLuaLibraryHost& Host() {
    static SLuaLibraryHost host;
    return host;
}

// StringRepeat refuses results longer than this: a script's slip in the count must not
// take the program's memory.
constexpr uint64_t kMaxRepeatedBytes = uint64_t{256} << 20;

// Throws instead of returning null, so callers can use the reference without a test. Like the two
// functions after it, it may be called only from a body run by LuaNative<>.
CConsole& LuaFunctionsRequireConsole() {
    CConsole* console = CConsole::GetInstance();
    if (console == nullptr) {
        LuaRaiseError("no console");
    }
    return *console;
}

CLuaManager& RequireManager() {
    CLuaManager* lua = CLuaManager::GetInstance();
    if (lua == nullptr) {
        LuaRaiseError("no Lua manager");
    }
    return *lua;
}

// The system layer comes from the host and not from a singleton, so it is available only after
// RegisterLuaFunctionLibrary was given one.
CSystem& RequireSystem() {
    CSystem* system = Host().system;
    if (system == nullptr) {
        LuaRaiseError("no system layer");
    }
    return *system;
}

// The bytes of the string or number at index (numbers as Lua's "%.14g" text).
std::string_view ValueBytes(lua_State* L, int index) {
    // The value must be a string or a number; for other types lua_tolstring gives null. It also
    // turns a number on the stack into a string in place, so never use this on a key during
    // lua_next. The view is valid only while the value stays on the stack.
    size_t length = 0;
    const char* bytes = lua_tolstring(L, index, &length);
    return std::string_view(bytes, length);
}

// Ends the current call with a Lua error whose value is nil: the caller's log line has
// said everything, and the error reporters log only texts and numbers.
[[noreturn]] void RaiseSilentError(lua_State* L) {
    // Emptying the stack first guarantees a free slot for the nil and leaves it on top, where
    // CLuaError::TopValue() expects the error value. Arguments are gone afterwards, so anything
    // the log line needs must be read before.
    lua_settop(L, 0);
    lua_pushnil(L);
    throw CLuaError::TopValue();
}

// ---- Output -------------------------------------------------------------------------------

// The text print and println write for a value.
std::string PrintText(lua_State* L, int index) {
    // Reads the value without running "__tostring", so a table with that metamethod still prints
    // as its address.
    switch (lua_type(L, index)) {
        case LUA_TNIL:
            return "nil";
        case LUA_TBOOLEAN:
            return lua_toboolean(L, index) != 0 ? "true" : "false";
        case LUA_TNUMBER:
            // Numbers go through DoubleToString and not Lua's own conversion, so print may show a
            // number differently from dprint and Puts.
            return DoubleToString(lua_tonumber(L, index), 0, 6);
        case LUA_TSTRING:
            // Copied with its length, so zero bytes inside the string are kept, unlike in
            // DebugText.
            return std::string(ValueBytes(L, index));
        case LUA_TTABLE:
            return "table:" + PointerToStringFmt(lua_topointer(L, index), FMT_ZERO_PAD);
        case LUA_TLIGHTUSERDATA:
            return "lightuserdata:" + PointerToStringFmt(lua_touserdata(L, index), FMT_ZERO_PAD);
        case LUA_TFUNCTION:
            return "function:" + PointerToStringFmt(lua_topointer(L, index), FMT_NO_PREFIX);
        case LUA_TUSERDATA:
            return "userdata:" + PointerToStringFmt(lua_topointer(L, index), FMT_NO_PREFIX);
        case LUA_TTHREAD:
            return "thread:" + PointerToStringFmt(lua_topointer(L, index), FMT_NO_PREFIX);
        default:
            return std::string();
    }
}

// The text dprint logs for a value: Lua's own conversion for texts and numbers, up to the
// first zero byte; the type name and the address for the rest.
std::string DebugText(lua_State* L, int index) {
    // Booleans carry their type here: true gives "boolean:true", where PrintText gives "true".
    switch (lua_type(L, index)) {
        case LUA_TSTRING:
        case LUA_TNUMBER:
            return std::string(lua_tostring(L, index));
        case LUA_TNIL:
            return "nil";
        case LUA_TBOOLEAN:
            return std::string("boolean:") + (lua_toboolean(L, index) != 0 ? "true" : "false");
        default:
            return std::string(lua_typename(L, lua_type(L, index))) + ":" +
                   PointerToStringFmt(lua_topointer(L, index), FMT_ZERO_PAD);
    }
}

// For two values 1 and 2 this logs "1", a single space, "2" and an empty text, each closed by its
// own kEndLine. Without arguments only the final empty one is logged.
int32_t DPrintBody(lua_State* L) {
    const int count = lua_gettop(L);
    for (int i = 1; i <= count; ++i) {
        if (i > 1) {
            LOG_LINE << " " << kEndLine;
        }
        LOG_LINE << DebugText(L, i) << kEndLine;
    }
    LOG_LINE << kEndLine;
    return 0;
}

// Nothing is put between or after the values: "a" and "b" come out as "ab".
int32_t PrintBody(lua_State* L) {
    const int count = lua_gettop(L);
    for (int i = 1; i <= count; ++i) {
        LuaWriteConsole(PrintText(L, i));
    }
    return 0;
}

// The line is ended after each value, not once per call, so two values take two lines and a call
// without arguments writes nothing.
int32_t PrintLnBody(lua_State* L) {
    const int count = lua_gettop(L);
    for (int i = 1; i <= count; ++i) {
        LuaWriteConsole(PrintText(L, i));
        LOG_LINE << kEndLine;
    }
    return 0;
}

// Values other than strings and numbers are skipped without an error; nil and booleans therefore
// leave no trace in the output.
int32_t PutsBody(lua_State* L) {
    const int count = lua_gettop(L);
    for (int i = 1; i <= count; ++i) {
        const int type = lua_type(L, i);
        if (type == LUA_TSTRING || type == LUA_TNUMBER) {
            const std::string_view text = ValueBytes(L, i);
            // TextSpan is given a 32-bit length, so the size is clipped first; a plain cast would
            // wrap a text of 2^32 bytes to length 0. The span points into the Lua string, which
            // stays on the stack while it is logged.
            LOG_LINE << TextSpan(text.data(), static_cast<uint32_t>(std::min<size_t>(text.size(), UINT32_MAX)))
                     << kEndLine;
        }
    }
    return 0;
}

// ---- Script control ---------------------------------------------------------------------------

// The script that a wait or yield pauses: the manager's current one.
CLuaScript& RequireCurrentScript(CLuaManager& lua) {
    // There is no current script when the call comes from the manager's main state, which has no
    // wake time to set and nothing to pause.
    CLuaScript* script = lua.GetCurrentScript();
    if (script == nullptr) {
        LuaRaiseError("cannot yield from master state");
    }
    return *script;
}

int32_t WaitBody(lua_State* L) {
    CLuaManager& lua = RequireManager();
    CLuaScript& script = RequireCurrentScript(lua);
    const auto delay = static_cast<uint32_t>(LuaCheckInt32(L, 1));
    // The wake time is absolute: at 5000 ms, a wait of 200 stores 5200. It has to be stored before
    // YieldingNative yields, because nothing in this call runs after the yield.
    script.SetWakeTime(lua.GetMilliseconds() + delay);
    return 0;
}

int32_t YieldBody(lua_State*) {
    CLuaManager& lua = RequireManager();
    // Waking at the present time makes the script due again at once, so yield gives way without a
    // delay of its own.
    RequireCurrentScript(lua).SetWakeTime(lua.GetMilliseconds());
    return 0;
}

// wait and yield: the body's checks run first; the yield itself happens here, in a frame
// that holds no C++ object, because Lua raises its error for a call that cannot yield
// from inside lua_yield.
template <LuaBody Body>
int YieldingNative(lua_State* L) {
    // The result count is dropped because both functions return nothing to the script. If the body
    // fails, LuaNative raises the Lua error and the yield below is never reached.
    LuaNative<Body>(L);
    return lua_yield(L, 0);
}

// The function argument is checked before the script is made, so a wrong argument leaves no idle
// script with the manager.
int32_t NewThreadBody(lua_State* L) {
    LuaCheckFunction(L, 1);
    CLuaManager& lua = RequireManager();
    // Only the function moves to the new coroutine; further arguments are not its own.
    lua_settop(L, 1);
    CLuaScript* script = lua.NewScript();
    if (script == nullptr) {
        LuaRaiseError("no room for a new script");
    }
    // Takes the function off this stack and puts it on the new coroutine's, where the first Resume
    // finds it. lua_xmove requires both to belong to the same Lua state.
    lua_xmove(L, script->GetThread(), 1);
    // Resume makes the script current for its run and puts the previous one back.
    if (!script->Resume()) {
        // A script whose Resume returns false is deleted here at once; otherwise it stays with the
        // manager.
        lua.DeleteScript(script);
    }
    LuaEnsureStack(L, 1);
    lua_pushthread(L);
    return 1;
}

// The text of a framework file and the chunk name that names its system path; false when
// the file does not open. The file is closed again before its chunk runs.
bool ReadChunkFile(const std::string& name, std::string& text, std::string& chunkName) {
    // Text mode, so a CR LF line end arrives as LF.
    CTextFile file(CPath(name, CPath::kFramework), IFile::READ);
    if (!file.IsOpen()) {
        return false;
    }
    CBuffer bytes;
    file.ReadAll(bytes);
    // An empty file leaves text as the caller passed it, here empty, and Lua loads that as a chunk
    // that does nothing. The test also avoids assigning from the data pointer of an empty buffer.
    if (bytes.GetSize() > 0) {
        text.assign(reinterpret_cast<const char*>(bytes.GetData()), bytes.GetSize());
    }
    // The leading "@" tells Lua that the rest is a file name, so error positions read as the path
    // and line instead of a piece of the source.
    chunkName = "@" + file.GetFile()->GetSystemPath().GetText();
    return true;
}

// Nothing is remembered between calls: the file is read, compiled and run each time, so including
// it twice runs it twice. Values the chunk returns are dropped, since the protected call asks for
// 0 results.
int32_t IncludeBody(lua_State* L) {
    std::string text;
    std::string chunkName;
    if (!ReadChunkFile(LuaCheckString(L, 1), text, chunkName)) {
        LuaRaiseError("File not found");
    }
    LuaEnsureStack(L, 1);
    // On a syntax error luaL_loadbuffer leaves its message on top of the stack in place of the
    // chunk, so TopValue passes that message on with its file and line.
    if (luaL_loadbuffer(L, text.data(), text.size(), chunkName.c_str()) != 0) {
        throw CLuaError::TopValue();
    }
    // The chunk's own errors pass on to the caller unchanged.
    LuaProtectedCall(L, 0, 0);
    return 0;
}

int32_t WhereBody(lua_State* L) {
    const int32_t level = LuaOptInt32(L, 1, 1);
    LuaEnsureStack(L, 1);
    // Level 0 is this native function and level 1 the code that called it, hence the default. The
    // text has the form "chunk:line: "; a level without line information gives an empty string.
    luaL_where(L, level);
    return 1;
}

int32_t QuitBody(lua_State* L) {
    const int32_t code = LuaOptInt32(L, 1, 0);
    RequireSystem().SetQuit(true, code);
    return 0;
}

int32_t SleepBody(lua_State* L) {
    const int32_t milliseconds = LuaOptInt32(L, 1, 0);
    // Negative times become 0 before the cast, which would otherwise turn -1 into 4294967295 ms.
    // Unlike wait, which pauses one script, this blocks the calling thread and everything that
    // runs on it.
    CSystem::Sleep(milliseconds > 0 ? static_cast<uint32_t>(milliseconds) : 0);
    return 0;
}

// ---- Console bridge -----------------------------------------------------------------------------

int32_t VariableBody(lua_State* L) {
    const std::string name = LuaCheckString(L, 1);
    CConsoleElement* element = LuaFunctionsRequireConsole().FindElement(name);
    // The kind test is what makes the static_cast to CCvar below valid. A command with this name
    // is reported just like an unknown name.
    if (element == nullptr || element->GetKind() != CConsoleElement::kKindCvar) {
        LOG_LINE << "Can't read '" << name << "': no such variable" << kEndLine;
        RaiseSilentError(L);
    }
    LuaEnsureStack(L, 1);
    LuaPushString(L, static_cast<CCvar*>(element)->ToString());
    return 1;
}

// Calls any console element by name and passes its results back. The checks come first, so an
// unknown name or too few arguments is logged and ends the call before the element runs.
int32_t CallElementBody(lua_State* L) {
    const std::string name = LuaCheckString(L, 1);
    CConsoleElement* element = LuaFunctionsRequireConsole().FindElement(name);
    if (element == nullptr) {
        LOG_LINE << "Invalid command name: '" << name << "'" << kEndLine;
        RaiseSilentError(L);
    }
    // The name is not counted: with a name and two arguments the stack holds 3 values and count is
    // 2.
    const int32_t count = lua_gettop(L) - 1;
    const int32_t minimum = MinArgsRequired(element->GetMinArgs());
    if (count < minimum) {
        LOG_LINE << "Insufficient number of arguments to command '" << name << "', have " << count
                 << " expected at least " << minimum << kEndLine;
        RaiseSilentError(L);
    }
    // Moves the arguments down so that the element finds its first one at index 1. This must
    // follow the count above, which still assumes the name is on the stack.
    lua_remove(L, 1);
    // The element's own result count is returned, so whatever it pushed reaches the script.
    return element->CallFromLua(L);
}

int32_t CmdBody(lua_State* L) {
    return LuaExecuteConsoleText(L, LuaCheckString(L, 1));
}

// Reads, writes or creates a variable. With a name alone it only reads; with a value it assigns to
// an existing variable or creates a missing one. A nil passed as second argument still counts, so
// it raises the argument error instead of acting as a read.
int32_t SetBody(lua_State* L) {
    const int count = lua_gettop(L);
    const std::string name = LuaCheckString(L, 1);
    CConsole& console = LuaFunctionsRequireConsole();
    LuaEnsureStack(L, 1);
    if (CCvar* cvar = console.FindCvar(name)) {
        if (count >= 2) {
            cvar->FromString(LuaCheckString(L, 2));
        }
        // Gives back the variable's own text after the assignment, which need not be the text that
        // was passed in.
        LuaPushString(L, cvar->ToString());
        return 1;
    }
    if (count < 2 || console.FindElement(name) != nullptr) {
        // No variable, or a name that another kind of element holds: nothing to give back.
        lua_pushnil(L);
        return 1;
    }
    // New variables are string variables whatever was passed: the number 5 is stored as the text
    // "5". A null result means none was created, and the script gets nil.
    CCvarString* cvar = console.CreateStringCvar(name, LuaCheckString(L, 2));
    if (cvar == nullptr) {
        lua_pushnil(L);
        return 1;
    }
    LuaPushString(L, cvar->ToString());
    return 1;
}

// ---- Program and console functions ---------------------------------------------------------------

int32_t StartInstanceBody(lua_State* L) {
    const std::string arguments = LuaOptString(L, "");
    // The program with the script's arguments as its own argument list; no shell is
    // involved, so nothing in the text can start anything else.
    CSystem::StartProgram(CSystem::GetProgramPath(), arguments);
    return 0;
}

int32_t GetDefaultConsoleTitleBody(lua_State* L) {
    const SLuaLibraryHost& host = Host();
    // A host without a title function gives an empty title; the test is needed because the
    // function may be unset.
    const std::string title = host.consoleTitle ? host.consoleTitle() : std::string();
    LuaEnsureStack(L, 1);
    LuaPushString(L, title);
    return 1;
}

int32_t SetSystemConsoleTitleBody(lua_State* L) {
    // The console takes the title only while it is in use.
    CSystemConsole::Instance().SetTitle(LuaCheckString(L, 1));
    return 0;
}

int32_t MicrosecondsBody(lua_State* L) {
    const uint64_t microseconds = RequireSystem().GetMicroseconds();
    LuaEnsureStack(L, 1);
    // Lua numbers are doubles, exact for whole numbers up to 2^53; in microseconds that is about
    // 285 years, so the count loses nothing in practice.
    lua_pushnumber(L, static_cast<lua_Number>(microseconds));
    return 1;
}

int32_t MakeDirBody(lua_State* L) {
    // The text goes to the system layer as given, not through a framework CPath as in the File
    // functions. The script gets no result.
    CSystem::MakeDirectory(LuaCheckString(L, 1));
    return 0;
}

// ---- Text functions ---------------------------------------------------------------------------------

int32_t URLEncodeBody(lua_State* L) {
    const std::string encoded = URLEncodeWide(LuaCheckWideString(L));
    LuaEnsureStack(L, 1);
    LuaPushString(L, encoded);
    return 1;
}

int32_t ExplodeBody(lua_State* L) {
    const std::string delimiter = LuaCheckString(L, 1);
    const std::string text = LuaCheckString(L, 2);
    // An empty delimiter gives the whole text as its one piece.
    const std::vector<std::string> pieces = SplitString(delimiter, text);
    // Two slots are enough for any number of pieces: one for the table and one for the piece being
    // stored.
    LuaEnsureStack(L, 2);
    lua_createtable(L, static_cast<int>(std::min<size_t>(pieces.size(), INT32_MAX)), 0);
    int index = 0;
    for (const std::string& piece : pieces) {
        LuaPushString(L, piece);
        // lua_rawseti pops the piece, so the table is on top again for the next round. Keys start
        // at 1: "a,b" split at "," gives "a" at 1 and "b" at 2.
        lua_rawseti(L, -2, ++index);
    }
    return 1;
}

// Length and elements are read raw, so metamethods of the table are not asked. The pieces are
// collected first and joined in one go.
int32_t ImplodeBody(lua_State* L) {
    const std::string delimiter = LuaCheckString(L, 1);
    LuaCheckTableArg(L);
    const size_t length = lua_objlen(L, 2);
    LuaEnsureStack(L, 1);
    std::vector<std::string> pieces;
    for (size_t i = 1; i <= length && i <= static_cast<size_t>(INT32_MAX); ++i) {
        lua_rawgeti(L, 2, static_cast<int>(i));
        // lua_isstring accepts numbers too, so "a" and 5 joined with "-" give "a-5". Any other
        // element, including nil in a gap, raises an error that names its array index.
        if (!lua_isstring(L, -1)) {
            LuaArrayArgError(L, static_cast<int32_t>(i), LuaTypeMessage(L, -1, "string"));
        }
        // The bytes must be copied before the pop ends the view's validity. A number is turned
        // into text only in its stack copy, so the table keeps its number.
        pieces.emplace_back(ValueBytes(L, -1));
        lua_pop(L, 1);
    }
    const std::string joined = JoinStrings(delimiter, pieces);
    // This uses the slot reserved before the loop, which is free again because each round pops its
    // element.
    LuaPushString(L, joined);
    return 1;
}

int32_t ColorFromStringBody(lua_State* L) {
    const CColor color = ParseColor(LuaCheckString(L, 1));
    LuaEnsureStack(L, 4);
    // Pushed in the order red, green, blue, alpha as four separate results, not a table; the
    // return count must match.
    for (const float component : {color.r, color.g, color.b, color.a}) {
        lua_pushnumber(L, component);
    }
    return 4;
}

int32_t StringRepeatBody(lua_State* L) {
    const std::string text = LuaCheckString(L, 1);
    const int32_t count = LuaCheckInt32(L, 2);
    // The product is taken in 64 bits: 65536 bytes times 65536 would be 0 in 32 bits and slip
    // under the limit. A 1 MiB text may be repeated 256 times, but not 257. A count of zero or
    // less skips the test and goes to RepeatString as it is.
    if (count > 0 && static_cast<uint64_t>(text.size()) * static_cast<uint64_t>(count) > kMaxRepeatedBytes) {
        LuaArgError(2, "result too long");
    }
    const std::string repeated = RepeatString(text, count);
    LuaEnsureStack(L, 1);
    LuaPushString(L, repeated);
    return 1;
}

int32_t AppendSuffixBody(lua_State* L) {
    const std::string name = AppendFilenameSuffix(LuaCheckString(L, 1), LuaCheckString(L, 2));
    LuaEnsureStack(L, 1);
    LuaPushString(L, name);
    return 1;
}

// ---- Descriptors, in the order the library installs them -----------------------------------------

const CLuaFunctionDescriptor g_dprint("", "dprint", "void", "...", LuaNative<DPrintBody>);
const CLuaFunctionDescriptor g_print("", "print", "void", "...", LuaNative<PrintBody>);
const CLuaFunctionDescriptor g_println("", "println", "void", "...", LuaNative<PrintLnBody>);
const CLuaFunctionDescriptor g_quit("", "quit", "void", "number status = 0", LuaNative<QuitBody>);
// This and wait go through YieldingNative because their call has to end in lua_yield; with
// LuaNative alone they would set a wake time and simply run on.
const CLuaFunctionDescriptor g_yield("", "yield", "void", "", YieldingNative<YieldBody>);
const CLuaFunctionDescriptor g_wait("", "wait", "void", "number milliseconds", YieldingNative<WaitBody>);
const CLuaFunctionDescriptor g_newthread("", "newthread", "thread", "", LuaNative<NewThreadBody>);
const CLuaFunctionDescriptor g_include("", "include", "void", "filename", LuaNative<IncludeBody>);
const CLuaFunctionDescriptor g_where("", "where", "void", "number level = 1", LuaNative<WhereBody>);
const CLuaFunctionDescriptor g_variable("", "_V", "string", "string name", LuaNative<VariableBody>);
const CLuaFunctionDescriptor g_callElement("", "_C", "...", "string name, ...", LuaNative<CallElementBody>);
const CLuaFunctionDescriptor g_cmd("", "Cmd", "...", "string command", LuaNative<CmdBody>);
const CLuaFunctionDescriptor g_puts("", "Puts", "void", "...", LuaNative<PutsBody>);
const CLuaFunctionDescriptor g_set("", "Set", "string", "string name[, string value]", LuaNative<SetBody>);
const CLuaFunctionDescriptor g_startInstance("", "StartInstance", "void", "string args = ''",
                                             LuaNative<StartInstanceBody>);
const CLuaFunctionDescriptor g_urlEncode("", "URLEncode", "string", "string s", LuaNative<URLEncodeBody>);
// The first text names the Lua table that holds the function, so scripts call PHP.Deserialize;
// Microseconds and MakeDir sit in System in the same way.
const CLuaFunctionDescriptor g_phpDeserialize("PHP", "Deserialize", "table", "string data",
                                              LuaNative<PHPDeserializeBody>);
const CLuaFunctionDescriptor g_cryptRandHex("", "CryptRandHex", "string", "number length",
                                            LuaNative<CryptRandHexBody>);
const CLuaFunctionDescriptor g_getDefaultConsoleTitle("", "GetDefaultConsoleTitle", "string", "",
                                                      LuaNative<GetDefaultConsoleTitleBody>);
const CLuaFunctionDescriptor g_setSystemConsoleTitle("", "SetSystemConsoleTitle", "void", "string title",
                                                     LuaNative<SetSystemConsoleTitleBody>);
const CLuaFunctionDescriptor g_explode("", "Explode", "table", "string delimiter, string string",
                                       LuaNative<ExplodeBody>);
const CLuaFunctionDescriptor g_implode("", "Implode", "string", "string delimiter, table elements",
                                       LuaNative<ImplodeBody>);
const CLuaFunctionDescriptor g_colorFromString("", "ColorFromString", "number{4}", "string color",
                                               LuaNative<ColorFromStringBody>);
const CLuaFunctionDescriptor g_stringRepeat("", "StringRepeat", "string", "string s, number repeats",
                                            LuaNative<StringRepeatBody>);
const CLuaFunctionDescriptor g_sleep("", "Sleep", "void", "", LuaNative<SleepBody>);
const CLuaFunctionDescriptor g_randomInt("", "RandomInt", "number", "number low, number high",
                                         LuaNative<RandomIntBody>);
const CLuaFunctionDescriptor g_randomFloat("", "RandomFloat", "number", "number low, number high",
                                           LuaNative<RandomFloatBody>);
const CLuaFunctionDescriptor g_appendSuffix("", "Filename_AppendSuffix", "string", "string filename, string suffix",
                                            LuaNative<AppendSuffixBody>);
const CLuaFunctionDescriptor g_microseconds("System", "Microseconds", "number", "", LuaNative<MicrosecondsBody>);
const CLuaFunctionDescriptor g_makeDir("System", "MakeDir", "void", "string path", LuaNative<MakeDirBody>);
const CLuaFunctionDescriptor g_randomNormalDist("", "RandomNormalDist", "number", "number mean, number deviation",
                                                LuaNative<RandomNormalDistBody>);
const CLuaFunctionDescriptor g_jsonToTable("", "JSONToTable", "table", "string json", LuaNative<JSONToTableBody>);
const CLuaFunctionDescriptor g_tableToJSON("", "TableToJSON", "string", "table t", LuaNative<TableToJSONBody>);

// A descriptor takes effect only once its address is listed here. The manager is handed pointers,
// so the descriptors live at namespace scope and last as long as the program.
const CLuaFunctionDescriptor* const kLibrary[] = {
    &g_dprint,
    &g_print,
    &g_println,
    &g_quit,
    &g_yield,
    &g_wait,
    &g_newthread,
    &g_include,
    &g_where,
    &g_luaVarDumpFunction,
    &g_luaVarExportFunction,
    &g_luaSerializeFunction,
    &g_luaPrintRFunction,
    &g_variable,
    &g_callElement,
    &g_cmd,
    &g_puts,
    &g_set,
    &g_startInstance,
    &g_urlEncode,
    &g_phpDeserialize,
    &g_cryptRandHex,
    &g_getDefaultConsoleTitle,
    &g_setSystemConsoleTitle,
    &g_explode,
    &g_implode,
    &g_colorFromString,
    &g_stringRepeat,
    &g_sleep,
    &g_randomInt,
    &g_randomFloat,
    &g_appendSuffix,
    &g_microseconds,
    &g_makeDir,
    &g_randomNormalDist,
    &g_jsonToTable,
    &g_tableToJSON,
};

// The library functions that console text can call too, with their minimum argument counts.
struct ConsoleFunction {
    // Supplies the name and the native function of the console command, so console text and
    // scripts run the same body.
    const CLuaFunctionDescriptor* descriptor;
    int32_t minArgs;
};

// The minimum counts match the arguments the bodies insist on: two for a range or a file name with
// its suffix, one for the JSON text.
const ConsoleFunction kConsoleFunctions[] = {
    {&g_randomInt, 2},
    {&g_randomFloat, 2},
    {&g_appendSuffix, 2},
    {&g_jsonToTable, 1},
};

}  // namespace

// The host is stored before anything is installed, so no function can run against an older one.
// Only the struct is copied: objects it points to, such as the system layer and the random
// generator, must outlive their use by scripts. The manager and the console are handled
// independently, and whichever is absent is skipped.
void RegisterLuaFunctionLibrary(const SLuaLibraryHost& host) {
    Host() = host;
    if (CLuaManager* lua = CLuaManager::GetInstance()) {
        for (const CLuaFunctionDescriptor* descriptor : kLibrary) {
            lua->RegisterFunction(descriptor);
        }
    }
    if (CConsole* console = CConsole::GetInstance()) {
        for (const ConsoleFunction& entry : kConsoleFunctions) {
            // The command is built from the descriptor's name and function and handed over as a
            // shared pointer, so nothing here has to keep or free it.
            console->TryAddOwnedElement(std::make_shared<CLuaConsoleCommand>(
                entry.descriptor->name, entry.descriptor->function, entry.minArgs));
        }
    }
}

// Refers to the stored host itself, not a copy, so a reference kept by a caller shows the contents
// of a later registration too.
const SLuaLibraryHost& GetLuaLibraryHost() {
    return Host();
}
