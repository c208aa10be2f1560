#pragma once

// The framework's general console commands: control statements (Set, Reset, Echo, Cmd,
// Return, Eval), listings and help, and small tools over the system layer, files, dates
// and the text console.

// Adds the 40 built-in commands to the current console, in their fixed order.
void RegisterConsoleCommands();
