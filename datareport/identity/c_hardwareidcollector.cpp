/*
 * Derives the hardware id from texts read through root_ and keeps it in the registry store.
 * Collect prefers the management information; without it, a valid stored id wins over a newly
 * computed fallback. The "-" at the end tells a fallback id from a full one. The root and the
 * store are held by reference, so both must outlive the collector.
 */
#include "datareport/identity/c_hardwareidcollector.h"

#include "datareport/crypto/c_md5.h"
#include "datareport/identity/device_queries.h"
#include "datareport/identity/system_info_queries.h"

namespace datareport {

namespace {

// A stored id is 32 hex digits, perhaps with "-": with its NUL at most 34 bytes.
constexpr size_t kMaxStoredBytes = 34;

}  // namespace

CHardwareIdCollector::CHardwareIdCollector(const CMachineRoot& root, const CRegistryStore& registry)
    : root_(root), registry_(registry) {}

void CHardwareIdCollector::ValidateStoredId(std::string& text) {
    // 33 is the length of a digest with the "-" that Collect adds to a fallback id.
    if (text.size() != 32 && text.size() != 33) {
        text.clear();
        return;
    }
    for (size_t i = 0; i < 32; ++i) {
        const char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            text.clear();
            return;
        }
    }
}

bool CHardwareIdCollector::ConnectWmi() const { return HasSystemInfo(root_); }

std::string CHardwareIdCollector::ReadStoredId() const {
    CRegistryStore::SValue value;
    if (!registry_.ReadValue(kHardwareIdKey, kHardwareIdValue, value) || value.type != CRegistryStore::EType::String ||
        value.data.empty() || value.data.size() > kMaxStoredBytes) {
        return std::string();
    }
    // Without a NUL the whole value is kept, so 34 bytes can still be text here; the next test
    // refuses that length.
    std::string text = value.data.substr(0, value.data.find('\0'));
    if (text.size() >= kMaxStoredBytes) {
        return std::string();
    }
    ValidateStoredId(text);
    return text;
}

std::string CHardwareIdCollector::Collect() {
    bool wmiAvailable = ConnectWmi();
    std::string text;
    if (wmiAvailable) {
        try {
            text = GetProcessorText(root_) + "|" + GetPciAdapterText(root_) + "|" + GetDiskDriveText(root_) + "|" +
                   GetBiosText(root_) + "|" + GetBaseBoardText(root_);
        } catch (...) {
            // A failure partway drops the partial text and continues as if there were no
            // management information.
            wmiAvailable = false;
            text.clear();
        }
    }
    // Needed on both paths: as the answer in the fallback, and below to skip writing an unchanged
    // id.
    const std::string stored = ReadStoredId();
    if (!wmiAvailable) {
        if (!stored.empty()) {
            return stored;
        }
        text = GetProcessorText(root_) + GetAdapterMacText(root_) + GetDriveAndFirmwareText(root_);
    }
    std::string result = Md5Hex(text);
    if (!wmiAvailable) {
        result += "-";
    }
    if (stored != result) {
        registry_.WriteString(kHardwareIdKey, kHardwareIdValue, result);
    }
    return result;
}

}  // namespace datareport
