// How the program fails: one message naming what failed and why, and the exit status
// of its kind (sysexits.h).
#pragma once

#include <sysexits.h>

#include <stdexcept>
#include <string>

namespace cli {

class Failure : public std::runtime_error {
public:
    Failure(int status, const std::string& message)
        : std::runtime_error(message), m_status(status) {}
    int status() const { return m_status; }

private:
    int m_status;
};

}  // namespace cli
