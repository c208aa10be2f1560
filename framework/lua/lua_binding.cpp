/*
 * Carries values between native code and Lua: object userdata, argument checks, protected calls,
 * and JSON or PHP data turned into tables. Bound userdata hold a pointer to a native object and
 * are shared through a cache in the registry, so invalidating the object can clear the pointer
 * scripts still hold; inside userdata contain the object itself and track whether it is alive.
 * Both begin with a header that is verified before the payload is used. Failed checks throw
 * CLuaError instead of raising a Lua error directly, so C++ locals are destroyed on the way out.
 */
#include "lua/lua_binding.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "foundation/documents/c_jsonvalue.h"
#include "foundation/documents/c_phpvalue.h"
#include "foundation/text/c_logline.h"
#include "foundation/text/string_utils.h"
#include "lua/c_luamanager.h"

namespace {

// Every userdata that stands for a native object starts with this header, so that only a
// userdata made here, of the right class and size, is ever taken for an object. A script
// can give any userdata or table a class metatable (setmetatable, debug.setmetatable);
// the header is what it cannot forge.
struct ObjectHeader {
    uint32_t magic;
    // Decides what the payload holds and which size formula the userdata's length must match.
    uint32_t kind;
    uint64_t classTag;
    uint64_t size;  // of the payload
    uint32_t offset;  // from the userdata's first byte to the payload
    uint32_t constructed;  // in-userdata objects: 1 while the object lives
};

constexpr uint32_t kHeaderMagic = 0x4F424A4Cu;
constexpr uint32_t kKindBound = 1;  // payload: the native object's pointer
constexpr uint32_t kKindInside = 2;  // payload: the object itself
// Lua may align a userdata less strictly than this, so in-userdata objects are moved up to such a
// boundary by hand.
constexpr size_t kPayloadAlign = alignof(std::max_align_t);
// HeaderAt tests this limit before adding sizes, so a forged size cannot make the sum wrap around.
constexpr size_t kMaxObjectSize = size_t{1} << 30;

// Hashes the name's bytes in order; a null name gives the same tag as an empty one. Different
// names could in principle share a tag, which is why LuaCheckObject and CheckInsideHeader compare
// the metatable as well.
uint64_t ClassTag(const char* className) {
    uint64_t hash = 14695981039346656037ull;
    for (const char* p = className; p != nullptr && *p != '\0'; ++p) {
        hash ^= static_cast<unsigned char>(*p);
        hash *= 1099511628211ull;
    }
    return hash;
}

size_t TotalSize(uint32_t kind, size_t payload) {
    // Depends only on kind and payload size, so HeaderAt can recompute it and compare it with the
    // real length. The inside form reserves the largest possible alignment shift: with a 32-byte
    // header, 16-byte alignment and a 24-byte object it gives 32 + 24 + 15 = 71.
    return kind == kKindBound ? sizeof(ObjectHeader) + payload : sizeof(ObjectHeader) + payload + kPayloadAlign - 1;
}

// The header of the userdata at index when it is one of ours of that kind and class.
ObjectHeader* HeaderAt(lua_State* L, int32_t index, uint32_t kind, uint64_t tag) {
    // Light userdata has a different type and stops here; its address is not a block that Lua
    // allocated.
    if (lua_type(L, index) != LUA_TUSERDATA) {
        return nullptr;
    }
    const size_t length = lua_objlen(L, index);
    // The length must be known to cover a header before any field is read.
    if (length < sizeof(ObjectHeader)) {
        return nullptr;
    }
    auto* header = static_cast<ObjectHeader*>(lua_touserdata(L, index));
    // The two offset tests keep the payload from overlapping the header or running past the end of
    // the block.
    if (header->magic != kHeaderMagic || header->kind != kind || header->classTag != tag ||
        header->size > kMaxObjectSize || length != TotalSize(kind, header->size) ||
        header->offset < sizeof(ObjectHeader) || header->offset + header->size > length) {
        return nullptr;
    }
    return header;
}

void* Payload(ObjectHeader* header) {
    // The offset is stored per userdata because the alignment shift of an inside object depends on
    // where its block lies.
    return reinterpret_cast<unsigned char*>(header) + header->offset;
}

// Returned by reference so that callers can also clear the pointer; valid only for a header of the
// bound kind.
void*& BoundPointer(ObjectHeader* header) {
    return *static_cast<void**>(Payload(header));
}

// Whether the value at index has exactly the class metatable registry[className].
bool HasClassMetatable(lua_State* L, int32_t index, const char* className) {
    // Nothing is pushed when the value has no metatable, so this path has nothing to pop.
    if (!lua_getmetatable(L, index)) {
        return false;
    }
    lua_getfield(L, LUA_REGISTRYINDEX, className);
    // Compares table identity without running metamethods. An unregistered class gives nil here,
    // which never equals the metatable.
    const bool same = lua_rawequal(L, -1, -2) != 0;
    lua_pop(L, 2);
    return same;
}

// Makes a bound userdata for object with the class metatable; leaves it on top.
void NewBoundUserdata(lua_State* L, void* object, const char* className) {
    auto* header = static_cast<ObjectHeader*>(lua_newuserdata(L, TotalSize(kKindBound, sizeof(void*))));
    header->magic = kHeaderMagic;
    header->kind = kKindBound;
    header->classTag = ClassTag(className);
    header->size = sizeof(void*);
    header->offset = sizeof(ObjectHeader);
    header->constructed = 1;
    BoundPointer(header) = object;
    // A class that was never registered gives nil, which leaves the userdata without a metatable,
    // and LuaCheckObject then refuses it.
    lua_getfield(L, LUA_REGISTRYINDEX, className);
    lua_setmetatable(L, -2);
}

// Leaves the cache table on top when it returns true and the stack unchanged when it returns
// false.
bool PushObjectCache(lua_State* L) {
    lua_pushlightuserdata(L, CLuaManager::GetObjectCacheKey());
    lua_rawget(L, LUA_REGISTRYINDEX);
    if (lua_istable(L, -1)) {
        return true;
    }
    lua_pop(L, 1);
    return false;
}

// The checks shared by LuaCheckUserdata and LuaTakeUserdata: argument 1 is an in-userdata
// object of the class, else the argument error.
ObjectHeader* CheckInsideHeader(lua_State* L, const char* className) {
    ObjectHeader* header = HeaderAt(L, 1, kKindInside, ClassTag(className));
    if (header == nullptr || !HasClassMetatable(L, 1, className)) {
        LuaArgError(1, LuaTypeMessage(L, 1, className));
    }
    return header;
}

void FormatDecimal(char (&buffer)[24], uint32_t value) {
    std::snprintf(buffer, sizeof(buffer), "%u", value);
}

// On success exactly one value is left on the stack. On failure half-built tables may remain, and
// LuaPushJSON removes them.
bool PushJSONAt(lua_State* L, const CJSONValue& value, int32_t depth) {
    if (!lua_checkstack(L, 3)) {
        return false;
    }
    switch (value.GetType()) {
        case CJSONValue::TYPE_INT: {
            // Only the low 32 bits reach Lua, read as a signed value.
            const auto low = static_cast<uint32_t>(static_cast<uint64_t>(value.ToInt()));
            // For example, 4294967295 arrives as -1 and 4294967296 as 0.
            lua_pushnumber(L, static_cast<lua_Number>(static_cast<int32_t>(low)));
            return true;
        }
        case CJSONValue::TYPE_FLOAT:
            lua_pushnumber(L, value.ToFloat());
            return true;
        case CJSONValue::TYPE_BOOL:
            lua_pushboolean(L, value.ToBool() ? 1 : 0);
            return true;
        case CJSONValue::TYPE_STRING: {
            const std::string text = value.AsString();
            lua_pushlstring(L, text.data(), text.size());
            return true;
        }
        case CJSONValue::TYPE_ARRAY:
        case CJSONValue::TYPE_OBJECT: {
            // The outermost value has depth 0. A container at the limit fails the whole push,
            // while a plain value at the same depth still goes through.
            if (depth >= kLuaMaxPushDepth) {
                return false;
            }
            const bool isArray = value.GetType() == CJSONValue::TYPE_ARRAY;
            const CJSONValue::MemberList& members = value.GetMembers();
            // Array elements get string keys too, so all the space is requested in the hash part.
            // The cap of 65536 limits only the preallocation; the table still grows beyond it.
            lua_createtable(L, 0, static_cast<int>(std::min<size_t>(members.size(), 1u << 16)));
            uint32_t index = 0;
            for (const CJSONValue::Member& member : members) {
                ++index;
                if (isArray) {
                    // Array elements are keyed by the decimal text of their position.
                    char key[24];
                    // The index was already raised, so the first element gets "1". Lua keeps
                    // string and number keys apart, so a lookup with the number 1 does not find
                    // it.
                    FormatDecimal(key, index);
                    lua_pushstring(L, key);
                } else {
                    lua_pushlstring(L, member.name.data(), member.name.size());
                }
                if (!PushJSONAt(L, member.value, depth + 1)) {
                    return false;
                }
                // The table lies below key and value. A null member stores nil and so leaves no
                // entry, and a repeated name keeps its last value.
                lua_rawset(L, -3);
            }
            return true;
        }
        case CJSONValue::TYPE_NULL:
        default:
            lua_pushnil(L);
            return true;
    }
}

// Unlike PushJSONAt, this expects the destination table on top and stores the value into it under
// the value's own key. A root container adds its children straight to that table, without a level
// of its own. The stack height is unchanged on success.
bool StorePHPAt(lua_State* L, const CPHPValue& value, bool root, int32_t depth) {
    if (!lua_checkstack(L, 3)) {
        return false;
    }
    const std::string& key = value.GetKey();
    switch (value.GetType()) {
        case CPHPValue::TYPE_ARRAY:
        case CPHPValue::TYPE_OBJECT:
            if (depth >= kLuaMaxPushDepth) {
                return false;
            }
            if (!root) {
                // The key goes below the new table, so that once the children are stored the
                // rawset finds parent, key and table in order.
                lua_pushlstring(L, key.data(), key.size());
                lua_newtable(L);
            }
            for (const CPHPValue& child : value.GetChildren()) {
                // A nested table is attached only after all its children succeed, so a failure
                // loses that whole branch but keeps the siblings stored earlier.
                if (!StorePHPAt(L, child, false, depth + 1)) {
                    return false;
                }
            }
            if (!root) {
                lua_rawset(L, -3);
            }
            return true;
        case CPHPValue::TYPE_INT:
            lua_pushlstring(L, key.data(), key.size());
            lua_pushnumber(L, value.ToInt());
            lua_rawset(L, -3);
            return true;
        case CPHPValue::TYPE_STRING: {
            lua_pushlstring(L, key.data(), key.size());
            const std::string text = value.ToString();
            lua_pushlstring(L, text.data(), text.size());
            lua_rawset(L, -3);
            return true;
        }
        case CPHPValue::TYPE_FLOAT:
            lua_pushlstring(L, key.data(), key.size());
            lua_pushnumber(L, value.ToFloat());
            lua_rawset(L, -3);
            return true;
        case CPHPValue::TYPE_BOOL:
            // Booleans reach Lua as the numbers 1 and 0.
            lua_pushlstring(L, key.data(), key.size());
            lua_pushnumber(L, value.ToBool() ? 1 : 0);
            lua_rawset(L, -3);
            return true;
        // Other types are skipped without a key and still count as success.
        default:
            return true;
    }
}

}  // namespace

