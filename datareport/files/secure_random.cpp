/*
 * Draws random bytes with getrandom, going on after signals and short counts until size bytes are
 * in.
 */
#include "datareport/files/secure_random.h"

#include <cerrno>
#include <sys/random.h>

namespace datareport {

bool FillSecureRandom(void* buffer, size_t size) {
    auto* out = static_cast<unsigned char*>(buffer);
    size_t done = 0;
    while (done < size) {
        // With flags 0 this blocks until the kernel's generator is initialised.
        const ssize_t got = ::getrandom(out + done, size - done, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<size_t>(got);
    }
    return true;
}

}  // namespace datareport
