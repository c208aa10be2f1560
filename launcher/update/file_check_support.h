#pragma once

// Small pieces the file check and the archive set share: the digest of a file's
// content read straight from its compressed form, and the text of an outside path
// made safe to put in a log line.

#include <string>

class CBuffer;
class CCompressedFile;
class CHash160;

// SHA-1 of the file's uncompressed content. Stored bytes are hashed where they lie;
// deflated bytes are inflated through scratch, a window reused from call to call, so
// nothing the size of the file is allocated. False when the bytes are missing or the
// stream is damaged or does not give exactly the stated size.
bool ComputeContentSHA1(const CCompressedFile& file, CBuffer& scratch, CHash160& out);

// The text with every control byte (a NUL included) shown as '?', for log lines about
// paths that came from outside.
std::string PrintablePathText(const std::string& text);
