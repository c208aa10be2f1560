#pragma once

// How native code and Lua meet inside the framework's native Lua functions: native objects
// handed to Lua as userdata of a Lua class (one userdata per live object), objects built
// directly inside Lua userdata, argument readers with fixed error texts, and JSON and
// PHP-serialize values pushed as Lua tables.
//
// The Check/Opt readers and the error helpers throw CLuaError (lua/c_luaerror.h): call them
// only from the body of a LuaNative<> function. The Push and Invalidate functions raise
// nothing and may be used anywhere on the main thread.

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include <lua.hpp>

#include "lua/c_luaerror.h"

class CJSONValue;
class CPHPValue;

// Arrays and objects nest at most this deep when pushed into Lua; deeper values (they come
// from the network) are refused as a whole.
inline constexpr int32_t kLuaMaxPushDepth = 256;

// ---- Objects ------------------------------------------------------------------------------

// Pushes the Lua object that stands for object (nil for null): the one cached userdata of
// that object, or a new one of the class made now. Exactly one value is pushed.
void LuaPushObject(lua_State* L, void* object, const char* className);

// The native object that argument 1 (self) stands for, or null when the object is gone
// (invalidated) or argument 1 is a table of the class (such as the class's global table).
// Throws the argument error "<class> expected, got <type>" for anything else.
void* LuaCheckObject(lua_State* L, const char* className);
template <class T>
T* LuaCheckObject(lua_State* L, const char* className) {
    return static_cast<T*>(LuaCheckObject(L, className));
}
// As LuaCheckObject, but a missing object throws "invalid <class>" (positioned).
void* LuaCheckLiveObject(lua_State* L, const char* className);
template <class T>
T* LuaCheckLiveObject(lua_State* L, const char* className) {
    return static_cast<T*>(LuaCheckLiveObject(L, className));
}

// The native side of object is going away: the Lua object that stood for it (if any) now
// stands for nothing, and a later push of the same address makes a fresh one. Does nothing
// for a null state or object. The stack ends as it began.
void LuaInvalidateObject(lua_State* L, void* object, const char* className);

// Makes a userdata of the class with room for an object of size bytes, leaves it on the
// stack and returns the object's memory (aligned for any fundamental type), in which the
// caller constructs the object at once. With setMetatable false the caller gives the
// userdata a metatable of its own (LuaObjectMemory then finds it by class alone).
void* LuaNewObject(lua_State* L, size_t size, const char* className, bool setMetatable = true);
// Marks the in-userdata object at index as constructed (or not yet).
void LuaMarkObjectConstructed(lua_State* L, int32_t index, bool constructed);
// Makes the userdata and constructs a T in it; a constructor that throws leaves a userdata
// that stands for no object (its finaliser then does nothing).
template <class T, class... Args>
T* LuaNewObject(lua_State* L, const char* className, Args&&... args) {
    static_assert(alignof(T) <= alignof(std::max_align_t));
    void* memory = LuaNewObject(L, sizeof(T), className);
    LuaMarkObjectConstructed(L, -1, false);
    T* object = new (memory) T(std::forward<Args>(args)...);
    LuaMarkObjectConstructed(L, -1, true);
    return object;
}

// The memory of the in-userdata object that argument 1 is. Throws the argument error
// "<class> expected, got <type>" for anything but a userdata of the class made by
// LuaNewObject, and "invalid <class>" when its object was already destroyed. Never null.
void* LuaCheckUserdata(lua_State* L, const char* className);
template <class T>
T* LuaCheckUserdata(lua_State* L, const char* className) {
    return static_cast<T*>(LuaCheckUserdata(L, className));
}
// For finalisers: the memory of argument 1's in-userdata object, now marked destroyed, so
// that the caller destroys the object exactly once; null when it was destroyed already.
// Throws the argument error for anything but a userdata of the class.
void* LuaTakeUserdata(lua_State* L, const char* className);
// A finaliser body for an in-userdata T: destroys it once, however often it is called.
template <class T>
int32_t LuaDestroyObjectBody(lua_State* L, const char* className) {
    if (T* object = static_cast<T*>(LuaTakeUserdata(L, className))) {
        object->~T();
    }
    return 0;
}
// The memory of the live in-userdata object of the class at index, or null; checks no
// metatable (for classes whose objects carry metatables of their own) and raises nothing.
void* LuaObjectMemory(lua_State* L, int32_t index, const char* className);
// The same, and the object is marked destroyed, so that the caller destroys it now and
// nothing finds it again.
void* LuaTakeObjectMemory(lua_State* L, int32_t index, const char* className);
// A finaliser body for an in-userdata T that never raises: the collector runs finalisers
// unprotected, and an error there would unwind through whatever native code made the
// allocation that started the collection. Anything but a live T of the class at index 1
// is left alone, so the object is destroyed once however often it is called.
template <class T>
int32_t LuaFinaliseObjectBody(lua_State* L, const char* className) {
    if (void* memory = LuaTakeObjectMemory(L, 1, className)) {
        static_cast<T*>(memory)->~T();
    }
    return 0;
}
// Whether the value at index has exactly the class metatable registry[className].
bool LuaHasClassMetatable(lua_State* L, int32_t index, const char* className);

