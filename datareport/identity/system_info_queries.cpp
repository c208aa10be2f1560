/*
 * Joins descriptions of the hardware into the texts behind the identifiers. Models, vendors and
 * serials pass through FilterWmiText, so spacing, punctuation and letter case do not count, while
 * the device table joins its ids and paths raw. Disk and adapter texts are sorted before joining;
 * the device table keeps the order of the listings it reads. No separators are written, so the
 * order of the parts is itself part of the result.
 */
#include "datareport/identity/system_info_queries.h"

#include <algorithm>
#include <vector>

#include "datareport/files/file_reading.h"
#include "datareport/identity/machine_inventory.h"

namespace datareport {

namespace {

constexpr size_t kMaxPermanentAddressBytes = 8;

std::string UpperHex(const std::string& bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    for (const char byte : bytes) {
        // The high half comes first, so 0xAB gives "AB". A negative char would index outside the
        // table without the cast.
        hex.push_back(kDigits[static_cast<unsigned char>(byte) >> 4]);
        hex.push_back(kDigits[static_cast<unsigned char>(byte) & 0x0F]);
    }
    return hex;
}

// The device paths (below sys/devices/) of the class entries whose names start with
// prefix followed by a digit ("card0" but not "card0-HDMI-A-1").
std::string ClassDevicePaths(const CMachineRoot& root, const std::string& classFolder, const std::string& prefix) {
    std::string text;
    for (const std::string& name : root.List(classFolder)) {
        // The name must go on after the prefix, and with digits only: "card12" passes, "card" does
        // not.
        if (name.compare(0, prefix.size(), prefix) != 0 || name.size() == prefix.size() ||
            name.find_first_not_of("0123456789", prefix.size()) != std::string::npos) {
            continue;
        }
        const std::string device = root.Resolve(classFolder + "/" + name + "/device");
        // A device that does not lie below sys/devices/ adds nothing; 12 is the length of that
        // prefix.
        if (device.rfind("sys/devices/", 0) == 0) {
            text += device.substr(12);
        }
    }
    return text;
}

}  // namespace

bool HasSystemInfo(const CMachineRoot& root) { return IsFolder(root.Path("sys/class/dmi/id")); }

std::string FilterWmiText(const std::string& text) {
    std::string filtered;
    for (const char c : text) {
        // "My-Disk 500" becomes "MYDISK500".
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) {
            filtered.push_back(c);
        } else if (c >= 'a' && c <= 'z') {
            filtered.push_back(static_cast<char>(c - 'a' + 'A'));
        }
    }
    return filtered;
}

std::string GetDiskDriveText(const CMachineRoot& root) {
    std::vector<std::string> texts;
    for (const SDiskDrive& drive : ListDiskDrives(root)) {
        std::string text = FilterWmiText(drive.model) + FilterWmiText(drive.serial);
        if (!text.empty()) {
            texts.push_back(std::move(text));
        }
    }
    // Each text holds a model with its own serial, so sorting never separates the two, and disks
    // listed in another order give the same result.
    return SortedJoined(std::move(texts));
}

std::string GetBiosText(const CMachineRoot& root) {
    return FilterWmiText(root.ReadText("sys/class/dmi/id/bios_vendor")) +
           FilterWmiText(root.ReadText("sys/class/dmi/id/product_serial"));
}

std::string GetBaseBoardText(const CMachineRoot& root) {
    return FilterWmiText(root.ReadText("sys/class/dmi/id/board_vendor")) +
           FilterWmiText(root.ReadText("sys/class/dmi/id/board_name")) +
           FilterWmiText(root.ReadText("sys/class/dmi/id/board_serial"));
}

std::string GetPciAdapterText(const CMachineRoot& root) {
    std::vector<std::string> texts;
    for (const SNetworkAdapter& adapter : ListNetworkAdapters(root)) {
        // An address set by software or made up at random can change while the hardware stays the
        // same, so it is kept out.
        if (adapter.onPciBus && adapter.permanent) {
            // A 6-byte Ethernet address goes in whole, while a longer one is cut to its first 8
            // bytes.
            texts.push_back(UpperHex(adapter.address.substr(0, kMaxPermanentAddressBytes)));
        }
    }
    return SortedJoined(std::move(texts));
}

std::string GetDeviceTableText(const CMachineRoot& root) {
    std::string text;
    for (const std::string& volume : root.List("dev/disk/by-uuid")) {
        text += volume;
    }
    text += root.ReadText("etc/machine-id");
    for (const SDiskDrive& drive : ListDiskDrives(root)) {
        // This is where the drive is attached, not what it is: moving a disk to another port
        // changes this text but not GetDiskDriveText's.
        text += drive.devicePath;
    }
    text += ClassDevicePaths(root, "sys/class/sound", "card");
    text += ClassDevicePaths(root, "sys/class/drm", "card");
    return text;
}

}  // namespace datareport
