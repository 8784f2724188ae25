// Baud rates outside the termios B-constants through the Linux termios2 interface.
// <asm/termbits.h> clashes with <termios.h>, so the implementation is a translation
// unit of its own and this header names no termios type.
#pragma once

namespace platform {

// Sets input and output speed of the terminal fd to baud (BOTHER) and reads them
// back: true when the driver runs at exactly that rate. Always false off Linux.
bool SetTermios2Speed(int fd, unsigned long baud);

}  // namespace platform
