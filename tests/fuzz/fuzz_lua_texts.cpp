// The text functions of the scripts' global library, called from Lua. The first byte
// picks one:
//   0 JSONToTable: the table, written by TableToJSON and read again, keeps its keys and
//     kinds of values with numbers as "%g" keeps them, and a second pass changes nothing.
//     (A null inside an array leaves a hole, and TableToJSON writes a table with holes as
//     an object of its text keys alone: such texts, and those with a number too large for
//     a double, which reads as infinity and is written as null, are checked for the second
//     pass only, from the first pass whose text holds no null.)
//   1 PHP.Deserialize: the table, written as PHP-serialize text and read again, is the same
//     (whole numbers of 32 bits written as integers: floats are kept in single precision);
//   2 Explode and Implode: the pieces hold no delimiter and join back to the text (the
//     second byte gives the delimiter's length);
//   3 URLEncode: letters, digits, "-", "." and "_" stay, a space is "+", every other
//     UTF-16 unit up to 0xFF is "%XX" and the others their UTF-8 bytes (U+FFFD's for a
//     surrogate without its other half), each "%XX";
//   4 ColorFromString: four finite components for any text, "#rrggbb" and
//     "#rrggbbaa" give their bytes over 255 in any case of the digits.

#include <lua.hpp>

#include <climits>
#include <cmath>
#include <cstdio>
#include <string>

#include "foundation/text/string_utils.h"
#include "fuzz_lua_scripts.h"
#include "fuzz_lua_values.h"
#include "fuzz_target.h"
#include "lua/c_luamanager.h"

