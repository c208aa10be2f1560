#pragma once

// The hardware the identity queries look at, read from /sys below a machine root: the
// network adapters and the disk drives that belong to a device (virtual ones have no
// device link and are left out).

#include <cstdint>
#include <string>
#include <vector>

#include "datareport/identity/c_machineroot.h"

namespace datareport {

struct SNetworkAdapter {
    std::string name;        // "eth0"
    uint32_t index = 0;      // the interface index
    std::string address;     // the hardware address bytes
    bool permanent = false;  // the address is the adapter's own (not random or set)
    bool onPciBus = false;   // a PCI device (not on USB)
};

// Adapters with a device link and a readable address, by interface index.
std::vector<SNetworkAdapter> ListNetworkAdapters(const CMachineRoot& root);

struct SDiskDrive {
    std::string name;        // "sda", "nvme0n1"
    std::string model;
    std::string serial;
    std::string devicePath;  // where its device lies below sys/devices/
};

// Fixed disks (a device link, not removable, not on USB), by name.
std::vector<SDiskDrive> ListDiskDrives(const CMachineRoot& root);

// The texts sorted by bytes and joined without separators.
std::string SortedJoined(std::vector<std::string> texts);

// Parses "52:54:00:12:34:56" into bytes; empty when the text is not such a list.
std::string ParseHardwareAddress(const std::string& text);

// The serial number in a SCSI unit-serial-number page (0x80); empty when malformed.
std::string ParseUnitSerialPage(const std::string& page);

}  // namespace datareport
