// A text file as scripts read it through the File object: File.Open with each set of
// text-mode flags (plain, TEXT, BUFFER, DETECT_ENCODING with BUFFER, and BINARY), then
// ReadLine until it gives nothing, and Lines in a for loop. The file is the input after
// its first byte, repeated as the first byte says so that it crosses the buffers' sizes.
// Checked: both ways give the lines of the file as a text file reads it (the CR of each
// CR LF pair dropped), split at "\r\n", "\r" and "\n", the last line with or without its
// end; a binary file gives none.

#include <lua.hpp>

#include <string>
#include <vector>

#include "fuzz_lua_scripts.h"
#include "fuzz_target.h"
#include "lua/c_luamanager.h"

namespace {

const char* const kFlagSets[] = {"{File.READ}", "{File.READ, File.TEXT}", "{File.READ, File.BUFFER}",
                                 "{File.READ, File.DETECT_ENCODING, File.BUFFER}", "{File.READ, File.BINARY}"};

// What a text file hands out: the CR of each CR LF pair is dropped.
std::string TextModeBytes(const std::string& bytes) {
    std::string text;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (!(bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')) {
            text.push_back(bytes[i]);
        }
    }
    return text;
}

std::vector<std::string> ExpectedLines(const std::string& bytes) {
    std::vector<std::string> lines;
    std::string line;
    bool open = false;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '\n' || c == '\r') {
            if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
                ++i;
            }
            lines.push_back(line);
            line.clear();
            open = false;
        } else {
            line.push_back(c);
            open = true;
        }
    }
    if (open) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> TableLines(lua_State* L, int index) {
    std::vector<std::string> lines;
    const size_t count = lua_objlen(L, index);
    for (size_t i = 1; i <= count; ++i) {
        lua_rawgeti(L, index, static_cast<int>(i));
        size_t length = 0;
        const char* text = lua_tolstring(L, -1, &length);
        lines.emplace_back(text != nullptr ? std::string(text, length) : std::string("(not a string)"));
        lua_pop(L, 1);
    }
    return lines;
}

}  // namespace

void FuzzSetUp() { FuzzLuaScriptsSetUp(); }

void FuzzInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return;
    }
    const size_t flagSet = data[0] % std::size(kFlagSets);
    const size_t repeats = 1 + (data[0] >> 3) % 32;
    std::string bytes;
    for (size_t i = 0; i < repeats; ++i) {
        bytes.append(reinterpret_cast<const char*>(data + 1), size - 1);
    }
    const std::string path = FuzzWriteScratchFile("lines.txt", reinterpret_cast<const uint8_t*>(bytes.data()),
                                                  bytes.size());
    const auto manager = FuzzNewLuaManager();
    lua_State* L = manager->GetState();
    const std::string code = std::string("local path = ...\nlocal flags = ") + kFlagSets[flagSet] +
                             "\n"
                             "local f = File.Open(path, flags)\n"
                             "assert(f:IsOpen(), 'not open')\n"
                             "local read = {}\n"
                             "while true do\n"
                             "  local line = f:ReadLine()\n"
                             "  if line == nil then break end\n"
                             "  read[#read + 1] = line\n"
                             "end\n"
                             "f:Close()\n"
                             "local g = File.Open(path, flags)\n"
                             "local looped = {}\n"
                             "for line in g:Lines() do looped[#looped + 1] = line end\n"
                             "g:Close()\n"
                             "return read, looped\n";
    lua_pushlstring(L, path.data(), path.size());
    const std::string error = FuzzRunLua(L, code, 1);
    FUZZ_CHECK(error.empty(), "the script failed: " + error);
    const std::vector<std::string> expected =
        flagSet == std::size(kFlagSets) - 1 ? std::vector<std::string>() : ExpectedLines(TextModeBytes(bytes));
    const std::vector<std::string> read = TableLines(L, -2);
    const std::vector<std::string> looped = TableLines(L, -1);
    FUZZ_CHECK(read == expected, std::string("ReadLine gave ") + std::to_string(read.size()) + " lines, expected " +
                                     std::to_string(expected.size()) + " with " + kFlagSets[flagSet]);
    FUZZ_CHECK(looped == expected, std::string("Lines gave ") + std::to_string(looped.size()) +
                                       " lines, expected " + std::to_string(expected.size()) + " with " +
                                       kFlagSets[flagSet]);
}

void FuzzSeeds(CFuzzSeeds& seeds) {
    seeds.Add("unix", std::string("\x00") + "first\nsecond\n\nlast");
    seeds.Add("dos", std::string("\x01") + "first\r\nsecond\r\n\r\n");
    seeds.Add("mac_buffered", std::string("\x02") + "a\rb\r\rc\r");
    seeds.Add("mixed_detect", std::string("\x03") + "\xef\xbb\xbf" "bom\r\r\n\n\rx\0y\n");
    seeds.Add("binary", std::string("\x04") + "no\nlines\n");
    // Repeated until the text crosses the buffers, with a "\r\n" cut between two reads.
    seeds.Add("long_buffered", std::string("\xf7") + std::string(1023, 'x') + "\r\n" + std::string(500, 'y') + "\r");
}
