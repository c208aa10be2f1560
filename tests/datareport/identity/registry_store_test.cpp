// The library's registry: a file store of typed values under the configuration folder.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "datareport/identity/c_registrystore.h"
#include "support/stand_in_server.h"

namespace {

using datareport::CRegistryStore;
using test_support::ReadWholeFile;
using test_support::TempDirectory;

// Writes typed values to files and reads them back, checking the layout, the permissions and what
// is refused. A key becomes a chain of lower-case folders and a name a ".value" file in the last
// one, which starts with a type tag line followed by the raw data. ReadValue returns type and data
// as stored, while ReadString accepts string values alone and drops the closing NUL. Each test has
// its own temporary root, so no stored value passes between them.
constexpr const char* kKey = "Software\\ferrow\\datareportsdk";

mode_t ModeOf(const std::string& path) {
    // Zeroed first, so a failed stat yields mode 0 and a failed comparison instead of random bits.
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // Keeps the permission and special bits and drops the file type.
    return info.st_mode & 07777;
}

TEST(RegistryStoreTest, StringValueRoundTripsInItsFile) {
    TempDirectory root;
    const CRegistryStore store(root.Path() + "config");
    ASSERT_TRUE(store.WriteString(kKey, "mid_2", "0123456789abcdef0123456789abcdef-"));

    const std::string file = root.Path() + "config/software/ferrow/datareportsdk/mid_2.value";
    // 41 bytes: 7 for the tag and its newline, 33 for the text and 1 for the NUL, which the
    // explicit length keeps in the comparison.
    EXPECT_EQ(ReadWholeFile(file), std::string("REG_SZ\n0123456789abcdef0123456789abcdef-\0", 41));
    EXPECT_EQ(ModeOf(file), 0600u);
    // Folders made on the way are closed to other users too, including the root that did not exist
    // before.
    for (const char* folder : {"config", "config/software", "config/software/ferrow", "config/software/ferrow/datareportsdk"}) {
        EXPECT_EQ(ModeOf(root.Path() + folder), 0700u) << folder;
    }

    std::string text;
    ASSERT_TRUE(store.ReadString(kKey, "mid_2", text));
    EXPECT_EQ(text, "0123456789abcdef0123456789abcdef-");
    CRegistryStore::SValue value;
    ASSERT_TRUE(store.ReadValue(kKey, "mid_2", value));
    EXPECT_EQ(value.type, CRegistryStore::EType::String);
    EXPECT_EQ(value.data.size(), 34u) << "with its terminating NUL";
}

TEST(RegistryStoreTest, KeysAndNamesIgnoreCaseAndSeparatorKind) {
    TempDirectory root;
    const CRegistryStore store(root.Path());
    ASSERT_TRUE(store.WriteString("SOFTWARE\\Ferrow\\QXData_Report", "MID", "abc"));
    std::string text;
    EXPECT_TRUE(store.ReadString("software/ferrow/qxdata_report", "mid", text));
    EXPECT_EQ(text, "abc");
}

TEST(RegistryStoreTest, ReplacingAValueLeavesNoTemporaryFiles) {
    TempDirectory root;
    const CRegistryStore store(root.Path());
    ASSERT_TRUE(store.WriteString(kKey, "mid", "first"));
    ASSERT_TRUE(store.WriteString(kKey, "mid", "second"));
    std::string text;
    ASSERT_TRUE(store.ReadString(kKey, "mid", text));
    EXPECT_EQ(text, "second");
    std::vector<std::string> names;
    // Lists the whole folder, so a file left over from the replacement would show as a second
    // name.
    for (const auto& entry : std::filesystem::directory_iterator(root.Path() + "software/ferrow/datareportsdk")) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"mid.value"});
}

