// telvaro serve: the service console in the browser, served by the tool itself.
#pragma once

#include <cstddef>
#include <string>

#include "options.h"

namespace cli {

struct ServeOptions {
    std::string listen = "127.0.0.1:8080";  // ADDR:PORT
    std::string token;                      // "": generated when the address needs one
    std::string imageDir;                   // "": images are uploaded only
    std::string record;                     // production record file ("": kept in memory)
    size_t maxUpload = 32u << 20;           // bytes of one request's body
};

int RunServe(const GlobalOptions& options, const ServeOptions& serve);

}  // namespace cli
