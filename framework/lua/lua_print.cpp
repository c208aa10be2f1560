#include "lua/lua_print.h"

#include <lua.hpp>

#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "console/c_console.h"
#include "foundation/text/c_logline.h"
#include "foundation/text/c_stringstream.h"
#include "foundation/text/i_textstream.h"
#include "foundation/text/number_format.h"
#include "lua/c_luaerror.h"
#include "lua/lua_binding.h"

namespace {

// Slots one table level needs: a key, a value and one spare for the nested level.
constexpr int kTableStackRoom = 3;

// What a writer finds when it is about to write a table's entries.
enum class TableForm {
    kNoRoom,   // the Lua stack cannot take another level (or the nesting limit is reached)
    kEmpty,    // no pairs and length 0
    kOnPath,   // the table contains itself: only a back-reference is written
    kEntries,  // the entries are written
};

// The state of one writer run: the output and the tables on the way from the top value
// to the one being written (a table reached twice without a cycle is written twice).
struct DumpRun {
    lua_State* L;
    ITextStream& out;
    std::vector<const void*> path;
};

struct TableShape {
    int length = 0;     // the # length, without metamethods
    int64_t pairs = 0;  // every key with a non-nil value
};

// The absolute position of index; a position that holds no value becomes the slot just
// above the top, which Lua reports as no value.
int ValueIndex(lua_State* L, int index) {
    const int top = lua_gettop(L);
    const int absolute = index < 0 ? top + index + 1 : index;
    return (absolute >= 1 && absolute <= top) ? absolute : top + 1;
}

TableForm ExamineTable(DumpRun& run, int index, int32_t depth, TableShape& shape) {
    lua_State* L = run.L;
    if (depth >= kLuaDumpMaxDepth || !lua_checkstack(L, kTableStackRoom)) return TableForm::kNoRoom;
    const size_t length = lua_objlen(L, index);
    // A sequence longer than int cannot be addressed by lua_rawgeti; such a table cannot
    // exist within memory anyway, so clamp rather than wrap.
    shape.length = length > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(length);
    shape.pairs = 0;
    lua_pushnil(L);
    while (lua_next(L, index) != 0) {
        ++shape.pairs;
        lua_pop(L, 1);
    }
    if (shape.pairs == 0 && shape.length == 0) return TableForm::kEmpty;
    const void* identity = lua_topointer(L, index);
    for (const void* entry : run.path) {
        if (entry == identity) return TableForm::kOnPath;
    }
    return TableForm::kEntries;
}

// True for a number key that the sequence part 1..length has already written.
bool IsSequenceKey(lua_State* L, int keyIndex, int length) {
    if (lua_type(L, keyIndex) != LUA_TNUMBER) return false;
    const double key = lua_tonumber(L, keyIndex);
    return key >= 1.0 && key <= static_cast<double>(length) && std::floor(key) == key;
}

// Calls sequence(i, valueIndex) for t[1..length] (nil in holes), then pair(keyIndex,
// valueIndex) for every other pair. The pairs come from one traversal that skips the
// sequence keys, so an integer key kept in the hash part is neither lost nor repeated.
// The table's path entry is held while the entries are written.
template <typename SequenceFn, typename PairFn>
void WalkEntries(DumpRun& run, int index, int length, SequenceFn sequence, PairFn pair) {
    lua_State* L = run.L;
    run.path.push_back(lua_topointer(L, index));
    for (int i = 1; i <= length; ++i) {
        lua_rawgeti(L, index, i);
        sequence(i, lua_gettop(L));
        lua_pop(L, 1);
    }
    lua_pushnil(L);
    while (lua_next(L, index) != 0) {
        const int valueIndex = lua_gettop(L);
        if (!IsSequenceKey(L, valueIndex - 1, length)) pair(valueIndex - 1, valueIndex);
        lua_pop(L, 1);
    }
    run.path.pop_back();
}

void Indent(ITextStream& out, int32_t steps) {
    for (int32_t i = 0; i < steps; ++i) out << "    ";
}

void WriteNumber(ITextStream& out, double value) {
    out << DoubleToString(value, 0, 14);
}

// The bytes of the string at index (never a number: converting a traversal key in place
// would break lua_next).
TextSpan StringBytes(lua_State* L, int index) {
    size_t length = 0;
    const char* bytes = lua_tolstring(L, index, &length);
    return TextSpan(bytes, static_cast<uint32_t>(length));
}

// The bytes between double quotes as they are: printr and vardump show text to a reader.
void WriteQuoted(ITextStream& out, lua_State* L, int index) {
    out << "\"" << StringBytes(L, index) << "\"";
}

// A Lua string literal that loads back as exactly these bytes and nothing else: quotes and
// backslashes are escaped, line breaks and other control bytes become escapes, so no text
// a script stored can end the literal and continue as code.
void WriteLuaLiteral(ITextStream& out, lua_State* L, int index) {
    const TextSpan bytes = StringBytes(L, index);
    std::string literal;
    literal.reserve(bytes.length + 2);
    literal.push_back('"');
    for (uint32_t i = 0; i < bytes.length; ++i) {
        const auto c = static_cast<unsigned char>(bytes.data[i]);
        switch (c) {
            case '"':
                literal += "\\\"";
                break;
            case '\\':
                literal += "\\\\";
                break;
            case '\n':
                literal += "\\n";
                break;
            case '\r':
                literal += "\\r";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    // Always three digits, so a digit that follows cannot join the escape.
                    const char digits[] = {'\\', static_cast<char>('0' + c / 100), static_cast<char>('0' + c / 10 % 10),
                                           static_cast<char>('0' + c % 10)};
                    literal.append(digits, sizeof(digits));
                } else {
                    literal.push_back(static_cast<char>(c));
                }
                break;
        }
    }
    literal.push_back('"');
    out << literal;
}

