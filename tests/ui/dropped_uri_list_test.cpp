// The local paths taken from a file list dropped by another client.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/dropped_uri_list.h"

namespace {

struct SUriCase {
    const char* list;
    std::vector<std::string> paths;
};

class LocalPathsFromUriListTest : public ::testing::TestWithParam<SUriCase> {};

TEST_P(LocalPathsFromUriListTest, TakesOnlyLocalFiles) {
    EXPECT_EQ(LocalPathsFromUriList(GetParam().list, "builder"), GetParam().paths) << GetParam().list;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LocalPathsFromUriListTest,
    ::testing::Values(
        SUriCase{"file:///home/a/game.zip\r\n", {"/home/a/game.zip"}},
        SUriCase{"file:///tmp/a%20b%C3%A9\r\nfile:///tmp/c", {"/tmp/a b\xC3\xA9", "/tmp/c"}},
        SUriCase{"FILE://localhost/x\nfile://BUILDER/y\nfile:/z\n", {"/x", "/y", "/z"}},
        // Another host, another scheme: refused, the rest kept.
        SUriCase{"file://otherhost/etc/passwd\r\nhttp://example.invalid/x\r\nfile:///ok\r\n", {"/ok"}},
        SUriCase{"smb://share/x\r\njavascript:alert(1)\r\n", {}},
        // Comments and blank lines name nothing.
        SUriCase{"# from the file manager\r\n\r\nfile:///kept\r\n", {"/kept"}},
        // Broken escapes, an encoded NUL, relative paths, queries: refused.
        SUriCase{"file:///a%2\r\nfile:///b%zz\r\nfile:///c%00d\r\nfile:relative\r\nfile:///q?x=1\r\nfile://\r\n", {}},
        // Encoded control characters would break the one-path-a-line text: refused.
        SUriCase{"file:///a%0Ab\r\nfile:///c%1B[2J\r\nfile:///d%09e\r\nfile:///raw\ttab\r\n", {}},
        SUriCase{"", {}}));

}  // namespace