// ---- Objects ------------------------------------------------------------------------------

void LuaPushObject(lua_State* L, void* object, const char* className) {
    if (object == nullptr) {
        lua_pushnil(L);
        return;
    }
    // Four slots cover the deepest point below: the cache, the new userdata, the address key and
    // the copy being stored.
    if (!lua_checkstack(L, 4)) {
        LOG_LINE << "No Lua stack room to push a " << className << " object." << kEndLine;
        return;
    }
    const uint64_t tag = ClassTag(className);
    // Without a cache table each push makes its own userdata, so two pushes of one object are
    // distinct values to a script.
    if (!PushObjectCache(L)) {
        NewBoundUserdata(L, object, className);
        return;
    }
    lua_pushlightuserdata(L, object);
    lua_rawget(L, -2);
    if (ObjectHeader* header = HeaderAt(L, -1, kKindBound, tag)) {
        // Reusing the cached userdata makes repeated pushes of one object compare equal in Lua; it
        // counts only while it still holds this address.
        if (BoundPointer(header) == object) {
            lua_remove(L, -2);
            return;
        }
    }
    if (lua_type(L, -1) == LUA_TUSERDATA) {
        // The address is cached under another class: that Lua object is retired rather than
        // left holding a pointer that no invalidation of this class would ever clear.
        auto* header = static_cast<ObjectHeader*>(lua_touserdata(L, -1));
        // HeaderAt cannot be used because the other class's tag is not known here, so the layout
        // is tested directly, length first.
        if (lua_objlen(L, -1) >= sizeof(ObjectHeader) && header->magic == kHeaderMagic && header->kind == kKindBound &&
            header->offset == sizeof(ObjectHeader) && header->size == sizeof(void*)) {
            BoundPointer(header) = nullptr;
        }
    }
    lua_pop(L, 1);
    NewBoundUserdata(L, object, className);
    // Replaces the previous entry for this address, if there was one; the cache lies at -4 below
    // userdata, key and copy.
    lua_pushlightuserdata(L, object);
    lua_pushvalue(L, -2);
    lua_rawset(L, -4);
    lua_remove(L, -2);
}

