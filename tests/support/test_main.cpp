// The main of every test program. A program holds the tests of several source files;
// each file's tests are one CTest entry, which names the file in the environment
// variable VM_TEST_FILE (its name without extension, as "zipwriter_test"). The run is
// then that file's tests, narrowed further by a --gtest_filter given as well. Child
// processes that a test starts from this program inherit the variable, so they see the
// same tests.

#include <fnmatch.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The patterns of a GoogleTest filter ("A.*:B.c-A.d"), split at ':'.
std::vector<std::string> SplitPatterns(std::string_view patterns) {
    std::vector<std::string> parts;
    while (!patterns.empty()) {
        const size_t colon = patterns.find(':');
        const std::string_view part = patterns.substr(0, colon);
        if (!part.empty()) {
            parts.emplace_back(part);
        }
        patterns = colon == std::string_view::npos ? std::string_view() : patterns.substr(colon + 1);
    }
    return parts;
}

bool MatchesAny(const std::vector<std::string>& patterns, const std::string& name) {
    for (const std::string& pattern : patterns) {
        if (::fnmatch(pattern.c_str(), name.c_str(), FNM_NOESCAPE) == 0) {
            return true;
        }
    }
    return false;
}

// Whether a full test name passes a GoogleTest filter: it matches a positive pattern
// (none given means "*") and no negative one.
bool PassesFilter(const std::string& filter, const std::string& name) {
    const size_t dash = filter.find('-');
    std::vector<std::string> positive = SplitPatterns(std::string_view(filter).substr(0, dash));
    if (positive.empty()) {
        positive.push_back("*");
    }
    const std::vector<std::string> negative =
        dash == std::string::npos ? std::vector<std::string>() : SplitPatterns(std::string_view(filter).substr(dash + 1));
    return MatchesAny(positive, name) && !MatchesAny(negative, name);
}

// Narrows the run to the tests defined in the named source file.
void SelectTestsOfFile(const std::string& file) {
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    const std::string given = GTEST_FLAG_GET(filter);
    std::string selected;
    bool found = false;
    for (int suite = 0; suite < unit.total_test_suite_count(); ++suite) {
        const testing::TestSuite& tests = *unit.GetTestSuite(suite);
        for (int index = 0; index < tests.total_test_count(); ++index) {
            const testing::TestInfo& test = *tests.GetTestInfo(index);
            if (std::filesystem::path(test.file()).stem() != file) {
                continue;
            }
            found = true;
            const std::string name = std::string(test.test_suite_name()) + "." + test.name();
            if (PassesFilter(given, name)) {
                selected += (selected.empty() ? "" : ":") + name;
            }
        }
    }
    if (!found) {
        std::fprintf(stderr, "VM_TEST_FILE names %s, which holds no test of this program\n", file.c_str());
        std::exit(1);
    }
    // A filter that nothing passes leaves nothing to run, as GoogleTest's own would.
    GTEST_FLAG_SET(filter, selected.empty() ? std::string("-*") : selected);
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (const char* file = std::getenv("VM_TEST_FILE"); file != nullptr && *file != '\0') {
        SelectTestsOfFile(file);
    }
    return RUN_ALL_TESTS();
}
