/*
 * Serves each accepted connection on the calling thread, from admission to close, with a limit on
 * how many one client address may hold open. An admitted socket is wrapped in a DeadlineStream
 * that httplib reads requests from; a refused one gets a short JSON answer written by hand.
 * Request handlers reach their connection through thread-local state, so AllowBody and
 * CloseAfterResponse take effect only on the thread serving it. The open sockets and the counts
 * per address are shared under m_mutex with StopAll, which shuts the sockets down to wake workers
 * blocked on them.
 */
#include "connections.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "station/outcome.h"

namespace serve {
namespace {

using Clock = std::chrono::steady_clock;

// A cut or refused connection is read (and dropped) this long after our answer, so
// that closing it with unread bytes does not reset it before the client reads us; a
// refusal only briefly, as it holds a worker meanwhile.
constexpr auto kLinger = std::chrono::milliseconds(500);
constexpr auto kRefusalLinger = std::chrono::milliseconds(100);

// Milliseconds until `until`, at most `cap`, 0 when it has passed.
int MsUntil(Clock::time_point until, std::chrono::milliseconds cap) {
    // The cast truncates, so less than 1 ms left counts as passed. With a cap of 5 s, 7 s left
    // gives 5000.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return 0;
    return static_cast<int>(std::min(left, cap).count());
}

bool Wait(int sock, short events, int ms) {
    pollfd fd{sock, events, 0};
    for (;;) {
        const int ready = poll(&fd, 1, ms);
        // A hang-up or socket error also counts as ready; the recv or send that follows then
        // reports it.
        if (ready >= 0) return ready > 0;
        if (errno != EINTR) return false;
    }
}

// Leaves ip and port untouched on failure, so callers set them beforehand. The numeric flags avoid
// a name lookup, which could hold up the worker.
void NameOf(int sock, bool peer, std::string& ip, int& port) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    if ((peer ? getpeername(sock, raw, &length) : getsockname(sock, raw, &length)) != 0) return;
    char host[NI_MAXHOST], service[NI_MAXSERV];
    if (getnameinfo(raw, length, host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return;
    ip = host;
    port = std::atoi(service);
}

// A connection's socket as httplib reads and writes it: reads buffered and bounded by
// the read time-out and by the request's deadline, writes by the write time-out.
class DeadlineStream : public httplib::Stream {
public:
    DeadlineStream(int sock, std::chrono::milliseconds readTimeout,
                   std::chrono::milliseconds writeTimeout)
        : m_sock(sock), m_readTimeout(readTimeout), m_writeTimeout(writeTimeout) {}

    // A fixed moment that arriving bytes do not push back: with 10 s allowed, a client sending one
    // byte every 4 s is still cut off at 10 s.
    void Deadline(std::chrono::seconds from_now) { m_deadline = Clock::now() + from_now; }
    // True when a request begins within `idle` (buffered bytes or the socket readable).
    bool WaitForRequest(std::chrono::seconds idle) {
        // The buffer is checked first because a client may send its next request early; those
        // bytes have left the socket, and poll would not report them.
        return m_used < m_filled || Wait(m_sock, POLLIN, static_cast<int>(idle.count() * 1000));
    }

    bool is_readable() const override {
        if (m_used < m_filled) return true;
        // The wait is the shorter of the read time-out and what remains of the deadline.
        const int ms = MsUntil(m_deadline, m_readTimeout);
        return ms > 0 && Wait(m_sock, POLLIN, ms);
    }
    bool is_writable() const override {
        return Wait(m_sock, POLLOUT, static_cast<int>(m_writeTimeout.count()));
    }
    ssize_t read(char* ptr, size_t size) override {
        // The socket is read only when the buffer is used up. A result of 0 means the client
        // closed, -1 an error or a time-out.
        if (m_used == m_filled) {
            if (!is_readable()) return -1;
            ssize_t got;
            do got = recv(m_sock, m_buffer, sizeof m_buffer, 0);
            while (got < 0 && errno == EINTR);
            if (got <= 0) return got;
            m_used = 0;
            m_filled = static_cast<size_t>(got);
        }
        // May return less than asked: with 10 bytes buffered, a request for 64 gets 10.
        const size_t n = std::min(size, m_filled - m_used);
        std::copy(m_buffer + m_used, m_buffer + m_used + n, ptr);
        m_used += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        ssize_t sent;
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the process. The send may be partial, and the count tells the caller.
        do sent = send(m_sock, ptr, size, MSG_NOSIGNAL);
        while (sent < 0 && errno == EINTR);
        return sent;
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        NameOf(m_sock, true, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        NameOf(m_sock, false, ip, port);
    }
    socket_t socket() const override { return m_sock; }

private:
    const int m_sock;
    const std::chrono::milliseconds m_readTimeout, m_writeTimeout;
    // Starts out as already passed, so nothing is read from the socket until Deadline is called.
    Clock::time_point m_deadline = Clock::now();
    char m_buffer[4096];
    size_t m_used = 0, m_filled = 0;
};

// Points at the stream on the stack of ServeRequests, and is null when this thread serves no
// connection.
thread_local DeadlineStream* t_stream = nullptr;
thread_local bool t_close = false;

// Our answer is out: the client's remaining bytes are read and dropped for a moment.
void Linger(int sock, std::chrono::milliseconds linger) {
    // Closes only the sending side: the client sees the end of the answer while its own bytes can
    // still be received.
    shutdown(sock, SHUT_WR);
    const auto until = Clock::now() + linger;
    char scratch[4096];
    // The remaining time is measured anew each round, so a client that keeps sending cannot
    // prolong it.
    for (int ms = static_cast<int>(linger.count()); ms > 0; ms = MsUntil(until, linger))
        if (!Wait(sock, POLLIN, ms) || recv(sock, scratch, sizeof scratch, 0) <= 0) break;
}

void RefuseConnection(int sock, const std::string& address) {
    const std::string kind = "tooManyConnections";
    const std::string body = station::FailureJson(kind,
                                                  "client " + address + " has " +
                                                      std::to_string(BoundedServer::kPerAddress) +
                                                      " connections open already",
                                                  station::ExitStatusOf(kind))
                                 .dump();
    const std::string head = "HTTP/1.1 " + std::to_string(station::HttpStatusOf(kind)) +
                             " Service Unavailable\r\nContent-Type: application/json\r\n"
                             "Connection: close\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n";
    const std::string answer = head + body;
    if (Wait(sock, POLLOUT, 1000)) send(sock, answer.data(), answer.size(), MSG_NOSIGNAL);
    Linger(sock, kRefusalLinger);
}

}  // namespace

void BoundedServer::AllowBody() {
    // Replaces the deadline for the head with a new one counted from now.
    if (t_stream) t_stream->Deadline(std::chrono::seconds(kBodySeconds));
}

void BoundedServer::CloseAfterResponse() { t_close = true; }

void BoundedServer::StopAll() {
    stop();
    std::lock_guard<std::mutex> lock(m_mutex);
    // Set under the same lock as the loop below, so a connection is either in m_open and shut down
    // here, or finds m_stopped set in Admit.
    m_stopped = true;
    // Shut down, not closed: the worker still uses the descriptor and closes it itself.
    for (socket_t sock : m_open) shutdown(sock, SHUT_RDWR);
}

bool BoundedServer::Admit(const std::string& address, socket_t sock) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopped || m_perAddress[address] >= kPerAddress) return false;
    ++m_perAddress[address];
    m_open.insert(sock);
    return true;
}

void BoundedServer::Leave(const std::string& address, socket_t sock) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Dropping the entry at zero keeps the map from growing with every address ever seen.
    if (--m_perAddress[address] == 0) m_perAddress.erase(address);
    m_open.erase(sock);
}