// A number as Lua text that reads back as the same number; the special values, which have
// no literal, as the expressions that make them.
void WriteLuaNumber(ITextStream& out, double value) {
    if (std::isnan(value)) {
        out << "0/0";
    } else if (std::isinf(value)) {
        out << (value < 0 ? "-1/0" : "1/0");
    } else {
        WriteNumber(out, value);
    }
}

// "0x" and the full-width address, as light userdata and tables are shown.
void WritePrefixedAddress(ITextStream& out, const void* pointer) {
    out << PointerToStringFmt(pointer, FMT_ZERO_PAD);
}

// Lower-case hex digits without prefix or padding, as functions, userdata and threads
// are shown.
void WriteBareAddress(ITextStream& out, const void* pointer) {
    out << PointerToStringFmt(pointer, FMT_NO_PREFIX);
}

// "function(...)", "userdata(...)" or "thread(...)" for those three types.
void WriteReferenceValue(ITextStream& out, lua_State* L, int index) {
    switch (lua_type(L, index)) {
        case LUA_TFUNCTION:
            out << "function(";
            break;
        case LUA_TUSERDATA:
            out << "userdata(";
            break;
        default:
            out << "thread(";
            break;
    }
    WriteBareAddress(out, lua_topointer(L, index));
    out << ")";
}

void WriteLightUserdata(ITextStream& out, lua_State* L, int index) {
    out << "lightuserdata(";
    WritePrefixedAddress(out, lua_touserdata(L, index));
    out << ")";
}

// A light userdata, function, full userdata or thread, as varexport shows it in a comment.
void WriteNoLiteral(ITextStream& out, lua_State* L, int index) {
    if (lua_type(L, index) == LUA_TLIGHTUSERDATA) {
        WriteLightUserdata(out, L, index);
    } else {
        WriteReferenceValue(out, L, index);
    }
}

// A string key that can stand bare before "=": ASCII letter or '_' first, then letters,
// digits or '_'. Reserved words are not excluded.
bool IsIdentifierKey(lua_State* L, int index) {
    if (lua_type(L, index) != LUA_TSTRING) return false;
    size_t length = 0;
    const char* text = lua_tolstring(L, index, &length);
    if (length == 0) return false;
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !(i > 0 && digit)) return false;
    }
    return true;
}

// Whether Lua text can hold the value at index: a key of any other type (a function,
// userdata, light userdata or thread) would be written as nil, which no table takes as a key.
bool HasLuaLiteral(lua_State* L, int index) {
    const int type = lua_type(L, index);
    return type == LUA_TBOOLEAN || type == LUA_TNUMBER || type == LUA_TSTRING || type == LUA_TTABLE;
}

