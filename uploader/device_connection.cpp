// DeviceConnection: vtxload's TCP client link to one VTX-9 receiver (port 8000).
#include "device_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "log_message.h"

namespace {

using Clock = std::chrono::steady_clock;

// Waits for `events` on `fd` until the deadline; retries EINTR with the time left.
// Returns the poll result: >0 ready, 0 timed out, <0 error (errno set).
int PollUntil(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        int timeoutMs = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        pollfd pfd{fd, events, 0};
        int rc = ::poll(&pfd, 1, timeoutMs);
        if (rc < 0 && errno == EINTR) continue;
        return rc;
    }
}

timeval Duration(int milliseconds) {
    return timeval{milliseconds / 1000, static_cast<suseconds_t>((milliseconds % 1000) * 1000)};
}

bool SetNonBlocking(int fd, bool on) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return ::fcntl(fd, F_SETFL, flags) == 0;
}

// Connects the blocking socket `fd` by the deadline. On failure errno tells why
// (ETIMEDOUT when the time ran out).
bool ConnectBy(int fd, const sockaddr_in& server, Clock::time_point deadline) {
    if (!SetNonBlocking(fd, true)) return false;
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server);
    if (rc < 0 && (errno == EINPROGRESS || errno == EINTR)) {
        rc = PollUntil(fd, POLLOUT, deadline);
        if (rc == 0) {
            errno = ETIMEDOUT;
            return false;
        }
        if (rc < 0) return false;
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0) return false;
        if (error != 0) {
            errno = error;
            return false;
        }
        rc = 0;
    }
    return rc == 0 && SetNonBlocking(fd, false);
}

// A number 0 to 255 in decimal, without leading zeros.
bool ParseOctet(const std::string& text, std::uint32_t& value) {
    if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return value <= 255;
}

// An address written as four decimal numbers 0 to 255 without leading zeros, the one
// numeric form that reads the same to every reader.
bool ParseDottedQuad(const std::string& text, in_addr& address) {
    std::uint32_t host = 0;
    std::size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        std::size_t dot = text.find('.', at);
        if ((part < 3) == (dot == std::string::npos)) return false;
        std::uint32_t octet = 0;
        if (!ParseOctet(text.substr(at, dot - at), octet)) return false;
        host = (host << 8) | octet;
        at = dot + 1;
    }
    address.s_addr = htonl(host);
    return true;
}

// Text that the system's resolver would read as a number although it is no plain dotted
// quad: shortened, octal, hexadecimal or a single number (127.10, 192.168.000.010,
// 0x7f.0.0.10, 2130706442), or digits and dots that are no address at all (1.2.3.256).
bool LooksNumeric(const std::string& text) {
    in_addr ignored{};
    if (::inet_aton(text.c_str(), &ignored) != 0) return true;
    return !text.empty() && text.find_first_not_of("0123456789.") == std::string::npos;
}

}  // namespace

DeviceConnection::DeviceConnection(const char* host, std::string fileName)
    : m_host(host), m_fileName(std::move(fileName)) {}

DeviceConnection::~DeviceConnection() { Close(); }

bool DeviceConnection::CreateSocket() {
    m_socket = ::socket(AF_INET, SOCK_STREAM, 0);
    if (m_socket < 0) {
        m_socket = -1;
        LogMessage("Could not create socket %s\n", std::strerror(errno));
        return false;
    }
    // The system bounds each reply wait and each send that the receiver never drains;
    // the socket stays blocking, so a reply costs one call.
    timeval receiveLimit = Duration(kReceiveTimeoutMs);
    timeval sendLimit = Duration(kSendTimeoutMs);
    ::setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &receiveLimit, sizeof receiveLimit);
    ::setsockopt(m_socket, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
    return true;
}

bool DeviceConnection::Resolve(std::vector<in_addr>& addresses) {
    in_addr quad{};
    if (ParseDottedQuad(m_host, quad)) {
        addresses.push_back(quad);
        return true;
    }
    hostent* host = ::gethostbyname(m_host.c_str());
    if (host == nullptr || host->h_addrtype != AF_INET || host->h_addr_list[0] == nullptr) {
        std::fflush(stdout);  // keeps the report after the console text before it
        ::herror("gethostbyname");
        LogMessage("Failed to resolve hostname %s (file %s)\n", Printable(m_host).c_str(),
                   Printable(m_fileName).c_str());
        return false;
    }
    for (char** entry = host->h_addr_list; *entry != nullptr; ++entry) {
        in_addr address{};
        std::memcpy(&address, *entry, sizeof address);
        addresses.push_back(address);
    }
    std::printf("%s resolved to %s\n", Printable(m_host).c_str(), ::inet_ntoa(addresses[0]));
    std::fflush(stdout);
    m_byName = true;
    return true;
}