// Returns the native pointer, which is null once the object was invalidated, or null for a
// non-userdata value carrying the class metatable. Everything else is an argument error, light
// userdata included.
void* LuaCheckObject(lua_State* L, const char* className) {
    const int type = lua_type(L, 1);
    if (type == LUA_TUSERDATA || type == LUA_TLIGHTUSERDATA) {
        ObjectHeader* header = HeaderAt(L, 1, kKindBound, ClassTag(className));
        if (header == nullptr || !HasClassMetatable(L, 1, className)) {
            LuaArgError(1, LuaTypeMessage(L, 1, className));
        }
        return BoundPointer(header);
    }
    if (type != LUA_TNONE && HasClassMetatable(L, 1, className)) {
        // A table (or other value) with the class metatable, such as the class's global
        // table, stands for no object: a script-made value never carries a native pointer.
        return nullptr;
    }
    LuaArgError(1, LuaTypeMessage(L, 1, className));
}

void* LuaCheckLiveObject(lua_State* L, const char* className) {
    void* object = LuaCheckObject(L, className);
    // Invalidated objects and the class's own table both arrive as null; for the class Cvar the
    // error reads "invalid Cvar".
    if (object == nullptr) {
        LuaRaiseError(std::string("invalid ") + className);
    }
    return object;
}

