// The console's HTTP face: the page's files and the JSON API over the jobs, the
// images and the production record.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "jobs.h"
#include "program_job.h"
#include "security.h"
#include "station/console_entry.h"
#include "station/serials.h"

namespace httplib {
class Server;
}

namespace serve {

// A directory of the console's own for uploaded images, removed with its files.
class UploadDir {
public:
    UploadDir();
    ~UploadDir();
    UploadDir(const UploadDir&) = delete;
    UploadDir& operator=(const UploadDir&) = delete;
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

class Console {
public:
    Console(const station::ConsoleSettings& settings, Guard guard);
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // Puts the routes and guards on server.
    void Mount(httplib::Server& server);
    // Stops the running jobs (each device left by the job's policy) and says so on
    // standard error; then ends the event streams.
    void Shutdown(const std::string& why);

    JobBoard& jobs() { return m_jobs; }

private:
    struct Upload {
        std::string name, path;
    };
    // Throws station::Failure (kind "portNotServed") for a port this console does not serve.
    void CheckPort(const std::string& port) const;
    std::vector<std::string> ServedPorts() const;
    // The image a request names ({"file": NAME} or {"upload": ID}), read by the tool.
    LoadedImage LoadNamed(const nlohmann::json& source, const std::string& format,
                          station::Memory memory) const;
    std::string SaveUpload(const std::string& name, const std::string& body);
    void MountQueries(httplib::Server& server);
    void MountImages(httplib::Server& server);
    void MountJobs(httplib::Server& server);

    const station::ConsoleSettings& m_serve;
    Guard m_guard;
    ImageDir m_imageDir;
    UploadDir m_uploadDir;
    Production m_production;
    station::SerialAuthority m_serials;
    mutable std::mutex m_uploadMutex;
    std::map<std::string, Upload> m_uploads;
    int m_nextUpload = 1;
    std::atomic<int> m_streams{0};
    std::atomic<bool> m_stopping{false};
    JobBoard m_jobs;  // last: its jobs end before what they use
};

}  // namespace serve
