#pragma once
// The three steps of TMaintenance against the emulated device: the fixture the step tests share (one class for all
// of their files, as GoogleTest wants of one test suite).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <unistd.h>

#include "app/BootCommands.h"
#include "app/KestFile.h"
#include "app/Maintenance.h"
#include "emu/EmuDevice.h"
#include "emu/LoopbackPort.h"
#include "platform/FakeClock.h"
#include "tests/support/AwakeRecorder.h"
#include "tests/support/RecordingUI.h"
#include "tests/support/TempFolder.h"
#include "util/FileIO.h"
#include "util/KXError.h"

namespace steptest {

const char* const Connecting = "Не могу подключиться к МК...";

// The two file dialogs: each answers with its path, or is cancelled when none is set.
struct Dialogs : IStepHost {
    std::optional<std::string> Firmware;
    std::optional<std::string> Settings;
    int Asked = 0;
    std::function<void()> OnAsk;
    bool ChooseFirmwareFile(std::string& path) override { return Answer(Firmware, path); }
    bool ChooseSettingsFile(std::string& path) override { return Answer(Settings, path); }
    bool Answer(const std::optional<std::string>& choice, std::string& path) {
        ++Asked;
        if (OnAsk)
            OnAsk();
        if (choice)
            path = *choice;
        return choice.has_value();
    }
};

// One request as the device got it, with the reply timeout the link had when sending it.
struct Sent {
    std::vector<uint8_t> Frame;
    uint16_t Timeout;
    uint8_t Command() const { return Frame[4]; }
    uint16_t Word(size_t at) const { return static_cast<uint16_t>(Frame[5 + at] | Frame[6 + at] << 8); }
    uint32_t Long() const { return Word(0) | static_cast<uint32_t>(Word(2)) << 16; }
};

// Three steps against the emulated device on COM7, found through its USB record; settings files go to a
// fresh folder, named after a fixed time.
struct StepFixture : ::testing::Test {
    RecordingUI ui;
    platform::FakeClock clock;
    emu::LoopbackPortProvider ports{clock};
    emu::TEmuDevice device;
    std::unique_ptr<TKX_RS> link;
    Dialogs host;
    std::unique_ptr<TMaintenance> jobs;
    kxtest::TempFolder temp{"kx_steps"};
    std::string folder = temp.String();
    std::vector<Sent> sent;
    std::function<void(const Sent&)> onSent;
    std::optional<bool> portOpenAtViewEnd;

    void SetUp() override {
        ports.Attach(3, nullptr);
        ports.Attach(7, &device);
        link = std::make_unique<TKX_RS>(nullptr, nullptr, TLinkPlatform{&ports, &clock});
        jobs = std::make_unique<TMaintenance>(*link, host);
        jobs->ListDevices = [] {
            return std::vector<platform::UsbDeviceRecord>{{"1-2", "Kestravionyx Bootloader (COM7)"}};
        };
        jobs->OutputFolder = folder;
        jobs->Now = [] {
            std::tm t{};
            t.tm_year = 2013 - 1900;
            t.tm_mon = 3;
            t.tm_mday = 18;
            t.tm_hour = 9;
            t.tm_min = 5;
            t.tm_sec = 59;
            return t;
        };
        link->OnFrame = [this](bool out, const uint8_t* data, size_t len) {
            if (!out)
                return;
            sent.push_back({std::vector<uint8_t>(data, data + len), link->ReplyTimeout});
            if (onSent)
                onSent(sent.back());
        };
        ui.OnViewDestroyed = [this] { portOpenAtViewEnd = link->Active(); };
    }
    std::vector<std::string> Files() const { return temp.Names(); }
    std::string WriteInput(const std::string& name, const std::vector<uint8_t>& bytes) {
        std::string path = folder + "/" + name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    std::vector<uint8_t> Commands() const {
        std::vector<uint8_t> codes;
        for (const auto& s : sent)
            codes.push_back(s.Command());
        return codes;
    }
    size_t Count(uint8_t command) const {
        std::vector<uint8_t> codes = Commands();
        return static_cast<size_t>(std::count(codes.begin(), codes.end(), command));
    }
    const ProgressRecord& View() const { return *ui.Views.at(0); }

    // The frame's clean-up ran: the view went while the port was still open, then the port was closed.
    void ExpectCleanedUp() {
        ASSERT_EQ(ui.Views.size(), 1u);
        EXPECT_TRUE(View().Shown);
        EXPECT_TRUE(View().CancelVisible);
        EXPECT_TRUE(View().Destroyed);
        EXPECT_EQ(portOpenAtViewEnd, std::optional<bool>(true));
        EXPECT_FALSE(link->Active());
        EXPECT_FALSE(ports.Line(7)->Open);
    }
};

inline std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 7));
    return bytes;
}

// A firmware file: `pages` pages of a pattern, `tail` bytes more, the trailer in the last 7.
inline std::vector<uint8_t> Firmware(size_t pages, uint8_t type, uint16_t version, uint32_t base = 0x9D000000,
                                     size_t tail = 7) {
    std::vector<uint8_t> bytes = Pattern(pages * 4096 + tail, 0x21);
    uint8_t* t = bytes.data() + bytes.size() - 7;
    t[0] = type;
    t[1] = static_cast<uint8_t>(version);
    t[2] = static_cast<uint8_t>(version >> 8);
    for (int i = 0; i < 4; ++i)
        t[3 + i] = static_cast<uint8_t>(base >> (8 * i));
    return bytes;
}

} // namespace steptest

using namespace steptest; // NOLINT: the step tests' own header
