/*
 * Exercises CFileManager on real files and folders, together with the lower functions for making
 * directories, removing trees and matching patterns. TempRootsTest maps "/" to one temporary
 * folder and "~/" to another, so tests name a file by its framework path and then inspect it
 * through its system path. The current directory is shared state: relative paths are resolved
 * against it, the fixture sets it to "/", and CCurrentDirectoryScope puts it back. Many tests also
 * check what must stay untouched, such as link targets, hidden entries or the target of a failed
 * copy.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/files/c_currentdirectoryscope.h"
#include "foundation/files/c_filemanager.h"
#include "foundation/files/c_filestream.h"
#include "foundation/files/file_system.h"
#include "foundation/files/file_test_support.h"
#include "foundation/streams/c_memoryfile.h"
#include "foundation/text/c_logline.h"

namespace {

class FileManagerTest : public TempRootsTest {
protected:
    CFileManager& Manager() { return CFileManager::Get(); }

    // Makes a single level, so parents have to be made before their children. A failed ASSERT ends
    // just this helper, not the test that called it.
    void MakeDir(const std::string& relative) { ASSERT_EQ(::mkdir(RootFile(relative).c_str(), 0755), 0) << relative; }

    static std::vector<std::string> Texts(const std::vector<CPath>& paths) {
        std::vector<std::string> texts;
        for (const CPath& path : paths) {
            // The listing functions are expected to return system paths even when asked with a
            // framework path. EXPECT is used because ASSERT cannot appear in a function that
            // returns a value.
            EXPECT_EQ(path.GetKind(), CPath::kSystem);
            texts.push_back(path.GetText());
        }
        return texts;
    }

    static timespec ModificationTime(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_mtim;
    }

    static void SetModificationTime(const std::string& path, time_t seconds) {
        // The first entry is the access time, the second the modification time. Both have zero
        // nanoseconds, so files set to the same second compare as equal.
        const timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    }
};

TEST_F(FileManagerTest, ExistenceAndSize) {
    WriteRaw(RootFile("file.bin"), std::string(12345, 'x'));
    MakeDir("dir");
    struct Case {
        const char* path;
        bool exists;
        bool isDirectory;
        uint64_t size;
    };
    // A directory counts as existing for FileExists as well, with size 0, so a caller that needs a
    // regular file must also ask DirectoryExists. The last path has no leading slash and resolves
    // against the current directory "/".
    const Case cases[] = {
        {"/file.bin", true, false, 12345}, {"/dir", true, true, 0}, {"/dir/", true, true, 0},
        {"/missing", false, false, 0},     {"file.bin", true, false, 12345},
    };
    for (const Case& c : cases) {
        const CPath path = Framework(c.path);
        EXPECT_EQ(Manager().FileExists(path), c.exists) << c.path;
        EXPECT_EQ(Manager().DirectoryExists(path), c.isDirectory) << c.path;
        EXPECT_EQ(Manager().GetFileSize(path), c.size) << c.path;
    }
    EXPECT_FALSE(Manager().FileExists(CPath()));
    EXPECT_FALSE(Manager().DirectoryExists(CPath()));
    EXPECT_EQ(Manager().GetFileSize(CPath()), 0u);
}

TEST_F(FileManagerTest, SizeIsSixtyFourBit) {
    // A sparse file past 4 GiB: its size must not wrap.
    const std::string path = RootFile("sparse.bin");
    WriteRaw(path, "");
    // 5 << 30 is 5368709120, too large for a 32-bit int, hence the 64-bit constant. Cut to 32
    // bits, the size would read as 1073741831.
    ASSERT_EQ(::truncate(path.c_str(), (int64_t{5} << 30) + 7), 0);
    EXPECT_EQ(Manager().GetFileSize(Framework("/sparse.bin")), (uint64_t{5} << 30) + 7);
}

TEST_F(FileManagerTest, CreateDirectoryMakesEveryMissingParent) {
    // The order matters for the last path: "/a/b" exists by then, so only the missing part has to
    // be added. Paths with and without a closing slash both create the last folder.
    for (const char* given : {"/a/b", "/c/d/", "~/u/v", "/a/b/e/f"}) {
        EXPECT_TRUE(Manager().CreateDirectory(Framework(given))) << given;
        EXPECT_TRUE(Manager().DirectoryExists(Framework(given))) << given;
    }
    EXPECT_TRUE(Manager().CreateDirectory(Framework("/a/b"))) << "an existing directory is fine";
    EXPECT_FALSE(Manager().CreateDirectory(CPath()));
}

TEST_F(FileManagerTest, CreateDirectoryFailsWhereAFileStands) {
    std::vector<std::string> lines;
    // A static can be used inside the lambda without being captured; it is pointed at the local
    // list for this run.
    static std::vector<std::string>* sink;
    sink = &lines;
    const LogOutput output{[](const std::string& text) { sink->push_back(text); }, [] { return false; }};
    SetLogOutput(&output);
    WriteRaw(RootFile("blocker"), "x");
    EXPECT_FALSE(Manager().CreateDirectory(Framework("/blocker"))) << "a file is no directory";
    EXPECT_FALSE(Manager().CreateDirectory(Framework("/blocker/sub")));
    // Taken out before the ASSERT below, which would leave the function early, because output and
    // lines are locals and must not be used for logging after the test returns.
    SetLogOutput(nullptr);
    ASSERT_FALSE(lines.empty());
    // Searched for and not compared, so the line may carry other text around the message.
    EXPECT_NE(lines[0].find("Failed to create directory " + RootFile("blocker/")), std::string::npos) << lines[0];
    EXPECT_EQ(ReadRaw(RootFile("blocker")), "x");
}

TEST(MakeDirectoryPathTest, CreatesOnlyUpToTheLastSeparator) {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/vm-mkdir-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string base = pattern;
    // Without a closing slash "c" is taken as a file name, so this form suits preparing the folder
    // for a file. With the slash, further down, "c" is made as well.
    EXPECT_TRUE(MakeDirectoryPath(base + "/a/b/c"));
    EXPECT_TRUE(IsDirectoryPath(base + "/a/b"));
    EXPECT_FALSE(PathExists(base + "/a/b/c")) << "the part after the last '/' is a name, not a directory";
    EXPECT_TRUE(MakeDirectoryPath(base + "/a/b/c/"));
    EXPECT_TRUE(IsDirectoryPath(base + "/a/b/c"));
    EXPECT_TRUE(MakeDirectoryPath("")) << "nothing to create";
    EXPECT_TRUE(MakeDirectoryPath("/"));
    std::error_code ignored;
    std::filesystem::remove_all(base, ignored);
}

TEST_F(FileManagerTest, DeleteFile) {
    WriteRaw(RootFile("f"), "x");
    MakeDir("d");
    EXPECT_TRUE(Manager().DeleteFile(Framework("/f")));
    EXPECT_FALSE(Exists(RootFile("f")));
    // A file that does not exist is a failure, not a silent success.
    EXPECT_FALSE(Manager().DeleteFile(Framework("/f"))) << "already gone";
    EXPECT_FALSE(Manager().DeleteFile(Framework("/d"))) << "directories are not files";
    EXPECT_TRUE(Exists(RootFile("d")));
    EXPECT_FALSE(Manager().DeleteFile(CPath()));
}

TEST_F(FileManagerTest, DeleteDirectoryRemovesTheWholeTree) {
    MakeDir("t");
    MakeDir("t/a");
    MakeDir("t/a/deep");
    MakeDir("t/b");
    WriteRaw(RootFile("t/top.txt"), "1");
    WriteRaw(RootFile("t/a/x.bin"), "2");
    WriteRaw(RootFile("t/a/deep/y"), "3");
    EXPECT_TRUE(Manager().DeleteDirectory(Framework("/t")));
    EXPECT_FALSE(Exists(RootFile("t")));
    // Unlike CreateDirectory, which accepts a directory that exists, deleting one that is missing
    // fails.
    EXPECT_FALSE(Manager().DeleteDirectory(Framework("/t"))) << "already gone";
    EXPECT_FALSE(Manager().DeleteDirectory(CPath()));
}

TEST_F(FileManagerTest, DeleteDirectoryNeverFollowsLinksOutOfTheTree) {
    // Precious data outside the tree, reachable from inside through links.
    ASSERT_EQ(::mkdir((outside_ + "keep").c_str(), 0755), 0);
    WriteRaw(outside_ + "keep/precious.txt", "precious");
    WriteRaw(outside_ + "lone.txt", "lone");
    MakeDir("t");
    MakeDir("t/sub");
    // The links cover a folder at the top, a folder one level down, a file and a target that does
    // not exist. Each must be removed as a link, without touching what it points to.
    ASSERT_EQ(::symlink((outside_ + "keep").c_str(), RootFile("t/dirlink").c_str()), 0);
    ASSERT_EQ(::symlink((outside_ + "keep").c_str(), RootFile("t/sub/dirlink2").c_str()), 0);
    ASSERT_EQ(::symlink((outside_ + "lone.txt").c_str(), RootFile("t/filelink").c_str()), 0);
    ASSERT_EQ(::symlink((outside_ + "nowhere").c_str(), RootFile("t/dangling").c_str()), 0);

    EXPECT_TRUE(Manager().DeleteDirectory(Framework("/t")));
    // Exists uses lstat, which does not follow links, so a link left in place of the tree would
    // still be noticed.
    EXPECT_FALSE(Exists(RootFile("t")));
    EXPECT_EQ(ReadRaw(outside_ + "keep/precious.txt"), "precious");
    EXPECT_EQ(ReadRaw(outside_ + "lone.txt"), "lone");
}

TEST_F(FileManagerTest, DeleteDirectoryRefusesALinkGivenAsTheDirectory) {
    ASSERT_EQ(::mkdir((outside_ + "keep").c_str(), 0755), 0);
    WriteRaw(outside_ + "keep/precious.txt", "precious");
    ASSERT_EQ(::symlink((outside_ + "keep").c_str(), RootFile("link").c_str()), 0);
    // The closing slash is a case of its own: with it the system resolves the link and sees the
    // directory behind it, so a check on the path as given would miss the link.
    for (const char* given : {"/link", "/link/"}) {
        EXPECT_FALSE(Manager().DeleteDirectory(Framework(given))) << given;
        EXPECT_EQ(ReadRaw(outside_ + "keep/precious.txt"), "precious") << given;
    }
    EXPECT_FALSE(RemoveDirectoryTree("/")) << "the file system's root is never removed";
}

TEST_F(FileManagerTest, DeleteDirectoryLeavesHiddenEntriesAndFails) {
    MakeDir("t");
    MakeDir("t/sub");
    WriteRaw(RootFile("t/.hidden"), "h");
    WriteRaw(RootFile("t/plain"), "p");
    WriteRaw(RootFile("t/sub/x"), "x");
    // The hidden file stays, so "t" is not empty and cannot be removed, and the call fails. The
    // other entries are gone by then: a failed delete is not undone.
    EXPECT_FALSE(Manager().DeleteDirectory(Framework("/t")));
    EXPECT_EQ(ReadRaw(RootFile("t/.hidden")), "h");
    EXPECT_FALSE(Exists(RootFile("t/plain")));
    EXPECT_FALSE(Exists(RootFile("t/sub")));
}

TEST_F(FileManagerTest, CopyFileReplacesTheTarget) {
    const std::string source = RootFile("src.bin");
    WriteRaw(source, "fresh content");
    // An unusual mode and a time far in the past, so that neither could match by chance if the
    // copy had simply been created with default values.
    ASSERT_EQ(::chmod(source.c_str(), 0751), 0);
    SetModificationTime(source, 1000000000);
    // Longer than the source, so old bytes left at the end would show up in the comparison.
    WriteRaw(RootFile("dst.bin"), "old and longer target content");

    EXPECT_TRUE(Manager().CopyFile(Framework("/src.bin"), Framework("/dst.bin")));
    EXPECT_EQ(ReadRaw(RootFile("dst.bin")), "fresh content");
    struct stat st {};
    ASSERT_EQ(::stat(RootFile("dst.bin").c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0751u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);

    EXPECT_TRUE(Manager().CopyFile(Framework("/src.bin"), Framework("~/new.bin")));
    EXPECT_EQ(ReadRaw(user_ + "new.bin"), "fresh content");

    // Nothing but the two files may be left behind.
    std::vector<CPath> files;
    Manager().FindFiles(files, Framework("/"), "*");
    // These are the source and the first target; the second copy went to the user folder and is
    // not listed here.
    EXPECT_EQ(files.size(), 2u);
}

TEST_F(FileManagerTest, CopyFileFailuresLeaveTheTargetAlone) {
    WriteRaw(RootFile("same.bin"), "keep me");
    WriteRaw(RootFile("target.bin"), "target");
    MakeDir("dir");
    struct Case {
        const char* from;
        const char* to;
    };
    const Case cases[] = {
        {"/missing.bin", "/target.bin"},  // no source
        {"/same.bin", "/same.bin"},       // onto itself: must not empty it
        {"/dir", "/target.bin"},          // a directory is no file
        {"/same.bin", "/dir"},            // nor a target
        {"/same.bin", "/nofolder/x.bin"}, // missing folder
    };
    // Five different reasons to fail, checked together afterwards: neither file may have changed.
    // Copying onto itself is the delicate one, since opening the target for writing first would
    // empty the source.
    for (const Case& c : cases) {
        EXPECT_FALSE(Manager().CopyFile(Framework(c.from), Framework(c.to))) << c.from << " -> " << c.to;
    }
    EXPECT_FALSE(Manager().CopyFile(CPath(), Framework("/target.bin")));
    EXPECT_EQ(ReadRaw(RootFile("same.bin")), "keep me");
    EXPECT_EQ(ReadRaw(RootFile("target.bin")), "target");
    EXPECT_TRUE(IsDirectoryPath(RootFile("dir")));
}

TEST_F(FileManagerTest, SyncFileCopiesOnlyWhatDiffers) {
    const std::string source = RootFile("s.txt");
    const std::string target = RootFile("t.txt");
    WriteRaw(source, "abc");
    SetModificationTime(source, 1500000000);
    // Same size and time: taken as equal, nothing copied.
    WriteRaw(target, "xyz");
    SetModificationTime(target, 1500000000);
    // Equality is judged by size and modification time without reading the content. "abc" and
    // "xyz" have three bytes and the same time, so the call reports success and leaves the
    // different text in place.
    EXPECT_TRUE(Manager().SyncFile(Framework("/s.txt"), Framework("/t.txt")));
    EXPECT_EQ(ReadRaw(target), "xyz");
    // Another time: copied, with the source's time.
    SetModificationTime(target, 1400000000);
    EXPECT_TRUE(Manager().SyncFile(Framework("/s.txt"), Framework("/t.txt")));
    EXPECT_EQ(ReadRaw(target), "abc");
    // Since the copy carries the source's time, another sync straight afterwards would find the
    // two equal.
    EXPECT_EQ(ModificationTime(target).tv_sec, 1500000000);
    // A missing target is made.
    EXPECT_TRUE(Manager().SyncFile(Framework("/s.txt"), Framework("/new.txt")));
    EXPECT_EQ(ReadRaw(RootFile("new.txt")), "abc");
    // A copy that cannot happen is reported.
    EXPECT_FALSE(Manager().SyncFile(Framework("/missing"), Framework("/t.txt")));
    EXPECT_FALSE(Manager().SyncFile(Framework("/s.txt"), Framework("/nofolder/t.txt")));
    EXPECT_FALSE(Manager().SyncFile(Framework("/s.txt"), CPath()));
}

TEST_F(FileManagerTest, FindFilesListsMatchingFilesSorted) {
    for (const char* name : {"b.txt", "a.txt", "c.log", "noext", ".hidden.txt", "B.txt", "ab.txt"}) {
        WriteRaw(RootFile(name), "x");
    }
    // A folder whose name fits "*.txt": it must not be listed, nor may the file inside it. The
    // link to a file, in contrast, is listed like a file.
    MakeDir("sub.txt");
    WriteRaw(RootFile("sub.txt/inner.txt"), "x");
    ASSERT_EQ(::symlink(RootFile("a.txt").c_str(), RootFile("link.txt").c_str()), 0);

    struct Case {
        const char* pattern;
        std::vector<std::string> names;
    };
    // Sorting goes by byte value, so "B.txt" comes before "a.txt", and "a.txt" before "ab.txt"
    // because a dot is smaller than a letter. "*.*" also takes names without a dot, matching is
    // case-sensitive, and names that begin with a dot are left out even for "*".
    const Case cases[] = {
        {"*.txt", {"B.txt", "a.txt", "ab.txt", "b.txt", "link.txt"}},
        {"?.txt", {"B.txt", "a.txt", "b.txt"}},
        {"*", {"B.txt", "a.txt", "ab.txt", "b.txt", "c.log", "link.txt", "noext"}},
        {"*.*", {"B.txt", "a.txt", "ab.txt", "b.txt", "c.log", "link.txt", "noext"}},
        {"a*", {"a.txt", "ab.txt"}},
        {"*.LOG", {}},
    };
    for (const Case& c : cases) {
        // Starts with an entry to show that results are appended; a caller who reuses a vector has
        // to clear it first.
        std::vector<CPath> out = {System("/kept/in/front")};
        Manager().FindFiles(out, Framework("/"), c.pattern);
        std::vector<std::string> expected = {"/kept/in/front"};
        for (const std::string& name : c.names) {
            expected.push_back(RootFile(name));
        }
        EXPECT_EQ(Texts(out), expected) << c.pattern;
    }
    std::vector<CPath> none;
    Manager().FindFiles(none, Framework("/missing"), "*");
    EXPECT_TRUE(none.empty());
}

TEST_F(FileManagerTest, FindDirectoriesListsSubdirectoriesSorted) {
    // "alpha" stands before "alpha/inner" because MakeDir needs the parent to exist.
    for (const char* name : {"zeta", "alpha", "Mid", ".git", "alpha/inner"}) {
        MakeDir(name);
    }
    WriteRaw(RootFile("file"), "x");
    std::vector<CPath> out;
    Manager().FindDirectories(out, Framework("/"));
    // Direct children only, without closing slashes: "alpha/inner", the plain file and ".git" are
    // left out, and the capital M sorts first.
    EXPECT_EQ(Texts(out), (std::vector<std::string>{RootFile("Mid"), RootFile("alpha"), RootFile("zeta")}));
    out.clear();
    Manager().FindDirectories(out, Framework("/alpha/"));
    EXPECT_EQ(Texts(out), std::vector<std::string>{RootFile("alpha/inner")});
}

TEST(MatchFilePatternTest, Wildcards) {
    struct Case {
        const char* pattern;
        const char* name;
        bool matches;
    };
    // The pattern has to cover the whole name, and a star may stand for nothing, so "**x" matches
    // "x". "a*b*c" against "aXbYbZc" works with X for the first star and YbZ for the second. "*.*"
    // is the exception that does not insist on a dot.
    const Case cases[] = {
        {"*", "anything", true},  {"*.txt", "a.txt", true},   {"*.txt", "a.txt.bak", false},
        {"a?c", "abc", true},     {"a?c", "a.c", true},       {"a?c", "ac", false},
        {"*.*", "noext", true},   {"a*b*c", "aXbYbZc", true}, {"a*b*c", "aXbYbZ", false},
        {"", "", true},           {"", "a", false},           {"ABC", "abc", false},
        {"**x", "x", true},       {"*a", "bbb", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MatchFilePattern(c.pattern, c.name), c.matches) << c.pattern << " ~ " << c.name;
    }
}

TEST_F(FileManagerTest, NextFreeNumberedNames) {
    WriteRaw(user_ + "dump_0001.dmp", "");
    WriteRaw(user_ + "dump_0002.dmp", "");
    WriteRaw(RootFile("n9.x"), "");
    MakeDir("logs");
    MakeDir("logs/00");

    // The last argument is the first number tried and the first argument the count of digits. From
    // 0, number 0000 is free although higher ones are taken.
    EXPECT_EQ(Manager().GetNextFileIncrement(4, Framework("~/dump_"), "dmp", 0).GetText(), "~/dump_0000.dmp");
    // From 1, both 0001 and 0002 exist, so the answer is 0003.
    EXPECT_EQ(Manager().GetNextFileIncrement(4, Framework("~/dump_"), "dmp", 1).GetText(), "~/dump_0003.dmp");
    EXPECT_EQ(Manager().GetNextFileIncrement(4, Framework("~/other_"), "dmp", 1).GetText(), "~/other_0001.dmp");
    // Every number taken: the name for the largest one.
    EXPECT_EQ(Manager().GetNextFileIncrement(1, Framework("/n"), "x", 9).GetText(), "/n9.x");
    // Folder names are numbered inside the given folder and end with a slash; 00 exists, so 01 is
    // next.
    EXPECT_EQ(Manager().GetNextDirectoryIncrement(2, Framework("/logs"), 0).GetText(), "/logs/01/");
    EXPECT_EQ(Manager().GetNextDirectoryIncrement(2, Framework("/other"), 0).GetText(), "/other/00/");
}

TEST_F(FileManagerTest, NextNumberNearTheTopOfTheRangeDoesNotOverflow) {
    const std::string name = "big" + std::to_string(INT32_MAX) + ".x";
    WriteRaw(RootFile(name), "");
    // The search starts at the largest 32-bit integer, and that name is taken. Adding one would
    // overflow a signed integer, which is undefined, so the search has to stop and return this
    // name. Ten digits are just enough, so no zeros are added.
    EXPECT_EQ(Manager().GetNextFileIncrement(10, Framework("/big"), "x", INT32_MAX).GetText(), "/" + name);
}

TEST_F(FileManagerTest, CurrentDirectoryFollowsDocumentsAndComesBack) {
    {
        // Remembers the current directory and restores it when the block ends. The inner scope
        // does the same, so they unwind in reverse order.
        CCurrentDirectoryScope scope;
        Manager().SetCurrentDirectoryToFile(Framework("/docs/a/b.xml"));
        EXPECT_EQ(Manager().GetCurrentDirectory(), "/docs/a/");
        // A relative framework path takes on the directory that is current, here the folder of the
        // document set above.
        EXPECT_EQ(Framework("x").GetText(), "/docs/a/x");
        {
            CCurrentDirectoryScope inner;
            Manager().SetCurrentDirectoryToFile(Framework("~/cfg.xml"));
            EXPECT_EQ(Framework("y").GetText(), "~/y");
            // A current directory in the user folder keeps its "~/" form and turns into the real
            // folder when the system path is asked for.
            EXPECT_EQ(Framework("y").GetSystemPathString(), user_ + "y");
        }
        EXPECT_EQ(Manager().GetCurrentDirectory(), "/docs/a/");
    }
    EXPECT_EQ(Manager().GetCurrentDirectory(), "/");
}

TEST_F(FileManagerTest, CurrentDirectoryAlwaysEndsWithASeparator) {
    struct Case {
        const char* given;
        const char* expected;
    };
    // The rows build on each other and must keep their order: "rel" is added to the "/docs/b/"
    // left by the row before, and an empty path leaves the directory as it was.
    const Case cases[] = {{"/docs/a", "/docs/a/"}, {"/docs/b/", "/docs/b/"}, {"rel", "/docs/b/rel/"},
                          {"", "/docs/b/rel/"},    {"~", "~/"},               {"/", "/"}};
    for (const Case& c : cases) {
        Manager().SetCurrentDirectory(c.given);
        EXPECT_EQ(Manager().GetCurrentDirectory(), c.expected) << c.given;
    }
    // A system path inside the user folder is turned back into its "~/" form.
    Manager().SetCurrentDirectoryToFile(System(user_ + "doc.xml"));
    EXPECT_EQ(Manager().GetCurrentDirectory(), "~/");
    Manager().SetCurrentDirectoryToFile(CPath("~", CPath::kFramework) + "x");
    EXPECT_EQ(Manager().GetCurrentDirectory(), "~/");
}

TEST_F(FileManagerTest, WriteFileAtomicallyReplacesWholeContent) {
    const CPath config = Framework("~/config.gcl");
    const std::string first = "set a 1\n";
    EXPECT_TRUE(Manager().WriteFileAtomically(config, first.data(), first.size()));
    EXPECT_EQ(ReadRaw(user_ + "config.gcl"), first);
    // A mode that differs from what a new file usually gets, so the check after the second write
    // can tell whether the permissions were carried over.
    ASSERT_EQ(::chmod((user_ + "config.gcl").c_str(), 0600), 0);

    const std::string second = "set b 2\n";
    EXPECT_TRUE(Manager().WriteFileAtomically(config, second.data(), second.size()));
    EXPECT_EQ(ReadRaw(user_ + "config.gcl"), second);
    struct stat st {};
    ASSERT_EQ(::stat((user_ + "config.gcl").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "an existing file keeps its permissions";

    // A null pointer is accepted with size 0 and leaves an empty file, not a missing one.
    EXPECT_TRUE(Manager().WriteFileAtomically(config, nullptr, 0));
    EXPECT_EQ(ReadRaw(user_ + "config.gcl"), "");

    EXPECT_FALSE(Manager().WriteFileAtomically(Framework("~/nofolder/x"), "x", 1));
    MakeDir("dir");
    // An existing directory must not be replaced by the file, which the next check confirms.
    EXPECT_FALSE(Manager().WriteFileAtomically(Framework("/dir"), "x", 1));
    EXPECT_TRUE(IsDirectoryPath(RootFile("dir")));

    std::vector<CPath> files;
    Manager().FindFiles(files, Framework("~/"), "*");
    EXPECT_EQ(files.size(), 1u) << "no temporary file is left behind";
}

TEST_F(FileManagerTest, OpenMakesTheAskedKindOfFile) {
    WriteRaw(RootFile("f"), "x");
    // BUFFER selects the kind held in memory, and READ alone gives the stream. The returned object
    // is a temporary that lives to the end of the statement, so the pointer from the cast is
    // compared here and not kept.
    EXPECT_NE(dynamic_cast<CMemoryFile*>(Manager().Open(Framework("/f"), IFile::READ | IFile::BUFFER).get()),
              nullptr);
    EXPECT_NE(dynamic_cast<CFileStream*>(Manager().Open(Framework("/f"), IFile::READ).get()), nullptr);
    // A failed open does not return null, so callers have to ask IsOpen before they read.
    auto missing = Manager().Open(CPath(), IFile::READ);
    ASSERT_NE(missing, nullptr) << "an object comes back even when the open fails";
    EXPECT_FALSE(missing->IsOpen());
}

}  // namespace
