#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The note an upgrade leaves beside its settings file from the moment the file is safe until the settings are
// back in the device: which device, which settings file, which firmware and how far the run got. A later upgrade
// of the same device goes on from there instead of reading the device's settings again, which the new firmware
// may have reset by then.

inline constexpr const char* UpgradeStateExtension = ".upgrade";

struct UpgradeState {
    enum Phase {
        SettingsSaved,   // the settings file is written and checked; the firmware is not (wholly) loaded
        FirmwareLoaded,  // the firmware is loaded; the settings are not (wholly) written back
        FirmwareWritten, // every page is programmed; the reset marker and the finish may or may not have gone out
    };
    std::string Instance; // the device's USB instance; empty when it is not known
    std::string Port;     // the device path of its port when the run started
    uint8_t DeviceType = 0;
    uint16_t VersionWord = 0;
    std::string SettingsFile;   // bare name, beside the state file
    std::string Firmware;       // the firmware file as the run was given it
    std::string FirmwareSha256; // 64 lower-case hex digits
    Phase Reached = SettingsSaved;
};

// "YYYY_MM_DD_hh_mm.upgrade" beside "YYYY_MM_DD_hh_mm.kest".
std::string UpgradeStatePath(const std::string& settingsFile);
// The settings file a state names, as a path beside the state file.
std::string SettingsFileOf(const std::string& statePath, const UpgradeState& state);

// A restore that wrote `settingsFile` back completely has finished the upgrade that saved it: the state beside it
// that names it goes, so that no later run offers to go on with it. Nothing happens without such a state.
void EndUpgradeOf(const std::string& settingsFile);

// Written atomically; throws KXError (System) when it cannot be.
void WriteUpgradeState(const std::string& path, const UpgradeState& state);
// Throws KXError (InputFile) when the file cannot be read, is damaged (its check line does not fit what it holds,
// a field is missing or malformed) or, with `checkSettings`, names a settings file that is missing or damaged.
UpgradeState ReadUpgradeState(const std::string& path, bool checkSettings = true);
// The state files in `folder` (empty: the current folder) and in the folders directly inside it, sorted.
std::vector<std::string> UpgradeStatesIn(const std::string& folder);

// What the device at hand has that the state does not, one "what: state / here" item per difference, in words
// for the user; empty when it is the state's device. `instance` empty: the device is known by its port only.
std::vector<std::string> DeviceDifferences(const UpgradeState& state, const std::string& instance,
                                           const std::string& port, uint8_t deviceType, uint16_t versionWord);
