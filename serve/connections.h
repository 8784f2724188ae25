// The console's HTTP server with bounded clients: each connection is served on a worker
// of its own, at most kPerAddress at once from one client address (more are answered
// 503 tooManyConnections at once), each request's head must arrive within kHeadSeconds
// and its body within kBodySeconds of its start, so that slow or many clients cannot
// hold every worker while the technician's requests wait.
#pragma once

#include <httplib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace serve {

class BoundedServer : public httplib::Server {
public:
    // Connections served at once from one client address.
    static constexpr int kPerAddress = 8;
    static constexpr int kHeadSeconds = 10;
    static constexpr int kBodySeconds = 60;

    BoundedServer() = default;
    BoundedServer(const BoundedServer&) = delete;
    BoundedServer& operator=(const BoundedServer&) = delete;

    // Stops listening and ends every open connection (their reads and writes fail).
    void StopAll();

    // For handlers, on the thread serving their request: the body may take
    // kBodySeconds from now; the connection closes after this response (a body left
    // unread must not be read as the next request).
    static void AllowBody();
    static void CloseAfterResponse();

private:
    bool process_and_close_socket(socket_t sock) override;
    // False when the address serves kPerAddress connections already.
    bool Admit(const std::string& address, socket_t sock);
    void Leave(const std::string& address, socket_t sock);
    void ServeRequests(socket_t sock);

    std::mutex m_mutex;
    std::map<std::string, int> m_perAddress;
    std::set<socket_t> m_open;
    bool m_stopped = false;
};

}  // namespace serve
