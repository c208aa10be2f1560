// The analytics library's readers of machine texts, each through the files it reads in a
// machine root as well as alone. The first byte picks the reader:
//   0 the os-release text: the word is ASCII letters and digits of at most 64, begins with
//     the kernel's name, ignores lines of other keys, and read from the file under a root
//     it is what the text gives;
//   1 a hardware address: the bytes read are exactly those of a "xx:xx:..." list (written
//     back they give the text in lower case), and an adapter's address file gives the same;
//   2 a unit-serial-number page: the serial lies inside the page's declared bytes, without
//     spaces at its ends, and a drive without other serial files gets it;
//   3 a drive buffer: the text is the buffer backwards from its last byte to its second,
//     up to the first NUL, without spaces.

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>

#include "datareport/identity/c_machineroot.h"
#include "datareport/identity/device_queries.h"
#include "datareport/identity/machine_inventory.h"
#include "datareport/identity/os_version.h"
#include "fuzz_target.h"

using namespace std::string_literals;

namespace {

std::string g_sysname;
std::string g_root;  // a machine root in the scratch folder, ending with '/'

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

void WriteRootFile(const std::string& relative, const std::string& bytes) {
    const std::string path = g_root + relative;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::FILE* file = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(file != nullptr, "cannot write " + path);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
}

void CheckOsRelease(const std::string& text) {
    const std::string word = datareport::ComposeOsVersionText(g_sysname, text);
    FUZZ_CHECK(word.size() <= 64, "a word longer than 64: " + word);
    for (const char c : word) {
        FUZZ_CHECK(IsAlnum(c), "a character other than a letter or digit: " + word);
    }
    std::string kernel;
    for (const char c : g_sysname) {
        if (IsAlnum(c)) kernel.push_back(c);
    }
    FUZZ_CHECK(word.compare(0, kernel.size(), kernel) == 0, "the word does not begin with the kernel: " + word);
    FUZZ_CHECK(datareport::ComposeOsVersionText(g_sysname, text + "\nNAME=\"Other 1.0\"\nVERSION=9\n") == word,
               "lines of other keys changed the word");
    WriteRootFile("etc/os-release", text);
    FUZZ_CHECK(datareport::ReadOsVersionText(g_root) == word, "the file gives another word than its text");
}

void CheckHardwareAddress(const std::string& text) {
    const std::string bytes = datareport::ParseHardwareAddress(text);
    bool isList = !text.empty() && (text.size() + 1) % 3 == 0 && (text.size() + 1) / 3 <= 32;
    for (size_t i = 0; isList && i < text.size(); ++i) {
        isList = i % 3 == 2 ? text[i] == ':' : std::isxdigit(static_cast<unsigned char>(text[i])) != 0;
    }
    FUZZ_CHECK(bytes.empty() != isList, "a list read wrongly, or a text that is none read as one");
    if (!bytes.empty()) {
        std::string written;
        for (const char byte : bytes) {
            char hex[4];
            std::snprintf(hex, sizeof(hex), "%02x", static_cast<unsigned char>(byte));
            written += (written.empty() ? "" : ":") + std::string(hex);
        }
        std::string lower = text;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        FUZZ_CHECK(written == lower, "written back as " + written);
    }
    // Through an adapter's files: the address is read as a trimmed text.
    std::filesystem::remove_all(g_root + "sys");
    std::filesystem::create_directories(g_root + "sys/devices/pci0000:00/net0");
    std::filesystem::create_directories(g_root + "sys/class/net/eth0");
    ::symlink("../../../devices/pci0000:00/net0", (g_root + "sys/class/net/eth0/device").c_str());
    WriteRootFile("sys/class/net/eth0/address", text);
    WriteRootFile("sys/class/net/eth0/ifindex", "2\n");
    const datareport::CMachineRoot root(g_root);
    const auto adapters = datareport::ListNetworkAdapters(root);
    const std::string trimmed = root.ReadText("sys/class/net/eth0/address");
    const std::string expected = datareport::ParseHardwareAddress(trimmed);
    FUZZ_CHECK(adapters.size() == (expected.empty() ? 0u : 1u) && (adapters.empty() || adapters[0].address == expected),
               "the adapter's address is not what its file says");
}

void CheckUnitSerialPage(const std::string& page) {
    const std::string serial = datareport::ParseUnitSerialPage(page);
    if (!serial.empty()) {
        const size_t length = (static_cast<size_t>(static_cast<unsigned char>(page[2])) << 8) |
                              static_cast<unsigned char>(page[3]);
        FUZZ_CHECK(page[1] == '\x80' && 4 + length <= page.size(), "a serial from a page that is none");
        FUZZ_CHECK(page.substr(4, length).find(serial) != std::string::npos, "the serial is not inside the page");
        FUZZ_CHECK(!IsSpace(serial.front()) && !IsSpace(serial.back()), "the serial keeps spaces at its ends");
    }
    std::filesystem::remove_all(g_root + "sys");
    std::filesystem::create_directories(g_root + "sys/devices/pci0000:00/ata1/host0/block0");
    std::filesystem::create_directories(g_root + "sys/block/sda");
    ::symlink("../../devices/pci0000:00/ata1/host0/block0", (g_root + "sys/block/sda/device").c_str());
    WriteRootFile("sys/devices/pci0000:00/ata1/host0/block0/vpd_pg80", page);
    const auto drives = datareport::ListDiskDrives(datareport::CMachineRoot(g_root));
    FUZZ_CHECK(drives.size() == 1 && drives[0].serial == serial, "the drive's serial is not its page's");
}

void CheckDriveBuffer(const std::string& buffer) {
    const std::string text = datareport::DriveBufferToText(buffer);
    std::string expected;
    for (size_t i = buffer.size(); i > 1 && buffer[i - 1] != '\0'; --i) {
        if (buffer[i - 1] != ' ') expected.push_back(buffer[i - 1]);
    }
    FUZZ_CHECK(text == expected, "the drive text is not the buffer backwards");
}

}  // namespace

void FuzzSetUp() {
    utsname names{};
    ::uname(&names);
    g_sysname = names.sysname;
    g_root = FuzzScratchFolder() + "/root/";
}

void FuzzInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return;
    }
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 4) {
        case 0: CheckOsRelease(text); break;
        case 1: CheckHardwareAddress(text); break;
        case 2: CheckUnitSerialPage(text); break;
        default: CheckDriveBuffer(text); break;
    }
}

void FuzzSeeds(CFuzzSeeds& seeds) {
    seeds.Add("os_debian", "\x00PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
                           "VERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\nID=debian\n"s);
    seeds.Add("os_quoted", "\x00ID='open-suse_leap'\nVERSION_ID=\"15.\\\"5\"\n  ID=other\n"s);
    seeds.Add("os_bare", "\x00ID=ubuntu\r\nVERSION_ID=22.04"s);
    seeds.Add("mac", "\x01" "52:54:00:12:34:56");
    seeds.Add("mac_upper", "\x01" "AA:bb:0C:dD:EE:ff\n");
    seeds.Add("mac_long", "\x01" "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33");
    seeds.Add("serial", "\x02\x00\x80\x00\x0c  WD-12345678"s);
    seeds.Add("serial_short", "\x02\x00\x80\x00\x20" "ABC"s);
    std::string buffer(60, ' ');
    buffer.replace(1, 10, "1234567890");
    buffer.replace(25, 12, "Disk Model X");
    seeds.Add("drive", "\x03" + buffer);
    seeds.Add("drive_nul", "\x03" "abc\0def  ghi"s);
}
