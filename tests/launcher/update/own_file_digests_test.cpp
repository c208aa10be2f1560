// The updater's own files read ahead of the manifest: a digest is only handed out for the
// very file that was read, unchanged since, whatever its path is spelled like; the files
// read are the program and the shared objects beside it.

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/hashes/c_hash160.h"
#include "launcher/update/own_file_digests.h"
#include "support/stand_in_server.h"

namespace {

namespace fs = std::filesystem;

std::string OwnFileDigestsContent(size_t size, uint32_t seed) {
    std::string text(size, '\0');
    std::mt19937 random(seed);
    for (char& byte : text) byte = static_cast<char>(random());
    return text;
}

void Write(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

CHash160 Sha1(const std::string& content) {
    CHash160 digest;
    SHA1(reinterpret_cast<const unsigned char*>(content.data()), content.size(), digest.GetWritableData());
    return digest;
}

class OwnFileDigestsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp.IsValid());
        folder = temp.Path() + "bin/";
        fs::create_directories(folder);
    }
    test_support::TempDirectory temp;
    std::string folder;
};

TEST_F(OwnFileDigestsTest, HandsOutTheDigestOfTheUnchangedFileOnlyUnderAnySpelling) {
    // Sizes around the reader's 1 MiB pieces, empty, and random and repetitive content.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"updater", OwnFileDigestsContent((1u << 20) + 1, 1)},      {"libone.so", std::string(1u << 20, 'a')},
        {"libtwo.so.1", OwnFileDigestsContent((1u << 20) - 1, 2)}, {"empty.so", std::string()},
    };
    std::vector<std::string> paths;
    for (const auto& [name, content] : files) {
        Write(folder + name, content);
        paths.push_back(folder + name);
    }
    COwnFileDigests digests;
    digests.Start(paths);
    for (const auto& [name, content] : files) {
        CHash160 found;
        ASSERT_TRUE(digests.Find(folder + name, found)) << name;
        EXPECT_EQ(found, Sha1(content)) << name;
        // Another spelling of the same file.
        ASSERT_TRUE(digests.Find(temp.Path() + "bin//./" + name, found)) << name;
        EXPECT_EQ(found, Sha1(content)) << name;
    }
    CHash160 found;
    // Never read, or gone.
    Write(folder + "other.so", "x");
    EXPECT_FALSE(digests.Find(folder + "other.so", found));
    EXPECT_FALSE(digests.Find(folder + "missing", found));
    // Rewritten in place with content of the same size: not the file that was read.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Write(folder + "libone.so", std::string(1u << 20, 'b'));
    EXPECT_FALSE(digests.Find(folder + "libone.so", found));
    // Replaced by another file under the same name, with the old content.
    Write(folder + "replacement", files[2].second);
    fs::rename(folder + "replacement", folder + "libtwo.so.1");
    EXPECT_FALSE(digests.Find(folder + "libtwo.so.1", found));
    // The program itself stays found.
    EXPECT_TRUE(digests.Find(folder + "updater", found));
}

TEST_F(OwnFileDigestsTest, FilesThatCannotBeReadHaveNoDigest) {
    COwnFileDigests digests;
    digests.Start({folder + "missing", folder});
    CHash160 found;
    EXPECT_FALSE(digests.Find(folder + "missing", found));
    EXPECT_FALSE(digests.Find(folder, found));
    // Without a start nothing is known either.
    COwnFileDigests idle;
    EXPECT_FALSE(idle.Find(folder, found));
}

TEST_F(OwnFileDigestsTest, ProgramFilesAreTheProgramAndTheSharedObjectsBesideIt) {
    for (const char* name : {"updater", "libqxdata_report_telvo.so", "libz.so.1", "libx.so.1.2", "channels.ini",
                             "vellmark.exe", "notes.sox", "so", ".so", "data.so.bak", "old.so.1.bak"}) {
        Write(folder + name, "x");
    }
    fs::create_directories(folder + "plugins.so");
    std::vector<std::string> listed = COwnFileDigests::ProgramFiles(folder + "updater");
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(listed.front(), folder + "updater");
    std::vector<std::string> names;
    for (size_t i = 1; i < listed.size(); ++i) names.push_back(fs::path(listed[i]).filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"libqxdata_report_telvo.so", "libx.so.1.2", "libz.so.1"}));
    EXPECT_TRUE(COwnFileDigests::ProgramFiles(std::string()).empty());
}

}  // namespace
