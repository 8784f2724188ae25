// Wait cursor of the host application: shown while a long device operation runs.
#pragma once

#include "comm_export.h"

namespace platform {

// Implemented by the host (a window toolkit shows an hourglass); not owned by the
// libraries.
class COMM_API WaitCursor {
public:
    virtual ~WaitCursor() = default;
    virtual void Begin() = 0;
    virtual void End() = 0;
};

}  // namespace platform