namespace {

// Whether two tables have the same keys and kinds of values, numbers within "%g"'s six
// digits. Tables nest no deeper than the readers allow.
bool Close(lua_State* L, int a, int b, int depth) {
    if (lua_type(L, a) != lua_type(L, b)) {
        return false;
    }
    switch (lua_type(L, a)) {
        case LUA_TNUMBER: {
            const double x = lua_tonumber(L, a);
            const double y = lua_tonumber(L, b);
            return x == y || (std::isnan(x) && std::isnan(y)) ||
                   std::fabs(x - y) <= 1e-5 * std::max(std::fabs(x), std::fabs(y)) ||
                   (std::isinf(x) && std::isnan(y));
        }
        case LUA_TTABLE: break;
        default: return lua_equal(L, a, b) != 0;
    }
    if (depth > 200 || !lua_checkstack(L, 6)) {
        return true;
    }
    a = a < 0 ? lua_gettop(L) + a + 1 : a;
    b = b < 0 ? lua_gettop(L) + b + 1 : b;
    size_t countA = 0;
    lua_pushnil(L);
    while (lua_next(L, a) != 0) {
        ++countA;
        lua_pushvalue(L, -2);
        lua_rawget(L, b);
        const bool same = Close(L, -2, -1, depth + 1);
        lua_pop(L, 2);
        if (!same) {
            lua_pop(L, 1);
            return false;
        }
    }
    size_t countB = 0;
    lua_pushnil(L);
    while (lua_next(L, b) != 0) {
        ++countB;
        lua_pop(L, 1);
    }
    return countA == countB;
}

std::string CallText(lua_State* L, const char* code, const std::string& argument) {
    lua_pushlstring(L, argument.data(), argument.size());
    const std::string error = FuzzRunLua(L, code, 1);
    FUZZ_CHECK(error.empty(), std::string(code) + " failed: " + error);
    size_t length = 0;
    const char* text = lua_tolstring(L, -1, &length);
    FUZZ_CHECK(text != nullptr, std::string(code) + " gave no text");
    std::string out(text, length);
    lua_pop(L, 1);
    return out;
}

void CheckJson(lua_State* L, const std::string& text) {
    lua_pushlstring(L, text.data(), text.size());
    // u is read from a text without null when one comes within three passes: a null (a
    // hole, or a number too large for a double, which reads as infinity and is written as
    // null) makes a table with a hole, which the next pass writes without its number keys.
    std::string error = FuzzRunLua(L,
                                   "local t = JSONToTable(...)\n"
                                   "local first = TableToJSON(t)\n"
                                   "local written = first\n"
                                   "local u = JSONToTable(written)\n"
                                   "for i = 1, 3 do\n"
                                   "  if not string.find(written, 'null', 1, true) then break end\n"
                                   "  written = TableToJSON(u)\n"
                                   "  u = JSONToTable(written)\n"
                                   "end\n"
                                   "local settled = not string.find(written, 'null', 1, true)\n"
                                   "return t, u, JSONToTable(TableToJSON(u)), first, settled\n",
                                   1);
    FUZZ_CHECK(error.empty(), "the JSON script failed: " + error);
    const bool settled = lua_toboolean(L, -1) != 0;
    size_t firstLength = 0;
    const char* firstText = lua_tolstring(L, -2, &firstLength);
    const std::string first(firstText == nullptr ? "" : std::string(firstText, firstLength));
    lua_pop(L, 2);
    const bool holes = text.find("null") != std::string::npos || text.find("__array") != std::string::npos ||
                       first.find("null") != std::string::npos;
    FUZZ_CHECK(holes || Close(L, -3, -2, 0), "a table read from JSON is not what TableToJSON wrote of it");
    FUZZ_CHECK(!settled || FuzzLuaReadsBackAs(L, -2, -1), "a second pass through JSON changed the table");
    lua_pop(L, 3);
}

// PHP-serialize text of the table at index: every key as a text, numbers as "d:".
bool WritePhp(lua_State* L, int index, std::string& out, int depth) {
    index = index < 0 ? lua_gettop(L) + index + 1 : index;
    if (depth > 100 || !lua_checkstack(L, 4)) {
        return false;
    }
    std::string body;
    size_t count = 0;
    lua_pushnil(L);
    while (lua_next(L, index) != 0) {
        size_t length = 0;
        lua_pushvalue(L, -2);
        const char* key = lua_tolstring(L, -1, &length);
        body += "s:" + std::to_string(length) + ":\"" + std::string(key, length) + "\";";
        lua_pop(L, 1);
        switch (lua_type(L, -1)) {
            case LUA_TNUMBER: {
                const double value = lua_tonumber(L, -1);
                if (std::isnan(value)) {
                    lua_pop(L, 2);
                    return false;
                }
                // Whole numbers of 32 bits as integers: a float is read in single precision.
                char number[40];
                std::snprintf(number, sizeof(number), "%.17g", value);
                if (std::isinf(value)) {
                    body += value > 0 ? "d:1e999;" : "d:-1e999;";
                } else if (value == std::trunc(value) && value >= INT32_MIN && value <= INT32_MAX) {
                    body += "i:" + std::string(number) + ";";
                } else {
                    body += "d:" + std::string(number) + ";";
                }
                break;
            }
            case LUA_TSTRING: {
                const char* text = lua_tolstring(L, -1, &length);
                body += "s:" + std::to_string(length) + ":\"" + std::string(text, length) + "\";";
                break;
            }
            case LUA_TTABLE:
                if (!WritePhp(L, -1, body, depth + 1)) {
                    lua_pop(L, 2);
                    return false;
                }
                break;
            default:
                lua_pop(L, 2);
                return false;
        }
        ++count;
        lua_pop(L, 1);
    }
    out += "a:" + std::to_string(count) + ":{" + body + "}";
    return true;
}

void CheckPhp(lua_State* L, const std::string& text) {
    lua_pushlstring(L, text.data(), text.size());
    std::string error = FuzzRunLua(L, "return PHP.Deserialize(...)", 1);
    FUZZ_CHECK(error.empty(), "PHP.Deserialize failed: " + error);
    std::string written;
    if (!WritePhp(L, -1, written, 0)) {
        lua_pop(L, 1);
        return;
    }
    lua_pushlstring(L, written.data(), written.size());
    error = FuzzRunLua(L, "return PHP.Deserialize(...)", 1);
    FUZZ_CHECK(error.empty(), "PHP.Deserialize failed on written text: " + error);
    FUZZ_CHECK(FuzzLuaReadsBackAs(L, -2, -1) && FuzzLuaReadsBackAs(L, -1, -2),
               "a table written as PHP reads back as another: " + written);
    lua_pop(L, 2);
}

void CheckExplode(lua_State* L, const std::string& input) {
    if (input.empty()) {
        return;
    }
    const size_t length = std::min<size_t>(static_cast<uint8_t>(input[0]) % 4, input.size() - 1);
    const std::string delimiter = input.substr(1, length);
    const std::string text = input.substr(1 + length);
    lua_pushlstring(L, delimiter.data(), delimiter.size());
    lua_pushlstring(L, text.data(), text.size());
    const std::string error =
        FuzzRunLua(L, "local d, s = ...\nlocal pieces = Explode(d, s)\nreturn pieces, Implode(d, pieces)", 2);
    FUZZ_CHECK(error.empty(), "Explode or Implode failed: " + error);
    size_t joinedLength = 0;
    const char* joined = lua_tolstring(L, -1, &joinedLength);
    FUZZ_CHECK(joined != nullptr && std::string(joined, joinedLength) == text, "the pieces do not join to the text");
    const size_t count = lua_objlen(L, -2);
    FUZZ_CHECK(count >= 1 || text.empty(), "no piece");
    for (size_t i = 1; i <= count && !delimiter.empty(); ++i) {
        lua_rawgeti(L, -2, static_cast<int>(i));
        size_t pieceLength = 0;
        const char* piece = lua_tolstring(L, -1, &pieceLength);
        FUZZ_CHECK(piece != nullptr && std::string(piece, pieceLength).find(delimiter) == std::string::npos,
                   "a piece holds the delimiter");
        lua_pop(L, 1);
    }
    lua_pop(L, 2);
}

void CheckUrlEncode(lua_State* L, const std::string& text) {
    const std::string encoded = CallText(L, "return URLEncode(...)", text);
    const std::u16string units = UTF8ToWide(text);
    std::string expected;
    const auto percent = [&expected](unsigned byte) {
        char hex[4];
        std::snprintf(hex, sizeof(hex), "%%%02X", byte & 0xFF);
        expected += hex;
    };
    for (size_t i = 0; i < units.size(); ++i) {
        const char16_t unit = units[i];
        if ((unit >= u'a' && unit <= u'z') || (unit >= u'A' && unit <= u'Z') || (unit >= u'0' && unit <= u'9') ||
            unit == u'-' || unit == u'.' || unit == u'_') {
            expected += static_cast<char>(unit);
        } else if (unit == u' ') {
            expected += '+';
        } else if (unit <= 0xFF) {
            percent(unit);
        } else {
            // Above Latin-1 a unit is escaped as the bytes WideToUTF8 writes for it, one
            // unit at a time: a surrogate pair written as two 3-byte sequences comes
            // back as those six bytes.
            for (const char byte : WideToUTF8(units.substr(i, 1))) {
                percent(static_cast<unsigned char>(byte));
            }
        }
    }
    FUZZ_CHECK(encoded == expected, "URLEncode gave " + encoded + ", expected " + expected);
}

void CheckColor(lua_State* L, const std::string& text) {
    lua_pushlstring(L, text.data(), text.size());
    const std::string error = FuzzRunLua(L, "return ColorFromString(...)", 1);
    FUZZ_CHECK(error.empty(), "ColorFromString failed: " + error);
    double components[4];
    for (int i = 0; i < 4; ++i) {
        components[i] = lua_tonumber(L, -4 + i);
    }
    lua_pop(L, 4);
    for (const double component : components) {
        FUZZ_CHECK(std::isfinite(component), "a component that is not finite from " + text);
    }
    const bool hexForm = text.size() >= 7 && text[0] == '#' && (text.size() == 7 || text.size() == 9) &&
                         text.find_first_not_of("0123456789abcdefABCDEF", 1) == std::string::npos;
    if (hexForm) {
        for (size_t i = 0; i < (text.size() - 1) / 2; ++i) {
            const double byte = static_cast<double>(std::stoul(text.substr(1 + 2 * i, 2), nullptr, 16));
            FUZZ_CHECK(std::fabs(components[i] - byte / 255.0) < 1e-6,
                       "component " + std::to_string(i) + " of " + text + " is " + std::to_string(components[i]));
        }
    }
}

}  // namespace

