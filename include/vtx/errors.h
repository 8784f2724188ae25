// The kinds of failure the libraries record beneath their results, listed once: why a
// port did not open (CComPort::OpenError), what an exchange came to
// (CDvbComm::LastError) and how a programming job ended (vtx::Programmer). Each kind
// has a fixed number, a stable token for scripts and JSON ("noReply") and a phrase
// ("no reply"); vtx::Token and vtx::Describe give them (comm.h for PortError,
// telvaro.h for the others). 0 is no error, and a value never changes its meaning.
#pragma once

// X(name, value, token, phrase)
#define VTX_PORT_ERRORS(X)                                        \
    X(None, 0, "none", "no error")                                \
    X(NotFound, 1, "portNotFound", "no such port")                \
    X(Busy, 2, "portBusy", "port busy")                           \
    X(PermissionDenied, 3, "portPermission", "permission denied") \
    X(NotSerial, 4, "notSerial", "not a serial port")             \
    X(BaudRefused, 5, "baudRefused", "baud rate refused")         \
    X(Io, 6, "portError", "input/output error")                   \
    X(Rs485Refused, 7, "rs485Refused", "RS-485 direction control refused by the driver")

#define VTX_LINK_ERRORS(X)                                                                     \
    X(None, 0, "none", "no error")                                                             \
    X(NoPort, 1, "noPort", "port not open")                                                    \
    X(RequestTooLong, 2, "requestTooLong", "request too long for the relay path")              \
    X(WriteFailed, 3, "writeFailed", "request could not be written")                           \
    X(NoReply, 4, "noReply", "no reply")                                                       \
    X(ShortReply, 5, "shortReply", "reply cut short")                                          \
    X(BadChecksum, 6, "badChecksum", "bad checksum")                                           \
    X(ReplyTooLong, 7, "replyTooLong", "reply too long")                                       \
    X(Refused, 8, "refused", "refused by the device")                                          \
    X(BadArgument, 9, "badArgument", "argument out of range")                                  \
    X(Cancelled, 10, "cancelled", "cancelled")                                                 \
    X(DtrFailed, 11, "dtrFailed", "the port could not set its DTR line")                       \
    X(Collision, 12, "collision", "collision on the bus (the echo differed from the request)") \
    X(NoEcho, 13, "noEcho", "no echo of the request")

#define VTX_JOB_ERRORS(X)                                                                     \
    X(None, 0, "none", "no error")                                                            \
    X(Link, 1, "link", "an exchange failed")                                                  \
    X(SeveralDevices, 2, "severalDevices", "more than one device answered")                   \
    X(LoaderOccupied, 3, "loaderOccupied", "a device is already waiting in its loader")       \
    X(NotAcknowledged, 4, "notAcknowledged",                                                  \
      "the device did not acknowledge the command that enters programming mode")              \
    X(NoProgramInfo, 5, "noProgramInfo", "no program information from the loader")            \
    X(GeometryChanged, 6, "geometryChanged", "the device's memory geometry changed")          \
    X(ImageTooLarge, 7, "imageTooLarge", "image too large for the device's memory")           \
    X(PageTooLong, 8, "pageTooLong", "flash pages do not fit a frame through the relay path") \
    X(Refused, 9, "wrongDevice", "refused by the information check")                          \
    X(Cancelled, 10, "cancelled", "cancelled")                                                \
    X(NoLoader, 11, "noLoader", "no device is waiting in its loader")                         \
    X(BadJob, 12, "badJob", "the job's settings are out of range")                            \
    X(NotLeft, 13, "notLeft", "the device did not acknowledge the return to work mode")       \
    X(NotConnected, 14, "notConnected", "not connected for programming")                      \
    X(ResumeUnchecked, 15, "resumeUnchecked",                                                 \
      "a resume cannot check an address or an information record (a device in its loader "    \
      "answers neither)")

namespace vtx {

#define VTX_ENUM_VALUE(name, value, token, phrase) name = value,

// Why a serial port did not open (CComPort::OpenError), or why it refused a setting
// (CComPort::SetRs485). Decided by the platform where it failed, never re-probed
// afterwards. 0 means the port is open (or took the setting).
enum class PortError : int { VTX_PORT_ERRORS(VTX_ENUM_VALUE) };

// What the last exchange of a packet link came to (CDvbComm::LastError). Reset at the
// start of each exchange and by each exchange that succeeds.
enum class LinkError : int { VTX_LINK_ERRORS(VTX_ENUM_VALUE) };

// How a programming job ended (vtx::ProgramResult); Link: see the result's LinkError.
enum class JobError : int { VTX_JOB_ERRORS(VTX_ENUM_VALUE) };

#undef VTX_ENUM_VALUE

}  // namespace vtx
