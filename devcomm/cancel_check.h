// The calling thread's cancel check (vtx::SetCancelCheck) as the library's own code
// reads it, so that the programming engine can add its own stop to it.
#pragma once

#include <vtx/dvbcomm.h>

namespace vtx {
namespace detail {

void CurrentCancelCheck(CancelCheck& check, void*& context);

}  // namespace detail
}  // namespace vtx
