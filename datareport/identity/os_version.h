#pragma once

// The operating-system word of the library: the kernel's name, the distribution and its
// release, as one word of letters and digits ("LinuxDebian12", "LinuxUbuntu22dot04").
// It travels as the session's "os" value and the uploads' "mbos" value.

#include <string>

namespace datareport {

// The word for a kernel name (uname's sysname; "Linux" when empty) and the text of an
// os-release file: the sysname, then the distribution's ID with its first letter and
// every letter after '-' or '_' in upper case, then its VERSION_ID with each '.' written
// "dot". Characters other than ASCII letters and digits are dropped; missing parts are
// left out; the word is at most 64 characters long.
std::string ComposeOsVersionText(const std::string& sysname, const std::string& osReleaseText);

// The word of this machine: uname, and root + "etc/os-release", else
// root + "usr/lib/os-release". root ends with '/'.
std::string ReadOsVersionText(const std::string& root = "/");

}  // namespace datareport
