#pragma once
// Which device instances Windows has attached now, behind a seam: the tests under Wine, whose device tree holds
// none of the records they write, put in their own answer.
#include "platform/DevicePresence.h"

namespace platform::win32 {

// The system's answer: SetupDiGetClassDevs over the USB enumerator with DIGCF_PRESENT, and the instance IDs it
// returns (Windows 7 and later). Known is false when the call fails or lists no USB device at all.
AttachedInstances SystemAttachedInstances();

using AttachedInstancesSource = AttachedInstances (*)();
// Puts `source` in (null: the system's) and returns the one before.
AttachedInstancesSource SetAttachedInstancesSource(AttachedInstancesSource source);

} // namespace platform::win32
