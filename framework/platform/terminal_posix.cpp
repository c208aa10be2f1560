#include "platform/terminal_posix.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

CFileHandle OpenControllingTerminal() {
    return CFileHandle(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
}

bool IsTerminal(int fd) {
    return fd >= 0 && ::isatty(fd) == 1;
}

bool WriteAllBytes(int fd, const std::string& bytes) {
    if (fd < 0) {
        return false;
    }
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<size_t>(written);
    }
    return true;
}
