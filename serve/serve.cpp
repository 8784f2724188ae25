// telvaro serve: binds, prints where the page is, serves until SIGINT or SIGTERM, then
// stops the running jobs by their policy.
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <thread>

#include "connections.h"
#include "console.h"
#include "station/console_entry.h"
#include "station/failure.h"
#include "station/outcome.h"
#include "station/signals.h"
#include "station/text.h"

namespace station {
namespace {

// Workers that serve connections; an event stream holds one for its life.
constexpr size_t kWorkers = 24;
// Connections accepted and waiting for a worker; beyond them the listener stops
// accepting (the kernel's backlog holds the rest).
constexpr size_t kWaiting = 32;
constexpr size_t kMinTokenLength = 16;

// A fixed set of workers with a bounded queue: enqueue waits while the queue is full.
class BoundedPool : public httplib::TaskQueue {
public:
    BoundedPool() {
        for (size_t i = 0; i < kWorkers; ++i) m_workers.emplace_back([this] { Work(); });
    }
    ~BoundedPool() override { shutdown(); }
    BoundedPool(const BoundedPool&) = delete;
    BoundedPool& operator=(const BoundedPool&) = delete;

    void enqueue(std::function<void()> fn) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_room.wait(lock, [this] { return m_queue.size() < kWaiting || m_shutdown; });
        m_queue.push_back(std::move(fn));
        m_ready.notify_one();
    }
    void shutdown() override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_shutdown) return;
            m_shutdown = true;
        }
        m_ready.notify_all();
        m_room.notify_all();
        for (std::thread& worker : m_workers) worker.join();
    }

private:
    void Work() {
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_ready.wait(lock, [this] { return m_shutdown || !m_queue.empty(); });
                if (m_queue.empty()) return;
                fn = std::move(m_queue.front());
                m_queue.pop_front();
                m_room.notify_one();
            }
            fn();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_ready, m_room;
    std::deque<std::function<void()>> m_queue;
    std::vector<std::thread> m_workers;
    bool m_shutdown = false;
};

// A token given is at least 16 characters wherever the console listens; beyond
// 127.0.0.1 one is made when none is given.
std::string TokenFor(const serve::ListenAddress& listen, const ConsoleSettings& options) {
    if (!options.token.empty() && options.token.size() < kMinTokenLength)
        throw Refusal("usage", "--token: an access token has at least 16 characters (" +
                                   std::to_string(options.token.size()) + " given)");
    if (options.token.empty() && serve::NeedsToken(listen)) return serve::NewToken();
    return options.token;
}

}  // namespace

int RunConsole(const ConsoleSettings& serveOptions) {
    const serve::ListenAddress listen = serve::ParseListen(serveOptions.listen);
    const std::string token = TokenFor(listen, serveOptions);
    serve::BoundedServer server;
    server.new_task_queue = [] { return new BoundedPool(); };
    server.set_payload_max_length(serveOptions.maxUpload);
    server.set_keep_alive_max_count(100);
    server.set_keep_alive_timeout(5);
    server.set_read_timeout(10);
    server.set_write_timeout(10);
    int port = listen.port;
    if (port == 0)
        port = server.bind_to_any_port(listen.host);
    else if (!server.bind_to_port(listen.host, port))
        port = -1;
    if (port <= 0) throw Refusal("listenFailed", "cannot listen on " + serveOptions.listen);
    serve::Console console(serveOptions, serve::Guard(listen, port, token));
    console.Mount(server);
    const serve::Guard guard(listen, port, token);
    std::printf("telvaro serve: listening on %s\n", guard.Url().c_str());
    if (!token.empty())
        std::printf("telvaro serve: access token %s (open %s#token=%s)\n", token.c_str(),
                    guard.Url().c_str(), token.c_str());
    std::fflush(stdout);
    std::atomic<bool> ended{false};
    std::thread listener([&server, &ended] {
        server.listen_after_bind();
        ended.store(true);
    });
    while (!StopRequested() && !ended.load()) SleepUnlessStopped(100);
    console.Shutdown(StopRequested() ? "stopped by " + SignalName(StopSignal())
                                     : "the server ended");
    server.StopAll();
    listener.join();
    ErrorLine("telvaro serve: stopped");
    return 0;
}

}  // namespace station
