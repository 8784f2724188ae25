// Reads a terminal's speeds through Linux termios2, which reports rates outside the
// B-constants; kept apart from <termios.h> (the two clash).
#pragma once

namespace testsupport {

// False when the speeds cannot be read (not Linux, not a terminal).
bool Termios2Speeds(int fd, unsigned long* input, unsigned long* output);

}  // namespace testsupport
