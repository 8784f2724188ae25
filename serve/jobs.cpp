/*
 * Runs each job's work on its own thread and keeps its events, progress and result for listeners.
 * JobBoard::Start claims the ports and launches the thread; once the work is over, the thread
 * calls Release and then End. The board's mutex guards jobs, held ports and threads, and a job's
 * mutex guards its own records and hooks. Where both are taken the board's comes first, as in
 * List, so code holding a job's mutex must not call the board.
 */
#include "jobs.h"

namespace serve {
namespace {

// Ended jobs kept for late readers of their results.
constexpr size_t kKeptJobs = 64;

}  // namespace

Job::Job(int64_t id, std::string kind, std::vector<std::string> ports)
    : m_id(id), m_kind(std::move(kind)), m_ports(std::move(ports)) {}

void Job::Emit(const std::string& name, json data) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Events are never removed, so seq n sits at index n - 1; WaitUpdate relies on this.
        m_events.push_back({m_events.size() + 1, name, std::move(data)});
    }
    m_changed.notify_all();
}

void Job::Progress(const std::string& port, json data) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // One counter serves all ports. If A, B and A again report, A holds version 3 and B
        // version 2, so a listener that has seen 2 gets just A.
        m_progress[port] = {++m_progressVersion, std::move(data)};
    }
    m_changed.notify_all();
}

void Job::Finish(json result, bool ok) {
    // Nobody is notified here, as Summary withholds the result until End.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_result = std::move(result);
    m_ok = ok;
    m_hasResult = true;
}

bool Job::HasResult() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_hasResult;
}

void Job::End() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_finished = true;
    }
    m_changed.notify_all();
}

void Job::Cancel() {
    // The flag is set before the lock is taken, so a hook added meanwhile is reached by this loop,
    // by AddStop, or by both. Hooks must therefore bear repeated calls, and since they run under
    // m_mutex they must not call methods of this job that lock it.
    m_cancelled.store(true);
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& [handle, stop] : m_stops) {
        (void)handle;
        stop();
    }
}

int Job::AddStop(std::function<void()> stop) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const int handle = m_nextStop++;
    m_stops.emplace(handle, std::move(stop));
    // A stop asked before the hook came reaches it too.
    if (m_cancelled.load()) m_stops[handle]();
    return handle;
}

void Job::RemoveStop(int handle) {
    // Waits for a Cancel that is running hooks, so once this returns the hook is not running and
    // will not be called again.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stops.erase(handle);
}

Job::Update Job::WaitUpdate(size_t after, size_t seen, std::chrono::milliseconds wait) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait_for(lock, wait, [&] {
        return m_finished || m_events.size() > after || m_progressVersion > seen;
    });
    Update update;
    // The last seq seen is also the index of the next event: with after 2 and five events, seqs 3
    // to 5 are copied.
    for (size_t i = after; i < m_events.size(); ++i) update.events.push_back(m_events[i]);
    for (const auto& [port, entry] : m_progress)
        if (entry.first > seen) update.progress[port] = entry.second;
    update.lastSeq = m_events.size();
    update.progressVersion = m_progressVersion;
    update.finished = m_finished;
    return update;
}

bool Job::WaitFinished(std::chrono::milliseconds wait) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, wait, [&] { return m_finished; });
}

bool Job::Finished() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_finished;
}

json Job::Summary() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    json progress = json::object();
    for (const auto& [port, entry] : m_progress) progress[port] = entry.second;
    // Success wins over a stop: a job that was cancelled but still finished well is "done".
    const char* state = !m_finished          ? (m_cancelled.load() ? "stopping" : "running")
                        : m_ok               ? "done"
                        : m_cancelled.load() ? "cancelled"
                                             : "failed";
    return {{"id", m_id},     {"kind", m_kind},       {"ports", m_ports},
            {"state", state}, {"progress", progress}, {"result", m_finished ? m_result : json()}};
}

JobBoard::JobBoard()
    : m_nextId(std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count()) {}

JobBoard::~JobBoard() {
    CancelAll();
    JoinAll();
}

std::string JobBoard::HeldText(const std::vector<std::string>& ports) const {
    for (const std::string& port : ports) {
        // A held port belongs to a job that has not finished, and Start drops only finished ones,
        // so the lookup in m_jobs below finds its id.
        const auto held = m_held.find(port);
        if (held != m_held.end())
            return "job " + std::to_string(held->second) + " (" + m_jobs.at(held->second)->kind() +
                   ") runs on " + port;
    }
    return "";
}

std::string JobBoard::Busy(const std::vector<std::string>& ports) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return HeldText(ports);
}

std::shared_ptr<Job> JobBoard::Start(const std::string& kind, const std::vector<std::string>& ports,
                                     Work work, std::string& busy) {
    std::lock_guard<std::mutex> lock(m_mutex);
    busy = HeldText(ports);
    if (!busy.empty()) return nullptr;
    // These threads have passed Release and need the board's mutex no more, so joining them with
    // it held cannot deadlock.
    for (int64_t id : m_ended) {
        m_threads.at(id).join();
        m_threads.erase(id);
    }
    m_ended.clear();
    auto job = std::make_shared<Job>(m_nextId++, kind, ports);
    for (const std::string& port : ports) m_held[port] = job->id();
    m_jobs[job->id()] = job;
    // The oldest ended jobs go; running ones stay, however old.
    for (auto it = m_jobs.begin(); m_jobs.size() > kKeptJobs && it != m_jobs.end();)
        it = it->second->Finished() ? m_jobs.erase(it) : std::next(it);
    // The new thread's Release waits for this lock, so its id cannot reach m_ended before its
    // entry is in m_threads.
    m_threads.emplace(
        job->id(), std::thread([this, job, work = std::move(work)] {
            try {
                work(*job);
            } catch (const std::exception& error) {
                job->Finish({{"error", "software"}, {"message", error.what()}}, false);
            }
            if (!job->HasResult()) job->Finish(json(), false);
            // The lines are freed before End wakes the waiters, so whoever sees the job finished
            // no longer finds its ports held by it.
            Release(*job);
            job->End();
        }));
    return job;
}

void JobBoard::Release(const Job& job) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const std::string& port : job.ports()) {
        const auto held = m_held.find(port);
        if (held != m_held.end() && held->second == job.id()) m_held.erase(held);
    }
    m_ended.push_back(job.id());
}

std::shared_ptr<Job> JobBoard::Find(int64_t id) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_jobs.find(id);
    return found == m_jobs.end() ? nullptr : found->second;
}

json JobBoard::List(bool runningOnly) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    json list = json::array();
    for (const auto& [id, job] : m_jobs) {
        (void)id;
        if (!runningOnly || !job->Finished()) list.push_back(job->Summary());
    }
    return list;
}

std::vector<std::shared_ptr<Job>> JobBoard::CancelAll() {
    std::vector<std::shared_ptr<Job>> running;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& [id, job] : m_jobs)
            if (!job->Finished()) running.push_back(job), (void)id;
    }
    // Done after the board's mutex is let go, so hooks do not run under it.
    for (const auto& job : running) job->Cancel();
    return running;
}

void JobBoard::JoinAll() {
    std::map<int64_t, std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The threads are taken out and joined without the lock, because those still running need
        // it in Release.
        threads.swap(m_threads);
        m_ended.clear();
    }
    for (auto& [id, thread] : threads) {
        (void)id;
        thread.join();
    }
}

}  // namespace serve
