#pragma once

// The terminal calls of the text console: the controlling terminal, raw input mode that
// is undone on every way out of the process, reading what was typed, and the width.

#include <cstdint>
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

// Puts the terminal fd into raw input mode (no line editing, no echo, no signals from
// keys, output processing kept) and asks it to mark pasted text. The old settings come
// back with LeaveTerminalRawMode, at exit, and on every signal that ends or stops the
// process (a crash included); a stopped process takes raw mode up again when continued,
// at its owner's next TakeTerminalResumed.
// False when fd is no terminal. One terminal at a time.
bool EnterTerminalRawMode(int fd);
// Gives the terminal its old settings and default colours back, with the cursor shown.
void LeaveTerminalRawMode();
bool IsTerminalRawModeActive();
// The restore of LeaveTerminalRawMode for signal handlers: async-signal-safe, and a
// no-op when raw mode is not active.
void RestoreTerminalAfterSignal();
// True once after the process was stopped and continued: the screen may have changed.
// Puts raw mode back first when it is still wanted. Called by the thread that entered
// raw mode, every frame.
bool TakeTerminalResumed();

// Up to size bytes that wait on fd, without blocking; 0 when nothing waits, -1 when the
// terminal is gone.
int32_t ReadTerminalBytes(int fd, char* buffer, int32_t size);

// The terminal's width in columns; 0 when it does not say.
int32_t GetTerminalColumns(int fd);
