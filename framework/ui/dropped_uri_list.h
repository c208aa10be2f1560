#pragma once

#include <string>
#include <vector>

// The local paths named by a "text/uri-list" that another client offers in a drop: only
// "file" URIs of this host (no host, "localhost" or hostName) are taken, percent escapes
// decoded; other schemes and hosts, broken escapes, control characters and relative paths are
// left out, each with a log line.
std::vector<std::string> LocalPathsFromUriList(const std::string& list, const std::string& hostName);
