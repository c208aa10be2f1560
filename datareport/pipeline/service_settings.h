#pragma once

// Where the library reaches the analytics service and where it keeps its report files.
// Like the reply keys these are settings: built-in defaults that the environment or the
// process may replace, so that a release or a test points the library at its own service
// without a new build.
//
// Environment (read once, on first use):
//   QXDATA_REPORT_REPORT_HOST, QXDATA_REPORT_STRATEGY_HOST, QXDATA_REPORT_DEVICE_HOST
//       "host" or "host:port" of the report, strategy and device-configuration hosts;
//   QXDATA_REPORT_GET_FALLBACK, QXDATA_REPORT_POST_FALLBACK
//       comma-separated addresses that stand in for the report host;
//   QXDATA_REPORT_LOG_FOLDER
//       the folder of the report files (else the user's data folder, see below);
//   QXDATA_REPORT_PACK_FILE_LIMIT
//       the most bytes a session's pack file holds, a number with an optional K, M or G
//       (binary multiples); 64M by default.

#include <cstdint>
#include <string>
#include <vector>

namespace datareport {

// One host of the service and the port it is reached on.
struct SServiceEndpoint {
    std::string host;
    uint16_t port = 80;
};

// Every address of the service that the library knows before the service's strategy
// reply tells it better.
struct SServiceEndpoints {
    SServiceEndpoint report;        // reports and statistics (port 80)
    SServiceEndpoint strategy;      // the strategy request (port 80)
    SServiceEndpoint deviceConfig;  // the device configuration, over TLS (port 443)
    std::vector<std::string> getFallback;
    std::vector<std::string> postFallback;
};

// The built-in endpoints: placeholder hosts under ".invalid" and documentation-range
// fallback addresses, so that a build which was not pointed at a service contacts none.
SServiceEndpoints DefaultServiceEndpoints();

// The endpoints in force: the last SetServiceEndpoints, else the environment over the
// built-in ones.
SServiceEndpoints GetServiceEndpoints();
// Replaces them for objects made from now on.
void SetServiceEndpoints(const SServiceEndpoints& endpoints);
// Back to the environment over the built-in ones.
void ResetServiceEndpoints();

// Reads "host" or "host:port" ("[v6]:port" for an IPv6 address). A missing port is
// defaultPort. False for an empty host, a port that is not a number from 1 to 65535, or
// CR, LF, NUL or white space anywhere.
bool ParseServiceEndpoint(const std::string& text, uint16_t defaultPort, SServiceEndpoint& out);

// The folder of the report files, ending in "/": the set override, else
// QXDATA_REPORT_LOG_FOLDER, else the user's data folder ($XDG_DATA_HOME, or
// $HOME/.local/share) followed by "/ferrow/qxgame/log/reportsdk/", else "log/" (relative
// to the current folder).
std::string ReportLogFolder();
// Replaces the folder for report contexts made from now on; empty restores the default.
void SetReportLogFolder(const std::string& folder);

// The bound of a session's pack file: QXDATA_REPORT_PACK_FILE_LIMIT when it reads as a
// size of at least 4 KiB, else 64 MiB; a value set that is no such size gets a warning
// line (WriteWarningLine) that names it and the bound used.
uint64_t PackFileByteLimit();
// Reads "n", "nK", "nM" or "nG" (binary multiples); false for anything else or a size
// beyond 2^48.
bool ParseByteSize(const std::string& text, uint64_t& out);

}  // namespace datareport