bool BoundedServer::process_and_close_socket(socket_t sock) {
    std::string address;
    int port = 0;
    NameOf(sock, true, address, port);
    if (Admit(address, sock)) {
        ServeRequests(sock);
        // Must come before close: afterwards the system may give the same number to a new
        // connection, whose entry in m_open would then be erased.
        Leave(address, sock);
    } else {
        RefuseConnection(sock, address);
    }
    shutdown(sock, SHUT_RDWR);
    close(sock);
    return true;
}

void BoundedServer::ServeRequests(socket_t sock) {
    DeadlineStream stream(
        sock, std::chrono::milliseconds(read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000),
        std::chrono::milliseconds(write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000));
    t_stream = &stream;
    for (size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
        if (!stream.WaitForRequest(std::chrono::seconds(keep_alive_timeout_sec_))) break;
        // Counted from the first sign of a request, so idle time between requests does not use it
        // up.
        stream.Deadline(std::chrono::seconds(kHeadSeconds));
        t_close = false;
        bool closed = false;
        // On the last permitted request, left == 1 tells httplib to close the connection
        // afterwards.
        if (!process_request(stream, left == 1, closed, nullptr) || closed) break;
        if (t_close) {
            Linger(sock, kLinger);
            break;
        }
    }
    // Cleared before the stream goes out of scope, so no later call on this thread reaches a dead
    // object.
    t_stream = nullptr;
}

}  // namespace serve
