#pragma once

// Console commands over the archive classes of the foundation.

// Adds them to the current console; the core calls this at start-up.
void RegisterArchiveCommands();
