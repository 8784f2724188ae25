// The class library's invalid-argument exception: thrown by range-checked array
// access; the one exception that can leave the device communication library.
#pragma once

#include <exception>

#include "comm_export.h"

class COMM_API CInvalidArgException : public std::exception {
public:
    CInvalidArgException() = default;
    ~CInvalidArgException() override;
    const char* what() const noexcept override;
};

// Throws a CInvalidArgException; never returns.
[[noreturn]] COMM_API void AfxThrowInvalidArgException();
