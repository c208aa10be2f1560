#pragma once

// The machine's management information that the identifiers use: disk drives, firmware,
// base board and PCI network adapters for the hardware id, and the device table for the
// machine id, read from the DMI and device trees of /sys (and /etc/machine-id). A value
// that cannot be read adds nothing.

#include <string>

#include "datareport/identity/c_machineroot.h"

namespace datareport {

// Whether the management information is there at all: the firmware (DMI) tree.
bool HasSystemInfo(const CMachineRoot& root);

// text reduced to digits and upper-case letters (lower-case letters become upper case;
// everything else is dropped).
std::string FilterWmiText(const std::string& text);

// Each fixed disk's model and serial, filtered; the texts of all disks sorted and joined.
std::string GetDiskDriveText(const CMachineRoot& root);
// The firmware's vendor and the system's serial number, filtered.
std::string GetBiosText(const CMachineRoot& root);
// The base board's vendor, name and serial number, filtered.
std::string GetBaseBoardText(const CMachineRoot& root);
// The built-in addresses of the PCI network adapters in upper-case hex (at most 8 bytes
// each), sorted and joined; adapters whose address was changed or made up add nothing.
std::string GetPciAdapterText(const CMachineRoot& root);

// The device table of the machine id, raw and joined without separators, in this order:
// the file-system ids of the volumes, the installation's machine id, then the device
// paths of the disk drives, sound cards and video cards.
std::string GetDeviceTableText(const CMachineRoot& root);

}  // namespace datareport
