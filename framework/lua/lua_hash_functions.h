#pragma once

// The script hash functions: each returns the hash of every byte of its string arguments
// (numbers count as their text) as lower-case hex text. Each registration installs the
// global Lua function with the current Lua manager and adds a console command of the same
// name to the current console, so "MD5 text" works from console text too.
//
//   CityHash32 (string s)                            8 digits    console: 1 argument
//   CityHash64 (string s)                           16 digits    console: 1 argument
//   CRC32 (string s)                                 8 digits    console: 1 argument
//   HMAC (string algo, string data, string key)  32/40/64 digits console: 3 arguments
//       algo "md5", "sha1" or "sha256" (exactly so); any other text is an argument error
//   HMAC_SHA256 (string data, string key)           64 digits    console: 2 arguments
//   MD5 (string s)                                  32 digits    console: 1 argument
//   MD6 (string s), 128-bit digest                  32 digits    console: 1 argument
//   Murmur3A (string s), x86 32-bit                  8 digits    console: 1 argument
//   Murmur3C (string s), x86 128-bit                32 digits    console: 1 argument
//   Murmur3F (string s), x64 128-bit                32 digits    console: 1 argument
//   SHA1 (string s)                                 40 digits    console: 1 argument
void RegisterCityHash32();
void RegisterCityHash64();
void RegisterCRC32();
void RegisterHMAC();
void RegisterHMAC_SHA256();
void RegisterMD5();
void RegisterMD6();
void RegisterMurmur3A();
void RegisterMurmur3C();
void RegisterMurmur3F();
void RegisterSHA1();
// Every hash function above and SHA256, in the order the framework installs them.
void RegisterHashFunctions();
