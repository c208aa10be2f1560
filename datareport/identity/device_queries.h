#pragma once

// The machine texts that the identifiers take from the processor, the network adapters,
// the disk drives and the firmware. A query that cannot be carried out gives the empty
// text; none reports an error.

#include <cstdint>
#include <string>

#include "datareport/identity/c_machineroot.h"

namespace datareport {

// "%.4x%.8x" of the processor signature (the low 16 bits of leaf 1's EAX) and its
// feature word (leaf 1's EDX); both 0 when leaf 1 is not available.
std::string FormatProcessorText(uint16_t signature, uint32_t features);
std::string GetProcessorText(const CMachineRoot& root);

// One adapter entry: "%02d" of the number, then "%02X" of each address byte.
std::string FormatAdapterEntry(uint32_t number, const std::string& address);

// The adapters for the hardware id: their entries in index order, each numbered with its
// interface index modulo 100.
std::string GetAdapterMacText(const CMachineRoot& root);
// The adapters for the machine id: their entries numbered with the whole interface
// index, sorted by bytes and joined.
std::string GetMacAllInfo(const CMachineRoot& root);

// The drive text of a drive buffer: the buffer read backwards from its last byte down to
// its second, without spaces, ending before the first NUL met.
std::string DriveBufferToText(const std::string& buffer);
// Serial (20 bytes) and model (40 bytes) of up to four fixed disks, each without its
// trailing spaces, turned into the drive text.
std::string GetDriveText(const CMachineRoot& root);

// The firmware's identification: its date when it has the form "mm/dd/yyyy", else its
// version text; only printable ASCII of 1 to 127 characters counts.
std::string GetBiosRomText(const CMachineRoot& root);

// The drive text followed by the firmware text, as both identifiers end their texts; a
// part whose reading fails is left empty.
std::string GetDriveAndFirmwareText(const CMachineRoot& root);

}  // namespace datareport
