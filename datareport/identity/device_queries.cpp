/*
 * Builds the identity texts for the processor, adapters, drives and firmware out of what a
 * CMachineRoot can read. The Format functions and DriveBufferToText work on plain values, while
 * the Get functions collect those values and pass them on. Adapters and drives come from the
 * inventory lists, and their order there carries into the hardware-id texts. The identifiers are
 * made from these texts, so a change of order, padding or letter case gives a machine a different
 * identity.
 */
#include "datareport/identity/device_queries.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "datareport/identity/machine_inventory.h"
#include "datareport/qxdata_report_telvo.h"

namespace datareport {

namespace {

constexpr size_t kSerialBytes = 20;
constexpr size_t kModelBytes = 40;
constexpr size_t kMaxDrives = 4;
constexpr size_t kDriveBufferCapacity = 1024;
constexpr size_t kMaxFirmwareText = 127;

// Appends a field of exactly width bytes (cut or padded with spaces) and drops its
// trailing spaces again, as the drive buffer has always been filled.
void AppendDriveField(std::string& buffer, const std::string& value, size_t width) {
    std::string field = value.substr(0, width);
    field.resize(width, ' ');
    const size_t last = field.find_last_not_of(' ');
    // An empty value, or one of spaces only, has no last character to find and adds nothing, so a
    // missing serial leaves no gap before the model.
    buffer += last == std::string::npos ? std::string() : field.substr(0, last + 1);
}

bool IsPrintableFirmwareText(const std::string& text) {
    if (text.empty() || text.size() > kMaxFirmwareText) {
        return false;
    }
    // Bytes from 0x80 up fail whether char is signed or not: they are either negative or above
    // 0x7E.
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

}  // namespace

std::string FormatProcessorText(uint16_t signature, uint32_t features) {
    char text[32];
    // Signature 0x06A9 with features 0xBFEBFBFF gives "06a9bfebfbff", always 12 digits.
    std::snprintf(text, sizeof(text), "%.4x%.8x", static_cast<unsigned>(signature), static_cast<unsigned>(features));
    return text;
}

std::string GetProcessorText(const CMachineRoot& root) {
    SCpuidRegisters registers;
    uint16_t signature = 0;
    uint32_t features = 0;
    // Leaf 0 returns the highest supported leaf in EAX, so leaf 1 is asked for only when it
    // exists. The second call overwrites the same registers.
    if (root.Cpuid(0, registers) && registers.eax >= 1 && root.Cpuid(1, registers)) {
        signature = static_cast<uint16_t>(registers.eax & 0xFFFF);
        features = registers.edx;
    }
    return FormatProcessorText(signature, features);
}

std::string FormatAdapterEntry(uint32_t number, const std::string& address) {
    char text[16];
    // Two digits are a minimum, not a limit: 3 gives "03" and 123 gives "123".
    std::snprintf(text, sizeof(text), "%02u", static_cast<unsigned>(number));
    std::string entry = text;
    for (const char byte : address) {
        // Without the step through unsigned char, a byte such as 0xFE could be sign-extended and
        // print as FFFFFFFE.
        std::snprintf(text, sizeof(text), "%02X", static_cast<unsigned>(static_cast<unsigned char>(byte)));
        entry += text;
    }
    return entry;
}

std::string GetAdapterMacText(const CMachineRoot& root) {
    std::string text;
    for (const SNetworkAdapter& adapter : ListNetworkAdapters(root)) {
        // Only the printed number is reduced: index 103 prints as "03" but still comes after index
        // 4.
        text += FormatAdapterEntry(adapter.index % 100, adapter.address);
    }
    return text;
}

std::string GetMacAllInfo(const CMachineRoot& root) {
    std::vector<std::string> entries;
    for (const SNetworkAdapter& adapter : ListNetworkAdapters(root)) {
        entries.push_back(FormatAdapterEntry(adapter.index, adapter.address));
    }
    // The sort compares texts, not numbers, so the entry of index 100 ("100...") comes before that
    // of index 11 ("11...").
    return SortedJoined(std::move(entries));
}

std::string DriveBufferToText(const std::string& buffer) {
    std::string text;
    // i is one past the byte looked at, so buffer[0] is never reached and a buffer of one byte
    // gives an empty text. "AB C" gives "CB".
    for (size_t i = buffer.size(); i > 1; --i) {
        const char byte = buffer[i - 1];
        if (byte == '\0') {
            break;
        }
        if (byte != ' ') {
            text.push_back(byte);
        }
    }
    return text;
}

std::string GetDriveText(const CMachineRoot& root) {
    std::string buffer;
    size_t taken = 0;
    for (const SDiskDrive& drive : ListDiskDrives(root)) {
        // Four drives of at most 60 bytes fill 240 bytes, so the drive count ends the loop first;
        // a much larger kMaxDrives would bring the capacity into play.
        if (taken == kMaxDrives || buffer.size() + kSerialBytes > kDriveBufferCapacity) {
            break;
        }
        AppendDriveField(buffer, drive.serial, kSerialBytes);
        AppendDriveField(buffer, drive.model, kModelBytes);
        ++taken;
    }
    return DriveBufferToText(buffer);
}

std::string GetBiosRomText(const CMachineRoot& root) {
    const std::string date = root.ReadText("sys/class/dmi/id/bios_date");
    // The length is tested before the two positions are read. The slashes decide, so a printable
    // text without them falls through to the version.
    if (IsPrintableFirmwareText(date) && date.size() > 5 && date[2] == '/' && date[5] == '/') {
        return date;
    }
    const std::string version = root.ReadText("sys/class/dmi/id/bios_version");
    if (IsPrintableFirmwareText(version)) {
        return version;
    }
    return std::string();
}

std::string GetDriveAndFirmwareText(const CMachineRoot& root) {
    std::string text;
    // Each half has its own try block, so a failure among the drives still leaves the firmware
    // text. The append happens after the call returns, so a failed half adds nothing.
    try {
        text += GetDriveText(root);
    } catch (...) {
    }
    try {
        text += GetBiosRomText(root);
    } catch (...) {
    }
    return text;
}

}  // namespace datareport

namespace qxdata_report_telvo_internal {

std::string getMacAllInfo() {
    try {
        return datareport::GetMacAllInfo(datareport::CMachineRoot());
    } catch (...) {
        return std::string();
    }
}

}  // namespace qxdata_report_telvo_internal
