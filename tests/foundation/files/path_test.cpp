/*
 * Checks how CPath turns given text into a normalised path of kind 0 (framework) or kind 1
 * (system), and how the two kinds convert into each other. Two settings outlive a single path: the
 * root and user folders given to SetPathRoots, and the current directory held by CFileManager. The
 * fixture sets both before a test and resets them afterwards, and tests that need other values
 * must change them before they build a path. Tables drive normalising and conversion, while the
 * single tests cover appending, copying, directory parts, unset folders and null text.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/files/c_filemanager.h"
#include "foundation/files/c_path.h"

namespace {

constexpr const char* kRoot = "/game/";
constexpr const char* kUser = "/docs/my/";

// Paths with the root folder /game/, the user folder /docs/my/ and a chosen
// current directory; nothing here touches the disk.
class PathTest : public ::testing::Test {
protected:
    // With "/" as current directory a relative text lands directly under its root, so "a/b"
    // becomes "/a/b". Tests that need another directory set it themselves.
    void SetUp() override {
        SetPathRoots(kRoot, kUser);
        CFileManager::Get().SetCurrentDirectory("/");
    }
    // Both settings live outside the fixture object, so without this reset the next test would
    // start with the folders and directory of this one.
    void TearDown() override {
        CFileManager::Get().SetCurrentDirectory("/");
        SetPathRoots("", "");
    }
};

struct NormaliseCase {
    const char* given;
    int32_t kind;
    const char* currentDirectory;
    const char* expected;
};

class PathNormaliseTest : public PathTest, public ::testing::WithParamInterface<NormaliseCase> {};

TEST_P(PathNormaliseTest, ConstructionNormalisesWithExpansion) {
    const NormaliseCase& c = GetParam();
    // This must come before the path is built, because the constructor expands relative text at
    // once: "x" with "/a/" is already "/a/x" when GetText reads it.
    CFileManager::Get().SetCurrentDirectory(c.currentDirectory);
    const CPath path(c.given, c.kind);
    EXPECT_EQ(path.GetText(), c.expected);
    EXPECT_EQ(path.GetKind(), c.kind);
}

// A ".." followed by a separator removes the folder before it, so "/a/b/../../c" gives "/c", and
// at the top it has nothing to remove, so "/../c" gives "/c" too. A final ".." or "." without a
// separator is only dropped: "/a/b/.." stays "/a/b". Texts starting with '$', '!' or '*' pass
// through untouched, double slashes included.
INSTANTIATE_TEST_SUITE_P(
    Table, PathNormaliseTest,
    ::testing::Values(
        // Framework paths.
        NormaliseCase{"a/b", 0, "/", "/a/b"}, NormaliseCase{"~x", 0, "/", "~/x"},
        NormaliseCase{"#data", 0, "/", "#/data"}, NormaliseCase{"@", 0, "/", "@"},
        NormaliseCase{"~", 0, "/", "~"}, NormaliseCase{"$weird//./x", 0, "/", "$weird//./x"},
        NormaliseCase{"!a//b", 0, "/", "!a//b"}, NormaliseCase{"*a/../b", 0, "/", "*a/../b"},
        NormaliseCase{"/a//b///c", 0, "/", "/a/b/c"}, NormaliseCase{"/a//", 0, "/", "/a/"},
        NormaliseCase{"./a", 0, "/", "/a"}, NormaliseCase{"/a/./b/.", 0, "/", "/a/b"},
        NormaliseCase{"/a/b/../../c", 0, "/", "/c"}, NormaliseCase{"/a/b/..", 0, "/", "/a/b"},
        NormaliseCase{"/../c", 0, "/", "/c"}, NormaliseCase{"~/../c", 0, "/", "/c"},
        NormaliseCase{"../../x", 0, "/", "/x"}, NormaliseCase{"a\\b\\c", 0, "/", "/a/b/c"},
        NormaliseCase{"", 0, "/", ""}, NormaliseCase{"", 1, "/", ""},
        // The current directory comes first for relative texts and short roots.
        NormaliseCase{"~x", 0, "/a/", "~/a/x"}, NormaliseCase{"x", 0, "/a/", "/a/x"},
        NormaliseCase{"../y", 0, "/a/", "/y"}, NormaliseCase{"/x", 0, "/a/", "/x"},
        NormaliseCase{"x", 0, "~/sub/", "~/sub/x"},
        // System paths: a leading '/' is absolute, anything else lies under the root folder.
        NormaliseCase{"/x", 1, "/", "/x"}, NormaliseCase{"x", 1, "/", "/game/x"},
        NormaliseCase{"a\\b", 1, "/", "/game/a/b"}, NormaliseCase{"/d/x/../y", 1, "/", "/d/y"},
        NormaliseCase{"\\\\server\\share", 1, "/", "/server/share"},
        NormaliseCase{"/a//b/./c/", 1, "/", "/a/b/c/"}, NormaliseCase{"~/cfg.txt", 1, "/", "/docs/my/cfg.txt"},
        NormaliseCase{"~cfg", 1, "/", "/docs/my/cfg"}, NormaliseCase{"x", 1, "/a/", "/game/a/x"},
        NormaliseCase{"~x", 1, "/a/", "/docs/my/a/x"},
        // While a document from the user folder loads, relative system texts follow it there.
        NormaliseCase{"x", 1, "~/sub/", "/docs/my/sub/x"}));

struct PathConversionCase {
    const char* given;
    int32_t fromKind;
    int32_t toKind;
    const char* expected;
};

class PathConversionTest : public PathTest, public ::testing::WithParamInterface<PathConversionCase> {};

TEST_P(PathConversionTest, ConvertsBetweenNamespaces) {
    const PathConversionCase& c = GetParam();
    const CPath source(c.given, c.fromKind);
    const CPath converted(source, c.toKind);
    EXPECT_EQ(converted.GetText(), c.expected);
    EXPECT_EQ(converted.GetKind(), c.toKind);
    // The string getter of the target kind must agree with the converting constructor, so both
    // routes are held to one expected text.
    if (c.toKind == CPath::kSystem) {
        EXPECT_EQ(source.GetSystemPathString(), c.expected);
    } else {
        EXPECT_EQ(source.GetFrameworkPathString(), c.expected);
    }
}

// Going to a system path puts the folder in front: "/bin/a.dll" gives "/game/bin/a.dll", and "#"
// survives as an ordinary folder name. Going back, "/docs/my/" is replaced by "~/" and "/game/" by
// "/". "/gamex/a" stays as it is because the compared prefix includes the final separator.
INSTANTIATE_TEST_SUITE_P(
    Table, PathConversionTest,
    ::testing::Values(PathConversionCase{"~/cfg.txt", 0, 1, "/docs/my/cfg.txt"},
                      PathConversionCase{"/bin/a.dll", 0, 1, "/game/bin/a.dll"},
                      PathConversionCase{"#/data", 0, 1, "/game/#/data"},
                      PathConversionCase{"/docs/my/cfg.txt", 1, 0, "~/cfg.txt"},
                      PathConversionCase{"/game/bin/a.dll", 1, 0, "/bin/a.dll"},
                      PathConversionCase{"/docs/my/", 1, 0, "~/"}, PathConversionCase{"/game/", 1, 0, "/"},
                      // Outside both folders the system text is kept as it is.
                      PathConversionCase{"/tmp/t/f", 1, 0, "/tmp/t/f"},
                      // Prefix tests are whole folders, byte for byte.
                      PathConversionCase{"/gamex/a", 1, 0, "/gamex/a"}, PathConversionCase{"/Game/a", 1, 0, "/Game/a"},
                      PathConversionCase{"/a/b", 0, 0, "/a/b"}, PathConversionCase{"/x/y", 1, 1, "/x/y"}));

// This holds only for texts that are already normalised: "~/cfg.txt" goes to "/docs/my/cfg.txt"
// and back, but "a/b" would return as "/a/b".
TEST_F(PathTest, ConversionRoundTripsInsideTheFolders) {
    for (const char* text : {"~/cfg.txt", "/bin/a.dll", "/", "~/luadata/db.txt", "/updater_resume_data/"}) {
        const CPath framework(text, CPath::kFramework);
        const CPath system(framework, CPath::kSystem);
        EXPECT_EQ(CPath(system, CPath::kFramework).GetText(), text) << "via " << system.GetText();
    }
}

TEST_F(PathTest, ShortUserRootConvertsThroughTheCurrentDirectory) {
    CFileManager::Get().SetCurrentDirectory("/a/");
    // Appending is the way to get the unexpanded "~x"; the constructor would turn that text into
    // "~/a/x" at once. The current directory then comes in only when the system path is asked for.
    const CPath shortForm = CPath("~", CPath::kFramework) + "x";  // not expanded
    ASSERT_EQ(shortForm.GetText(), "~x");
    EXPECT_EQ(shortForm.GetSystemPathString(), "/docs/my/a/x");
    EXPECT_EQ(CPath("rel", CPath::kFramework).GetSystemPathString(), "/game/a/rel");
}

TEST_F(PathTest, UserFolderInsideRootFolderStillGivesUserPaths) {
    // Both folders are now prefixes of "/game/user/x". The user folder has to win, or the result
    // would be "/user/x" instead of "~/x".
    SetPathRoots("/game/", "/game/user/");
    EXPECT_EQ(CPath("/game/user/x", CPath::kSystem).GetFrameworkPathString(), "~/x");
    EXPECT_EQ(CPath("/game/other/x", CPath::kSystem).GetFrameworkPathString(), "/other/x");
}

TEST_F(PathTest, RootsGetAFinalSeparator) {
    SetPathRoots("/g", "/u/v");
    EXPECT_EQ(GetPathRootFolder(), "/g/");
    EXPECT_EQ(GetPathUserFolder(), "/u/v/");
    EXPECT_EQ(CPath("/a", CPath::kFramework).GetSystemPathString(), "/g/a");
    // An empty folder stays empty and gets no separator, since empty means that no folder is
    // known. TearDown relies on this when it clears both.
    SetPathRootFolder("");
    EXPECT_EQ(GetPathRootFolder(), "");
}

// The right side is joined to the text as it stands and the result is normalised afterwards.
// "/a/b" plus "/../c" is first "/a/b/../c" and then "/a/c", while "/a/b" plus "c" is "/a/bc"
// because no separator is put in.
TEST_F(PathTest, AppendingNormalisesWithoutExpansionOrSeparator) {
    const CPath ab("/a/b", CPath::kFramework);
    EXPECT_EQ((ab + "c").GetText(), "/a/bc");
    EXPECT_EQ((ab + '/' + "c").GetText(), "/a/b/c");
    EXPECT_EQ((ab + std::string("/../c")).GetText(), "/a/c");
    EXPECT_EQ((ab + "//c").GetText(), "/a/b/c");
    EXPECT_EQ((CPath("@", CPath::kFramework) + "x").GetText(), "@x");
    EXPECT_EQ((CPath() + "rel").GetText(), "rel");
    const CPath system("/game/a", CPath::kSystem);
    // The result takes its kind from the left side, and the appended backslash is turned into '/'.
    const CPath joined = system + "\\x";
    EXPECT_EQ(joined.GetText(), "/game/a/x");
    EXPECT_EQ(joined.GetKind(), CPath::kSystem);
    EXPECT_EQ((ab + static_cast<const char*>(nullptr)).GetText(), "/a/b");
}

TEST_F(PathTest, CopyKeepsTextWithoutNormalising) {
    CPath raw = CPath("@", CPath::kFramework) + "x";
    // The directory changes between building and copying, so a copy that expanded the text again
    // would have a different folder to put in.
    CFileManager::Get().SetCurrentDirectory("/elsewhere/");
    const CPath copy(raw);
    EXPECT_EQ(copy.GetText(), "@x");
    EXPECT_EQ(copy, raw);
}

// Holds a finished CPath instead of text, because several cases are short forms that only
// appending can produce.
struct DirectoryCase {
    CPath path;
    const char* expectedText;
    int32_t expectedKind;
};

// The directory part runs up to and including the last '/', so "/x" gives "/". Without a
// separator, a leading '~', '#' or ':' is kept as the directory, but "@x" gives an empty text. The
// kind carries over in each case.
TEST_F(PathTest, DirectoryPart) {
    const DirectoryCase cases[] = {
        {CPath("/a/b.txt", CPath::kFramework), "/a/", CPath::kFramework},
        {CPath("~", CPath::kFramework), "~", CPath::kFramework},
        {CPath("~", CPath::kFramework) + "x", "~", CPath::kFramework},
        {CPath("#", CPath::kFramework) + "x", "#", CPath::kFramework},
        {CPath(":", CPath::kFramework) + "x", ":", CPath::kFramework},
        {CPath("@", CPath::kFramework) + "x", "", CPath::kFramework},
        {CPath(), "", CPath::kFramework},
        {CPath("/game/a/b.txt", CPath::kSystem), "/game/a/", CPath::kSystem},
        {CPath("/x", CPath::kSystem), "/", CPath::kSystem},
    };
    for (const DirectoryCase& c : cases) {
        const CPath directory = c.path.GetDirectory();
        EXPECT_EQ(directory.GetText(), c.expectedText) << "of " << c.path.GetText();
        EXPECT_EQ(directory.GetKind(), c.expectedKind) << "of " << c.path.GetText();
    }
}

// An empty string is the answer when the needed folder is unknown. An absolute system text such as
// "/abs/x" needs neither folder and is kept.
TEST_F(PathTest, WithoutFoldersFrameworkPathsHaveNoSystemForm) {
    struct Case {
        const char* given;
        int32_t kind;
        const char* expectedSystem;
    };
    const Case cases[] = {
        {"~/config.gcl", 0, ""}, {"/main.lua", 0, ""}, {"rel", 0, ""},   {"~/x", 1, ""},
        {"x", 1, ""},            {"/abs/x", 1, "/abs/x"},
    };
    SetPathRoots("", "");
    for (const Case& c : cases) {
        EXPECT_EQ(CPath(c.given, c.kind).GetSystemPathString(), c.expectedSystem) << c.given;
    }
    // One folder known is enough for the paths under it.
    SetPathRootFolder(kRoot);
    EXPECT_EQ(CPath("/main.lua", CPath::kFramework).GetSystemPathString(), "/game/main.lua");
    EXPECT_EQ(CPath("~/config.gcl", CPath::kFramework).GetSystemPathString(), "");
    // The relative text now belongs under the user folder, which is still unset, so the result is
    // empty although the root folder is known.
    CFileManager::Get().SetCurrentDirectory("~/sub/");
    EXPECT_EQ(CPath("x", CPath::kSystem).GetText(), "");
}

TEST_F(PathTest, NullTextIsEmpty) {
    const CPath path(static_cast<const char*>(nullptr), CPath::kFramework);
    EXPECT_TRUE(path.IsEmpty());
    // Empty text stays empty on conversion and does not turn into the root folder "/game/".
    EXPECT_EQ(path.GetSystemPathString(), "");
    EXPECT_EQ(CPath(path, CPath::kSystem).GetText(), "");
}

TEST(FindFirstNonSlashTest, Positions) {
    struct Case {
        const char* text;
        size_t start;
        size_t expected;
    };
    // The result is an index into the whole text, not an offset from start: in "/a//b" the search
    // from 2 skips the slashes at 2 and 3 and gives 4. It is npos when only slashes remain or when
    // start lies past the end, as with 5 in "ab".
    const Case cases[] = {
        {"//a", 0, 2}, {"a", 0, 0}, {"///", 0, std::string::npos}, {"/a/", 2, std::string::npos},
        {"/a//b", 2, 4}, {"", 0, std::string::npos}, {"ab", 5, std::string::npos},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FindFirstNonSlash(c.text, c.start), c.expected) << c.text << " from " << c.start;
    }
}

}  // namespace
