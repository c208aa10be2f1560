// The machine texts of the identifiers, read from fixture trees: processor, adapters,
// drives, firmware and the device table.

#include <gtest/gtest.h>

#include <string>

#include "datareport/identity/device_queries.h"
#include "datareport/identity/machine_inventory.h"
#include "datareport/identity/system_info_queries.h"
#include "machine_fixture.h"

namespace {

using machine_test::MachineTree;

// Builds small machine trees and compares the texts that the identity queries make from them. A
// test adds adapters, disks and firmware entries to a MachineTree, and tree.Machine() hands the
// queries a root that reads this tree and a made-up processor. The device paths below carry the
// bus in their folder names, which is how a USB device can be told from a built-in one. The
// hardware id and the machine id use different queries, so the same adapter or disk appears in
// several formats.
const std::string kPciNic = "sys/devices/pci0000:00/0000:00:03.0";
const std::string kPciNic2 = "sys/devices/pci0000:00/0000:00:04.0";
const std::string kUsbNic = "sys/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0";
const std::string kSataDisk = "sys/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0";
const std::string kNvmeDisk = "sys/devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0";
const std::string kUsbDisk = "sys/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0";

TEST(ProcessorTextTest, SignatureAndFeatureWord) {
    MachineTree tree;
    // 0x000906EA keeps 06EA, written as "06ea", and the feature word follows as eight lower-case
    // digits, twelve in all.
    EXPECT_EQ(datareport::GetProcessorText(tree.Machine(true, 0x000906EA, 0xBFEBFBFF)), "06eabfebfbff")
        << "the low 16 bits of the signature";
    // The last argument makes 0 the highest leaf. The fixture would still answer leaf 1, so the
    // zeros show that the limit is checked before that leaf is used.
    EXPECT_EQ(datareport::GetProcessorText(tree.Machine(true, 0x00012345, 0x1, 0)), "000000000000")
        << "no leaf 1: both zero";
    EXPECT_EQ(datareport::GetProcessorText(tree.Machine(false)), "000000000000");
    EXPECT_EQ(datareport::GetProcessorText(datareport::CMachineRoot()).size(), 12u) << "this machine's processor";
}

TEST(AdapterTextTest, NumberingAndOrderOfTheTwoIdentifiers) {
    MachineTree tree;
    tree.Adapter("eth1", 103, "52:54:00:AB:cd:02", kPciNic2);
    tree.Adapter("eth0", 2, "52:54:00:12:34:56", kPciNic);
    tree.Adapter("lo", 1, "00:00:00:00:00:00", "");  // virtual: no device
    tree.Adapter("bad", 4, "zz:00", kPciNic);        // unreadable address
    // eth0 has index 2 and becomes "02" plus its address in upper case. eth1 has index 103: the
    // first text shortens it to 103 % 100 = "03", the second keeps "103", which sorts after "02"
    // because '1' follows '0'.
    const datareport::CMachineRoot machine = tree.Machine();
    // The hardware id: index order, numbers modulo 100.
    EXPECT_EQ(datareport::GetAdapterMacText(machine), "02525400123456" "03525400ABCD02");
    // The machine id: whole numbers, entries sorted as texts.
    EXPECT_EQ(datareport::GetMacAllInfo(machine), "02525400123456" "103525400ABCD02");
}

TEST(AdapterTextTest, NoAdaptersGiveEmptyTexts) {
    MachineTree tree;
    EXPECT_EQ(datareport::GetAdapterMacText(tree.Machine()), "");
    EXPECT_EQ(datareport::GetMacAllInfo(tree.Machine()), "");
}

TEST(HardwareAddressTest, Parsing) {
    // The length is passed because the third byte is zero and would end a plain C string.
    EXPECT_EQ(datareport::ParseHardwareAddress("52:54:00:12:34:56"), std::string("\x52\x54\x00\x12\x34\x56", 6));
    EXPECT_EQ(datareport::ParseHardwareAddress("ab"), "\xab");
    // One malformed group or separator voids the whole address; no leading part of it is returned.
    for (const char* bad : {"", "5:54", "52:54:", "52-54", "52:5g", ":52"}) {
        EXPECT_EQ(datareport::ParseHardwareAddress(bad), "") << bad;
    }
}

TEST(DriveTextTest, BufferReadBackwardsWithoutSpacesAndFirstByte) {
    // Read from the end: F, E, the space skipped, D, C, B. The A at position 0 is never taken,
    // which is why "A" alone gives nothing.
    EXPECT_EQ(datareport::DriveBufferToText("ABCD EF"), "FEDCB");
    EXPECT_EQ(datareport::DriveBufferToText(std::string("xx\0ab", 5)), "ba") << "ends at the first NUL met";
    EXPECT_EQ(datareport::DriveBufferToText("A"), "");
    EXPECT_EQ(datareport::DriveBufferToText(""), "");
}

TEST(DriveTextTest, SerialAndModelOfUpToFourFixedDisks) {
    MachineTree tree;
    // Backwards, "WDC WD10" gives 01DWCDW, "S1" gives 1S, "Fast NVMe" gives eMVNtsaF and "S2 X"
    // gives X2. The missing S is the first byte of the whole buffer, not of each disk.
    tree.Disk("nvme0n1", "Fast NVMe", "S2 X", kNvmeDisk);
    tree.Disk("sda", "WDC WD10", "S1", kSataDisk);
    tree.Disk("sdb", "Stick", "USB1", kUsbDisk);                            // on USB
    tree.Disk("sdc", "Card", "R1", "sys/devices/platform/sdc", true);      // removable
    tree.Disk("loop0", "", "", "");                                         // no device
    // nvme0n1 before sda: buffer "S2 X" "Fast NVMe" "S1" "WDC WD10".
    EXPECT_EQ(datareport::GetDriveText(tree.Machine()), "01DWCDW1SeMVNtsaFX2");

    for (int i = 0; i < 4; ++i) {
        // With nvme0n1 and sda already counted, vda and vdb fill the four places. The check looks
        // for serial 3 of vdd, since the 2 of vdc also occurs in "S2 X".
        tree.Disk("vd" + std::string(1, static_cast<char>('a' + i)), "M", std::to_string(i),
                  "sys/devices/pci0000:00/0000:00:0" + std::to_string(5 + i) + ".0/virtio" + std::to_string(i));
    }
    const std::string six = datareport::GetDriveText(tree.Machine());
    EXPECT_EQ(six.find('3'), std::string::npos) << "the fifth and sixth disks are not taken: " << six;
}

TEST(DriveTextTest, SerialFromTheUnitSerialPage) {
    // Byte 1 of the header is the page code 0x80 and the last two bytes give the length, 8: two
    // spaces, which are trimmed, and six characters.
    const std::string page = std::string("\x00\x80\x00\x08", 4) + "  ZX9Q12";
    EXPECT_EQ(datareport::ParseUnitSerialPage(page), "ZX9Q12");
    // The header promises 0x20 = 32 bytes but five follow, so the page is refused rather than read
    // short.
    EXPECT_EQ(datareport::ParseUnitSerialPage(std::string("\x00\x80\x00\x20", 4) + "short"), "");
    EXPECT_EQ(datareport::ParseUnitSerialPage(std::string("\x00\x83\x00\x01", 4) + "x"), "");

    MachineTree tree;
    // An empty serial makes the fixture write no serial file, so the drive's serial must come from
    // the page.
    tree.Disk("sda", "Model", "", kSataDisk);
    tree.Write(kSataDisk + "/vpd_pg80", page);
    const std::vector<datareport::SDiskDrive> drives = datareport::ListDiskDrives(tree.Machine());
    ASSERT_EQ(drives.size(), 1u);
    EXPECT_EQ(drives[0].serial, "ZX9Q12");
    EXPECT_EQ(drives[0].devicePath, kSataDisk.substr(12));
}

TEST(FirmwareTextTest, DateThenVersion) {
    struct Case {
        const char* date;
        const char* version;
        std::string text;
    };
    // A date counts when it has the slashed form and printable characters; otherwise the version
    // is tried under the same demand for printable text. A null entry leaves the file out, while
    // "" writes a lone newline.
    const Case cases[] = {
        {"03/14/2023", "1.2.3", "03/14/2023"},
        {"2023-03-14", "1.2.3", "1.2.3"},
        {"", "F.20", "F.20"},
        {"03/14/2023\x01", "bad\x7f", ""},
        {nullptr, nullptr, ""},
    };
    for (const Case& c : cases) {
        MachineTree tree;
        if (c.date != nullptr) tree.Write("sys/class/dmi/id/bios_date", std::string(c.date) + "\n");
        if (c.version != nullptr) tree.Write("sys/class/dmi/id/bios_version", std::string(c.version) + "\n");
        EXPECT_EQ(datareport::GetBiosRomText(tree.Machine()), c.text) << (c.date ? c.date : "(none)");
    }
}

TEST(SystemInfoTest, FilterKeepsDigitsAndUpperCaseLetters) {
    EXPECT_EQ(datareport::FilterWmiText("ab-C d_9\xC3\xA9!"), "ABCD9");
    EXPECT_EQ(datareport::FilterWmiText(""), "");
}

TEST(SystemInfoTest, QueriesOfTheHardwareId) {
    MachineTree tree;
    EXPECT_FALSE(datareport::HasSystemInfo(tree.Machine()));
    tree.Firmware("American Megatrends Inc.", "ASUSTeK", "PRIME B450");
    EXPECT_TRUE(datareport::HasSystemInfo(tree.Machine()));
    tree.Write("sys/class/dmi/id/product_serial", "System Serial 42\n");
    // Here the model precedes the serial, the reverse of the drive buffer: "WDC WD10" and "s1-x"
    // filter to WDCWD10S1X.
    tree.Disk("sda", "WDC WD10", "s1-x", kSataDisk);
    tree.Disk("nvme0n1", "Fast", "A9", kNvmeDisk);
    tree.Adapter("eth0", 2, "52:54:00:12:34:56", kPciNic);
    tree.Adapter("eth1", 3, "02:00:00:00:00:01", kPciNic2, "3");  // address set by software
    tree.Adapter("usb0", 5, "aa:bb:cc:dd:ee:ff", kUsbNic);
    const datareport::CMachineRoot machine = tree.Machine();

    EXPECT_EQ(datareport::GetBiosText(machine), "AMERICANMEGATRENDSINCSYSTEMSERIAL42");
    EXPECT_EQ(datareport::GetBaseBoardText(machine), "ASUSTEKPRIMEB450");
    EXPECT_EQ(datareport::GetDiskDriveText(machine), "FASTA9" "WDCWD10S1X") << "per disk, sorted";
    EXPECT_EQ(datareport::GetPciAdapterText(machine), "525400123456") << "built-in addresses of PCI adapters";
}

TEST(SystemInfoTest, DeviceTableOfTheMachineId) {
    MachineTree tree;
    tree.Write("dev/disk/by-uuid/1111-AAAA", "");
    tree.Write("dev/disk/by-uuid/0c3b-22", "");
    tree.Write("etc/machine-id", "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
    tree.Disk("sda", "WDC", "S1", kSataDisk);
    tree.Link("sys/class/sound/card0/device", "sys/devices/pci0000:00/0000:00:1f.3");
    tree.Link("sys/class/drm/card0/device", "sys/devices/pci0000:00/0000:00:02.0");
    tree.Link("sys/class/drm/card0-HDMI-A-1/device", "sys/devices/pci0000:00/0000:00:02.0/hdmi");
    // Order of the parts: volume names sorted, the machine-id text, then disk, sound and graphics
    // device paths without their 12-character "sys/devices/" prefix. The connector entry
    // card0-HDMI-A-1 adds nothing.
    EXPECT_EQ(datareport::GetDeviceTableText(tree.Machine()),
              "0c3b-22" "1111-AAAA" "3d1219c7c4c5404aaa1f6d2a48adfda4" + kSataDisk.substr(12) +
                  "pci0000:00/0000:00:1f.3" "pci0000:00/0000:00:02.0");
    MachineTree empty;
    EXPECT_EQ(datareport::GetDeviceTableText(empty.Machine()), "");
}

}  // namespace
