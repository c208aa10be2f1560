/*
 * Checks the File table that RegisterFileFunctions gives to Lua, by running short chunks against
 * temporary root and user folders and comparing the results as texts. A test first sets up files,
 * folders or the current directory from C++, then asks Lua about them with framework paths, where
 * "/" stands for root_ and "~/" for user_. Argument errors are caught by pcall inside Lua, so they
 * come back as a normal result.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "foundation/files/c_filemanager.h"
#include "foundation/files/file_test_support.h"
#include "lua/c_luamanager.h"
#include "lua/lua_file_functions.h"

namespace {

// Temporary root and user folders, and a current Lua manager with the File functions.
class LuaFileFunctionsTest : public TempRootsTest {
protected:
    // RegisterFileFunctions is handed no manager, so the fixture's manager is made current before
    // it runs.
    void SetUp() override {
        TempRootsTest::SetUp();
        manager_.MakeCurrent();
        RegisterFileFunctions();
    }

    // Runs Lua text (chunk "=test"); its results as texts.
    std::vector<std::string> Lua(const std::string& text) {
        std::vector<std::string> results;
        manager_.RunText(text, "=test", {}, &results);
        return results;
    }

    // The error message of a call, caught inside Lua.
    std::string ErrorOf(const std::string& call) {
        // A call that succeeds gives 'no error', so an expected failure that does not happen shows
        // up as a text mismatch. The call stays on the first line of the chunk, which is why the
        // messages begin with "test:1:".
        const std::vector<std::string> results =
            Lua("local ok, e = pcall(function() return " + call + " end) return ok and 'no error' or e");
        return results.empty() ? std::string() : results[0];
    }

    CLuaManager manager_{"/nonexistent/"};
};

using Texts = std::vector<std::string>;

TEST_F(LuaFileFunctionsTest, WorkingDirectoryFollowsTheFileManager) {
    EXPECT_EQ(Lua("return File.GetWorkingDirectory()"), Texts{"/"});
    CFileManager::Get().SetCurrentDirectory("/docs/a");
    // The directory was set without a final slash and is reported with one.
    EXPECT_EQ(Lua("return File.GetWorkingDirectory()"), Texts{"/docs/a/"});
}

TEST_F(LuaFileFunctionsTest, SystemPathResolvesFrameworkPaths) {
    CFileManager::Get().SetCurrentDirectory("/docs");
    EXPECT_EQ(Lua("return File.GetSystemPath('/a/b.txt')"), Texts{root_ + "a/b.txt"});
    EXPECT_EQ(Lua("return File.GetSystemPath('~/x.cfg')"), Texts{user_ + "x.cfg"});
    // Of the three forms, the relative path alone depends on the current directory.
    EXPECT_EQ(Lua("return File.GetSystemPath('rel.txt')"), Texts{root_ + "docs/rel.txt"});
}

TEST_F(LuaFileFunctionsTest, DirectoryExistsOnlyForDirectories) {
    ASSERT_EQ(::mkdir(RootFile("dir").c_str(), 0755), 0);
    WriteRaw(RootFile("file.txt"), "x");
    EXPECT_EQ(Lua("return File.DirectoryExists('/dir'), File.DirectoryExists('/file.txt'), "
                  "File.DirectoryExists('/missing')"),
              (Texts{"true", "false", "false"}));
}

TEST_F(LuaFileFunctionsTest, NextFileIncrementSkipsTakenNames) {
    // Four digits and start 1 give 0001, placed between the prefix and the extension. The result
    // is still a framework path, not a system path.
    EXPECT_EQ(Lua("return File.GetNextFileIncrement(4, '~/dump_', 'dmp', 1)"), Texts{"~/dump_0001.dmp"});
    WriteRaw(user_ + "dump_0001.dmp", "");
    EXPECT_EQ(Lua("return File.GetNextFileIncrement(4, '~/dump_', 'dmp', 1)"), Texts{"~/dump_0002.dmp"});
    // The start defaults to 0, also when given as nil; numeric texts are numbers.
    EXPECT_EQ(Lua("return File.GetNextFileIncrement('2', '/n', 'txt'), File.GetNextFileIncrement(2, '/n', 'txt', nil)"),
              (Texts{"/n00.txt", "/n00.txt"}));
    // Every number taken: the name for the largest one.
    WriteRaw(RootFile("s9.log"), "");
    // With one digit, 9 is the last number there is. The returned name exists already, so a caller
    // can't take a result as proof that the name is free.
    EXPECT_EQ(Lua("return File.GetNextFileIncrement(1, '/s', 'log', 9)"), Texts{"/s9.log"});
}

TEST_F(LuaFileFunctionsTest, NextDirectoryIncrementSkipsTakenDirectories) {
    // The folder need not exist for a name to be given, and the result ends with a slash.
    EXPECT_EQ(Lua("return File.GetNextDirectoryIncrement(2, '/logs', 0)"), Texts{"/logs/00/"});
    ASSERT_EQ(::mkdir(RootFile("logs").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(RootFile("logs/00").c_str(), 0755), 0);
    EXPECT_EQ(Lua("return File.GetNextDirectoryIncrement(2, '/logs')"), Texts{"/logs/01/"});
}

TEST_F(LuaFileFunctionsTest, ArgumentErrors) {
    const struct {
        std::string call;
        std::string message;
    } cases[] = {
        // ext is checked first, even when the path is wrong as well.
        {"File.GetNextFileIncrement(4, {}, {}, 1)",
         "test:1: bad argument #3 to 'GetNextFileIncrement' (string expected, got table)"},
        {"File.GetNextFileIncrement(4, {}, 'dmp', 1)",
         "test:1: bad argument #2 to 'GetNextFileIncrement' (string expected, got table)"},
        {"File.GetNextFileIncrement('x', '/a', 'dmp')",
         "test:1: bad argument #1 to 'GetNextFileIncrement' (number expected, got string)"},
        {"File.GetNextFileIncrement(4, '/a', 'dmp', true)",
         "test:1: bad argument #4 to 'GetNextFileIncrement' (number expected, got boolean)"},
        {"File.GetNextFileIncrement(100000000, '/a', 'dmp')",
         "test:1: bad argument #1 to 'GetNextFileIncrement' (at most 64 digits expected)"},
        {"File.GetNextDirectoryIncrement(2, nil)",
         "test:1: bad argument #2 to 'GetNextDirectoryIncrement' (string expected, got nil)"},
        {"File.GetSystemPath()", "test:1: bad argument #1 to 'GetSystemPath' (string expected, got no value)"},
        {"File.DirectoryExists(print)",
         "test:1: bad argument #1 to 'DirectoryExists' (string expected, got function)"},
    };
    // The call is added to the failure output, as all cases share one check.
    for (const auto& c : cases) {
        EXPECT_EQ(ErrorOf(c.call), c.message) << c.call;
    }
}

}  // namespace
