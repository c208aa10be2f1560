// The operating-system word of the library, from uname's name and an os-release text.

#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <string>

#include "datareport/identity/os_version.h"
#include "support/stand_in_server.h"

namespace {

// Turns a system name and the ID and VERSION_ID lines of an os-release text into one word of
// letters and digits, and checks it case by case. The table drives ComposeOsVersionText with texts
// held in memory, while the last test lets ReadOsVersionText find the file under a temporary root.
struct OsCase {
    const char* name;
    std::string sysname;
    std::string osRelease;
    std::string word;
};

void PrintTo(const OsCase& c, std::ostream* os) { *os << c.name; }

class OsVersionTest : public ::testing::TestWithParam<OsCase> {};

TEST_P(OsVersionTest, Word) {
    const OsCase& c = GetParam();
    EXPECT_EQ(datareport::ComposeOsVersionText(c.sysname, c.osRelease), c.word);
}

// Dots in the version become "dot", so 22.04 gives 22dot04, and a dash in the ID starts a new
// capital: opensuse-leap gives OpensuseLeap. Other signs vanish. The long case ends at 64
// characters: 5 for "Linux", one X and 58 x.
INSTANTIATE_TEST_SUITE_P(
    Releases, OsVersionTest,
    ::testing::Values(
        OsCase{"debian", "Linux", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\nVERSION_ID=\"12\"\n",
               "LinuxDebian12"},
        OsCase{"ubuntu_point_release", "Linux", "NAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\nID=ubuntu\n",
               "LinuxUbuntu22dot04"},
        OsCase{"dashed_id_single_quotes", "Linux", "ID='opensuse-leap'\nVERSION_ID='15.5'\n",
               "LinuxOpensuseLeap15dot5"},
        OsCase{"rolling_without_version", "Linux", "ID=arch\nBUILD_ID=rolling\n", "LinuxArch"},
        OsCase{"no_os_release", "Linux", "", "Linux"},
        OsCase{"id_like_is_not_id", "Linux", "ID_LIKE=debian\n", "Linux"},
        OsCase{"uname_failed", "", "ID=debian\nVERSION_ID=12\n", "LinuxDebian12"},
        OsCase{"hostile_values_reduced", "Linux", "ID=\"a;b$(rm -rf)\\\"\"\nVERSION_ID=\"1 .2\"\n",
               "LinuxAbrmRf1dot2"},
        OsCase{"long_values_cut", "Linux", "ID=" + std::string(100, 'x') + "\n",
               "LinuxX" + std::string(58, 'x')}),
    [](const ::testing::TestParamInfo<OsCase>& info) { return std::string(info.param.name); });

TEST(OsVersionFileTest, ReadsEtcThenUsrLib) {
    test_support::TempDirectory root;
    std::filesystem::create_directories(root.Path() + "usr/lib");
    std::ofstream(root.Path() + "usr/lib/os-release") << "ID=fallback\nVERSION_ID=1\n";
    // Drops the five characters of the system name. Once both files exist, the one under etc must
    // win.
    EXPECT_EQ(datareport::ReadOsVersionText(root.Path()).substr(5), "Fallback1");
    std::filesystem::create_directories(root.Path() + "etc");
    std::ofstream(root.Path() + "etc/os-release") << "ID=debian\nVERSION_ID=\"12\"\n";
    EXPECT_EQ(datareport::ReadOsVersionText(root.Path()).substr(5), "Debian12");
}

}  // namespace
