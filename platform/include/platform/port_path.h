// Where a port name ("COM1:", "COM2:", ...) leads on this platform: the platform's
// default device for the port, or a path the host put behind the port number.
// Internal to the comm library: not installed, nothing here is exported.
#pragma once

#include <memory>
#include <string>

#include "port_device.h"

namespace platform {

// Puts `path` behind 0-based port `port` (COM<port+1>:); null restores the default.
// Negative port numbers are ignored.
void SetPortPath(int port, const char* path);

// Device path for a name of the form "COM<n>:" with n >= 1: the path set for port
// n - 1, else the platform's default. Empty when the name is not of that form.
std::string PortPathForName(const std::string& portName);

// Per-platform pieces (port_posix.cpp, port_win32.cpp): the default device of a
// 0-based port, and the opening of a device path as a serial port (null when missing,
// busy or unusable, with the reason in failure).
std::string DefaultPortPath(int port);
std::unique_ptr<PortDevice> OpenPortPath(const std::string& path, unsigned long baud,
                                         OpenFailure& failure);

}  // namespace platform
