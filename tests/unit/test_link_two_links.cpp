// Two link objects in one process, each on its own line and device, working at the same time: what a bench that
// updates several devices at once relies on. The link keeps no state of its own beyond its object; the
// process-wide parts (the user seam, the access gate's flag, the priority raise of the echo line mode) are not
// touched by plain exchanges.
#include <gtest/gtest.h>

#include <thread>

#include "app/BootCommands.h"
#include "emu/EmuDevice.h"
#include "emu/LoopbackPort.h"
#include "platform/FakeClock.h"

namespace {

struct Bench {
    platform::FakeClock clock;
    emu::LoopbackPortProvider ports{clock};
    emu::TEmuDevice device;
    std::unique_ptr<TKX_RS> link;

    explicit Bench(uint8_t fill) {
        device.SetSettings(std::vector<uint8_t>(emu::SettingsSize, fill));
        ports.Attach(7, &device);
        link = std::make_unique<TKX_RS>(nullptr, nullptr, TLinkPlatform{&ports, &clock});
        link->OpenPort(7);
    }
};

TEST(TwoLinks, ExchangeAtTheSameTimeWithoutCrossTalk) {
    Bench first(0x11), second(0x22);
    ASSERT_TRUE(first.link->Active());
    ASSERT_TRUE(second.link->Active());
    auto readAll = [](Bench& bench, uint8_t fill, int& wrong) {
        for (int round = 0; round < 20; ++round)
            for (uint16_t b = 1; b <= 127; ++b)
                if (boot::ReadBlock(*bench.link, b, SettingsBlockSize, BlockReadTimeout) !=
                    std::vector<uint8_t>(32, fill))
                    ++wrong;
    };
    int wrongFirst = 0, wrongSecond = 0;
    std::thread a(readAll, std::ref(first), 0x11, std::ref(wrongFirst));
    std::thread b(readAll, std::ref(second), 0x22, std::ref(wrongSecond));
    a.join();
    b.join();
    EXPECT_EQ(wrongFirst, 0);
    EXPECT_EQ(wrongSecond, 0);
    EXPECT_EQ(first.device.RequestCount(), 20u * 127u);
    EXPECT_EQ(second.device.RequestCount(), 20u * 127u);
}

} // namespace