bool DeviceConnection::Connect() {
    // A numeric address that another reader could take for another host is refused
    // before anything is created.
    in_addr quad{};
    if (!ParseDottedQuad(m_host, quad) && LooksNumeric(m_host)) {
        LogMessage("Ambiguous receiver address %s: give 4 numbers 0-255, no leading zeros\n",
                   Printable(m_host).c_str());
        return false;
    }
    if (m_socket == -1) {
        if (!CreateSocket()) return false;
        std::printf("Socket created\n");
    }
    std::vector<in_addr> addresses;
    if (!Resolve(addresses)) return false;

    // The addresses of a name are tried in turn, all within the one connect bound; each
    // gets an equal share of the time left, so one that never answers cannot starve the rest.
    const auto deadline = Clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (i > 0) {
            // A socket whose connect failed cannot be connected again.
            ::close(m_socket);
            if (!CreateSocket()) return false;
        }
        const auto share = (deadline - Clock::now()) / static_cast<int>(addresses.size() - i);
        m_server.sin_addr = addresses[i];
        m_server.sin_port = htons(static_cast<uint16_t>(m_port));
        m_server.sin_family = AF_INET;
        if (ConnectBy(m_socket, m_server, Clock::now() + share)) return true;
        const int error = errno;
        if (i + 1 < addresses.size()) {
            std::printf("Connect to %s failed. Error %s\n", ::inet_ntoa(addresses[i]),
                        std::strerror(error));
        }
        errno = error;
    }
    const char* error = std::strerror(errno);
    if (m_byName) {
        LogMessage("Connect failed. Error %s (%s, file %s)\n", error, Printable(m_host).c_str(),
                   Printable(m_fileName).c_str());
    } else {
        LogMessage("Connect failed. Error %s\n", error);
    }
    return false;
}

bool DeviceConnection::Send(const void* data, int length) {
    const char* next = static_cast<const char*>(data);
    int left = length;
    while (left > 0) {
        // MSG_NOSIGNAL: a peer that has gone makes the send fail with EPIPE instead of
        // raising SIGPIPE.
        ssize_t sent = ::send(m_socket, next, static_cast<size_t>(left), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            const char* cause = std::strerror(errno);
            m_failure = std::string("send failed: ") + cause;
            std::fflush(stdout);  // keeps the report after the console text before it
            std::fprintf(stderr, "Send failed : %s\n", cause);
            return false;
        }
        next += sent;
        left -= static_cast<int>(sent);
    }
    return true;
}

bool DeviceConnection::Receive() {
    std::memset(m_reply, 0, sizeof m_reply);
    m_replyLength = 0;
    for (;;) {
        // Ends with EAGAIN once kReceiveTimeoutMs (SO_RCVTIMEO) has passed with no data.
        ssize_t got = ::recv(m_socket, m_reply, sizeof m_reply, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got > 0) {
            m_replyLength = static_cast<int>(got);
            return true;
        }
        // Zero bytes on a stream socket means the peer has closed: no reply.
        if (got == 0) {
            m_failure = "connection closed by the receiver";
        } else if (errno == ECONNRESET) {
            m_failure = "connection reset by the receiver";
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            m_failure = "no reply within " + std::to_string(kReceiveTimeoutMs / 1000) + " s";
        } else {
            m_failure = std::string("receive failed: ") + std::strerror(errno);
        }
        return false;
    }
}

bool DeviceConnection::ReceiveAtLeast(int minimum) {
    auto deadline = Clock::now() + std::chrono::milliseconds(kReceiveTimeoutMs);
    if (!Receive()) return false;
    while (m_replyLength < minimum && PollUntil(m_socket, POLLIN, deadline) > 0) {
        ssize_t got =
            ::recv(m_socket, m_reply + m_replyLength,
                   sizeof m_reply - static_cast<std::size_t>(m_replyLength), MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (got <= 0) break;
        m_replyLength += static_cast<int>(got);
    }
    return true;
}

bool DeviceConnection::Pending() {
    char next = 0;
    ssize_t got;
    do {
        got = ::recv(m_socket, &next, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    return got > 0;
}

bool DeviceConnection::Settle() {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kReceiveTimeoutMs);
    m_failure = "replies out of step";
    bool quiet = true;
    // A receiver that never stops sending cannot keep the loop going past the deadline.
    while (Clock::now() < deadline) {
        // A receiver's system holds back a small reply while an earlier one is not yet
        // acknowledged (Nagle), and ours may delay that acknowledgement by up to 40 ms:
        // acknowledging at once lets a held-back reply arrive within the window.
        int one = 1;
        ::setsockopt(m_socket, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        const auto window = std::min(deadline, Clock::now() + std::chrono::milliseconds(kSettleMs));
        int rc = PollUntil(m_socket, POLLIN, window);
        if (rc == 0) return quiet;
        if (rc < 0) break;
        char discard[kReplySize];
        ssize_t got = ::recv(m_socket, discard, sizeof discard, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (got == 0) m_failure = "connection closed by the receiver";
        if (got <= 0) return false;
        quiet = false;
    }
    return false;
}

void DeviceConnection::Close() {
    if (m_socket == -1) return;
    // Closing with reply bytes still unread makes the system reset the connection, and
    // the receiver then loses what it had not yet read. Ending only our sending side and
    // reading on to the receiver's end lets it take everything first.
    if (::shutdown(m_socket, SHUT_WR) == 0) {
        auto deadline = Clock::now() + std::chrono::milliseconds(kCloseTimeoutMs);
        char discard[4096];
        // The deadline is checked apart from the wait, so that a receiver that never
        // stops sending cannot keep the loop going.
        while (Clock::now() < deadline && PollUntil(m_socket, POLLIN, deadline) > 0) {
            ssize_t got = ::recv(m_socket, discard, sizeof discard, MSG_DONTWAIT);
            if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (got <= 0) break;
        }
    }
    ::close(m_socket);
    m_socket = -1;
}
