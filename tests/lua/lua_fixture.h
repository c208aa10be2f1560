#pragma once

// A fresh console and Lua manager per test, both current, with log lines collected in the
// console's output history (header off) and a clock the test moves by hand.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <lua.hpp>

#include "console/c_console.h"
#include "console/c_consolecontext.h"
#include "console/c_cvar.h"
#include "foundation/files/c_path.h"
#include "foundation/text/c_stringstream.h"
#include "foundation/text/string_utils.h"
#include "lua/c_luaerror.h"
#include "lua/c_luafunctiondescriptor.h"
#include "lua/c_luamanager.h"
#include "lua/lua_binding.h"

namespace lua_test {

class LuaTest : public ::testing::Test {
protected:
    void SetUp() override {
        console.MakeCurrent();
        RegisterConsoleCvars();
        con_addLogHeader.value = false;
        lua = std::make_unique<CLuaManager>("/lua-test-root/");
        lua->MakeCurrent();
        lua->SetClock([this] { return now; });
        ASSERT_NE(lua->GetState(), nullptr);
    }

    void TearDown() override {
        lua.reset();
        con_addLogHeader.Reset();
    }

    lua_State* L() const { return lua->GetState(); }

    void Register(const CLuaFunctionDescriptor& descriptor) { lua->RegisterFunction(&descriptor); }

    // Runs code as chunk "=t" on the manager's state. Returns the error message, or "" on
    // success with the results' texts in results. The stack ends as it began.
    std::string Run(const std::string& code, std::vector<std::string>* results = nullptr) {
        lua_State* state = L();
        const int base = lua_gettop(state);
        std::string error;
        if (luaL_loadbuffer(state, code.data(), code.size(), "=t") != 0 ||
            lua_pcall(state, 0, LUA_MULTRET, 0) != 0) {
            const char* message = lua_tostring(state, -1);
            error = message != nullptr ? message : "(non-text error)";
        } else if (results != nullptr) {
            for (int i = base + 1; i <= lua_gettop(state); ++i) {
                if (lua_type(state, i) == LUA_TBOOLEAN) {
                    results->push_back(lua_toboolean(state, i) ? "true" : "false");
                    continue;
                }
                const char* text = lua_tostring(state, i);
                results->push_back(text != nullptr ? text : lua_typename(state, lua_type(state, i)));
            }
        }
        lua_settop(state, base);
        return error;
    }

    // The one result of code, as text; a failure names the error instead.
    std::string Eval(const std::string& code) {
        std::vector<std::string> results;
        const std::string error = Run(code, &results);
        if (!error.empty()) {
            return "error: " + error;
        }
        return results.size() == 1 ? results[0] : "results: " + std::to_string(results.size());
    }

    // What code raises when run as the body of a function called with pcall: the error
    // value as text.
    std::string Error(const std::string& code) {
        return Eval("return select(2, pcall(function() " + code + " end))");
    }

    // The console's completed output lines (log lines without header), as UTF-8.
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        const auto& output = console.GetOutput();
        for (size_t i = 0; i + 1 < output.size(); ++i) {
            lines.push_back(WideToUTF8(output[i].text));
        }
        return lines;
    }

    bool Logged(const std::string& text) const {
        for (const std::string& line : Lines()) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // Runs console text; returns the results, with the context's messages in output.
    std::vector<std::string> Console(const std::string& text, std::string* output = nullptr) {
        CStringStream stream;
        CConsoleContext context(console, stream);
        console.Execute(context, text);
        if (output != nullptr) {
            *output = stream.GetText();
        }
        std::vector<std::string> texts;
        for (const CConsoleValue& value : context.results) {
            texts.push_back(value.ToString());
        }
        return texts;
    }

    CConsole console;
    std::unique_ptr<CLuaManager> lua;
    uint64_t now = 0;
};

// The same with a temporary root folder for framework paths.
class LuaFileTest : public LuaTest {
protected:
    void SetUp() override {
        LuaTest::SetUp();
        char pattern[] = "/tmp/vm-lua-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        base_ = pattern;
        root_ = base_ + "/root/";
        ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((base_ + "/user/").c_str(), 0755), 0);
        SetPathRoots(root_, base_ + "/user/");
    }

    void TearDown() override {
        SetPathRoots("", "");
        std::error_code ignored;
        std::filesystem::remove_all(base_, ignored);
        LuaTest::TearDown();
    }

    void WriteRootFile(const std::string& relative, const std::string& bytes) {
        std::ofstream out(root_ + relative, std::ios::binary | std::ios::trunc);
        out << bytes;
        ASSERT_TRUE(out.good());
    }

    std::string base_;
    std::string root_;
};

}  // namespace lua_test