// An identifier key that Lua also reads back bare: not one of its reserved words.
bool IsLoadableBareKey(lua_State* L, int index) {
    static constexpr std::string_view kReservedWords[] = {
        "and",  "break", "do",  "else", "elseif", "end",   "false", "for",  "function", "if",   "in",
        "local", "nil",  "not", "or",   "repeat", "return", "then", "true", "until",    "while",
    };
    if (!IsIdentifierKey(L, index)) return false;
    size_t length = 0;
    const char* text = lua_tolstring(L, index, &length);
    const std::string_view key(text, length);
    for (const std::string_view word : kReservedWords) {
        if (key == word) return false;
    }
    return true;
}

void WriteScalarBoolean(ITextStream& out, lua_State* L, int index) {
    out << (lua_toboolean(L, index) != 0 ? "true" : "false");
}

// ---- printr ----------------------------------------------------------------------------

void PrintR(DumpRun& run, int index, int32_t depth) {
    lua_State* L = run.L;
    ITextStream& out = run.out;
    switch (lua_type(L, index)) {
        case LUA_TNIL:
            out << "nil";
            return;
        case LUA_TBOOLEAN:
            WriteScalarBoolean(out, L, index);
            return;
        case LUA_TNUMBER:
            WriteNumber(out, lua_tonumber(L, index));
            return;
        case LUA_TSTRING:
            if (depth == 0) {
                out << StringBytes(L, index);
            } else {
                WriteQuoted(out, L, index);
            }
            return;
        case LUA_TLIGHTUSERDATA:
            WriteLightUserdata(out, L, index);
            return;
        case LUA_TFUNCTION:
        case LUA_TUSERDATA:
        case LUA_TTHREAD:
            WriteReferenceValue(out, L, index);
            return;
        case LUA_TTABLE:
            break;
        default:
            out << "none";
            return;
    }
    TableShape shape;
    switch (ExamineTable(run, index, depth, shape)) {
        case TableForm::kNoRoom:
            out << "[stack error]";
            return;
        case TableForm::kEmpty:
            out << "{}";
            return;
        case TableForm::kOnPath:
            out << "{" << " ... }";
            return;
        case TableForm::kEntries:
            break;
    }
    out << "{" << kEndLine;
    WalkEntries(
        run, index, shape.length,
        [&](int i, int valueIndex) {
            Indent(out, depth + 1);
            out << "[" << static_cast<int32_t>(i) << "] = ";
            PrintR(run, valueIndex, depth + 1);
            out << kEndLine;
        },
        [&](int keyIndex, int valueIndex) {
            Indent(out, depth + 1);
            if (IsIdentifierKey(L, keyIndex)) {
                out << StringBytes(L, keyIndex) << " = ";
            } else {
                out << "[";
                PrintR(run, keyIndex, depth + 1);
                out << "] = ";
            }
            PrintR(run, valueIndex, depth + 1);
            out << kEndLine;
        });
    Indent(out, depth);
    out << "}";
}

// ---- serialize -------------------------------------------------------------------------

void Serialize(DumpRun& run, int index, int32_t depth) {
    lua_State* L = run.L;
    ITextStream& out = run.out;
    switch (lua_type(L, index)) {
        case LUA_TBOOLEAN:
            WriteScalarBoolean(out, L, index);
            return;
        case LUA_TNUMBER:
            WriteLuaNumber(out, lua_tonumber(L, index));
            return;
        case LUA_TSTRING:
            WriteLuaLiteral(out, L, index);
            return;
        case LUA_TTABLE:
            break;
        default:  // none, nil, and every value Lua cannot read back
            out << "nil";
            return;
    }
    TableShape shape;
    switch (ExamineTable(run, index, depth, shape)) {
        case TableForm::kNoRoom:
            out << "nil";
            return;
        case TableForm::kEmpty:
        case TableForm::kOnPath:
            out << "{}";
            return;
        case TableForm::kEntries:
            break;
    }
    out << "{";
    bool first = true;
    auto separate = [&] {
        if (!first) out << ",";
        first = false;
    };
    WalkEntries(
        run, index, shape.length,
        [&](int, int valueIndex) {
            separate();
            Serialize(run, valueIndex, depth + 1);
        },
        [&](int keyIndex, int valueIndex) {
            // The pair of a key without a literal is left out, as the pair of a value
            // without one reads back as missing: "[nil]=" would stop the text loading.
            if (!HasLuaLiteral(L, keyIndex)) return;
            separate();
            if (IsLoadableBareKey(L, keyIndex)) {
                out << StringBytes(L, keyIndex) << "=";
            } else {
                out << "[";
                Serialize(run, keyIndex, depth + 1);
                out << "]=";
            }
            Serialize(run, valueIndex, depth + 1);
        });
    out << "}";
}