// ---- Arguments -------------------------------------------------------------------------
// Index counts from 1 as in Lua. The type errors read "<expected> expected, got <type>",
// with "no value" for a missing argument.

// The text "<expected> expected, got <type name of the value at index>".
std::string LuaTypeMessage(lua_State* L, int32_t index, const char* expected);
// Throws the argument error for the argument at index with the message.
[[noreturn]] void LuaArgError(int32_t index, const std::string& message);
// Throws a positioned error (the calling Lua code's position, then the text).
[[noreturn]] void LuaRaiseError(const std::string& text);
// Throws the error for a bad element of the table passed as argument:
// "bad data in argument #<n> at array index #<i> to '<function>' (<message>)".
[[noreturn]] void LuaArrayArgError(lua_State* L, int32_t arrayIndex, const std::string& message);
// Throws "stack overflow" unless the stack can grow by extra slots.
void LuaEnsureStack(lua_State* L, int32_t extra);

// A string or a number (as Lua's "%.14g" text) at index; otherwise the argument error.
std::string LuaCheckString(lua_State* L, int32_t index);
std::string LuaGetStringArg(lua_State* L, int32_t index);
// The same test; a view of the Lua string's bytes, valid while the value stays on the stack.
std::string_view LuaCheckStringData(lua_State* L, int32_t index);
// Argument 1 as by LuaCheckString, converted to UTF-16.
std::u16string LuaCheckWideString(lua_State* L);
// Argument 1 when present and not nil (read as by LuaCheckString), else def.
std::string LuaOptString(lua_State* L, const std::string& def);
// True when the argument is a function; otherwise the argument error.
bool LuaCheckFunction(lua_State* L, int32_t index);
// The success and error callbacks of a managed wait: arguments 2 and 3 must be
// functions; each is kept as a reference of the Lua manager. Throws the argument
// error, or "no Lua manager" when there is none.
struct LuaCallbackRefs {
    int32_t success = -1;
    int32_t error = -1;
};
LuaCallbackRefs LuaReferenceCallbacks(lua_State* L);
// Argument 2 must be a table; otherwise the argument error.
void LuaCheckTableArg(lua_State* L);
// Argument 2 as a flag, never an error: true for a number (or numeric text) other than 0
// and for true.
bool LuaOptBoolean(lua_State* L);
// A number (or numeric text) at index, truncated toward zero and saturated to 32 bits;
// otherwise the argument error with "number".
int32_t LuaCheckInt32(lua_State* L, int32_t index);
// The same when present and not nil, else def.
int32_t LuaOptInt32(lua_State* L, int32_t index, int32_t def);

// Pushes table[name] read with an ordinary get, so "__index" metamethods answer too. The
// read runs protected: a metamethod's error throws CLuaError::TopValue() with the error
// value on top. Needs three free stack slots.
void LuaProtectedGetField(lua_State* L, int32_t index, const char* name);

// Calls the function below nargs arguments protected; on an error the error value is left
// on top and CLuaError::TopValue() thrown, so the error passes on to the caller's caller.
void LuaProtectedCall(lua_State* L, int32_t nargs, int32_t nresults);

// Resumes the coroutine co from the state from, with the native-call level carried over
// first, so that coroutines started from native code cannot nest without bound.
int32_t LuaResume(lua_State* from, lua_State* co, int32_t nargs);

// ---- Values ------------------------------------------------------------------------------

// Pushes the bytes as a Lua string (zero bytes kept).
void LuaPushString(lua_State* L, const std::string& text);
void LuaPushString(lua_State* L, std::string_view text);

// Pushes a JSON value: null nil, integers as their low 32 bits (signed), floats, booleans,
// strings, arrays as tables keyed "1", "2", ... (texts, not numbers), objects as tables
// keyed by member name. Exactly one value is pushed. A value nested deeper than
// kLuaMaxPushDepth, or one the stack has no room for, pushes nil instead (logged), and
// false is returned.
bool LuaPushJSON(lua_State* L, const CJSONValue& value);

// Stores a parsed PHP-serialize value into the table on top of the stack under its key
// text: arrays and objects as new tables (with root set, the root's children go straight
// into the table on top), integers, texts and floats as such, booleans as the numbers 1
// and 0; null and invalid values store nothing. A value nested deeper than
// kLuaMaxPushDepth, or one the stack has no room for, stores nothing more (logged) and
// false is returned. The stack ends as it began.
bool LuaPushPHPValue(lua_State* L, const CPHPValue& value, bool root);
