#pragma once

// The script functions SHA1 (string s) and CRC32 (string s): the digest or checksum of every
// byte of s as lower-case hex text. Each registration installs the global Lua function with
// the current Lua manager and adds a console command of the same name (at least one
// argument) to the current console, so "SHA1 text" works from console text too.
void RegisterSHA1();
void RegisterCRC32();
