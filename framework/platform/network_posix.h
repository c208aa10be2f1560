#pragma once

// The socket-layer start-up of this platform and the look-ups of the local host.

#include <string>
#include <vector>

// Sockets need no start-up here; what they do need is that a write to a connection the
// peer closed fails with EPIPE instead of ending the process, so SIGPIPE is ignored.
// False with an errno value when the signal disposition cannot be changed.
bool IgnoreBrokenPipeSignal(int& error);
// The same for the calling thread alone, for threads of code that may run in a process
// that did not ignore the signal: blocks SIGPIPE for this thread. False with an errno value.
bool BlockBrokenPipeSignalOnThisThread(int& error);

// This machine's host name; false with an errno value on failure.
bool GetLocalHostName(std::string& name, int& error);

// The IPv4 addresses of a host name in dotted form, in the resolver's order (repeats
// dropped). False with the resolver's message when the name cannot be resolved.
bool ResolveIPv4Addresses(const std::string& name, std::vector<std::string>& addresses,
                          std::string& errorText);

// Whether text is a numeric IPv4 (dotted) or IPv6 address, as the resolver would take it
// without a look-up.
bool IsIPAddressText(const std::string& text);
