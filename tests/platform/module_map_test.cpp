/*
 * Checks the reader of process mapping lists and the module table built from such a list.
 * CMappingReader hands out one mapping per call of Next, and CModuleMap::Load joins the mappings
 * of each file into one module, which can then be found by address or by file name. The fixture
 * writes a fixed list to a temporary file, so addresses and counts are known in advance. Further
 * tests go past the limits of the table and its path storage, load the list of the running
 * process, and try one that does not exist.
 */
#include "platform/c_modulemap_posix.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/c_mappingreader_posix.h"
#include "platform/proc_info.h"

namespace {

// A mapping list as the kernel writes it: a program with its zero-filled data after it, a
// heap, a module with a gap mapping, a path with blanks, a deleted file, and a last line
// without its line end.
const char kMaps[] =
    "55d0c0a00000-55d0c0a02000 r--p 00000000 08:01 1234                       /opt/game/updater\n"
    "55d0c0a02000-55d0c0a10000 r-xp 00002000 08:01 1234                       /opt/game/updater\n"
    "55d0c0a10000-55d0c0a12000 rw-p 00010000 08:01 1234                       /opt/game/updater\n"
    "55d0c0a12000-55d0c0a20000 rw-p 00000000 00:00 0 \n"
    "55d0c1000000-55d0c1021000 rw-p 00000000 00:00 0                          [heap]\n"
    "7f0000000000-7f0000001000 r--p 00000000 08:01 99                         /opt/game/bin/j7.dll\n"
    "7f0000001000-7f0000003000 r-xp 00001000 08:01 99                         /opt/game/bin/j7.dll\n"
    "7f0000003000-7f0000004000 ---p 00003000 08:01 99                         /opt/game/bin/j7.dll\n"
    "not a mapping line\n"
    "7f0000010000-7f0000011000 r-xp 00000000 08:01 77                         /opt/my games/lib with space.so\n"
    "7f0000020000-7f0000021000 r-xp 00000000 08:01 78                         /opt/game/old.so (deleted)\n"
    "7ffd00000000-7ffd00021000 rw-p 00000000 00:00 0                          [stack]\n"
    "ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0                  [vsyscall]";

class MappingListTest : public ::testing::Test {
protected:
    void SetUp() override { path_ = WriteList(kMaps); }
    void TearDown() override { ::unlink(path_.c_str()); }

    // Makes a new file on each call and returns its name. TearDown removes only the one in path_;
    // a test that writes another list unlinks it itself.
    static std::string WriteList(const std::string& text) {
        char pattern[] = "/tmp/mapping_list_test.XXXXXX";
        const int fd = ::mkstemp(pattern);
        // An ASSERT would not compile here, as it returns without a value.
        EXPECT_GE(fd, 0);
        ::close(fd);
        // The unnamed stream is closed at the end of this statement, so the whole text is written
        // before the name is returned.
        std::ofstream(pattern, std::ios::binary) << text;
        return pattern;
    }

