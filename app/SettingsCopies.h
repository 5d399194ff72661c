#pragma once
#include <chrono>
#include <optional>
#include <string>

#include "app/Journal.h"

// The settings files the journal remembers of one device: the copy that finishes a job half done, and whether a
// fresh copy exists before a firmware load resets the settings.

namespace journal {

// A journal time ("2026-12-15T10:30:00+03:00", or with "Z"); none when the text is not one.
std::optional<std::chrono::sys_seconds> ParseTime(const std::string& text);

// A device as the journal's lines name it: its USB instance where one is known, and its port as PortText gives it.
struct DeviceKey {
    std::string Instance;
    std::string Port;
};

// The newest settings file written by a backup or an upgrade that ended done on this device (the same USB
// instance, or the same port where either side knows no instance) and still on disk; empty when there is none.
// `maxAge` given: only lines of that age or younger, as `now` counts.
std::string LatestSettingsFile(
    const Lines& lines, const DeviceKey& device, std::optional<std::chrono::seconds> maxAge = std::nullopt,
    std::chrono::sys_seconds now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));

// How old a copy may be and still spare the question before a firmware load.
inline constexpr std::chrono::seconds FreshCopyAge{24 * 60 * 60};
// The question before a firmware load when the journal holds no fresh copy of the device's settings.
inline constexpr const char* MsgNoFreshCopy =
    "Настройки МК будут сброшены, а копии его настроек за последние сутки нет. Загрузить прошивку без копии?";

} // namespace journal