// To be called before the native object's address becomes stale. The class name must be the one
// used for pushing, since the pointer is cleared only when the tag matches; the cache entry is
// removed either way.
void LuaInvalidateObject(lua_State* L, void* object, const char* className) {
    if (L == nullptr || object == nullptr || !lua_checkstack(L, 3)) {
        return;
    }
    if (!PushObjectCache(L)) {
        return;
    }
    lua_pushlightuserdata(L, object);
    lua_rawget(L, -2);
    if (lua_isnil(L, -1)) {
        lua_pop(L, 2);
        return;
    }
    if (ObjectHeader* header = HeaderAt(L, -1, kKindBound, ClassTag(className))) {
        BoundPointer(header) = nullptr;
    }
    lua_pop(L, 1);
    lua_pushlightuserdata(L, object);
    // Storing nil deletes the entry, so a later object at the same address gets a fresh userdata.
    lua_pushnil(L);
    lua_rawset(L, -3);
    lua_pop(L, 1);
}

// Returns uninitialised memory inside a new userdata left on the stack; the caller constructs the
// object there. With setMetatable false, LuaCheckUserdata refuses the userdata until the class
// metatable is attached.
void* LuaNewObject(lua_State* L, size_t size, const char* className, bool setMetatable) {
    if (size > kMaxObjectSize) {
        LuaRaiseError("object too large");
    }
    unsigned char* block = static_cast<unsigned char*>(lua_newuserdata(L, TotalSize(kKindInside, size)));
    auto* header = reinterpret_cast<ObjectHeader*>(block);
    const auto start = reinterpret_cast<uintptr_t>(block) + sizeof(ObjectHeader);
    // Rounds up to the next boundary: with a 32-byte header and 16-byte alignment, a block at 1000
    // gives start 1032, aligned 1040 and offset 40. Lua does not move userdata, so the offset
    // stays right.
    const uintptr_t aligned = (start + kPayloadAlign - 1) & ~(uintptr_t{kPayloadAlign} - 1);
    header->magic = kHeaderMagic;
    header->kind = kKindInside;
    header->classTag = ClassTag(className);
    header->size = size;
    header->offset = static_cast<uint32_t>(aligned - reinterpret_cast<uintptr_t>(block));
    // Already set before the caller has constructed anything; LuaMarkObjectConstructed can change
    // it.
    header->constructed = 1;
    if (setMetatable) {
        lua_getfield(L, LUA_REGISTRYINDEX, className);
        lua_setmetatable(L, -2);
    }
    return Payload(header);
}

