/*
 * Loops over write calls until the whole buffer reaches the descriptor, retrying any call an
 * interrupt cut short.
 */
#include "common/FileWrite.h"

#include <cerrno>
#include <unistd.h>

namespace kestrow {

int WriteAllBytes(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        // A write that moves zero bytes would loop forever, so it is reported as EIO.
        if (n == 0) {
            return EIO;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

} // namespace kestrow
