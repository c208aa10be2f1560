#pragma once

// The host-address fallback: when a download host's name cannot be resolved, the
// downloader asks the name-resolution service for an address of the mirror host and pins
// the mirror's name to it in every later transfer.

#include <cstdint>
#include <string>
#include <vector>

#include "launcher/update/update_sizes.h"

// The mirror of the download network that the fallback looks up.
inline constexpr const char* kMirrorHostName = "mirror.vellmark.invalid";
// The service's address, its account number and the query; the host name follows as is.
inline constexpr const char* kHostAddressServiceBase = "resolve.vellmark.invalid/30512/d?host=";
// Look-ups made for one failed transfer, at most.
inline constexpr int32_t kHostAddressMaxDepth = 5;
// The port the pin covers: plain-HTTP mirror hosts.
inline constexpr uint32_t kHostAddressPinPort = 80;

// True for an IPv4 dotted text or an IPv6 text, nothing else (no names, ports or spaces).
bool IsHostAddressText(const std::string& text);
// The address texts of the reply's "ips" array, in order; elements that are not address
// texts are dropped. Empty when the body is not JSON or has no such array.
std::vector<std::string> ParseHostAddressReply(const std::string& body);
// One of the addresses, chosen by a seeded random generator; empty for an empty list.
std::string PickHostAddress(const std::vector<std::string>& addresses);
// Asks the service (serviceBase + host, plain HTTP GET) and waits for the answer; the
// chosen address text, or empty when no request slot, a transfer error or a reply without
// addresses left none.
std::string RequestHostIP(const std::string& serviceBase, const std::string& host);
// The libcurl name-pin entry for host:port at address (an IPv6 address in brackets).
std::string MakeResolveEntry(const std::string& host, uint32_t port, const std::string& address);
