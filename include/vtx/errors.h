// The kinds of failure the libraries record beneath their bool results: why a port
// did not open (CComPort::OpenError) and what an exchange came to
// (CDvbComm::LastError). vtx::Describe names each (comm.h, telvaro.h). Plain enums
// with fixed values: 0 is no error, and a value never changes its meaning.
#pragma once

namespace vtx {

// Why a serial port did not open (CComPort::OpenError). Decided by the platform where
// the open failed, never re-probed afterwards. 0 means the port is open.
enum class PortError : int {
    None = 0,
    NotFound = 1,          // no such device, or the port number names none
    Busy = 2,              // locked or held open by another process
    PermissionDenied = 3,  // no access to the device
    NotSerial = 4,         // the device is not a serial port
    BaudRefused = 5,       // the driver did not take the baud rate
    Io = 6,                // another failure; CComPort::OpenSystemError has its code
};

// What the last exchange of a packet link came to (CDvbComm::LastError). Reset at the
// start of each exchange; a call made of several exchanges keeps the last one's.
enum class LinkError : int {
    None = 0,
    NoPort = 1,          // the serial port is not open: nothing was sent
    RequestTooLong = 2,  // the request does not fit a frame through the relay path
    WriteFailed = 3,     // the line did not take the whole request in time
    NoReply = 4,         // no byte arrived before the deadline
    ShortReply = 5,      // the reply stopped before its announced length and checksum
    BadChecksum = 6,     // the checksum did not match, or the length byte was 0
    ReplyTooLong = 7,    // the reply announced more bytes than the command takes
    Refused = 8,         // a well-formed reply that the command's rules refuse
    BadArgument = 9,     // the call's arguments were refused before anything was sent
    Cancelled = 10,      // the caller's cancel check asked to stop (vtx::SetCancelCheck)
};

}  // namespace vtx
