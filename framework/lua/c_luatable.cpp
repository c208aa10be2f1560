#include "lua/c_luatable.h"

#include <lua.hpp>

#include <cstring>

#include "foundation/text/c_logline.h"

CLuaTable::CLuaTable(lua_State* L) : state_(L) {
    if (state_ == nullptr) return;
    // Pushing past the stack's end would overwrite memory that Lua does not check; without
    // room the builder owns nothing and reports that on its first add.
    if (!lua_checkstack(state_, 1)) return;
    lua_newtable(state_);
    Own(lua_gettop(state_));
}

CLuaTable::CLuaTable(lua_State* L, AdoptTop) : state_(L) {
    if (state_ == nullptr || lua_gettop(state_) == 0) return;
    Own(lua_gettop(state_));
}

void CLuaTable::Own(int32_t stackIndex) {
    stackIndex_ = stackIndex;
    identity_ = lua_topointer(state_, stackIndex);
}

void CLuaTable::Release() {
    stackIndex_ = 0;
    identity_ = nullptr;
}

bool CLuaTable::Check() {
    if (state_ == nullptr) {
        LOG_LINE << "Invalid lua_State" << kEndLine;
        return false;
    }
    if (stackIndex_ == 0 || identity_ == nullptr) {
        LOG_LINE << "Table is no longer on the stack" << kEndLine;
        return false;
    }
    // A position above the top holds no value, so its address never matches.
    const bool inPlace = stackIndex_ <= lua_gettop(state_) && lua_topointer(state_, stackIndex_) == identity_;
    if (!inPlace) {
        LOG_LINE << "Table at stack position " << stackIndex_ << " is not the current table." << kEndLine;
        return false;
    }
    if (!lua_checkstack(state_, 1)) {
        LOG_LINE << "Failed to allocate additional Lua stack slots to push a new field." << kEndLine;
        return false;
    }
    return true;
}

void CLuaTable::Store(const char* key) {
    if (key != nullptr) {
        lua_setfield(state_, stackIndex_, key);
    } else {
        lua_rawseti(state_, stackIndex_, nextIndex_);
        ++nextIndex_;
    }
}

void CLuaTable::AddNil(const char* key) {
    if (!Check()) return;
    lua_pushnil(state_);
    Store(key);
}

void CLuaTable::AddString(const std::string& text, const char* key) {
    AddString(TextSpan(text.data(), static_cast<uint32_t>(text.size())), key);
}

void CLuaTable::AddString(TextSpan text, const char* key) {
    if (!Check()) return;
    lua_pushlstring(state_, text.data != nullptr ? text.data : "", text.length);
    Store(key);
}

void CLuaTable::AddBool(bool value, const char* key) {
    if (!Check()) return;
    lua_pushboolean(state_, value ? 1 : 0);
    Store(key);
}

void CLuaTable::AddNumber(double value, const char* key) {
    if (!Check()) return;
    lua_pushnumber(state_, value);
    Store(key);
}

void CLuaTable::AddTable(CLuaTable& sub, const char* key) {
    if (!Check()) return;
    // The sub-builder's slot is taken as it stands (no identity test), but a builder that
    // owns nothing, or a slot that no longer exists, has no table to hand over.
    const int32_t subIndex = sub.stackIndex_;
    if (subIndex <= 0 || subIndex > lua_gettop(state_) || sub.state_ != state_) {
        LOG_LINE << "Table is no longer on the stack" << kEndLine;
        return;
    }
    lua_pushvalue(state_, subIndex);
    Store(key);
    lua_remove(state_, subIndex);
    sub.Release();
}

void CLuaTable::SetTop(const char* key) {
    if (state_ == nullptr || stackIndex_ == 0 || lua_gettop(state_) <= stackIndex_) {
        // Nothing above the table to store: refusing beats storing the table into itself
        // or reading a slot that does not exist.
        LOG_LINE << "Table is no longer on the stack" << kEndLine;
        return;
    }
    Store(key);
}

void CLuaTable::AddJSON(const rapidjson::Value& value) {
    // This builder's table is the first level, as the document's root is for the reader.
    AddJSONChildren(value, 1);
}

bool CLuaTable::AddJSONText(const std::string& text) {
    rapidjson::Document document;
    if (!ParseJSONDocument(text.c_str(), document)) return false;
    AddJSON(document);
    return true;
}

void CLuaTable::AddJSONChildren(const rapidjson::Value& value, uint32_t depth) {
    if (value.IsArray()) {
        for (rapidjson::SizeType i = 0; i < value.Size(); ++i) {
            AddJSONValue(value[i], nullptr, depth);
        }
    } else if (value.IsObject()) {
        for (auto member = value.MemberBegin(); member != value.MemberEnd(); ++member) {
            // Member names stop at their first zero character, like Lua field names do.
            AddJSONValue(member->value, member->name.GetString(), depth);
        }
    }
}

void CLuaTable::AddJSONValue(const rapidjson::Value& value, const char* key, uint32_t depth) {
    switch (value.GetType()) {
        case rapidjson::kNullType:
            AddNil(key);
            return;
        case rapidjson::kFalseType:
            AddBool(false, key);
            return;
        case rapidjson::kTrueType:
            AddBool(true, key);
            return;
        case rapidjson::kStringType: {
            const char* text = value.GetString();
            AddString(TextSpan(text, static_cast<uint32_t>(std::strlen(text))), key);
            return;
        }
        case rapidjson::kNumberType:
            AddNumber(value.GetDouble(), key);
            return;
        case rapidjson::kArrayType:
        case rapidjson::kObjectType:
            break;
    }
    // Each level holds a native frame and a Lua stack slot; a document built by hand (not
    // through the reader, which already stops there) must not nest without end either.
    // depth is the level of this builder's table; the new table would be one deeper.
    if (depth + 1 > kJSONMaxDepth) return;
    if (!Check()) return;
    CLuaTable sub(state_);
    sub.AddJSONChildren(value, depth + 1);
    AddTable(sub, key);
    if (sub.stackIndex_ != 0 && sub.stackIndex_ <= lua_gettop(state_)) {
        // Not stored (this table could not take it): do not leave it behind on the stack.
        lua_remove(state_, sub.stackIndex_);
    }
}