TEST(RegistryStoreTest, TypesAreKeptApart) {
    TempDirectory root;
    const CRegistryStore store(root.Path());
    // The zero byte in the middle shows that data is kept by length and does not end at a NUL.
    ASSERT_TRUE(store.WriteValue(kKey, "bin", {CRegistryStore::EType::Binary, std::string("\x01\x00\x02", 3)}));
    CRegistryStore::SValue value;
    ASSERT_TRUE(store.ReadValue(kKey, "bin", value));
    EXPECT_EQ(value.type, CRegistryStore::EType::Binary);
    EXPECT_EQ(value.data, std::string("\x01\x00\x02", 3));
    std::string text;
    EXPECT_FALSE(store.ReadString(kKey, "bin", text)) << "not a string value";
}

TEST(RegistryStoreTest, BadFilesCountAsAbsent) {
    TempDirectory root;
    const CRegistryStore store(root.Path());
    // This write creates the folder; without it the streams below would fail silently and the
    // reads would be false for the wrong reason.
    ASSERT_TRUE(store.WriteString(kKey, "probe", "x"));
    const std::string folder = root.Path() + "software/ferrow/datareportsdk/";
    std::ofstream(folder + "untagged.value") << "no tag line";
    std::ofstream(folder + "unknown.value") << "REG_MULTI_SZ\nx";
    // The tag is valid, so the size of just over 70 KiB is what rules this file out.
    std::ofstream(folder + "huge.value") << "REG_SZ\n" << std::string(70 * 1024, 'x');
    CRegistryStore::SValue value;
    EXPECT_FALSE(store.ReadValue(kKey, "untagged", value));
    EXPECT_FALSE(store.ReadValue(kKey, "unknown", value));
    EXPECT_FALSE(store.ReadValue(kKey, "huge", value));
    EXPECT_FALSE(store.ReadValue(kKey, "missing", value));
}

TEST(RegistryStoreTest, PathsThatLeaveTheStoreAreRefused) {
    TempDirectory root;
    const CRegistryStore store(root.Path() + "config");
    // Refused are an empty key, an empty part between two separators, the parts "." and "..", and
    // an embedded NUL. A part ending in ".value" could share its path with a value file: key
    // "a\b.value" and value "b" in key "a".
    const std::vector<std::string> badKeys = {"", "Software\\..\\..\\x", "a\\\\b", "a\\.", "a\\b.value",
                                              std::string("a\0b", 3)};
    for (const std::string& key : badKeys) {
        EXPECT_FALSE(store.WriteString(key, "v", "x")) << key;
        EXPECT_TRUE(store.KeyFolder(key).empty()) << key;
    }
    // A name must be a single path part, so both kinds of separator are refused along with "..".
    for (const std::string& name : {std::string("../escape"), std::string("a/b"), std::string(".."),
                                    std::string("a\\b"), std::string("a\0b", 3)}) {
        EXPECT_FALSE(store.WriteString(kKey, name, "x")) << name;
    }
    // The key with two ".." parts, followed from config/Software, would end at x beside the config
    // folder.
    EXPECT_FALSE(std::filesystem::exists(root.Path() + "x"));
    EXPECT_FALSE(std::filesystem::exists(root.Path() + "escape.value"));
}

TEST(RegistryStoreTest, DefaultRootFollowsTheConfigurationFolder) {
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    // Copied before setenv, which may invalidate the text that getenv returned; afterwards the
    // pointer is merely compared with null.
    const std::string savedValue = saved != nullptr ? saved : "";
    ::setenv("XDG_CONFIG_HOME", "/tmp/vm-config-root", 1);
    EXPECT_EQ(CRegistryStore::DefaultRoot(), "/tmp/vm-config-root");
    ::setenv("XDG_CONFIG_HOME", "relative/not/used", 1);
    // A relative folder is ignored in favour of .config in the home folder.
    EXPECT_EQ(CRegistryStore::DefaultRoot(), std::string(std::getenv("HOME")) + "/.config");
    // The environment belongs to the whole process, so later tests would see the change. A
    // variable that was unset is removed again, not left empty.
    if (saved != nullptr) {
        ::setenv("XDG_CONFIG_HOME", savedValue.c_str(), 1);
    } else {
        ::unsetenv("XDG_CONFIG_HOME");
    }
}

}  // namespace
