#pragma once

// The few terminal calls the text console needs for now.

#include <string>

#include "foundation/files/c_filehandle.h"

// The process's controlling terminal, open for reading and writing; invalid when the
// process has none (started from a desktop, a service or a pipe).
CFileHandle OpenControllingTerminal();

// Whether fd refers to a terminal.
bool IsTerminal(int fd);

// Writes all the bytes, going on after short writes and interruptions; false on an
// error (the rest is dropped).
bool WriteAllBytes(int fd, const std::string& bytes);
