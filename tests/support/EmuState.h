#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "emu/EmuDevice.h"

namespace kxtest {

// One request the emulator received, with its reply (none when the device stayed silent).
struct EmuRequest : emu::RequestLogEntry {
    uint8_t Address() const { return Request.size() > 1 ? Request[1] : 0; }
    uint8_t Command() const { return Request.size() > 4 ? Request[4] : 0; }
    // The bytes between the command code and the checksum.
    std::vector<uint8_t> Payload() const;
};

// The emulator's final state as kxemu writes it (and as TEmuDevice::DumpState produces it in-process).
struct EmuState {
    int DeviceType = -1;
    int VersionWord = -1;
    bool Finished = false;
    std::vector<uint8_t> Settings; // the whole settings area, 4096 bytes
    std::map<uint32_t, std::vector<uint8_t>> Flash;
    std::vector<emu::RecordEvent> Records;
    std::vector<emu::LoaderEvent> Loader;
    std::vector<EmuRequest> Requests;

    // Command codes of the well-formed requests to `address`, in the order received.
    std::vector<uint8_t> Commands(uint8_t address = emu::BootloaderAddress) const;
    // Pages programmed by the loader at `address`, by page address; a page programmed twice keeps the last.
    std::map<uint32_t, std::vector<uint8_t>> LoaderPages(uint8_t address) const;
    // The loader's events of one kind, in order.
    std::vector<emu::LoaderEvent> LoaderEvents(uint8_t address, emu::LoaderEvent::Kind kind) const;
};

// Parses a state dump, or a request log (which holds only the request lines). False, with a message naming
// the line, on anything malformed.
bool ParseEmuState(const std::string& text, EmuState& out, std::string* error = nullptr);
bool LoadEmuState(const std::string& path, EmuState& out, std::string* error = nullptr);

// The state of an in-process device, through the same text the emulator writes.
EmuState StateOf(const emu::TEmuDevice& device);

} // namespace kxtest