// ---- varexport -------------------------------------------------------------------------

void VarExport(DumpRun& run, int index, int32_t depth) {
    lua_State* L = run.L;
    ITextStream& out = run.out;
    switch (lua_type(L, index)) {
        case LUA_TNIL:
            out << "nil";
            return;
        case LUA_TBOOLEAN:
            WriteScalarBoolean(out, L, index);
            return;
        case LUA_TNUMBER:
            WriteLuaNumber(out, lua_tonumber(L, index));
            return;
        case LUA_TSTRING:
            WriteLuaLiteral(out, L, index);
            return;
        case LUA_TLIGHTUSERDATA:
        case LUA_TFUNCTION:
        case LUA_TUSERDATA:
        case LUA_TTHREAD:
            out << "nil --[[";
            WriteNoLiteral(out, L, index);
            out << "]]";
            return;
        case LUA_TTABLE:
            break;
        default:
            out << "nil --[[" << "none]]";
            return;
    }
    TableShape shape;
    switch (ExamineTable(run, index, depth, shape)) {
        case TableForm::kNoRoom:
            out << "nil --[[stack error]]";
            return;
        case TableForm::kEmpty:
            out << "{}";
            return;
        case TableForm::kOnPath:
            out << "{" << kEndLine;
            Indent(out, depth + 1);
            Indent(out, depth);
            out << "}";
            return;
        case TableForm::kEntries:
            break;
    }
    out << "{" << kEndLine;
    WalkEntries(
        run, index, shape.length,
        [&](int, int valueIndex) {
            Indent(out, depth + 1);
            VarExport(run, valueIndex, depth + 1);
            out << "," << kEndLine;
        },
        [&](int keyIndex, int valueIndex) {
            Indent(out, depth + 1);
            // The pair of a key without a literal is commented out whole, value and all:
            // "[nil] = " would stop the text loading.
            if (!HasLuaLiteral(L, keyIndex)) {
                out << "-- [";
                WriteNoLiteral(out, L, keyIndex);
                out << "] = ..." << kEndLine;
                return;
            }
            if (IsLoadableBareKey(L, keyIndex)) {
                out << StringBytes(L, keyIndex) << " = ";
            } else {
                out << "[";
                VarExport(run, keyIndex, depth + 1);
                out << "] = ";
            }
            VarExport(run, valueIndex, depth + 1);
            out << "," << kEndLine;
        });
    Indent(out, depth);
    out << "}";
}

// ---- vardump ---------------------------------------------------------------------------

void VarDump(DumpRun& run, int index, int32_t depth) {
    lua_State* L = run.L;
    ITextStream& out = run.out;
    switch (lua_type(L, index)) {
        case LUA_TNIL:
            out << "nil";
            return;
        case LUA_TBOOLEAN:
            out << "boolean(";
            WriteScalarBoolean(out, L, index);
            out << ")";
            return;
        case LUA_TNUMBER:
            out << "number(";
            WriteNumber(out, lua_tonumber(L, index));
            out << ")";
            return;
        case LUA_TSTRING: {
            const TextSpan bytes = StringBytes(L, index);
            out << "string(" << bytes.length << ") \"" << bytes << "\"";
            return;
        }
        case LUA_TLIGHTUSERDATA:
            WriteLightUserdata(out, L, index);
            return;
        case LUA_TFUNCTION:
        case LUA_TUSERDATA:
        case LUA_TTHREAD:
            WriteReferenceValue(out, L, index);
            return;
        case LUA_TTABLE:
            break;
        default:
            out << "none";
            return;
    }
    TableShape shape;
    const TableForm form = ExamineTable(run, index, depth, shape);
    if (form == TableForm::kNoRoom) {
        out << "stack error";
        return;
    }
    out << "table(";
    WritePrefixedAddress(out, lua_topointer(L, index));
    if (form == TableForm::kEmpty) {
        out << ", 0, 0) {}";
        return;
    }
    out << ", " << static_cast<int32_t>(shape.length) << ", " << Int64ToString(shape.pairs - shape.length)
        << ") {" << kEndLine;
    if (form == TableForm::kOnPath) {
        Indent(out, depth + 1);
        out << "..." << kEndLine;
        Indent(out, depth);
        out << "}";
        return;
    }
    WalkEntries(
        run, index, shape.length,
        [&](int i, int valueIndex) {
            Indent(out, depth + 1);
            out << "[index(" << static_cast<int32_t>(i) << ")] = ";
            VarDump(run, valueIndex, depth + 1);
            out << kEndLine;
        },
        [&](int keyIndex, int valueIndex) {
            Indent(out, depth + 1);
            out << "[";
            VarDump(run, keyIndex, depth + 1);
            out << "] = ";
            VarDump(run, valueIndex, depth + 1);
            out << kEndLine;
        });
    Indent(out, depth);
    out << "}";
}

