/*
 * Runs CDirectoryWatch on a real temporary folder tree. Open sets up watches for a folder and the
 * folders below it, Drain hands over the waiting changes as paths relative to that folder, and the
 * descriptor lets poll sleep until more arrive. The tests change the tree, then call DrainUntil,
 * which repeats Drain until the expected path has turned up. The set of watches follows the tree
 * as folders appear or are moved away.
 */
#include "platform/c_directorywatch.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class DirectoryWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable array
        // and not a string literal.
        char pattern[] = "/tmp/vm_watch_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        fs::create_directories(root_ + "/sub/deep");
    }
    void TearDown() override {
        // The watch is closed first, so it is not observing the tree while that is being deleted.
        watch_.Close();
        // With an error code remove_all reports failure without throwing, so a failed cleanup does
        // not fail the test.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    static void WriteFile(const std::string& path, const std::string& text) {
        // Append mode creates a missing file even when the text is empty, and keeps the content of
        // an existing one.
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out << text;
    }

    // Drains until every expected path was reported (or a generous limit passes) and
    // answers everything reported.
    std::set<std::string> DrainUntil(const std::set<std::string>& expected) {
        // Collected over all rounds, because the expected paths may arrive in different drains. As
        // a set it also absorbs a path that is reported more than once.
        std::set<std::string> seen;
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            EXPECT_EQ(watch_.Drain([&seen](const std::string& path) { seen.insert(path); }),
                      CDirectoryWatch::EDrainResult::Ok);
            bool all = true;
            for (const std::string& path : expected) {
                all = all && seen.count(path) != 0;
            }
            if (all || std::chrono::steady_clock::now() > limit) {
                return seen;
            }
            // The wait is cut at 100 ms so that the time limit is checked even if nothing happens.
            // After the limit the caller gets what was seen and must check it itself.
            pollfd wait{watch_.GetDescriptor(), POLLIN, 0};
            ::poll(&wait, 1, 100);
        }
    }

    std::string root_;
    CDirectoryWatch watch_;
};

TEST_F(DirectoryWatchTest, ReportsChangesRelativeToWatchedFolderInWholeTree) {
    ASSERT_TRUE(watch_.Open(root_));
    EXPECT_EQ(watch_.GetDirectory(), root_ + "/");
    // Three folders have a watch each: the root, sub and sub/deep.
    EXPECT_EQ(watch_.GetWatchCount(), 3u);

    struct SChange {
        const char* description;
        std::function<void()> act;
        std::string expected;
    };
    // The order matters, as later steps use files of earlier ones: the rename needs a.txt, the
    // delete needs sub/b.txt, and the resize grows sub/deep/c.txt from 1 byte to 100.
    const std::vector<SChange> changes = {
        {"create at the top", [&] { WriteFile(root_ + "/a.txt", ""); }, "a.txt"},
        {"write in a subfolder", [&] { WriteFile(root_ + "/sub/b.txt", "x"); }, "sub/b.txt"},
        {"write two levels down", [&] { WriteFile(root_ + "/sub/deep/c.txt", "y"); }, "sub/deep/c.txt"},
        {"rename", [&] { fs::rename(root_ + "/a.txt", root_ + "/renamed.txt"); }, "renamed.txt"},
        {"delete", [&] { fs::remove(root_ + "/sub/b.txt"); }, "sub/b.txt"},
        {"resize", [&] { fs::resize_file(root_ + "/sub/deep/c.txt", 100); }, "sub/deep/c.txt"},
    };
    for (const SChange& change : changes) {
        SCOPED_TRACE(change.description);
        change.act();
        const std::set<std::string> seen = DrainUntil({change.expected});
        EXPECT_EQ(seen.count(change.expected), 1u);
    }
}

TEST_F(DirectoryWatchTest, NothingWaitingDrainsNothing) {
    ASSERT_TRUE(watch_.Open(root_));
    int calls = 0;
    EXPECT_EQ(watch_.Drain([&calls](const std::string&) { ++calls; }), CDirectoryWatch::EDrainResult::Ok);
    EXPECT_EQ(calls, 0);
}

TEST_F(DirectoryWatchTest, NewSubfolderIsWatchedToo) {
    // Opened with a trailing slash, unlike in the other tests; the reported paths must look the
    // same either way.
    ASSERT_TRUE(watch_.Open(root_ + "/"));
    fs::create_directory(root_ + "/fresh");
    // The new folder's creation is drained before the file is written, so the watch has heard of
    // the folder by then.
    DrainUntil({"fresh"});
    WriteFile(root_ + "/fresh/inner.txt", "z");
    const std::set<std::string> seen = DrainUntil({"fresh/inner.txt"});
    EXPECT_EQ(seen.count("fresh/inner.txt"), 1u);
}

TEST_F(DirectoryWatchTest, FolderMovedAwayIsNoLongerReported) {
    ASSERT_TRUE(watch_.Open(root_));
    // The target lies beside the root, not inside it, so the move takes the folder out of the
    // watched tree.
    const std::string outside = root_ + "_outside";
    fs::rename(root_ + "/sub", outside);
    DrainUntil({"sub"});
    // Moving sub away also ends the watch on sub/deep, so the count falls from 3 to 1.
    EXPECT_EQ(watch_.GetWatchCount(), 1u);
    WriteFile(outside + "/gone.txt", "q");
    // The marker is written last, so waiting for it gives a wrong report of gone.txt the chance to
    // show up.
    WriteFile(root_ + "/marker.txt", "m");
    const std::set<std::string> seen = DrainUntil({"marker.txt"});
    for (const std::string& path : seen) {
        EXPECT_EQ(path.find("gone.txt"), std::string::npos) << path;
    }
    std::error_code ignored;
    // This folder is outside root_, so TearDown would not remove it.
    fs::remove_all(outside, ignored);
}

TEST_F(DirectoryWatchTest, MissingFolderCannotBeWatched) {
    EXPECT_FALSE(watch_.Open(root_ + "/missing"));
    EXPECT_FALSE(watch_.IsOpen());
    EXPECT_EQ(watch_.GetDescriptor(), -1);
    // Draining a watch that is not open is no error: it answers Ok and never calls the callback.
    EXPECT_EQ(watch_.Drain([](const std::string&) { ADD_FAILURE() << "closed watch reported"; }),
              CDirectoryWatch::EDrainResult::Ok);
}

}  // namespace
