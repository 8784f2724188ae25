// Linux termios2 (TCGETS2/TCSETS2 with BOTHER): any rate the driver accepts. Kept
// apart from <termios.h>, whose struct termios clashes with the kernel's.
#include "termios2_linux.h"

#ifdef __linux__
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <climits>

namespace platform {

bool SetTermios2Speed(int fd, unsigned long baud) {
    if (baud == 0 || baud > UINT_MAX) return false;
    struct termios2 tio {};
    if (ioctl(fd, TCGETS2, &tio) != 0) return false;
    tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    tio.c_ispeed = static_cast<speed_t>(baud);
    tio.c_ospeed = static_cast<speed_t>(baud);
    if (ioctl(fd, TCSETS2, &tio) != 0) return false;
    // The driver writes back the rate it runs at; anything else counts as refused.
    struct termios2 now {};
    return ioctl(fd, TCGETS2, &now) == 0 && now.c_ospeed == baud && now.c_ispeed == baud;
}

}  // namespace platform
#else
namespace platform {
bool SetTermios2Speed(int, unsigned long) { return false; }
}  // namespace platform
#endif
