// A power request (Windows 7 and later) keeps the system out of sleep for as long as it is set, with the reason
// the power report (powercfg /requests) shows; where it cannot be had, the thread's execution state does the same
// without a reason. Neither stops the lid or the power button: the window notes a suspend that happens anyway. A
// shutdown is the window's to answer (its shutdown reason); a console program has no say in it.
#include "platform/KeepAwake.h"
#include "platform/win32/WinText.h"

namespace platform {
namespace {

// The execution state before is put back, so that an outer hold of the same thread stays in force.
std::function<void()> HoldThreadState() {
    const EXECUTION_STATE before = SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
    if (before == 0)
        return {};
    return [before] { SetThreadExecutionState(before | ES_CONTINUOUS); };
}

} // namespace

std::function<void()> HoldSystemAwake(const std::string& why) {
    std::wstring reason = win32::Wide(why);
    REASON_CONTEXT context{};
    context.Version = POWER_REQUEST_CONTEXT_VERSION;
    context.Flags = POWER_REQUEST_CONTEXT_SIMPLE_STRING;
    context.Reason.SimpleReasonString = reason.data();
    const HANDLE request = PowerCreateRequest(&context);
    if (request == INVALID_HANDLE_VALUE || request == nullptr)
        return HoldThreadState();
    if (!PowerSetRequest(request, PowerRequestSystemRequired)) {
        CloseHandle(request);
        return HoldThreadState();
    }
    return [request] {
        PowerClearRequest(request, PowerRequestSystemRequired);
        CloseHandle(request);
    };
}

} // namespace platform
