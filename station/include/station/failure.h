// How the program fails: one message naming what failed and why, the exit status of
// its kind (sysexits.h) and a short kind token for the JSON failure object.
#pragma once

#include <sysexits.h>

#include <stdexcept>
#include <string>
#include <utility>

namespace station {

class Failure : public std::runtime_error {
public:
    // kind: a camelCase token ("noReply", "portBusy", ...); empty: taken from status.
    Failure(int status, const std::string& message, std::string kind = "")
        : std::runtime_error(message), m_status(status), m_kind(std::move(kind)) {}
    int status() const { return m_status; }
    const std::string& kind() const { return m_kind; }

private:
    int m_status;
    std::string m_kind;
};

}  // namespace station
