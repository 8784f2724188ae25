// The service console as the tool starts it (telvaro serve). The tool reaches the
// console through this declaration alone; the console (serve/) defines RunConsole,
// and the telvaro program links both.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace station {

struct ConsoleSettings {
    std::vector<std::string> ports;         // --port, each maybe a comma list ("": all)
    std::string listen = "127.0.0.1:8080";  // ADDR:PORT
    std::string token;                      // "": generated when the address needs one
    std::string imageDir;                   // "": images are uploaded only
    std::string record;                     // production record file ("": kept in memory)
    std::string serialFile;                 // the station's next serial number ("": none)
    size_t maxUpload = 32u << 20;           // bytes of one request's body
};

// Serves until SIGINT or SIGTERM; the exit status. Throws Failure when it cannot start.
int RunConsole(const ConsoleSettings& settings);

}  // namespace station
