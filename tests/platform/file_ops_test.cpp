/*
 * Checks the POSIX file helpers and the process dump writer against a real file system. The
 * fixture gives each test a scratch directory of its own, in which Path() places every file, and
 * afterwards deletes the tree and puts PATH back. Rules with several edge cases are kept as tables
 * and run in a loop, with a trace naming the case where the table has a text for it. The dump
 * tests put shell scripts in the place of the tool, so they check how the tool is called and what
 * becomes of the file it leaves.
 */
#include "platform/file_ops_posix.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/core_dump.h"

namespace {

namespace fs = std::filesystem;

class FileOpsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vm_fileops_XXXXXX";
        // mkdtemp writes the chosen name over the X's, so pattern has to be a writable array, and
        // dir_ is taken from it only afterwards.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // getenv returns null for an unset variable, and a std::string must not be built from
        // null.
        oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    }
    void TearDown() override {
        ::setenv("PATH", oldPath_.c_str(), 1);
        // With an error_code remove_all reports failure through it and does not throw out of the
        // teardown.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

    static void Write(const std::string& path, const std::string& text) {
        // The stream closes when the function returns, so the text is in the file before the
        // caller looks at it.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The interpreter line and the execute bits together let the kernel run the file as a program.
    static void WriteScript(const std::string& path, const std::string& body) {
        Write(path, "#!/bin/sh\n" + body);
        ::chmod(path.c_str(), 0755);
    }

    std::string dir_;
    std::string oldPath_;
};

TEST_F(FileOpsTest, SetFileLengthCutsExtendsAndCreates) {
    const struct {
        const char* description;
        const char* initial;  // null: no file
        uint64_t size;
        bool create;
        bool expectedResult;
        const char* expectedContent;  // null: no file afterwards
    } cases[] = {
        {"cut keeps the front", "0123456789", 4, false, true, "0123"},
        {"extend fills with zeros", "ab", 5, false, true, "ab\0\0\0"},
        {"same length changes nothing", "abc", 3, false, true, "abc"},
        {"to zero", "abc", 0, false, true, ""},
        {"missing file without create", nullptr, 3, false, false, nullptr},
        {"missing file with create", nullptr, 3, true, true, "\0\0\0"},
        {"existing file with create keeps content", "xyz", 2, true, true, "xy"},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        // Each case gets a new name, f0 to f6, so the "missing file" cases cannot meet a file left
        // by an earlier one.
        const std::string file = Path("f" + std::to_string(index++));
        if (c.initial != nullptr) {
            Write(file, c.initial);
        }
        EXPECT_EQ(SetFileLength(file, c.size, c.create), c.expectedResult);
        if (c.expectedContent == nullptr) {
            EXPECT_FALSE(fs::exists(file));
        } else {
            // The length is passed because the expected text may hold zero bytes: "ab\0\0\0" with
            // size 5 compares all five bytes, where a plain C string would end after "ab".
            EXPECT_EQ(Read(file), std::string(c.expectedContent, c.size));
        }
    }
}

TEST_F(FileOpsTest, SetFileLengthReservesBlocksOfExtension) {
    const std::string file = Path("big");
    ASSERT_TRUE(SetFileLength(file, 1 << 20, true));
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // A sparse file would pass this check too, so the blocks are counted next. st_blocks is in
    // units of 512 bytes, and 1 MiB needs 2048 of them.
    EXPECT_EQ(info.st_size, 1 << 20);
    // Reserved, not a hole: the blocks are allocated (where the file system can).
    EXPECT_GE(static_cast<uint64_t>(info.st_blocks) * 512, 1u << 20);
}

TEST_F(FileOpsTest, SetFileLengthRefusesDirectoriesAndImpossibleSizes) {
    EXPECT_FALSE(SetFileLength(dir_, 10, false));
    Write(Path("f"), "abc");
    // UINT64_MAX does not fit the signed off_t that file sizes use. The refusal must come before
    // the file is touched, so its content is read back.
    EXPECT_FALSE(SetFileLength(Path("f"), UINT64_MAX, false));
    EXPECT_EQ(Read(Path("f")), "abc");
}

// Each class (owner, group, others) gains execute only where it can read: 0640 becomes 0750. A
// file nobody can read, 0200, stays as it is and still counts as success, and the set-user-ID bit
// in 04644 survives.
TEST_F(FileOpsTest, ExecutePermissionFollowsReadPermission) {
    const struct {
        mode_t before;
        mode_t after;
    } cases[] = {
        {0644, 0755}, {0600, 0700}, {0640, 0750}, {0444, 0555}, {0200, 0200}, {0755, 0755}, {04644, 04755},
    };
    for (const auto& c : cases) {
        const std::string file = Path("exe");
        Write(file, "#!/bin/sh\n");
        // All cases share one file, so the starting mode is set anew each time and does not depend
        // on what the last case left.
        ASSERT_EQ(::chmod(file.c_str(), c.before), 0);
        EXPECT_TRUE(AddExecutePermission(file));
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        // The mask drops the file type but keeps the set-ID and sticky bits, which the 04644 case
        // needs.
        EXPECT_EQ(info.st_mode & 07777, c.after) << std::oct << c.before;
    }
    EXPECT_FALSE(AddExecutePermission(Path("missing")));
}

TEST_F(FileOpsTest, SmallFileQueries) {
    Write(Path("five"), "12345");
    EXPECT_EQ(GetFileLength(Path("five")), 5u);
    // Zero stands for a missing file as well as for an empty one; the result alone does not tell
    // them apart.
    EXPECT_EQ(GetFileLength(Path("missing")), 0u);
    EXPECT_GT(GetAvailableBytes(dir_), 0u);
    EXPECT_EQ(GetAvailableBytes(Path("missing")), 0u);
    EXPECT_FALSE(RemoveFile(dir_)) << "directories are not files";
    EXPECT_TRUE(RemoveFile(Path("five")));
    EXPECT_FALSE(RemoveFile(Path("five")));
    EXPECT_EQ(GetWorkingDirectory(), fs::current_path().string());

    fs::create_directories(Path("real/inner"));
    fs::create_directory_symlink(Path("real"), Path("link"));
    // The temporary directory may itself lie behind a symbolic link, so the expected path starts
    // from its canonical form.
    const std::string real = fs::canonical(dir_).string() + "/real/inner";
    EXPECT_EQ(ResolveRealPath(Path("link/inner")), real);
    EXPECT_EQ(ResolveRealPath(Path("link/../real/./inner/")), real);
    EXPECT_EQ(ResolveRealPath(Path("link/missing")), "");
    EXPECT_EQ(ResolveRealPath(""), "");
}

TEST_F(FileOpsTest, ReadWholeFileTakesOnlyRegularFilesWithinTheLimit) {
    Write(Path("small"), "abc");
    // One byte more than the limit of 16 used below.
    Write(Path("large"), std::string(17, 'x'));
    Write(Path("empty"), "");
    const struct {
        const char* name;
        EWholeFileRead expected;
        const char* content;
    } cases[] = {
        {"small", EWholeFileRead::Read, "abc"},
        {"large", EWholeFileRead::TooLarge, ""},
        {"empty", EWholeFileRead::Missing, ""},
        {"absent", EWholeFileRead::Missing, ""},
        {"", EWholeFileRead::Missing, ""},  // the folder itself
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting with old text shows that the buffer is emptied even when nothing is read.
        std::string bytes = "left over";
        EXPECT_EQ(ReadWholeFile(Path(c.name), 16, bytes), c.expected);
        EXPECT_EQ(bytes, c.content);
    }
}

TEST_F(FileOpsTest, WriteNewFileReplacesContentWithTheGivenMode) {
    const std::string path = Path("out.bin");
    Write(path, "an older and longer content");
    // The explicit length 9 keeps the zero byte and what follows it.
    const std::string data("new\0bytes", 9);
    ASSERT_EQ(WriteNewFile(path, data.data(), data.size(), 0600), ENewFileWrite::Written);
    EXPECT_EQ(Read(path), data);

    const std::string fresh = Path("fresh");
    ASSERT_EQ(WriteNewFile(fresh, "x", 1, 0640), ENewFileWrite::Written);
    struct stat info {};
    ASSERT_EQ(::stat(fresh.c_str(), &info), 0);
    // The write bits of group and others are masked on both sides, as a umask may remove them.
    // 0640 has neither, so the expected value stays 0640.
    EXPECT_EQ(info.st_mode & 0777 & ~0022u, 0640u & ~0022u);

    EXPECT_EQ(WriteNewFile(Path("no/such/folder"), "x", 1, 0644), ENewFileWrite::OpenFailed);
    // /dev/full can be opened, but writes to it fail for lack of space, which separates this
    // result from OpenFailed.
    EXPECT_EQ(WriteNewFile("/dev/full", "x", 1, 0644), ENewFileWrite::WriteFailed);
}

TEST_F(FileOpsTest, FindsExecutablesOnAbsolutePathEntriesOnly) {
    fs::create_directories(Path("bin1"));
    fs::create_directories(Path("bin2"));
    fs::create_directories(Path("bin3/tool"));  // a directory is no program
    Write(Path("bin1/tool"), "not executable");
    WriteScript(Path("bin2/tool"), "exit 0\n");

    ::setenv("PATH", (std::string("relative::") + Path("bin3") + ":" + Path("bin1") + ":" + Path("bin2")).c_str(), 1);
    // The search has to pass the relative and the empty entry, the directory in bin3 and the file
    // without execute permission in bin1 before it reaches bin2.
    EXPECT_EQ(FindExecutableOnPath("tool"), Path("bin2/tool"));
    EXPECT_EQ(FindExecutableOnPath("absent"), "");
    EXPECT_EQ(FindExecutableOnPath("bin2/tool"), "") << "names with '/' are no PATH names";
    EXPECT_EQ(FindExecutableOnPath(""), "");

    // An empty entry means the current directory: it must not be searched.
    fs::create_directories(Path("local"));
    WriteScript(Path("local/tool2"), "exit 0\n");
    const fs::path old = fs::current_path();
    fs::current_path(Path("local"));
    ::setenv("PATH", ":.", 1);
    EXPECT_EQ(FindExecutableOnPath("tool2"), "");
    // The working directory belongs to the whole process; left as it is, later tests would run in
    // a directory that TearDown has deleted.
    fs::current_path(old);
}

TEST_F(FileOpsTest, DumpToolOutputIsMovedToTarget) {
    // A stand-in for the dump tool: writes its arguments to "<prefix>.<pid>".
    const std::string tool = Path("gcore");
    // Called as "-o prefix pid" the script writes full=no; a leading -a is shifted away and gives
    // full=yes. Any other first argument ends it with status 2, so a wrong call fails the test.
    WriteScript(tool,
                "full=no\n"
                "if [ \"$1\" = -a ]; then full=yes; shift; fi\n"
                "[ \"$1\" = -o ] || exit 2\n"
                "printf 'pid=%s full=%s' \"$3\" \"$full\" > \"$2.$3\"\n");
    const std::string pid = std::to_string(::getpid());

    ASSERT_TRUE(WriteProcessDump(tool, Path("dump.dmp"), false));
    EXPECT_EQ(Read(Path("dump.dmp")), "pid=" + pid + " full=no");
    ASSERT_TRUE(WriteProcessDump(tool, Path("dump.dmp"), true));
    EXPECT_EQ(Read(Path("dump.dmp")), "pid=" + pid + " full=yes") << "an older dump is replaced";
    EXPECT_FALSE(fs::exists(Path("dump.dmp.part." + pid)));
}

TEST_F(FileOpsTest, FailedDumpLeavesNoFile) {
    const std::string pid = std::to_string(::getpid());
    const struct {
        const char* description;
        // The bodies can use $2 and $3 directly: without a full dump there is no -a in front, so
        // the prefix and the pid keep these places.
        const char* body;
    } cases[] = {
        {"tool fails after writing", "echo partial > \"$2.$3\"; exit 1\n"},
        {"tool writes nothing", "exit 0\n"},
        {"tool writes an empty file", ": > \"$2.$3\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        WriteScript(Path("gcore"), c.body);
        // Neither a zero exit status nor an existing file is enough alone: success needs both, and
        // the file must hold something.
        EXPECT_FALSE(WriteProcessDump(Path("gcore"), Path("dump.dmp"), false));
        EXPECT_FALSE(fs::exists(Path("dump.dmp")));
        EXPECT_FALSE(fs::exists(Path("dump.dmp.part." + pid)));
    }
    EXPECT_FALSE(WriteProcessDump(Path("no-such-tool"), Path("dump.dmp"), false));
    EXPECT_FALSE(WriteProcessDump("", Path("dump.dmp"), false));
}

}  // namespace