    std::string path_;
};

TEST_F(MappingListTest, ReaderGivesEveryMappingLine) {
    CMappingReader reader(path_.c_str());
    ASSERT_TRUE(reader.IsOpen());
    std::vector<std::string> paths;
    CMappingReader::SMapping mapping;
    ASSERT_TRUE(reader.Next(mapping));
    EXPECT_EQ(mapping.start, 0x55d0c0a00000u);
    EXPECT_EQ(mapping.end, 0x55d0c0a02000u);
    EXPECT_TRUE(mapping.readable);
    // Copied into a string because the next call of Next fills the same mapping again.
    paths.push_back(mapping.path);
    bool gapSeen = false;
    while (reader.Next(mapping)) {
        paths.push_back(mapping.path);
        // Picks out the "---p" mapping of j7.dll, which must be reported like the others but as
        // not readable.
        if (mapping.start == 0x7f0000003000u) {
            gapSeen = !mapping.readable;
        }
    }
    EXPECT_TRUE(gapSeen);
    // The line that is no mapping is passed over; the last line needs no line end.
    const std::vector<std::string> expected = {
        "/opt/game/updater", "/opt/game/updater", "/opt/game/updater", "", "[heap]",
        "/opt/game/bin/j7.dll", "/opt/game/bin/j7.dll", "/opt/game/bin/j7.dll",
        "/opt/my games/lib with space.so", "/opt/game/old.so (deleted)", "[stack]", "[vsyscall]"};
    // Thirteen lines give twelve entries. The anonymous mapping is one of them, with an empty
    // path.
    EXPECT_EQ(paths, expected);
}

TEST_F(MappingListTest, LineLongerThanTheBufferIsPassedOver) {
    const std::string longLine = "7e0000000000-7e0000001000 r--p 00000000 08:01 5 /" + std::string(20000, 'x') + "\n";
    const std::string path = WriteList(longLine + "7e0000002000-7e0000003000 r--p 00000000 08:01 6 /after\n");
    CMappingReader reader(path.c_str());
    CMappingReader::SMapping mapping;
    // The long line has to be dropped up to its line end; the rest of it must not be taken for a
    // line of its own.
    ASSERT_TRUE(reader.Next(mapping));
    EXPECT_STREQ(mapping.path, "/after");
    EXPECT_FALSE(reader.Next(mapping));
    ::unlink(path.c_str());
}

TEST_F(MappingListTest, FindsTheMappingOfAnAddress) {
    CMappingReader::SMapping mapping;
    CMappingReader reader(path_.c_str());
    // The address lies 0x10 bytes into the stack mapping, so the search has to go past the earlier
    // ones.
    EXPECT_TRUE(reader.FindMappingOf(0x7ffd00000010u, mapping));
    EXPECT_STREQ(mapping.path, "[stack]");
    EXPECT_EQ(mapping.end, 0x7ffd00021000u);
    // A new reader starts at the top of the list again. The address is below every mapping, so the
    // search runs to the end and fails.
    EXPECT_FALSE(CMappingReader(path_.c_str()).FindMappingOf(0x1000u, mapping));
}

TEST_F(MappingListTest, ModulesGroupTheMappingsOfOneFile) {
    auto modules = std::make_unique<CModuleMap>();
    ASSERT_TRUE(modules->Load(path_.c_str()));
    // The list names four files, the deleted one included. Anonymous memory and names in brackets,
    // such as [heap], are no modules.
    ASSERT_EQ(modules->GetCount(), 4u);
    const CModuleMap::SModule& program = modules->GetModule(0);
    EXPECT_STREQ(modules->GetPath(program), "/opt/game/updater");
    EXPECT_EQ(program.start, 0x55d0c0a00000u);
    // Three mappings are joined, from ...a00000 to ...a12000. The zero-filled data begins exactly
    // there but has no path, so it does not extend the module.
    EXPECT_EQ(program.end, 0x55d0c0a12000u);
    // The gap mapping, which allows no access, still counts as part of its module.
    EXPECT_EQ(modules->GetModule(1).end, 0x7f0000004000u);

    struct Case {
        uintptr_t address;
        const char* path;  // null: no module holds it
    };
    // An address belongs to a module if start < address < end, with both borders left out:
    // ...a00001 and ...a11fff are inside, ...a00000 and ...a12000 are not. 0x7f0000003800 lies in
    // the gap mapping and is still found.
    const Case cases[] = {
        {0x55d0c0a00000u, nullptr},  // the load address itself: not strictly after it
        {0x55d0c0a00001u, "/opt/game/updater"},
        {0x55d0c0a11fffu, "/opt/game/updater"},
        {0x55d0c0a12000u, nullptr},  // zero-filled data, anonymous
        {0x55d0c1000100u, nullptr},  // heap
        {0x7f0000003800u, "/opt/game/bin/j7.dll"},
        {0x7f0000010010u, "/opt/my games/lib with space.so"},
        {0x7ffd00000010u, nullptr},  // stack
    };
    for (const Case& c : cases) {
        const CModuleMap::SModule* found = modules->Find(c.address);
        if (c.path == nullptr) {
            EXPECT_EQ(found, nullptr) << std::hex << c.address;
        } else {
            ASSERT_NE(found, nullptr) << std::hex << c.address;
            EXPECT_STREQ(modules->GetPath(*found), c.path);
        }
    }
}

TEST_F(MappingListTest, ModulesAreFoundByTheirFileName) {
    auto modules = std::make_unique<CModuleMap>();
    ASSERT_TRUE(modules->Load(path_.c_str()));
    const CModuleMap::SModule* engine = modules->FindByFileName("j7.dll");
    // Stops the test before the pointer is used below.
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->start, 0x7f0000000000u);
    EXPECT_NE(modules->FindByFileName("lib with space.so"), nullptr);
    EXPECT_EQ(modules->FindByFileName("old.so"), nullptr);  // its file is gone
    // The name is compared with the whole last part of the path, so neither a longer piece of the
    // path nor the beginning of the name matches.
    EXPECT_EQ(modules->FindByFileName("game/bin/j7.dll"), nullptr);
    EXPECT_EQ(modules->FindByFileName("j7"), nullptr);
}