template <typename Writer>
void RunWriter(lua_State* L, int index, ITextStream& out, Writer writer) {
    if (L == nullptr) return;
    const int top = lua_gettop(L);
    DumpRun run{L, out, {}};
    writer(run, ValueIndex(L, index), 0);
    lua_settop(L, top);
}

}  // namespace

void LuaDumpPrintR(lua_State* L, ITextStream& out) {
    RunWriter(L, 1, out, PrintR);
}

void LuaDumpSerialize(lua_State* L, ITextStream& out) {
    RunWriter(L, 1, out, Serialize);
}

void LuaDumpVarExport(lua_State* L, ITextStream& out) {
    RunWriter(L, 1, out, VarExport);
}

void LuaDumpVarDump(lua_State* L, int32_t index, ITextStream& out) {
    RunWriter(L, index, out, VarDump);
}

// ---- Script functions ------------------------------------------------------------------

void LuaWriteConsole(const std::string& text) {
    // In one piece: the console decodes what it is given at once.
    if (CConsole* console = CConsole::GetInstance()) {
        *console << text;
    } else {
        LOG_LINE << text << kEndLine;
    }
}

namespace {

// The text, then an empty log line that ends the console's output line.
void WriteToConsole(const std::string& text) {
    LuaWriteConsole(text);
    LOG_LINE << kEndLine;
}

using WriterFn = void (*)(lua_State*, ITextStream&);

// printr and varexport: returned with a line feed, or written to the console.
int32_t ReturnOrWrite(lua_State* L, WriterFn writer) {
    const bool returnText = LuaOptBoolean(L);
    CStringStream text;
    writer(L, text);
    if (returnText) {
        LuaEnsureStack(L, 1);
        LuaPushString(L, text.GetText() + "\n");
        return 1;
    }
    WriteToConsole(text.GetText());
    return 0;
}

int32_t PrintRBody(lua_State* L) {
    return ReturnOrWrite(L, LuaDumpPrintR);
}

int32_t VarExportBody(lua_State* L) {
    return ReturnOrWrite(L, LuaDumpVarExport);
}

int32_t VarDumpBody(lua_State* L) {
    const int top = lua_gettop(L);
    for (int i = 1; i <= top; ++i) {
        CStringStream text;
        LuaDumpVarDump(L, i, text);
        WriteToConsole(text.GetText());
    }
    return 0;
}

int32_t SerializeBody(lua_State* L) {
    CStringStream text;
    LuaDumpSerialize(L, text);
    LuaEnsureStack(L, 1);
    LuaPushString(L, text.GetText());
    return 1;
}

}  // namespace

const CLuaFunctionDescriptor g_luaVarDumpFunction("", "vardump", "void", "...", LuaNative<VarDumpBody>);
const CLuaFunctionDescriptor g_luaVarExportFunction("", "varexport", "mixed", "mixed var[, boolean return = false]",
                                                    LuaNative<VarExportBody>);
const CLuaFunctionDescriptor g_luaSerializeFunction("", "serialize", "string", "mixed var",
                                                    LuaNative<SerializeBody>);
const CLuaFunctionDescriptor g_luaPrintRFunction("", "printr", "mixed", "mixed var[, boolean return = false]",
                                                 LuaNative<PrintRBody>);
