/*
 * Works out which hosts, fallback addresses, log folder and pack file bound the library uses,
 * layering process overrides and environment variables over built-in defaults. Endpoints and the
 * folder override sit in one mutex-guarded object. The endpoints are resolved at the first read
 * and then kept until they are set or reset, whereas the folder and the byte bound consult the
 * environment again on each call that needs it. Text that does not parse leaves the default in
 * place.
 */
#include "datareport/pipeline/service_settings.h"

#include <cstdlib>
#include <mutex>
#include <optional>

#include "datareport/text/text_helpers.h"

namespace datareport {

namespace {

constexpr const char* kReportFolderBelowData = "/ferrow/qxgame/log/reportsdk/";
constexpr const char* kFallbackReportFolder = "log/";

struct SServiceSettings {
    // Guards both fields below. It is not recursive, so code that holds it must not call a
    // function here that locks it again.
    std::mutex mutex;
    // Empty means not resolved yet: the next GetServiceEndpoints fills it from the environment.
    std::optional<SServiceEndpoints> endpoints;
    // Empty means no override; otherwise it ends in "/".
    std::string logFolder;
};

// Leaked on purpose: library threads may read the settings during process exit.
SServiceSettings& Settings() {
    static SServiceSettings* const settings = new SServiceSettings;
    return *settings;
}

// An unset variable and one set to nothing look the same to the callers, so an empty value also
// selects the default.
std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

// The endpoint passed in supplies the default port, so a bare host for the device configuration
// keeps 443. Text that does not parse leaves the whole endpoint as it was.
void EndpointFromEnvironment(const char* name, SServiceEndpoint& endpoint) {
    SServiceEndpoint parsed;
    if (ParseServiceEndpoint(Environment(name), endpoint.port, parsed)) {
        endpoint = parsed;
    }
}

// A non-empty variable replaces the whole list, even when none of its pieces is usable and the
// list ends up empty.
void AddressesFromEnvironment(const char* name, std::vector<std::string>& addresses) {
    const std::string text = Environment(name);
    if (text.empty()) {
        return;
    }
    std::vector<std::string> parsed;
    size_t start = 0;
    while (start <= text.size()) {
        // The last piece has no comma, so its end is the text's size; start then becomes size + 1
        // and ends the loop.
        const size_t comma = std::min(text.find(',', start), text.size());
        SServiceEndpoint address;
        // Default port 0 marks "no port given", since a written port of 0 is refused. A piece with
        // a port is therefore dropped, as are empty pieces and ones with spaces: "a,,b:80,c" gives
        // a and c.
        if (ParseServiceEndpoint(text.substr(start, comma - start), 0, address) && address.port == 0) {
            parsed.push_back(address.host);
        }
        start = comma + 1;
    }
    addresses = std::move(parsed);
}

SServiceEndpoints EndpointsFromEnvironment() {
    SServiceEndpoints endpoints = DefaultServiceEndpoints();
    EndpointFromEnvironment("QXDATA_REPORT_REPORT_HOST", endpoints.report);
    EndpointFromEnvironment("QXDATA_REPORT_STRATEGY_HOST", endpoints.strategy);
    EndpointFromEnvironment("QXDATA_REPORT_DEVICE_HOST", endpoints.deviceConfig);
    AddressesFromEnvironment("QXDATA_REPORT_GET_FALLBACK", endpoints.getFallback);
    AddressesFromEnvironment("QXDATA_REPORT_POST_FALLBACK", endpoints.postFallback);
    return endpoints;
}

}  // namespace

SServiceEndpoints DefaultServiceEndpoints() {
    SServiceEndpoints endpoints;
    endpoints.report = {"report.analytics.invalid", 80};
    endpoints.strategy = {"strategy.analytics.invalid", 80};
    endpoints.deviceConfig = {"device.analytics.invalid", 443};
    // Six and six addresses of the ranges kept for documentation: a release replaces
    // them with the service's own.
    for (int i = 10; i < 16; ++i) {
        endpoints.getFallback.push_back("192.0.2." + std::to_string(i));
        endpoints.postFallback.push_back("198.51.100." + std::to_string(i));
    }
    return endpoints;
}

// Hands out a copy, so a later set or reset does not change what a caller already holds. The lock
// spans the environment read, so concurrent first callers get one result.
SServiceEndpoints GetServiceEndpoints() {
    SServiceSettings& settings = Settings();
    std::lock_guard<std::mutex> lock(settings.mutex);
    if (!settings.endpoints) {
        settings.endpoints = EndpointsFromEnvironment();
    }
    return *settings.endpoints;
}

void SetServiceEndpoints(const SServiceEndpoints& endpoints) {
    SServiceSettings& settings = Settings();
    std::lock_guard<std::mutex> lock(settings.mutex);
    settings.endpoints = endpoints;
}

void ResetServiceEndpoints() {
    SServiceSettings& settings = Settings();
    std::lock_guard<std::mutex> lock(settings.mutex);
    settings.endpoints.reset();
}

bool ParseServiceEndpoint(const std::string& text, uint16_t defaultPort, SServiceEndpoint& out) {
    // The explicit length 5 puts the NUL into the searched set; without it the string would end
    // before it.
    if (text.empty() || text.find_first_of(std::string(" \t\r\n\0", 5)) != std::string::npos) {
        return false;
    }
    std::string host = text;
    std::string port;
    // Brackets keep the colons of an IPv6 address apart from the port's: "[::1]:443" gives host
    // "::1" and port "443". After the bracket only ":" and a port may follow.
    if (text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos) {
            return false;
        }
        host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') {
                return false;
            }
            port = text.substr(close + 2);
            if (port.empty()) {
                return false;
            }
        }
    } else {
        const size_t colon = text.find(':');
        if (colon != std::string::npos) {
            // A second colon without brackets is ambiguous between address and port, so a bare
            // "::1" is refused.
            if (text.find(':', colon + 1) != std::string::npos) {
                return false;
            }
            host = text.substr(0, colon);
            port = text.substr(colon + 1);
            if (port.empty()) {
                return false;
            }
        }
    }
    if (host.empty()) {
        return false;
    }
    uint32_t number = defaultPort;
    if (!port.empty()) {
        // At most five digits reach std::stoul, so it cannot throw; 99999 still gets through and
        // is caught by the range check below.
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        number = static_cast<uint32_t>(std::stoul(port));
        if (number == 0 || number > 65535) {
            return false;
        }
    }
    // out is written only here, so each failure leaves it untouched.
    out.host = host;
    out.port = static_cast<uint16_t>(number);
    return true;
}

