#pragma once

// The Process class of the scripts: Process.Create makes an idle child-process object
// inside a Lua userdata, whose methods start a program from an argument list (never
// through a shell), watch it and collect its output. A Process still running when the
// collector takes its object is ended, unless it was detached. Installed with the current
// Lua manager.
void RegisterProcessLuaFunctions();