void LuaMarkObjectConstructed(lua_State* L, int32_t index, bool constructed) {
    if (lua_type(L, index) != LUA_TUSERDATA || lua_objlen(L, index) < sizeof(ObjectHeader)) {
        return;
    }
    auto* header = static_cast<ObjectHeader*>(lua_touserdata(L, index));
    // The class is not compared, and bound userdata or foreign blocks are left untouched.
    if (header->magic == kHeaderMagic && header->kind == kKindInside) {
        header->constructed = constructed ? 1 : 0;
    }
}

void* LuaCheckUserdata(lua_State* L, const char* className) {
    ObjectHeader* header = CheckInsideHeader(L, className);
    // The flag is 0 once the object was taken, so a script still holding the userdata gets an
    // error instead of a dead object.
    if (header->constructed == 0) {
        LuaRaiseError(std::string("invalid ") + className);
    }
    return Payload(header);
}

void* LuaTakeUserdata(lua_State* L, const char* className) {
    ObjectHeader* header = CheckInsideHeader(L, className);
    if (header->constructed == 0) {
        return nullptr;
    }
    // Cleared before the pointer is handed out, so a second take returns null and the object
    // cannot be destroyed twice. The memory stays part of the userdata: the caller may run the
    // destructor but must not free it.
    header->constructed = 0;
    return Payload(header);
}

// Works at any index and returns null instead of throwing; the header alone decides, without a
// metatable comparison.
void* LuaObjectMemory(lua_State* L, int32_t index, const char* className) {
    ObjectHeader* header = HeaderAt(L, index, kKindInside, ClassTag(className));
    return header != nullptr && header->constructed != 0 ? Payload(header) : nullptr;
}

// The taking form of LuaObjectMemory: it succeeds once per constructed object.
void* LuaTakeObjectMemory(lua_State* L, int32_t index, const char* className) {
    ObjectHeader* header = HeaderAt(L, index, kKindInside, ClassTag(className));
    if (header == nullptr || header->constructed == 0) {
        return nullptr;
    }
    header->constructed = 0;
    return Payload(header);
}

bool LuaHasClassMetatable(lua_State* L, int32_t index, const char* className) {
    return HasClassMetatable(L, index, className);
}

// ---- Arguments -------------------------------------------------------------------------

std::string LuaTypeMessage(lua_State* L, int32_t index, const char* expected) {
    // An absent argument reads as "no value", for example "string expected, got no value".
    return std::string(expected) + " expected, got " + lua_typename(L, lua_type(L, index));
}

void LuaArgError(int32_t index, const std::string& message) {
    throw CLuaError::Argument(index, message);
}

