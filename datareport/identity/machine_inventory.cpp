/*
 * Lists the network adapters and fixed disks below a machine root and parses the small texts that
 * describe them. Each list function walks one folder, skips the entries that fail a test and fills
 * a struct for the rest. The text parsers answer malformed input with an empty string, which the
 * list functions treat the same as a missing value. Adapters are sorted here by index, while
 * drives keep the order in which root.List names them.
 */
#include "datareport/identity/machine_inventory.h"

#include <algorithm>
#include <cstdlib>

#include "datareport/files/file_reading.h"

namespace datareport {

namespace {

constexpr size_t kMaxAddressBytes = 32;

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Looks anywhere in the path, because a USB device usually sits below a PCI controller, as in
// "sys/devices/pci0000:00/0000:00:14.0/usb1/1-2".
bool IsUsbPath(const std::string& devicePath) { return devicePath.find("/usb") != std::string::npos; }

bool ParseIndex(const std::string& text, uint32_t& index) {
    // Digits only, since strtoul would also accept leading spaces and a sign. Ten digits are
    // enough for 4294967295, the largest index.
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
    // 4294967296 has ten digits too, so the length test alone does not keep the value within 32
    // bits. On failure index keeps its old value.
    if (value > 0xFFFFFFFFul) {
        return false;
    }
    index = static_cast<uint32_t>(value);
    return true;
}

}  // namespace

// Takes the texts by value and sorts its own copy, so the result does not depend on the order in
// which they were found.
std::string SortedJoined(std::vector<std::string> texts) {
    std::sort(texts.begin(), texts.end());
    std::string joined;
    for (const std::string& text : texts) {
        joined += text;
    }
    return joined;
}

std::string ParseHardwareAddress(const std::string& text) {
    std::string bytes;
    size_t i = 0;
    while (i < text.size()) {
        // A single digit left at the end, as in "52:5", makes the whole text invalid. So does a
        // 33rd byte: the address is refused, not cut.
        if (i + 1 >= text.size() || bytes.size() >= kMaxAddressBytes) {
            return std::string();
        }
        const int high = HexDigitValue(text[i]);
        const int low = HexDigitValue(text[i + 1]);
        if (high < 0 || low < 0) {
            return std::string();
        }
        bytes.push_back(static_cast<char>((high << 4) | low));
        i += 2;
        if (i < text.size()) {
            if (text[i] != ':') {
                return std::string();
            }
            ++i;
            // A colon promises another byte, so "52:54:" is refused.
            if (i == text.size()) {
                return std::string();
            }
        }
    }
    return bytes;
}

std::string ParseUnitSerialPage(const std::string& page) {
    if (page.size() < 4 || static_cast<unsigned char>(page[1]) != 0x80) {
        return std::string();
    }
    // The length is big-endian: 0x00 0x14 means 20 characters from byte 4 on. The casts keep bytes
    // from 0x80 up from turning negative.
    const size_t length = (static_cast<size_t>(static_cast<unsigned char>(page[2])) << 8) |
                          static_cast<unsigned char>(page[3]);
    // A length beyond the bytes at hand means a page cut short, which gives no serial rather than
    // part of one.
    if (4 + length > page.size()) {
        return std::string();
    }
    return Trimmed(page.substr(4, length));
}

std::vector<SNetworkAdapter> ListNetworkAdapters(const CMachineRoot& root) {
    std::vector<SNetworkAdapter> adapters;
    for (const std::string& name : root.List("sys/class/net")) {
        const std::string folder = "sys/class/net/" + name + "/";
        if (!root.Exists(folder + "device")) {
            continue;
        }
        SNetworkAdapter adapter;
        adapter.name = name;
        adapter.address = ParseHardwareAddress(root.ReadText(folder + "address"));
        // Adapters without a usable address or index end here, so callers can rely on both.
        if (adapter.address.empty() || !ParseIndex(root.ReadText(folder + "ifindex"), adapter.index)) {
            continue;
        }
        // 0 is NET_ADDR_PERM: the address the adapter came with.
        adapter.permanent = root.ReadText(folder + "addr_assign_type") == "0";
        const std::string device = root.Resolve(folder + "device");
        // The PCI prefix alone would also accept USB adapters, whose paths run through a PCI
        // controller.
        adapter.onPciBus = device.rfind("sys/devices/pci", 0) == 0 && !IsUsbPath(device);
        adapters.push_back(std::move(adapter));
    }
    std::stable_sort(adapters.begin(), adapters.end(),
                     [](const SNetworkAdapter& a, const SNetworkAdapter& b) { return a.index < b.index; });
    return adapters;
}

std::vector<SDiskDrive> ListDiskDrives(const CMachineRoot& root) {
    std::vector<SDiskDrive> drives;
    for (const std::string& name : root.List("sys/block")) {
        const std::string folder = "sys/block/" + name + "/";
        if (!root.Exists(folder + "device") || root.ReadText(folder + "removable") == "1") {
            continue;
        }
        SDiskDrive drive;
        drive.name = name;
        const std::string device = root.Resolve(folder + "device");
        if (IsUsbPath(device)) {
            continue;
        }
        // 12 is the length of "sys/devices/"; a path that lies elsewhere is kept whole.
        drive.devicePath = device.rfind("sys/devices/", 0) == 0 ? device.substr(12) : device;
        drive.model = root.ReadText(folder + "device/model");
        drive.serial = root.ReadText(folder + "device/serial");
        // The serial sources are tried in turn, each only while the serial is still empty. A drive
        // for which none answers stays in the list with an empty serial.
        if (drive.serial.empty()) {
            drive.serial = root.ReadText(folder + "serial");
        }
        if (drive.serial.empty()) {
            drive.serial = ParseUnitSerialPage(root.ReadBytes(folder + "device/vpd_pg80"));
        }
        drives.push_back(std::move(drive));
    }
    return drives;
}

}  // namespace datareport
