// The console's jobs: one operation on one or more lines, run on a thread of its own,
// with its events (kept for late listeners), the latest progress of each line, its
// result, and a stop that reaches the running exchange. One operation per line at a
// time: a line is held by the job that runs on it until the job ends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace serve {

using nlohmann::json;

struct JobEvent {
    size_t seq = 0;
    std::string name;  // "found", "device", "log", "done"
    json data;
};

class Job {
public:
    Job(int64_t id, std::string kind, std::vector<std::string> ports);
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    int64_t id() const { return m_id; }
    const std::string& kind() const { return m_kind; }
    const std::vector<std::string>& ports() const { return m_ports; }

    // An event every listener gets, in order.
    void Emit(const std::string& name, json data);
    // The latest progress of a line; listeners get only the newest of each line.
    void Progress(const std::string& port, json data);
    // The job's result object and whether it succeeded; the job ends when the board
    // has released its lines (End).
    void Finish(json result, bool ok);
    bool HasResult() const;
    void End();

    // Asks the job to stop: the flag its exchanges check, then each stop hook (the
    // programming engines of its lines). Hooks may be called from any thread.
    void Cancel();
    bool Cancelled() const { return m_cancelled.load(); }
    // Registers a stop hook for the life of the returned handle's scope (RemoveStop).
    int AddStop(std::function<void()> stop);
    void RemoveStop(int handle);

    // What a listener has not seen yet: events after seq `after`, the progress records
    // changed since version `seen`. Waits up to `wait` for something new; false when
    // the job has ended and everything was seen.
    struct Update {
        std::vector<JobEvent> events;
        std::map<std::string, json> progress;
        size_t lastSeq = 0;
        size_t progressVersion = 0;
        bool finished = false;
    };
    Update WaitUpdate(size_t after, size_t seen, std::chrono::milliseconds wait) const;
    bool WaitFinished(std::chrono::milliseconds wait) const;

    // {"id", "kind", "ports", "state", "result", "progress"}.
    json Summary() const;
    bool Finished() const;

private:
    const int64_t m_id;
    const std::string m_kind;
    const std::vector<std::string> m_ports;
    std::atomic<bool> m_cancelled{false};
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<JobEvent> m_events;
    std::map<std::string, std::pair<size_t, json>> m_progress;  // port -> (version, data)
    size_t m_progressVersion = 0;
    std::map<int, std::function<void()>> m_stops;
    int m_nextStop = 1;
    bool m_finished = false;
    bool m_hasResult = false;
    bool m_ok = false;
    json m_result;
};

// A stop hook that is registered for the life of the object.
class StopHook {
public:
    StopHook(Job& job, std::function<void()> stop)
        : m_job(job), m_handle(job.AddStop(std::move(stop))) {}
    ~StopHook() { m_job.RemoveStop(m_handle); }
    StopHook(const StopHook&) = delete;
    StopHook& operator=(const StopHook&) = delete;

private:
    Job& m_job;
    int m_handle;
};

// Every job of the console and the lines they hold. Job ids count up from the
// console's start time in milliseconds, so that a console started again never gives
// an id of an earlier one (unless that one started more than a job a millisecond).
class JobBoard {
public:
    JobBoard();
    ~JobBoard();  // stops and joins every job still running
    JobBoard(const JobBoard&) = delete;
    JobBoard& operator=(const JobBoard&) = delete;

    using Work = std::function<void(Job& job)>;
    // Starts work on its own thread holding ports; null, with `busy` naming the job
    // that holds one of them ("job 3 (program) runs on /dev/ttyUSB0"), when one is held.
    // What holds one of ports now ("job 3 (program) runs on /dev/ttyUSB0"), or "".
    std::string Busy(const std::vector<std::string>& ports) const;
    std::shared_ptr<Job> Start(const std::string& kind, const std::vector<std::string>& ports,
                               Work work, std::string& busy);
    std::shared_ptr<Job> Find(int64_t id) const;
    // The summaries of the jobs kept (the latest ended ones and every running one), or
    // of the running ones only.
    json List(bool runningOnly = false) const;
    // Asks every running job to stop; returns the ones that were running.
    std::vector<std::shared_ptr<Job>> CancelAll();
    void JoinAll();

private:
    void Release(const Job& job);
    std::string HeldText(const std::vector<std::string>& ports) const;  // m_mutex held

    mutable std::mutex m_mutex;
    int64_t m_nextId;
    std::map<int64_t, std::shared_ptr<Job>> m_jobs;  // the latest jobs, oldest dropped first
    std::map<std::string, int64_t> m_held;           // port -> id of the job holding it
    std::map<int64_t, std::thread> m_threads;        // of jobs not joined yet
    std::vector<int64_t> m_ended;                    // jobs whose threads have ended their work
};

}  // namespace serve