void LuaRaiseError(const std::string& text) {
    throw CLuaError::Positioned(text);
}

void LuaArrayArgError(lua_State* L, int32_t arrayIndex, const std::string& message) {
    lua_Debug ar;
    std::memset(&ar, 0, sizeof(ar));
    char head[96];
    // Level 0 is the running native function, whose call site supplies the name used in the
    // message.
    if (lua_getstack(L, 0, &ar) != 0) {
        lua_getinfo(L, "n", &ar);
        // In a method call the object before the colon is not counted, so the table at stack
        // position 2 is reported as argument 1; in a plain call it is argument 2.
        const int32_t argument = (ar.namewhat != nullptr && std::strcmp(ar.namewhat, "method") == 0) ? 1 : 2;
        std::snprintf(head, sizeof(head), "bad data in argument #%d at array index #%d to '", argument, arrayIndex);
        throw CLuaError::Positioned(std::string(head) + (ar.name != nullptr ? ar.name : "?") + "' (" + message + ")");
    }
    std::snprintf(head, sizeof(head), "bad data in argument #%d at array index #%d (", 2, arrayIndex);
    throw CLuaError::Positioned(std::string(head) + message + ")");
}

void LuaEnsureStack(lua_State* L, int32_t extra) {
    // A negative count, such as one that overflowed in a cast, is refused as well.
    if (extra < 0 || !lua_checkstack(L, extra)) {
        throw CLuaError::Positioned("stack overflow");
    }
}

std::string LuaCheckString(lua_State* L, int32_t index) {
    const std::string_view data = LuaCheckStringData(L, index);
    // The copy stays valid after the Lua value leaves the stack, unlike the view from
    // LuaCheckStringData.
    return std::string(data);
}

std::string LuaGetStringArg(lua_State* L, int32_t index) {
    return LuaCheckString(L, index);
}

std::string_view LuaCheckStringData(lua_State* L, int32_t index) {
    // Numbers pass this test too, and lua_tolstring then converts the stack value itself into a
    // string. The view points into Lua's memory, so the value must stay reachable while the view
    // is used.
    if (!lua_isstring(L, index)) {
        LuaArgError(index, LuaTypeMessage(L, index, "string"));
    }
    size_t length = 0;
    const char* bytes = lua_tolstring(L, index, &length);
    return std::string_view(bytes, length);
}

std::u16string LuaCheckWideString(lua_State* L) {
    return UTF8ToWide(LuaCheckString(L, 1));
}

std::string LuaOptString(lua_State* L, const std::string& def) {
    if (lua_isnoneornil(L, 1)) {
        return def;
    }
    return LuaCheckString(L, 1);
}

bool LuaCheckFunction(lua_State* L, int32_t index) {
    if (!lua_isfunction(L, index)) {
        LuaArgError(index, LuaTypeMessage(L, index, "function"));
    }
    return true;
}

LuaCallbackRefs LuaReferenceCallbacks(lua_State* L) {
    // Both functions, the manager and the stack room are checked before the first reference is
    // created, so a refused call holds none.
    LuaCheckFunction(L, 2);
    LuaCheckFunction(L, 3);
    CLuaManager* lua = CLuaManager::GetInstance();
    if (lua == nullptr) {
        LuaRaiseError("no Lua manager");
    }
    LuaEnsureStack(L, 1);
    LuaCallbackRefs refs;
    lua_pushvalue(L, 2);
    refs.success = lua->CreateReference(L);
    lua_pushvalue(L, 3);
    refs.error = lua->CreateReference(L);
    return refs;
}

void LuaCheckTableArg(lua_State* L) {
    if (!lua_istable(L, 2)) {
        LuaArgError(2, LuaTypeMessage(L, 2, "table"));
    }
}

bool LuaOptBoolean(lua_State* L) {
    if (lua_type(L, 2) == LUA_TBOOLEAN) {
        return lua_toboolean(L, 2) != 0;
    }
    // Numeric strings count as numbers, so "0" is false and 5 is true. Other values, nil and plain
    // text among them, are false without an error.
    if (lua_isnumber(L, 2)) {
        return lua_tonumber(L, 2) != 0;
    }
    return false;
}

