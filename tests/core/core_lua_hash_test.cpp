/*
 * Checks that start-up gives scripts and the console the same set of hash functions, and that a
 * hash typed as console text returns its digest. The Lua manager's descriptor list is read for the
 * order, the console's elements for the command kind.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "lua/c_luafunctiondescriptor.h"
#include "lua/c_luamanager.h"

namespace core_test {
namespace {

const std::set<std::string> kHashFunctions = {"CityHash32", "CityHash64", "CRC32",    "HMAC",
                                              "HMAC_SHA256", "MD5",        "MD6",      "Murmur3A",
                                              "Murmur3C",   "Murmur3F",   "SHA1",     "SHA256"};

TEST_F(CoreTest, StartUpRegistersTheHashFunctionsInOrder) {
    const CLuaManager* lua = CLuaManager::GetInstance();
    ASSERT_NE(lua, nullptr);
    std::vector<std::string> registered;
    for (const CLuaFunctionDescriptor* descriptor : lua->GetDescriptors()) {
        if (descriptor->table.empty() && kHashFunctions.count(descriptor->name) != 0) {
            registered.push_back(descriptor->name);
        }
    }
    // The expected order is spelled out because the set cannot supply it: a std::set compares
    // bytes, which puts CRC32 before CityHash32.
    EXPECT_EQ(registered, (std::vector<std::string>{"CityHash32", "CityHash64", "CRC32", "HMAC", "HMAC_SHA256", "MD5",
                                                    "MD6", "Murmur3A", "Murmur3C", "Murmur3F", "SHA1", "SHA256"}));
    for (const std::string& name : kHashFunctions) {
        const CConsoleElement* element = console->FindElement(name);
        ASSERT_NE(element, nullptr) << name;
        EXPECT_EQ(element->GetKind(), CConsoleElement::kKindLuaCommand) << name;
    }
}

TEST_F(CoreTest, HashCommandsAnswerFromConsoleText) {
    EXPECT_EQ(Run("MD5 abc"), std::vector<std::string>{"900150983cd24fb0d6963f7d28e17f72"});
    // The arguments are algorithm, message, key; the braces keep the message with its spaces in
    // one argument.
    EXPECT_EQ(Run("HMAC md5 {what do ya want for nothing?} Jefe"),
              std::vector<std::string>{"750c783e6ab0b503eaa86e310a5db738"});
}

}  // namespace
}  // namespace core_test
