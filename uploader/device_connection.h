// DeviceConnection: vtxload's TCP client link to one VTX-9 receiver (port 8000).
#pragma once

#include <netinet/in.h>

#include <string>
#include <vector>

// Time limits of the bounded waits: establishing the connection, and each reply.
constexpr int kConnectTimeoutMs = 10000;
constexpr int kReceiveTimeoutMs = 10000;
// A send that cannot hand its bytes to the system within this time fails.
constexpr int kSendTimeoutMs = 10000;
// Before the decisive messages (the file name and "close file") the connection must have
// been quiet this long: a reply that arrives in that time belongs to no message, and the
// replies are out of step. It costs twice this per file, not per chunk.
constexpr int kSettleMs = 20;
// Closing waits at most this long for the receiver to close its side after ours.
constexpr int kCloseTimeoutMs = 2000;

constexpr int kReceiverPort = 8000;
constexpr int kReplySize = 512;

// One object per upload exchange: Connect, any sequence of Send and Receive, Close.
// The object owns its socket; the destructor closes it if Close was not called.
class DeviceConnection {
public:
    // Keeps a copy of the receiver address (dotted IPv4 or host name) and of the name of
    // the file the connection is for, which a failed connect to a host name reports. No I/O.
    explicit DeviceConnection(const char* host, std::string fileName = "");
    ~DeviceConnection();
    DeviceConnection(const DeviceConnection&) = delete;
    DeviceConnection& operator=(const DeviceConnection&) = delete;

    // Creates the socket (printing "Socket created"), resolves the address anew and
    // connects within kConnectTimeoutMs, trying each address of a host name in turn.
    // The address is a dotted quad of four decimal numbers 0-255 without leading zeros or
    // a host name; other numeric forms (127.10, 0x7f.0.0.1, 010.0.0.1) are refused before
    // the socket is made. Failures are reported through LogMessage.
    bool Connect();
    // Sends all `length` bytes; false (with a "Send failed : " report on standard error)
    // when the system reports an error, the peer has gone or the send times out.
    // After a failed Send, Receive or ReceiveAtLeast, Failure() tells why.
    bool Send(const void* data, int length);
    // Clears m_reply and reads one reply of up to 512 bytes into it. False when the
    // read fails, the peer has closed the connection or nothing came in kReceiveTimeoutMs.
    bool Receive();
    // Receive, then reads on until m_reply holds `minimum` bytes, the peer closes or
    // kReceiveTimeoutMs from the call has passed: a reply may come in several segments.
    // True when at least one byte came; m_replyLength tells how many.
    bool ReceiveAtLeast(int minimum);
    // True when bytes are waiting beyond the replies read so far: the receiver has sent
    // more than one reply per message, so a later read would take an earlier reply.
    bool Pending();
    // Waits until nothing has arrived for kSettleMs. Bytes that arrive meanwhile are read
    // and dropped, and the wait starts again, within kReceiveTimeoutMs in all. True when
    // nothing came; false when bytes came, the receiver closed or it never went quiet
    // (Failure() then tells which).
    bool Settle();
    // Why the last Send, Receive or Settle failed, as a user reads it.
    const std::string& Failure() const { return m_failure; }
    // Ends the connection gracefully: shuts the sending side down, reads and discards what
    // the receiver still sends until it closes its side or kCloseTimeoutMs has passed,
    // then closes the socket. A receiver that closes at once costs no wait.
    void Close();

    // The last reply: the bytes received followed by zeros up to the end.
    unsigned char m_reply[kReplySize] = {};
    // How many bytes of m_reply the last Receive or ReceiveAtLeast read.
    int m_replyLength = 0;

private:
    // A new socket with the reply and send limits set; reported through LogMessage when
    // the system refuses one.
    bool CreateSocket();
    // The addresses to try: the dotted quad, or those of the host name in the resolver's
    // order (printing the first). Reported when the name cannot be resolved.
    bool Resolve(std::vector<in_addr>& addresses);

    int m_socket = -1;
    std::string m_host;
    std::string m_fileName;
    std::string m_failure;
    bool m_byName = false;
    int m_port = kReceiverPort;
    sockaddr_in m_server{};
};
