#pragma once

// A temporary folder with a root folder and a user folder inside it, set as
// the framework's two roots for the length of a test.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "foundation/files/c_filemanager.h"
#include "foundation/files/c_path.h"

class TempRootsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Under TMPDIR when set: a case run in a process of its own is given one that goes
        // with it, however it ended.
        std::string pattern = (std::filesystem::temp_directory_path() / "vm-files-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        base_ = pattern;
        root_ = base_ + "/root/";
        user_ = base_ + "/user/";
        outside_ = base_ + "/outside/";
        for (const std::string& dir : {root_, user_, outside_}) {
            ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0) << dir;
        }
        SetPathRoots(root_, user_);
        CFileManager::Get().SetCurrentDirectory("/");
    }

    void TearDown() override {
        CFileManager::Get().SetCurrentDirectory("/");
        SetPathRoots("", "");
        std::error_code ignored;
        std::filesystem::remove_all(base_, ignored);
    }

    // A system path inside the root folder.
    std::string RootFile(const std::string& relative) const { return root_ + relative; }

    static void WriteRaw(const std::string& path, const std::string& bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
        ASSERT_TRUE(out.good()) << path;
    }

    static std::string ReadRaw(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    static bool Exists(const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0;
    }

    static CPath Framework(const std::string& text) { return CPath(text, CPath::kFramework); }
    static CPath System(const std::string& text) { return CPath(text, CPath::kSystem); }

    std::string base_;
    std::string root_;
    std::string user_;
    std::string outside_;
};
