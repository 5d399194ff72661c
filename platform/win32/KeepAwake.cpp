// The thread's execution state keeps the system out of sleep while the thread asks for it. A shutdown is the
// window's to answer (WM_QUERYENDSESSION); a console program has no say in it.
#include "platform/KeepAwake.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace platform {

std::function<void()> HoldSystemAwake(const std::string&) {
    const EXECUTION_STATE before = SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
    if (before == 0)
        return {};
    // The state before is put back, so that an outer hold of the same thread stays in force.
    return [before] { SetThreadExecutionState(before | ES_CONTINUOUS); };
}

} // namespace platform
