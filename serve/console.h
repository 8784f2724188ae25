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
#include "uploads.h"

namespace httplib {
class Server;
class ContentReader;
struct Request;
struct Response;
}  // namespace httplib

namespace serve {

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
    // Throws station::Failure (kind "portNotServed") for a port this console does not serve.
    void CheckPort(const std::string& port) const;
    std::vector<std::string> ServedPorts() const;
    // The image a request names ({"file": NAME} or {"upload": ID}), read by the tool.
    LoadedImage LoadNamed(const nlohmann::json& source, const std::string& format,
                          station::Memory memory);
    // POST /api/uploads: the body goes to a file as it arrives.
    void ReceiveUpload(const httplib::Request& req, httplib::Response& res,
                       const httplib::ContentReader& reader);
    // An event stream's slot for a client address; false when none is free.
    bool TakeStream(const std::string& address);
    void ReleaseStream(const std::string& address);
    void MountQueries(httplib::Server& server);
    void MountImages(httplib::Server& server);
    void MountJobs(httplib::Server& server);

    const station::ConsoleSettings& m_serve;
    Guard m_guard;
    ImageDir m_imageDir;
    UploadStore m_uploads;
    Production m_production;
    station::SerialAuthority m_serials;
    std::mutex m_streamMutex;
    std::map<std::string, int> m_streams;  // client address -> event streams open
    int m_streamCount = 0;
    std::atomic<bool> m_stopping{false};
    JobBoard m_jobs;  // last: its jobs end before what they use
};

}  // namespace serve
