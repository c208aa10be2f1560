#pragma once

// The file manager's static script functions of the table File: GetWorkingDirectory,
// GetSystemPath, DirectoryExists, GetNextFileIncrement and GetNextDirectoryIncrement.
// Installs them with the current Lua manager.
void RegisterFileFunctions();