int32_t LuaCheckInt32(lua_State* L, int32_t index) {
    if (!lua_isnumber(L, index)) {
        LuaArgError(index, LuaTypeMessage(L, index, "number"));
    }
    // Fractions are cut toward zero, so -2.7 becomes -2.
    const double number = std::trunc(lua_tonumber(L, index));
    // Tested first because NaN fails both range comparisons and would reach the cast.
    if (std::isnan(number)) {
        return 0;
    }
    // Casting a double outside the int32_t range is undefined, so such values are clamped:
    // 3000000000 becomes 2147483647.
    if (number >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
        return std::numeric_limits<int32_t>::max();
    }
    if (number <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(number);
}

int32_t LuaOptInt32(lua_State* L, int32_t index, int32_t def) {
    // Only an absent or nil argument takes the default; a value of the wrong type is still an
    // argument error.
    return lua_isnoneornil(L, index) ? def : LuaCheckInt32(L, index);
}

namespace {

// Runs under lua_pcall: argument 1 the table, upvalue 1 the field name.
int GetFieldOrdinary(lua_State* L) {
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_gettable(L, 1);
    return 1;
}

}  // namespace

void LuaProtectedGetField(lua_State* L, int32_t index, const char* name) {
    // The pushes below would shift a negative index, so it is made absolute first: with five
    // values on the stack, -1 becomes 5.
    const int table = index < 0 ? lua_gettop(L) + index + 1 : index;
    lua_pushstring(L, name);
    lua_pushcclosure(L, GetFieldOrdinary, 1);
    lua_pushvalue(L, table);
    // An "__index" metamethod may raise an error; the protected call catches it and leaves the
    // error value on top, and it continues as a C++ exception. On success the field's value is on
    // top.
    if (lua_pcall(L, 1, 1, 0) != 0) {
        throw CLuaError::TopValue();
    }
}

void LuaProtectedCall(lua_State* L, int32_t nargs, int32_t nresults) {
    // The function and its arguments must already be on the stack; the call removes them and
    // leaves the results or one error value.
    if (lua_pcall(L, nargs, nresults, 0) != 0) {
        throw CLuaError::TopValue();
    }
}

int32_t LuaResume(lua_State* from, lua_State* co, int32_t nargs) {
    if (from != nullptr && from != co) {
        // Carries the nesting count of C calls over to the coroutine, so that resuming coroutines
        // inside one another still meets Lua's depth limit.
        lua_setlevel(from, co);
    }
    return lua_resume(co, nargs);
}

// ---- Values ------------------------------------------------------------------------------

void LuaPushString(lua_State* L, const std::string& text) {
    // The explicit length keeps zero characters inside the text.
    lua_pushlstring(L, text.data(), text.size());
}

void LuaPushString(lua_State* L, std::string_view text) {
    lua_pushlstring(L, text.data(), text.size());
}

bool LuaPushJSON(lua_State* L, const CJSONValue& value) {
    const int base = lua_gettop(L);
    if (PushJSONAt(L, value, 0)) {
        return true;
    }
    // Drops whatever the failed push left, so the caller finds a single nil in place of the value,
    // provided the stack has room for it.
    lua_settop(L, base);
    LOG_LINE << "JSON value nested too deeply for Lua; nil pushed instead." << kEndLine;
    if (lua_checkstack(L, 1)) {
        lua_pushnil(L);
    }
    return false;
}

bool LuaPushPHPValue(lua_State* L, const CPHPValue& value, bool root) {
    const int base = lua_gettop(L);
    if (!lua_istable(L, -1)) {
        LOG_LINE << "No Lua table to store the PHP value in." << kEndLine;
        return false;
    }
    if (StorePHPAt(L, value, root, 0)) {
        return true;
    }
    // Removes unfinished keys and tables but keeps the caller's table on top, with the entries
    // stored before the failure.
    lua_settop(L, base);
    LOG_LINE << "PHP value nested too deeply for Lua; the rest was not stored." << kEndLine;
    return false;
}
