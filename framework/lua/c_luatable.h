#pragma once

#include <cstdint>
#include <string>

#include "foundation/documents/rapidjson_wrap.h"
#include "foundation/text/i_textstream.h"

struct lua_State;

// Builds a Lua table on the stack field by field from native code, refusing to add
// anything once the table is no longer where the builder left it.
class CLuaTable {
public:
    // Marks the constructor that takes over the value already on top of the stack.
    struct AdoptTop {};

    // Pushes a new empty table and owns it. When the stack has no room for it, nothing is
    // pushed and the builder owns nothing (every later add is refused with a log line).
    explicit CLuaTable(lua_State* L);
    // Owns the value already on top of the stack.
    CLuaTable(lua_State* L, AdoptTop);

    // The builder never pops its own table; copying would make two owners of one slot.
    CLuaTable(const CLuaTable&) = delete;
    CLuaTable& operator=(const CLuaTable&) = delete;

    // Whether a field may be added now: the state exists, the table is still at its stack
    // position and the stack can take one more value. Logs the reason when not.
    bool Check();

    // Each add runs Check first and does nothing when it fails. A null key stores the value
    // under the next array index (raw set, the index then grows by one); a key stores it
    // under that name with an ordinary set, so the table's metamethods run. A table whose
    // "__newindex" can raise a Lua error must only be filled by code with nothing to clean
    // up when that error unwinds.
    void AddNil(const char* key);
    void AddString(const std::string& text, const char* key);
    void AddString(TextSpan text, const char* key);
    void AddBool(bool value, const char* key);
    void AddNumber(double value, const char* key);
    // Stores sub's table, then removes it from the stack (slots above it move down) and
    // leaves sub owning nothing. When this builder's Check fails, or sub owns no table,
    // nothing is stored and sub is left as it was.
    void AddTable(CLuaTable& sub, const char* key);
    // Stores the value already on top of the stack (no Check; the value is popped).
    void SetTop(const char* key);

    // Adds the elements of a JSON array under the indices 1, 2, ... (a null leaves a hole),
    // or the members of a JSON object under their names; nested arrays and objects become
    // nested tables. Strings and names end at their first zero character. Any other value
    // adds nothing. Nesting deeper than the JSON reader's limit is not added.
    void AddJSON(const rapidjson::Value& value);
    // Parses text as JSON and adds the result with AddJSON; false (nothing added) when the
    // text is not a JSON object or array.
    bool AddJSONText(const std::string& text);

    lua_State* GetState() const { return state_; }
    int32_t GetNextIndex() const { return nextIndex_; }
    int32_t GetStackIndex() const { return stackIndex_; }
    const void* GetIdentity() const { return identity_; }

private:
    void Own(int32_t stackIndex);
    void Release();
    // Pops the value on top into the table under key (or the next index).
    void Store(const char* key);
    void AddJSONValue(const rapidjson::Value& value, const char* key, uint32_t depth);
    void AddJSONChildren(const rapidjson::Value& value, uint32_t depth);

    lua_State* state_ = nullptr;
    int32_t nextIndex_ = 1;
    int32_t stackIndex_ = 0;
    const void* identity_ = nullptr;
};
