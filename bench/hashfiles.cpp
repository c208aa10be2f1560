// Prints the SHA-1 (and, with -c, the CRC-32 as well) of each file named on
// the command line, one line per file in the form of sha1sum, so a script can
// time it against the standard tools on the same files.
#include <cstdio>
#include <cstring>

#include "foundation/hashes/c_filedigest.h"

int main(int argc, char** argv) {
    uint32_t what = CFileDigest::kSHA1;
    int first = 1;
    if (argc > 1 && std::strcmp(argv[1], "-c") == 0) {
        what |= CFileDigest::kCRC32;
        first = 2;
    }
    int failures = 0;
    CFileDigest digest;
    for (int i = first; i < argc; ++i) {
        if (!digest.Compute(argv[i], what)) {
            ++failures;
            continue;
        }
        if ((what & CFileDigest::kCRC32) != 0) {
            std::printf("%s %s  %s\n", digest.GetSHA1().ToHex().c_str(), digest.GetCRC32().ToHex().c_str(), argv[i]);
        } else {
            std::printf("%s  %s\n", digest.GetSHA1().ToHex().c_str(), argv[i]);
        }
    }
    return failures == 0 ? 0 : 1;
}
