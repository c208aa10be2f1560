#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/files/c_binaryfile.h"
#include "foundation/files/c_path.h"
#include "foundation/files/c_textfile.h"

// A file a script opened with File.Open, living inside the File userdata that owns it:
// one handle, binary or text as the open flags chose, and the name it was opened with.
class CLuaFile {
public:
    // Opens name (a system path) with flags, the binary handle when they hold BINARY and
    // the text handle otherwise. The object exists whether or not the file opened.
    CLuaFile(const std::string& name, uint32_t flags);

    bool IsOpen() const;
    bool IsBinary() const { return (openFlags_ & IFile::BINARY) != 0; }
    const CPath& GetPath() const { return path_; }
    uint32_t GetOpenFlags() const { return openFlags_; }

    // The next line without its line end; false at the end of the file, and always for a
    // binary file.
    bool ReadLine(std::string& line);
    // A binary file gets the bytes and one zero byte after them, a text file the bytes
    // as they are. Nothing happens when the file is not open.
    void Write(std::string_view bytes);
    // Closes the handle; the object still answers IsOpen (false) and GetPath.
    void Close();

private:
    CPath path_;
    CBinaryFile binaryFile_;
    CTextFile textFile_;
    uint32_t openFlags_ = 0;
};

// Installs the File class (File.Open and the methods) and its flag constants File.READ,
// WRITE, APPEND, TRUNCATE, BINARY, TEXT, DETECT_ENCODING and BUFFER with the current Lua
// manager.
void RegisterFileLuaFunctions();
