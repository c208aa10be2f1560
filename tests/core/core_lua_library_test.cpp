/*
 * Checks the Lua library as the started core wires it: the order in which functions and classes
 * are installed, and the core services that scripts reach through them. Scripts run on the
 * program's one Lua manager, so what they change, such as the quit flag or the generator's state,
 * is changed for the shared core. The fixture's reset clears the quit flag and the random source
 * again.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "lua/c_luafunctiondescriptor.h"
#include "lua/c_luamanager.h"
#include "lua/lua_data_functions.h"

namespace core_test {
namespace {

// Runs Lua text on the program's manager; its results as texts.
std::vector<std::string> Lua(const std::string& text) {
    std::vector<std::string> results;
    CLuaManager::GetInstance()->RunText(text, "=core", {}, &results);
    return results;
}

// Where a descriptor stands in the installation order; -1 when it is missing.
int Position(const std::string& table, const std::string& name) {
    const auto& descriptors = CLuaManager::GetInstance()->GetDescriptors();
    for (size_t i = 0; i < descriptors.size(); ++i) {
        if (descriptors[i]->table == table && descriptors[i]->name == name) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

TEST_F(CoreTest, StartUpInstallsTheLibraryFirstAndTheClassesLast) {
    const auto& descriptors = CLuaManager::GetInstance()->GetDescriptors();
    // Indexes 0 to 36 hold the general functions, 37 in number, and the hash functions begin right
    // after them.
    ASSERT_GE(descriptors.size(), 37u);
    EXPECT_EQ(descriptors.front()->name, "dprint");
    EXPECT_EQ(descriptors[36]->name, "TableToJSON");
    EXPECT_EQ(descriptors[37]->name, "CityHash32");
    const int database = Position("Database", "New");
    const int file = Position("File", "Open");
    const int process = Position("Process", "Create");
    ASSERT_NE(database, -1);
    EXPECT_LT(Position("File", "GetWorkingDirectory"), database);
    EXPECT_LT(database, file);
    EXPECT_LT(file, process);
    EXPECT_EQ(Lua("return type(File.READ) .. type(File.GetSystemPath) .. type(Process.Create)"),
              std::vector<std::string>{"userdatafunctionfunction"});
}

TEST_F(CoreTest, ScriptsDrawFromTheCoresGenerator) {
    core->random.seed(77u);
    std::mt19937 reference(77u);
    // Equal seeds stay in step only while each RandomInt call uses up exactly as many draws as
    // DrawRandomInt does; one extra draw would shift the later values.
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(Lua("return RandomInt(1, 1000)"), std::vector<std::string>{std::to_string(DrawRandomInt(reference, 1, 1000))});
    }
    EXPECT_EQ(Run("RandomInt 5 5"), std::vector<std::string>{"5"});
}

TEST_F(CoreTest, CryptRandHexDrawsFromTheCoresSecureSource) {
    core->SetRandomSource([](uint32_t& value) {
        value = 0x76543210u;
        return true;
    });
    // Digits come from the lowest nibble up: 0x76543210 gives 01234567, and the last two digits,
    // 01, need a second draw of the same value.
    EXPECT_EQ(Lua("return CryptRandHex(10)"), std::vector<std::string>{"0123456701"});
    core->SetRandomSource([](uint32_t&) { return false; });
    // A failed draw raises a Lua error; pcall returns false and the message, and select picks the
    // message.
    EXPECT_EQ(Lua("return select(2, pcall(CryptRandHex, 4))"),
              std::vector<std::string>{"the secure random generator failed"});
}

TEST_F(CoreTest, LibraryReachesTheSystemLayerAndTheTitle) {
    EXPECT_EQ(Lua("return GetDefaultConsoleTitle()"), std::vector<std::string>{kConsoleTitle});
    EXPECT_EQ(Lua("return System.Microseconds() > 0"), std::vector<std::string>{"true"});
    EXPECT_TRUE(Lua("quit(4)").empty());
    EXPECT_TRUE(system->IsQuitting());
    EXPECT_EQ(system->GetExitCode(), 4);
}

TEST_F(CoreTest, DatabasesLiveInTheUserFolder) {
    EXPECT_TRUE(Lua("local db = Database.New('core_db') db.n = 1 db:Flush()").empty());
    // The file carries the database's bare name, without an extension.
    EXPECT_EQ(ReadFile(shared->userDirectory / "luadata" / "core_db").size(), 20u);
}

}  // namespace
}  // namespace core_test
