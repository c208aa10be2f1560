#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One key and value of a Lua database file as parsed, before anything of it reaches Lua.
// A table value holds its pairs as records of their own; the root record's value is the
// file's root value.
//
// The file is one value record: a tag byte, then its payload, integers little-endian:
//   0x00 none (nothing), 0x01 table (uint32 pair count, then key and value records),
//   0x02 string (uint32 length, then the bytes), 0x03 number (8 bytes of an IEEE double),
//   0x04 boolean (1 byte, non-zero is true).
// A key is never a table. Bytes after the root record are ignored.
class CLuaDataRecord {
public:
    // Kinds are the file's tag + 1; 0 marks a record that was never parsed.
    static constexpr int32_t kUnparsed = 0;
    static constexpr int32_t kNone = 1;
    static constexpr int32_t kTable = 2;
    static constexpr int32_t kString = 3;
    static constexpr int32_t kNumber = 4;
    static constexpr int32_t kBoolean = 5;

    // The file's tags.
    static constexpr uint8_t kTagNone = 0x00;
    static constexpr uint8_t kTagTable = 0x01;
    static constexpr uint8_t kTagString = 0x02;
    static constexpr uint8_t kTagNumber = 0x03;
    static constexpr uint8_t kTagBoolean = 0x04;

    // Tables nest at most this deep, in files and in what is written to them; the reader and
    // the writer recurse once per level.
    static constexpr int32_t kMaxDepth = 200;

    // Parses a whole file. A damaged file keeps everything parsed before the damage: the
    // complete pairs, and a table whose count was read with the pairs it got. A root that
    // cannot be parsed leaves both kinds kUnparsed. A count larger than the bytes left
    // could hold is never allocated for, and tables deeper than kMaxDepth end the parse.
    static CLuaDataRecord Parse(const uint8_t* data, size_t size);

    int32_t keyKind = kNone;
    int32_t valueKind = kNone;
    std::string keyBytes;  // the payload as it stood in the file (8 bytes of a number, 1 of a boolean)
    std::string valueBytes;
    std::vector<CLuaDataRecord> pairs;  // of a table value, in file order
};