TEST_F(MappingListTest, ModulesPastTheTableAreLeftOut) {
    std::string text;
    // Every module has its own path and one page, with a free page before the next, so none can be
    // joined and each needs an entry of its own.
    for (size_t i = 0; i < CModuleMap::kMaxModules + 20; ++i) {
        char line[128];
        std::snprintf(line, sizeof(line), "%012zx-%012zx r-xp 00000000 08:01 %zu /lib/m%zu.so\n",
                      0x7f0000000000u + i * 0x2000, 0x7f0000001000u + i * 0x2000, i, i);
        text += line;
    }
    const std::string path = WriteList(text);
    auto modules = std::make_unique<CModuleMap>();
    // A full table is no failure: the modules that fit are kept and Load still succeeds.
    ASSERT_TRUE(modules->Load(path.c_str()));
    EXPECT_EQ(modules->GetCount(), CModuleMap::kMaxModules);
    // This address is 1 past the start of a module beyond the table, so it would be found if that
    // module had been stored.
    EXPECT_EQ(modules->Find(0x7f0000000000u + (CModuleMap::kMaxModules + 5) * 0x2000 + 1), nullptr);
    ::unlink(path.c_str());
}

// Libraries with long paths (a game installed deep in a user's folders), each mapped as
// the loader lays it out: read-only, code, read-only data, then its zero-filled data. Past
// the path storage their paths read as empty, but each is still one module.
TEST_F(MappingListTest, ModulesPastThePathStorageKeepTheirMappingsTogether) {
    // A path here has 13 + 960 + 4 + 3 characters plus the digits of its number, so 981 for the
    // first. At nearly 1000 each, all of them together need almost three times the storage.
    const size_t libraries = 3 * CModuleMap::kPathStorage / 1000;
    std::string text;
    std::vector<std::string> paths;
    for (size_t i = 0; i < libraries; ++i) {
        const std::string path = "/home/player/" + std::string(960, 'g') + "/lib" + std::to_string(i) + ".so";
        paths.push_back(path);
        // The libraries start 0x10000 apart. Four parts of 0x2000 reach to base + 0x8000 and the
        // anonymous data to base + 0x9000, so neighbours do not touch.
        const uintptr_t base = 0x7f0000000000u + i * 0x10000;
        const char* const kinds[] = {"r--p", "r-xp", "r--p", "rw-p"};
        for (uintptr_t part = 0; part < 4; ++part) {
            char line[128];
            std::snprintf(line, sizeof(line), "%012zx-%012zx %s %08zx 08:01 %zu ", base + part * 0x2000,
                          base + (part + 1) * 0x2000, kinds[part], part * 0x2000, 100 + i);
            // The path is added here because it is far too long for the line buffer.
            text += line + path + "\n";
        }
        char anonymous[128];
        std::snprintf(anonymous, sizeof(anonymous), "%012zx-%012zx rw-p 00000000 00:00 0 \n", base + 0x8000,
                      base + 0x9000);
        text += anonymous;
    }
    const std::string list = WriteList(text);
    auto modules = std::make_unique<CModuleMap>();
    ASSERT_TRUE(modules->Load(list.c_str()));
    ::unlink(list.c_str());
    // Holds only if mappings are still joined once paths can no longer be stored; otherwise the
    // four parts of a late library could become several modules, or different libraries one.
    ASSERT_EQ(modules->GetCount(), libraries);
    size_t stored = 0;
    for (size_t i = 0; i < libraries; ++i) {
        SCOPED_TRACE(i);
        const CModuleMap::SModule& module = modules->GetModule(i);
        const uintptr_t base = 0x7f0000000000u + i * 0x10000;
        EXPECT_EQ(module.start, base);
        // The anonymous mapping begins at this address and must not be counted in.
        EXPECT_EQ(module.end, base + 0x8000);
        EXPECT_EQ(modules->Find(base + 0x3000), &module);  // its code
        const std::string path = modules->GetPath(module);
        // A path is stored whole or not at all, so one that is not empty has to match completely.
        if (!path.empty()) {
            EXPECT_EQ(path, paths[i]);
            // Fails if a stored path follows an empty one, because stored would then have fallen
            // behind i.
            EXPECT_EQ(stored++, i);  // the storage fills in order
        }
    }
    // The storage ran out part of the way through.
    EXPECT_GT(stored, 0u);
    EXPECT_LT(stored, libraries);
}

// Without inlining and with an empty asm statement in its body, the function remains as real code
// with an address in this program.
__attribute__((noinline)) void CodeOfThisProgram() {
    asm volatile("");
}

TEST(ModuleMapTest, ThisProgramHoldsItsOwnCode) {
    auto modules = std::make_unique<CModuleMap>();
    ASSERT_TRUE(modules->Load());
    // The function's address lies in the program's code mapping, past the start of the module, so
    // the strict lower border does not matter.
    const CModuleMap::SModule* program = modules->Find(reinterpret_cast<uintptr_t>(&CodeOfThisProgram));
    ASSERT_NE(program, nullptr);
    EXPECT_EQ(modules->GetPath(*program), ReadProgramPath());
}

TEST(ModuleMapTest, MissingListIsAFailure) {
    auto modules = std::make_unique<CModuleMap>();
    EXPECT_FALSE(modules->Load("/nonexistent/maps"));
    // A failed Load leaves the table empty, so the count can still be read.
    EXPECT_EQ(modules->GetCount(), 0u);
}

}  // namespace