std::string ReportLogFolder() {
    {
        // The lock covers only the override; the environment is read after it is released.
        SServiceSettings& settings = Settings();
        std::lock_guard<std::mutex> lock(settings.mutex);
        if (!settings.logFolder.empty()) {
            return settings.logFolder;
        }
    }
    std::string folder = Environment("QXDATA_REPORT_LOG_FOLDER");
    if (!folder.empty()) {
        return folder.back() == '/' ? folder : folder + "/";
    }
    std::string data = Environment("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored in favour of HOME, and a relative or missing HOME leaves
    // data empty, which selects the fallback folder.
    if (data.empty() || data[0] != '/') {
        const std::string home = Environment("HOME");
        data = home.empty() || home[0] != '/' ? std::string() : home + "/.local/share";
    }
    // The appended constant starts with "/", so trailing slashes go first: "/data//" becomes
    // "/data".
    while (data.size() > 1 && data.back() == '/') {
        data.pop_back();
    }
    return data.empty() ? std::string(kFallbackReportFolder) : data + kReportFolderBelowData;
}

bool ParseByteSize(const std::string& text, uint64_t& out) {
    uint64_t value = 0;
    size_t position = 0;
    while (position < text.size() && text[position] >= '0' && text[position] <= '9') {
        value = value * 10 + static_cast<uint64_t>(text[position] - '0');
        // Checking after each digit keeps value at or below 2^48 before the next multiplication,
        // so ten times it plus nine cannot wrap 64 bits.
        if (value > (uint64_t{1} << 48)) {
            return false;
        }
        ++position;
    }
    if (position == 0) {
        return false;
    }
    int shift = 0;
    // Exactly one character may follow the digits: "4K" shifts 4 by 10 to 4096, while "4KB" fails.
    if (position + 1 == text.size()) {
        const char unit = text[position];
        shift = unit == 'K' || unit == 'k' ? 10 : unit == 'M' || unit == 'm' ? 20 : unit == 'G' || unit == 'g' ? 30 : -1;
        if (shift < 0) {
            return false;
        }
    } else if (position != text.size()) {
        return false;
    }
    // Compares before shifting, so no bits are lost. For G the limit is 2^48 >> 30 = 262144:
    // "262144G" passes and "262145G" fails.
    if (value > ((uint64_t{1} << 48) >> shift)) {
        return false;
    }
    out = value << shift;
    return true;
}

uint64_t PackFileByteLimit() {
    constexpr uint64_t kDefault = 64ull * 1024 * 1024;
    constexpr uint64_t kLeast = 4096;
    const std::string text = Environment("QXDATA_REPORT_PACK_FILE_LIMIT");
    if (text.empty()) {
        return kDefault;
    }
    uint64_t limit = 0;
    // Kept apart from the bound check so that the warning can tell a malformed text from a size
    // that is too small, such as "4095".
    const bool size = ParseByteSize(text, limit);
    if (size && limit >= kLeast) {
        return limit;
    }
    WriteWarningLine("QXDATA_REPORT_PACK_FILE_LIMIT=\"" + EscapedForLine(text) + "\" " +
                     (size ? "is under the least bound, 4K (4096 bytes)"
                           : "is no size: digits, then K, M or G or nothing, up to 256T") +
                     "; the pack file's bound is the default, 64M");
    return kDefault;
}

void SetReportLogFolder(const std::string& folder) {
    SServiceSettings& settings = Settings();
    std::lock_guard<std::mutex> lock(settings.mutex);
    // An empty folder stays empty instead of becoming "/", because ReportLogFolder takes empty as
    // no override.
    settings.logFolder = folder.empty() || folder.back() == '/' ? folder : folder + "/";
}

}  // namespace datareport
