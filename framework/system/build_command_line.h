#pragma once

#include <string>
#include <vector>

// One command line (UTF-16) from an argument list, quoted so that the usual Windows
// splitting rule gives every non-empty argument back unchanged. An argument holding
// whitespace or a double quote is put in double quotes with its backslashes and
// quotes escaped; an empty argument adds nothing but its separating space.
std::u16string BuildCommandLine(const std::vector<std::string>& arguments);