void FuzzSetUp() { FuzzLuaScriptsSetUp(); }

void FuzzInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return;
    }
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto manager = FuzzNewLuaManager();
    lua_State* L = manager->GetState();
    switch (data[0] % 5) {
        case 0: CheckJson(L, text); break;
        case 1: CheckPhp(L, text); break;
        case 2: CheckExplode(L, text); break;
        case 3: CheckUrlEncode(L, text); break;
        default: CheckColor(L, text); break;
    }
    FUZZ_CHECK(lua_gettop(L) == 0, "the stack was left changed");
}

void FuzzSeeds(CFuzzSeeds& seeds) {
    seeds.Add("json_object", std::string("\x00", 1) + R"({"a": 1, "b": [1, 2.5, true, null, "x"], "c": {"d": -3e10}})");
    seeds.Add("json_array", std::string("\x00", 1) + R"([[], {}, 4294967297, 0.1, "\u00e9\ud83d\ude00"])");
    // Too large for a double: read as infinity, written as null.
    seeds.Add("json_overflow", std::string("\x00", 1) + R"([[8888888888888888888888e297, 1888888888], 5])");
    seeds.Add("php_array", "\x01" R"(a:3:{i:0;s:3:"abc";s:1:"k";d:0.5;i:7;a:1:{s:1:"x";b:1;}})");
    seeds.Add("php_object", "\x01" R"(O:8:"stdClass":2:{s:1:"a";i:-5;s:1:"b";N;})");
    seeds.Add("explode", "\x02\x01,a,b,,c,");
    seeds.Add("explode_long", "\x02\x03" "aa" "aaaaabaa");
    seeds.Add("urlencode", "\x03" "a b/c?d=\xc3\xa9&\xe6\x9b\xb4\xf0\x9f\x98\x80~");
    // A surrogate pair written as two 3-byte sequences, and a lone half.
    seeds.Add("urlencode_surrogates", "\x03" "\xed\xad\xad\xed\xbd\xad" "a\xed\xa0\x80");
    seeds.Add("color_hex", "\x04#1a2B3c");
    seeds.Add("color_hex_alpha", "\x04#FFFFFF80");
    seeds.Add("color_name", "\x04red");
    seeds.Add("color_caret", "\x04^900");
    seeds.Add("color_numbers", "\x04" "0.5 1 0.25 0.75");
}
