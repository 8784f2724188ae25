/*
 * Reads a terminal's input and output speeds as plain numbers from the Linux kernel; on failure or
 * elsewhere it returns false, outputs untouched.
 */
#include "termios2_probe.h"

#ifdef __linux__
#include <asm/termbits.h>
#include <sys/ioctl.h>
#endif

namespace testsupport {

bool Termios2Speeds(int fd, unsigned long* input, unsigned long* output) {
#ifdef __linux__
    struct termios2 tio {};
    if (ioctl(fd, TCGETS2, &tio) != 0) return false;
    *input = tio.c_ispeed;
    *output = tio.c_ospeed;
    return true;
#else
    (void)fd;
    (void)input;
    (void)output;
    return false;
#endif
}

}  // namespace testsupport
