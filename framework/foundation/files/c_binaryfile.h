#pragma once

#include "foundation/files/c_ownedfile.h"
#include "foundation/streams/i_buffer.h"

// A file opened in binary mode (BINARY set, TEXT cleared), read and written
// as a byte stream.
class CBinaryFile : public COwnedFile<IBuffer, IFile::BINARY> {
public:
    using COwnedFile::COwnedFile;
};
