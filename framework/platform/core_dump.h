#pragma once

// Dumps of this process through the external "gcore" tool, which is looked up on PATH when
// a dump is asked for (a system without it simply writes no dumps).

#include <string>

// The name of the dump tool.
inline constexpr const char* kCoreDumpTool = "gcore";

// The first executable regular file called name in the directories of $PATH; empty when
// there is none. Empty and relative PATH entries are skipped: a dump must not run a
// program that merely lies in the current directory.
std::string FindExecutableOnPath(const std::string& name);

// Runs tool on this process and moves the dump it writes to target (replacing a file of
// that name). full dumps every mapping instead of the ones the kernel's core filter
// selects. Waits until the tool is done. False when the tool failed or wrote nothing;
// no partial file is left at target then.
bool WriteProcessDump(const std::string& tool, const std::string& target, bool full);
