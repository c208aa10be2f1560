#pragma once

#include "foundation/files/c_ownedfile.h"
#include "foundation/text/i_textstream.h"

// A file opened in text mode (TEXT set, BINARY cleared), so the streaming
// operators write into files: logs, configuration, histories, XML output.
class CTextFile : public COwnedFile<ITextStream, IFile::TEXT> {
public:
    using COwnedFile::COwnedFile;
};
